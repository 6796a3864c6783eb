#include "gateway/outputs/sparkplug/sparkplug_node.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/json_writer.h"
#include "gateway/core/clock.h"
#include "gateway/core/log.h"

namespace cnet::gateway::inline spb {
namespace {

constexpr char kNamespace[] = "spBv1.0";
constexpr char kRebirth[] = "Node Control/Rebirth";

uint64_t EpochMs() { return static_cast<uint64_t>(NowMs()); }

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kRetainedSaidEveryMs = 60000;

// The same value as far as a host can tell (a NaN is the same as a NaN).
bool SameValue(const TagValue &a, const TagValue &b) {
    if (a == b) return true;
    return a.kind == TagValue::Kind::kFloat && b.kind == TagValue::Kind::kFloat && std::isnan(a.number) &&
           std::isnan(b.number);
}

void AddProperty(sparkplug::Payload::PropertySet &set, const std::string &key, const std::string &text) {
    set.add_keys(key);
    sparkplug::Payload::PropertyValue *value = set.add_values();
    value->set_type(sparkplug::String);
    value->set_string_value(text);
}

void AddProperty(sparkplug::Payload::PropertySet &set, const std::string &key, bool flag) {
    set.add_keys(key);
    sparkplug::Payload::PropertyValue *value = set.add_values();
    value->set_type(sparkplug::Boolean);
    value->set_boolean_value(flag);
}

std::string Bytes(const sparkplug::Payload &payload) {
    std::string bytes;
    payload.SerializeToString(&bytes);
    return bytes;
}

// The bdSeq of the last session from the file; nullopt when there is none
// or it cannot be read (said).
std::optional<uint64_t> ReadBdSeq(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        if (errno != ENOENT)
            Logf("sparkplug: cannot read %s: %s; bdSeq starts at 0", path.c_str(),
                         std::strerror(errno));
        return std::nullopt;
    }
    char text[32] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    while (end != nullptr && (*end == '\n' || *end == ' ')) ++end;
    if (n == 0 || errno != 0 || end == text || *end != '\0' || value > 255) {
        Logf("sparkplug: %s does not hold a bdSeq from 0 to 255; bdSeq starts at 0",
                     path.c_str());
        return std::nullopt;
    }
    return value;
}

// Written whole or not at all: a crash leaves the old number or the new.
void WriteBdSeq(const std::string &path, uint64_t value) {
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    bool ok = fd >= 0;
    if (ok) {
        const std::string text = std::to_string(value) + "\n";
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
    }
    if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        Logf("sparkplug: cannot keep bdSeq %llu in %s: %s; a restart may use it again",
                     static_cast<unsigned long long>(value), path.c_str(), std::strerror(errno));
    }
}

}  // namespace

sparkplug::DataType SparkplugDataType(const TagConfig &tag) {
    if (tag.Scaled()) return sparkplug::Double;
    switch (tag.type) {
        case TagType::kU16:
            return sparkplug::UInt16;
        case TagType::kS16:
            return sparkplug::Int16;
        case TagType::kU32:
            return sparkplug::UInt32;
        case TagType::kS32:
            return sparkplug::Int32;
        case TagType::kF32:
            return sparkplug::Float;
        case TagType::kBool:
            return sparkplug::Boolean;
        case TagType::kAscii:
        case TagType::kHex:
            return sparkplug::String;
    }
    return sparkplug::Unknown;
}

bool SetSparkplugValue(const TagConfig &tag, const TagValue &value, sparkplug::Payload::Metric &metric) {
    const sparkplug::DataType type = SparkplugDataType(tag);
    metric.set_datatype(type);
    metric.clear_value();
    metric.clear_is_null();
    const double n = value.number;
    bool ok = value.numeric();
    switch (type) {
        case sparkplug::UInt16:
            ok = ok && n >= 0 && n <= 65535 && n == std::floor(n);
            if (ok) metric.set_int_value(static_cast<uint32_t>(n));
            break;
        case sparkplug::Int16:
        case sparkplug::Int32: {
            const double low = type == sparkplug::Int16 ? -32768.0 : -2147483648.0;
            const double high = type == sparkplug::Int16 ? 32767.0 : 2147483647.0;
            ok = ok && n >= low && n <= high && n == std::floor(n);
            // Negative numbers as 32-bit two's complement.
            if (ok) metric.set_int_value(static_cast<uint32_t>(static_cast<int32_t>(n)));
            break;
        }
        case sparkplug::UInt32:
            // In long_value, as hosts read it.
            ok = ok && n >= 0 && n <= 4294967295.0 && n == std::floor(n);
            if (ok) metric.set_long_value(static_cast<uint64_t>(n));
            break;
        case sparkplug::Float:
            // What a float register holds that is no number goes as such.
            ok = ok || (value.kind == TagValue::Kind::kFloat && !std::isfinite(n));
            if (ok) metric.set_float_value(static_cast<float>(n));
            break;
        case sparkplug::Double:
            ok = ok && std::isfinite(n);
            if (ok) metric.set_double_value(n);
            break;
        case sparkplug::Boolean:
            ok = ok && (n == 0 || n == 1);
            if (ok) metric.set_boolean_value(n != 0);
            break;
        case sparkplug::String:
            ok = value.kind == TagValue::Kind::kText;
            if (ok) metric.set_string_value(value.text);
            break;
        default:
            ok = false;
            break;
    }
    if (!ok) metric.set_is_null(true);
    return ok;
}

std::optional<SentValue> SparkplugCommandValue(const TagConfig &tag, const sparkplug::Payload::Metric &metric,
                                               std::string *why) {
    const sparkplug::DataType type = SparkplugDataType(tag);
    const auto refuse = [&](const std::string &cause) -> std::optional<SentValue> {
        if (why != nullptr) *why = cause;
        return std::nullopt;
    };
    if (metric.has_datatype() && metric.datatype() != static_cast<uint32_t>(type)) {
        return refuse("datatype " + std::to_string(metric.datatype()) + " is not the metric's (" +
                      sparkplug::DataType_Name(type) + ")");
    }
    if (metric.is_null()) return refuse("the value is null");
    SentValue sent;
    switch (type) {
        case sparkplug::UInt16:
        case sparkplug::Int16:
        case sparkplug::Int32:
        case sparkplug::UInt32: {
            int64_t v = 0;
            if (metric.has_int_value()) {
                v = type == sparkplug::UInt16 || type == sparkplug::UInt32
                        ? static_cast<int64_t>(metric.int_value())
                        : static_cast<int32_t>(metric.int_value());
            } else if (metric.has_long_value() &&
                       metric.long_value() <= std::numeric_limits<uint32_t>::max()) {
                v = type == sparkplug::UInt16 || type == sparkplug::UInt32
                        ? static_cast<int64_t>(metric.long_value())
                        : static_cast<int32_t>(metric.long_value());
            } else {
                return refuse("an integer metric needs int_value or long_value");
            }
            if (tag.Scaled()) return refuse("a scaled metric takes a double");
            sent.kind = SentValue::Kind::kInt;
            sent.integer = v;
            break;
        }
        case sparkplug::Float:
        case sparkplug::Double: {
            double v = 0;
            if (metric.has_double_value()) {
                v = metric.double_value();
            } else if (metric.has_float_value()) {
                v = metric.float_value();
            } else if (metric.has_int_value() || metric.has_long_value()) {
                return refuse("a " + sparkplug::DataType_Name(type) +
                              " metric needs float_value or double_value");
            } else {
                return refuse("no value");
            }
            if (!std::isfinite(v)) return refuse("the value is not a finite number");
            if (type == sparkplug::Float && !metric.has_double_value()) {
                // The nine digits a float holds, not the binary tail of
                // its widening ("0.1", not "0.10000000149011612").
                char text[32];
                std::snprintf(text, sizeof text, "%.9g", v);
                v = std::strtod(text, nullptr);
            }
            sent.kind = SentValue::Kind::kDouble;
            sent.number = v;
            break;
        }
        case sparkplug::Boolean:
            if (!metric.has_boolean_value()) return refuse("a Boolean metric needs boolean_value");
            sent.kind = SentValue::Kind::kBool;
            sent.flag = metric.boolean_value();
            break;
        case sparkplug::String:
            if (!metric.has_string_value()) return refuse("a String metric needs string_value");
            sent.kind = SentValue::Kind::kString;
            sent.text = base::ValidUtf8(metric.string_value());
            break;
        default:
            return refuse("the metric cannot be written");
    }
    return sent;
}

std::string SparkplugStatePath(const GatewayConfig &config) { return config.CommandsPath() + ".sparkplug"; }

SparkplugNode::SparkplugNode(const GatewayConfig &config, MqttLink &mqtt, Writer writer)
    : mqtt_(mqtt),
      writer_(std::move(writer)),
      group_(config.sparkplug.groupId),
      edge_(config.sparkplug.edgeNodeId),
      host_(config.sparkplug.primaryHostId),
      statePath_(SparkplugStatePath(config)) {
    if (const std::optional<uint64_t> last = ReadBdSeq(statePath_)) {
        bdSeq_ = *last;
        haveBdSeq_ = true;
    }
    Define(config);
}

std::string SparkplugNode::NodeTopic(const std::string &type) const {
    return std::string(kNamespace) + "/" + group_ + "/" + type + "/" + edge_;
}

std::string SparkplugNode::DeviceTopic(const std::string &type, const std::string &device) const {
    return NodeTopic(type) + "/" + device;
}

void SparkplugNode::Attach() {
    mqtt_.Subscribe(NodeTopic("NCMD"));
    mqtt_.Subscribe(NodeTopic("DCMD") + "/+");
    if (!host_.empty()) mqtt_.Subscribe(std::string(kNamespace) + "/STATE/" + host_);
    SessionHooks hooks;
    hooks.willTopic = NodeTopic("NDEATH");
    hooks.nextWill = [this] { return NextWill(); };
    hooks.willSent = [this] { WillSent(); };
    hooks.up = [this] { Up(); };
    hooks.down = [this] { Down(); };
    mqtt_.UseSession(std::move(hooks));
}

void SparkplugNode::Define(const GatewayConfig &config) {
    std::lock_guard lock(mutex_);
    std::vector<Device> devices;
    std::map<std::pair<std::string, int>, size_t> byStation;
    std::map<std::string, size_t> byId;
    uint64_t alias = 0;
    for (const LineConfig &line : config.lines) {
        for (const StationConfig &station : line.stations) {
            Device device;
            device.id = SparkplugDeviceId(line, station);
            device.line = line.name;
            device.station = station.number;
            // What a device that stays keeps of its values.
            const auto old = byId_.find(device.id);
            const Device *before = old != byId_.end() ? &devices_[old->second] : nullptr;
            for (const TagConfig &tag : station.tags) {
                Metric metric;
                metric.tag = tag;
                metric.alias = ++alias;
                if (before != nullptr && before->line == line.name && before->station == station.number) {
                    const auto same = before->byName.find(tag.name);
                    if (same != before->byName.end() && before->metrics[same->second].tag == tag) {
                        metric = before->metrics[same->second];
                        metric.alias = alias;
                    }
                }
                device.byName[tag.name] = device.metrics.size();
                device.metrics.push_back(std::move(metric));
            }
            if (before != nullptr) device.alive = before->alive;
            byStation[{line.name, station.number}] = devices.size();
            byId[device.id] = devices.size();
            devices.push_back(std::move(device));
        }
    }
    // The same devices with the same metrics: what the hosts were told
    // stands, and the devices go on as they are.
    const auto sameDefinition = [](const Device &a, const Device &b) {
        if (a.id != b.id || a.line != b.line || a.station != b.station || a.metrics.size() != b.metrics.size()) {
            return false;
        }
        for (size_t i = 0; i < a.metrics.size(); ++i) {
            if (!(a.metrics[i].tag == b.metrics[i].tag) || a.metrics[i].alias != b.metrics[i].alias) return false;
        }
        return true;
    };
    if (!devices_.empty() && std::equal(devices.begin(), devices.end(), devices_.begin(), devices_.end(), sameDefinition)) {
        return;
    }
    devices_ = std::move(devices);
    byStation_ = std::move(byStation);
    byId_ = std::move(byId);
    // Metrics of another birth: the hosts learn them from a new one, once
    // the new metrics were read.
    if (live_ || birthDue_) WantBirth();
}

std::string SparkplugNode::NextWill() {
    std::lock_guard lock(mutex_);
    // Every CONNECT sent a number of its own (WillSent), kept before the
    // CONNECT goes out; an attempt that fails before (refused, unreachable)
    // leaves it to the next.
    const uint64_t next = haveBdSeq_ ? (bdSeq_ + 1) % 256 : 0;
    if (!keptNext_ || next != nextBdSeq_) {
        nextBdSeq_ = next;
        keptNext_ = true;
        WriteBdSeq(statePath_, nextBdSeq_);
    }
    sparkplug::Payload payload;
    const uint64_t now = EpochMs();
    payload.set_timestamp(now);
    sparkplug::Payload::Metric *metric = payload.add_metrics();
    metric->set_name("bdSeq");
    metric->set_timestamp(now);
    metric->set_datatype(sparkplug::Int64);
    metric->set_long_value(nextBdSeq_);
    return Bytes(payload);
}

void SparkplugNode::WillSent() {
    std::lock_guard lock(mutex_);
    bdSeq_ = nextBdSeq_;
    haveBdSeq_ = true;
}

void SparkplugNode::Up() {
    std::lock_guard lock(mutex_);
    connected_ = true;
    if (host_.empty()) WantBirth();
}

void SparkplugNode::Down() {
    std::lock_guard lock(mutex_);
    connected_ = false;
    hostOnline_ = false;
    Lost();
}

void SparkplugNode::Lost() {
    live_ = false;
    birthDue_ = false;
    for (Device &device : devices_) {
        device.birthed = false;
        device.pending.Clear();
    }
}

bool SparkplugNode::Send(const std::string &topic, sparkplug::Payload &payload) {
    payload.set_seq(seq_);
    if (!mqtt_.PublishLive(topic, Bytes(payload), 0)) {
        // The session is gone: its end comes through Down, and the next
        // session starts with a birth.
        Lost();
        return false;
    }
    seq_ = (seq_ + 1) % 256;
    return true;
}

bool SparkplugNode::Device::Ready() const {
    if (!alive) return false;
    for (const Metric &metric : metrics) {
        if (!metric.read) return false;
    }
    return true;
}

bool SparkplugNode::Device::Settled() const {
    for (const Metric &metric : metrics) {
        if (!metric.tried) return false;
    }
    return !alive || Ready();
}

void SparkplugNode::WantBirth() {
    // The births to come declare other aliases, or the session is new: no
    // DATA goes until they are out.
    live_ = false;
    for (Device &device : devices_) {
        device.birthed = false;
        device.pending.Clear();
    }
    birthDue_ = true;
    birthDeadline_ = SteadyMs() + kBirthWaitMs;
    TryBirth();
}

void SparkplugNode::TryBirth() {
    if (!birthDue_ || !connected_ || (!host_.empty() && !hostOnline_)) return;
    if (SteadyMs() < birthDeadline_) {
        for (const Device &device : devices_) {
            if (!device.Settled()) return;
        }
    }
    Birth();
}

void SparkplugNode::Birth() {
    birthDue_ = false;
    live_ = false;
    for (Device &device : devices_) device.birthed = false;
    if (!connected_) return;
    seq_ = 0;
    sparkplug::Payload payload;
    const uint64_t now = EpochMs();
    payload.set_timestamp(now);
    sparkplug::Payload::Metric *bdSeq = payload.add_metrics();
    bdSeq->set_name("bdSeq");
    bdSeq->set_timestamp(now);
    bdSeq->set_datatype(sparkplug::Int64);
    bdSeq->set_long_value(bdSeq_);
    sparkplug::Payload::Metric *rebirth = payload.add_metrics();
    rebirth->set_name(kRebirth);
    rebirth->set_timestamp(now);
    rebirth->set_datatype(sparkplug::Boolean);
    rebirth->set_boolean_value(false);
    if (!Send(NodeTopic("NBIRTH"), payload)) return;
    live_ = true;
    for (Device &device : devices_) {
        if (device.Ready()) BirthDevice(device);
        if (!live_) return;
    }
    everLive_ = true;
    SendHistory();
}

// After the births, before any live DATA: what was read while no session
// was born, in the order read, as historical DDATA of the devices born now
// (their metrics' aliases of this birth). What a device not born now read
// (it did not answer) goes.
void SparkplugNode::SendHistory() {
    std::deque<Past> past;
    past.swap(history_);
    historyOverflow_ = false;
    constexpr int kPerMessage = 100;
    sparkplug::Payload payload;
    std::string device;
    const auto flush = [&] {
        if (payload.metrics_size() > 0) Send(DeviceTopic("DDATA", device), payload);
        payload.Clear();
    };
    for (const Past &p : past) {
        if (!live_) return;
        const auto d = byId_.find(p.device);
        if (d == byId_.end() || !devices_[d->second].birthed) continue;
        const Device &target = devices_[d->second];
        const auto m = target.byName.find(p.metric);
        if (m == target.byName.end() || !(target.metrics[m->second].tag == p.tag)) continue;
        if (p.device != device || payload.metrics_size() >= kPerMessage) {
            flush();
            device = p.device;
        }
        if (payload.metrics_size() == 0) payload.set_timestamp(EpochMs());
        sparkplug::Payload::Metric *data = payload.add_metrics();
        data->set_alias(target.metrics[m->second].alias);
        data->set_timestamp(p.timestamp);
        data->set_is_historical(true);
        if (p.null || !SetSparkplugValue(p.tag, p.value, *data)) {
            data->clear_value();
            data->set_is_null(true);
        }
        data->clear_datatype();
    }
    flush();
}

void SparkplugNode::BirthDevice(Device &device) {
    device.pending.Clear();  // the birth carries the values of now
    sparkplug::Payload payload;
    const uint64_t now = EpochMs();
    payload.set_timestamp(now);
    for (Metric &m : device.metrics) {
        m.sentNull = m.null;
        m.sent = m.value;
        sparkplug::Payload::Metric *metric = payload.add_metrics();
        metric->set_name(m.tag.name);
        metric->set_alias(m.alias);
        // The birth's time: the scans confirm the value up to now (a
        // change would have been reported).
        metric->set_timestamp(now);
        if (m.null) {
            metric->set_datatype(SparkplugDataType(m.tag));
            metric->set_is_null(true);
        } else {
            SetSparkplugValue(m.tag, m.value, *metric);
        }
        sparkplug::Payload::PropertySet *properties = metric->mutable_properties();
        AddProperty(*properties, "address", m.tag.address.Format());
        if (!m.tag.unit.empty()) AddProperty(*properties, "unit", m.tag.unit);
        AddProperty(*properties, "writable", m.tag.writable);
    }
    if (Send(DeviceTopic("DBIRTH", device.id), payload)) device.birthed = true;
}

SparkplugNode::Metric *SparkplugNode::Find(const LineConfig &line, size_t station, size_t tag,
                                           Device **device) {
    if (station >= line.stations.size() || tag >= line.stations[station].tags.size()) return nullptr;
    const auto found = byStation_.find({line.name, line.stations[station].number});
    if (found == byStation_.end()) return nullptr;
    Device &d = devices_[found->second];
    const TagConfig &config = line.stations[station].tags[tag];
    const auto m = d.byName.find(config.name);
    // A line of another configuration (its worker ends in a reload) has no
    // say over this one's metrics.
    if (m == d.byName.end() || !(d.metrics[m->second].tag == config)) return nullptr;
    *device = &d;
    return &d.metrics[m->second];
}

namespace {

// The readings of the request under way on this thread (a line's), kept
// until it is done: the node's lock, which every line shares, is taken
// once per request rather than once per value.
struct Waiting {
    const SparkplugNode *node;
    size_t station, tag;
    std::optional<TagValue> value;
    int64_t readMs;
};
thread_local std::vector<Waiting> tWaiting;

}  // namespace

void SparkplugNode::OnReading(const Reading &reading) {
    // Reported by exception: a heartbeat repeats nothing.
    if (reading.repeat) return;
    std::optional<TagValue> value;
    if (reading.value != nullptr) value = *reading.value;
    tWaiting.push_back({this, reading.station, reading.tag, std::move(value), reading.readMs});
}

void SparkplugNode::Take(const LineConfig &line, size_t station, size_t tag, const TagValue *value, int64_t readMs) {
    Device *device = nullptr;
    Metric *metric = Find(line, station, tag, &device);
    if (metric == nullptr) return;
    metric->timestamp = static_cast<uint64_t>(readMs);
    metric->null = value == nullptr;
    metric->value = value != nullptr ? *value : TagValue{};
    // A failed read settles the metric now (a port that cannot be opened
    // has no scans); a good one with its scan, which may make its device
    // ready for its birth (OnScan).
    if (value == nullptr) metric->tried = true;
    if (!live_) {
        // Births on their way carry the values of their moment.
        if (everLive_ && !birthDue_) {
            if (history_.size() >= kMostHistory) {
                history_.pop_front();
                if (!historyOverflow_) {
                    historyOverflow_ = true;
                    Logf("sparkplug: more than %zu readings wait for the next birth: dropping the oldest",
                                 kMostHistory);
                }
            }
            history_.push_back({device->id, metric->tag.name, metric->tag, metric->null, metric->value, metric->timestamp});
        }
        return;
    }
    // A device not born yet is born with the values of its scan (OnScan).
    if (!device->birthed) return;
    // What the hosts hold already does not go again: the first readings
    // of a line that a reload restarted.
    if (metric->null == metric->sentNull && (metric->null || SameValue(metric->value, metric->sent))) return;
    metric->sentNull = metric->null;
    metric->sent = metric->value;
    // One DDATA for the changes of a scan: it goes once the scan is done
    // (OnScan).
    sparkplug::Payload &payload = device->pending;
    if (payload.metrics_size() == 0) payload.set_timestamp(metric->timestamp);
    sparkplug::Payload::Metric *data = payload.add_metrics();
    data->set_alias(metric->alias);
    data->set_timestamp(metric->timestamp);
    if (metric->null || !SetSparkplugValue(metric->tag, metric->value, *data)) {
        data->clear_value();
        data->set_is_null(true);
    }
    data->clear_datatype();  // the birth said it
}

void SparkplugNode::SendPending(Device &device) {
    if (device.pending.metrics_size() == 0) return;
    if (live_ && device.birthed) Send(DeviceTopic("DDATA", device.id), device.pending);
    device.pending.Clear();
}

void SparkplugNode::OnReadingsDone(const LineConfig &line) {
    std::lock_guard lock(mutex_);
    size_t kept = 0;
    for (Waiting &waiting : tWaiting) {
        if (waiting.node != this) {
            // Another node's, on the same thread: kept for it.
            if (&tWaiting[kept] != &waiting) tWaiting[kept] = std::move(waiting);
            ++kept;
            continue;
        }
        Take(line, waiting.station, waiting.tag, waiting.value ? &*waiting.value : nullptr, waiting.readMs);
    }
    tWaiting.resize(kept);
    TryBirth();
}

void SparkplugNode::OnScan(const StationScan &scan) {
    if (scan.station >= scan.line.stations.size()) return;
    std::lock_guard lock(mutex_);
    const auto found = byStation_.find({scan.line.name, scan.line.stations[scan.station].number});
    if (found == byStation_.end()) return;
    Device &device = devices_[found->second];
    std::vector<Metric *> metrics;
    bool answered = false;
    for (const StationScan::Tag &t : scan.tags) {
        Device *same = nullptr;
        Metric *metric = Find(scan.line, scan.station, t.tag, &same);
        metrics.push_back(metric);
        if (metric != nullptr && t.value != nullptr) answered = true;
    }
    if (answered && !device.alive) {
        // It answers (again): born once a whole scan of it is in, of this
        // scan on.
        device.alive = true;
        for (Metric &metric : device.metrics) metric.read = false;
    }
    for (size_t i = 0; i < metrics.size(); ++i) {
        Metric *metric = metrics[i];
        if (metric == nullptr) continue;
        const StationScan::Tag &t = scan.tags[i];
        metric->null = t.value == nullptr;
        metric->value = t.value != nullptr ? *t.value : TagValue{};
        metric->tried = true;
        if (device.alive) metric->read = true;
    }
    if (live_) {
        if (device.birthed) {
            SendPending(device);
        } else if (device.Ready()) {
            BirthDevice(device);
        }
    }
    TryBirth();
}

void SparkplugNode::OnStatus(const LineStatus &) {
    std::lock_guard lock(mutex_);
    TryBirth();
}

void SparkplugNode::OnStationLost(const LineConfig &line, size_t station) {
    if (station >= line.stations.size()) return;
    std::lock_guard lock(mutex_);
    const auto found = byStation_.find({line.name, line.stations[station].number});
    if (found == byStation_.end()) return;
    Device &device = devices_[found->second];
    // What it read before it was lost goes first.
    SendPending(device);
    const bool wasBirthed = device.birthed;
    device.alive = false;
    device.birthed = false;
    for (Metric &metric : device.metrics) {
        metric.null = true;
        metric.read = false;
        metric.tried = true;
    }
    if (live_ && wasBirthed) {
        sparkplug::Payload payload;
        payload.set_timestamp(EpochMs());
        Send(DeviceTopic("DDEATH", device.id), payload);
    }
    TryBirth();
}

bool SparkplugNode::Incoming(const IncomingMessage &message) {
    const std::string prefix = std::string(kNamespace) + "/";
    if (message.topic.rfind(prefix, 0) != 0) return false;
    if (!host_.empty() && message.topic == prefix + "STATE/" + host_) {
        State(message);
        return true;
    }
    const std::string dcmd = NodeTopic("DCMD") + "/";
    if (message.retained) {
        // An empty one clears a retained command: it is none.
        const bool command = message.topic == NodeTopic("NCMD") || message.topic.rfind(dcmd, 0) == 0;
        if (command && !message.payload.empty()) IgnoreRetained(message.topic);
        return true;
    }
    if (message.topic == NodeTopic("NCMD")) {
        sparkplug::Payload payload;
        if (!payload.ParseFromString(message.payload)) {
            Logf("sparkplug: an NCMD that is no Sparkplug B payload: ignored");
            return true;
        }
        for (const sparkplug::Payload::Metric &metric : payload.metrics()) {
            if (metric.name() == kRebirth && metric.has_boolean_value() && metric.boolean_value()) {
                std::lock_guard lock(mutex_);
                // No DATA between the request and the new births: they go
                // out under the lock every DATA waits for.
                if (live_) Birth();
            }
        }
        return true;
    }
    if (message.topic.rfind(dcmd, 0) == 0) Command(message, message.topic.substr(dcmd.size()));
    return true;
}

void SparkplugNode::IgnoreRetained(const std::string &topic) {
    std::lock_guard lock(mutex_);
    const int64_t now = SteadyMs();
    if (retainedSaidMs_ != 0 && now - retainedSaidMs_ < kRetainedSaidEveryMs) {
        ++retainedUnsaid_;
        return;
    }
    const std::string more =
        retainedUnsaid_ == 0 ? std::string()
                             : " (and " + std::to_string(retainedUnsaid_) + " more retained commands since the last said)";
    Logf("sparkplug: a retained command on %s is ignored: the broker kept it, it may be old; nothing was written%s",
         topic.c_str(), more.c_str());
    retainedSaidMs_ = now;
    retainedUnsaid_ = 0;
}

void SparkplugNode::Command(const IncomingMessage &message, const std::string &deviceId) {
    sparkplug::Payload payload;
    if (!payload.ParseFromString(message.payload)) {
        Logf("sparkplug: a DCMD for %s that is no Sparkplug B payload: ignored",
                     deviceId.c_str());
        return;
    }
    std::vector<std::pair<WriteRequest, std::string>> writes;  // and the metric's name
    {
        std::lock_guard lock(mutex_);
        const auto found = byId_.find(deviceId);
        if (found == byId_.end()) {
            Logf("sparkplug: a DCMD for unknown device %s: ignored", deviceId.c_str());
            return;
        }
        const Device &device = devices_[found->second];
        for (const sparkplug::Payload::Metric &metric : payload.metrics()) {
            const Metric *target = nullptr;
            if (metric.has_alias()) {
                for (const Metric &m : device.metrics) {
                    if (m.alias == metric.alias()) target = &m;
                }
            } else if (const auto named = device.byName.find(metric.name()); named != device.byName.end()) {
                target = &device.metrics[named->second];
            }
            const std::string shown =
                metric.has_alias() ? "alias " + std::to_string(metric.alias()) : metric.name();
            if (target == nullptr) {
                Logf("sparkplug: DCMD for device %s: no metric %s: ignored", deviceId.c_str(), shown.c_str());
                continue;
            }
            std::string why;
            std::optional<SentValue> value = SparkplugCommandValue(target->tag, metric, &why);
            if (!value) {
                Logf("sparkplug: DCMD for device %s metric %s: %s: ignored", deviceId.c_str(),
                     target->tag.name.c_str(), why.c_str());
                continue;
            }
            WriteRequest write;
            write.line = device.line;
            write.station = device.station;
            write.tag = target->tag.name;
            write.input = CommandInput::Of(std::move(*value));
            write.origin = Origin::kSparkplug;
            writes.emplace_back(std::move(write), target->tag.name);
        }
    }
    // Outside the lock: the write path takes the runtime's. A refusal or a
    // failure is said by the names a host knows.
    for (auto &entry : writes) {
        writer_(std::move(entry.first), [deviceId, metric = entry.second](const CommandAnswer &answer) {
            if (!answer.ok) {
                Logf("sparkplug: DCMD for device %s metric %s: %s (%s)", deviceId.c_str(), metric.c_str(),
                     answer.error.c_str(), answer.code.c_str());
            }
        });
    }
}

void SparkplugNode::State(const IncomingMessage &message) {
    rapidjson::Document document;
    // Anybody may publish it: iterative, so that no nesting takes the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(message.payload.c_str(), message.payload.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("online") ||
        !document["online"].IsBool() || !document.HasMember("timestamp") ||
        !document["timestamp"].IsUint64()) {
        Logf("sparkplug: a STATE of %s that is not {\"online\":BOOL,\"timestamp\":MS}: ignored",  // json: not built here
            host_.c_str());
        return;
    }
    const bool online = document["online"].GetBool();
    const uint64_t timestamp = document["timestamp"].GetUint64();
    const std::string broker = mqtt_.currentUri();
    std::lock_guard lock(mutex_);
    const auto last = hostTimestamps_.find(broker);
    // An older word of the host than the last one changes nothing.
    if (last != hostTimestamps_.end() && timestamp < last->second) return;
    if (!online && !hostOnline_ && !live_) {
        hostTimestamps_[broker] = timestamp;
        return;
    }
    hostTimestamps_[broker] = timestamp;
    if (online) {
        if (!hostOnline_) {
            hostOnline_ = true;
            if (connected_) WantBirth();
        }
        return;
    }
    hostOnline_ = false;
    // The host is gone from this broker: a node born for it leaves too
    // (its death certificate first) and looks for the host on the next
    // broker. One that was not born waits for the host here.
    if (!connected_ || !live_) return;
    Lost();
    mqtt_.Leave("the primary host " + host_ + " went offline");
}

std::string SparkplugNode::Describe(const GatewayConfig &config) {
    std::string text;
    const std::string node = std::string(kNamespace) + "/" + config.sparkplug.groupId + "/";
    const std::string &edge = config.sparkplug.edgeNodeId;
    text += "sparkplug: edge node " + node + "{NBIRTH,NDEATH,NCMD}/" + edge + "\n";
    if (!config.sparkplug.primaryHostId.empty()) {
        text += "sparkplug: primary host " + std::string(kNamespace) + "/STATE/" +
                config.sparkplug.primaryHostId + "\n";
    }
    uint64_t alias = 0;
    for (const LineConfig &line : config.lines) {
        for (const StationConfig &station : line.stations) {
            const std::string device = SparkplugDeviceId(line, station);
            text += "sparkplug: device " + node + "{DBIRTH,DDATA,DDEATH,DCMD}/" + edge + "/" + device +
                    " (line " + line.name + " station " + std::to_string(station.number) + ")\n";
            for (const TagConfig &tag : station.tags) {
                text += "sparkplug:   metric " + tag.name + " alias " + std::to_string(++alias) + " " +
                        sparkplug::DataType_Name(SparkplugDataType(tag)) + (tag.writable ? " writable" : "") +
                        "\n";
            }
        }
    }
    return text;
}

}  // namespace cnet::gateway::inline spb
