// The gateway under faults, with the real parts: Debian's mosquitto on a
// free loopback port, cnetsim on a pty (with a capture of every frame it
// received and sent), and cnetgw as a child process with a spool. Each
// test runs a scripted sequence of faults and then checks what arrived
// against a model of what must have: every sample's seq, the PLC's memory
// and the frames on the line.
//
//   - the broker killed (SIGKILL) and started again on its port, twice:
//     every sample arrives, those spooled meanwhile too;
//   - cnetsim frozen (SIGSTOP) and let go: while it is silent no sample is
//     good, the station goes silent and comes back;
//   - cnetgw killed in a scan and in a run of writes: no write goes to
//     the PLC twice, none is acknowledged that the PLC did not take;
//   - 10,000 set commands, most of them malformed or refused: each gets
//     its answer, each good one is written once, and the gateway's
//     resident memory stays within a bound;
//   - the spool full while the broker is away: the oldest samples go,
//     counted, and all the others arrive.
//
// A sample the observer lost to the broker's own death would be counted
// against the gateway, so the broker is killed only once it has passed
// on all it took (the gateway frozen for a moment), and started again
// with the gateway frozen until the observer is subscribed once more.
// Between the two the gateway runs on against a dead broker.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/frame_decode.h"
#include "gateway/core/commands.h"
#include "gateway/core/config.h"
#include "host/capture_file.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/mqtt_command.h"
#include "tests/support/gateway_sample.h"
#include "tests/support/slowdown.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using cnet::test::FreePort;
using cnet::test::GatewayFixture;
using cnet::test::MemoryWord;
using cnet::test::Subscriber;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using cnet::test::ParseSample;
using cnet::test::Sample;

// An answer to a command.
struct Answer {
    bool parsed = false;
    bool ok = false;
    std::string id;  // empty when null
    std::string code;
    std::string error;
    std::string correlation;  // MQTT 5 correlation data, as the observer appends it
};

Answer ParseAnswer(const std::string &text) {
    Answer a;
    std::string payload = text;
    const size_t mark = text.rfind(" correlation=");
    if (mark != std::string::npos) {
        a.correlation = text.substr(mark + 13);
        payload = text.substr(0, mark);
    }
    rapidjson::Document d;
    d.Parse(payload.c_str(), payload.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("ok") || !d["ok"].IsBool()) return a;
    a.parsed = true;
    a.ok = d["ok"].GetBool();
    if (d.HasMember("id") && d["id"].IsString()) a.id = d["id"].GetString();
    if (d.HasMember("code") && d["code"].IsString()) a.code = d["code"].GetString();
    if (d.HasMember("error") && d["error"].IsString()) a.error = d["error"].GetString();
    return a;
}

// VmRSS of a process in KiB, from /proc; -1 when not found.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Running (or stopped), not gone nor a zombie.
bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
           line[paren + 2] != 'X';
}

// The word writes the PLC received, from cnetsim's capture, in order: the
// value written to `address` and whether the PLC acknowledged it.
struct WriteFrame {
    long value = -1;
    bool acknowledged = false;
    int64_t atMs = 0;  // when the request came
};

std::vector<WriteFrame> WritesTo(const std::string &capture, int address) {
    std::vector<WriteFrame> writes;
    const std::vector<cnet::host::CaptureRecord> records = cnet::host::ReadCaptureFile(capture);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto &record = records[i];
        if (record.direction != cnet::host::CaptureDirection::kToPlc ||
            record.kind != cnet::host::CaptureKind::kFrame) {
            continue;
        }
        const cnet::client::DecodedFrame frame = cnet::client::DecodeFrame(record.bytes);
        if (frame.role != cnet::client::FrameRole::kRequest || frame.operation != "word write") continue;
        if (frame.addresses.empty() || frame.addresses[0] != address || frame.data.empty()) continue;
        WriteFrame write;
        write.value = std::stol(frame.data[0], nullptr, 16);
        write.atMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(record.when.time_since_epoch()).count();
        // Its answer is the next frame from the PLC.
        for (size_t j = i + 1; j < records.size(); ++j) {
            if (records[j].direction != cnet::host::CaptureDirection::kFromPlc) continue;
            write.acknowledged =
                cnet::client::DecodeFrame(records[j].bytes).role == cnet::client::FrameRole::kAck;
            break;
        }
        writes.push_back(write);
    }
    return writes;
}

// Whether the last request the PLC received before `atMs` was still
// unanswered at `atMs`.
bool RequestUnderWayAt(const std::string &capture, int64_t atMs) {
    const std::vector<cnet::host::CaptureRecord> records = cnet::host::ReadCaptureFile(capture);
    bool underWay = false;
    for (const auto &record : records) {
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(record.when.time_since_epoch()).count();
        if (ms > atMs) break;
        underWay = record.direction == cnet::host::CaptureDirection::kToPlc;
    }
    return underWay;
}

// Whether the last frame the PLC received, as its capture holds it now, is
// a word write to `address` that has no answer yet. A capture being written
// may end in a cut record: that reads as not yet.
bool WriteUnderWayNow(const std::string &capture, int address) {
    try {
        const std::vector<cnet::host::CaptureRecord> records = cnet::host::ReadCaptureFile(capture);
        for (auto record = records.rbegin(); record != records.rend(); ++record) {
            if (record->kind != cnet::host::CaptureKind::kFrame) continue;
            if (record->direction != cnet::host::CaptureDirection::kToPlc) return false;
            const cnet::client::DecodedFrame frame = cnet::client::DecodeFrame(record->bytes);
            return frame.role == cnet::client::FrameRole::kRequest && frame.operation == "word write" &&
                   !frame.addresses.empty() && frame.addresses[0] == address;
        }
    } catch (const cnet::host::CaptureError &) {
    }
    return false;
}

class Faults : public GatewayFixture {
protected:
    void SetUp() override {
        // The broker queues for its clients without dropping: the tests
        // count every message, and a burst of 10,000 must not be cut by
        // the broker's own bound on a client's queue.
        MakeDirectoryAndBroker("cnet-gwf-", [] { return std::string("max_queued_messages 1000000\n"); });
        if (HasFatalFailure()) return;
        state_ = (dir_ / "plc.json").string();
        capture_ = (dir_ / "line.pcap").string();
        link_ = (dir_ / "plc").string();
        config_ = (dir_ / "gw.toml").string();
        metricsPort_ = FreePort();
    }
    void TearDown() override {
        if (HasFailure() && !output_.empty()) {
            std::fprintf(stderr, "--- cnetgw's output, its runs before ---\n%s--- end ---\n",
                         output_.c_str());
        }
        GatewayFixture::TearDown();
    }
    void WritePlc(const std::string &memory) { std::ofstream(state_) << memory; }
    void StartSimulator(const std::vector<std::string> &more = {}) {
        std::vector<std::string> options{"--pty", link_,     "--baud", "115200",    "--turnaround",
                                         "1",     "--state", state_,   "--capture", capture_};
        options.insert(options.end(), more.begin(), more.end());
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(CNETSIM_PATH, options);
        ASSERT_FALSE(sim_->path().empty()) << "cnetsim did not start";
    }
    // One line on the pty, station 1 with `tags` (TOML), polled every
    // `scanMs`; every scan publishes (heartbeat_ms = 0), so that a gap in
    // a tag's seqs is a lost sample.
    void WriteConfig(const std::string &tags, int scanMs, const std::string &top = "", int timeoutMs = 100) {
        std::ofstream(config_)
            << "name = \"gw\"\nheartbeat_ms = 0\nsilent_after_scans = 2\nsilent_interval_ms = 500\n"
            << "metrics = \"127.0.0.1:" << metricsPort_ << "\"\n"
            << "[recorder]\nanomaly_dir = \"" << (dir_ / "anomalies").string() << "\"\n"
            << top << "[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
            << "\"\nprefix = \"p\"\nkeepalive_s = 5\n[[line]]\nname = \"l\"\nport = \"" << link_
            << "\"\nbaud = 115200\ntimeout_ms = " << timeoutMs
            << "\nretries = 1\nrecovery_ms = 0\n[[line.station]]\nnumber = 1\nscan_ms = " << scanMs << "\n"
            << tags;
    }
    std::string SpoolSection(const std::string &more = "") {
        return "[spool]\npath = \"" + (dir_ / "spool.db").string() + "\"\n" + more;
    }
    std::string PlcMemory() {
        std::ifstream saved(state_);
        return std::string((std::istreambuf_iterator<char>(saved)), {});
    }
    void StopGateway() {
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(), 0);
        output_ += gateway_->RestOfOutput();
        gateway_.reset();
    }
    void KillGateway() {
        gateway_->Signal(SIGKILL);
        gateway_->Wait();
        output_ += gateway_->RestOfOutput();
        gateway_.reset();
    }

    // Messages on `topics` so far.
    static size_t Count(Subscriber &sub, const std::vector<std::string> &topics) {
        size_t n = 0;
        for (const std::string &topic : topics) n += sub.All(topic).size();
        return n;
    }
    // Waits until nothing more arrives on `topics` for `quiet`: what the
    // broker took, it passed on. False when that did not come within 10 s.
    static bool Settled(Subscriber &sub, const std::vector<std::string> &topics,
                        std::chrono::milliseconds quiet) {
        size_t before = Count(sub, topics);
        auto since = std::chrono::steady_clock::now();
        for (const auto end = since + 10s; std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(50ms);
            const size_t now = Count(sub, topics);
            if (now != before) {
                before = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= quiet) {
                return true;
            }
        }
        return false;
    }
    // Waits until `sub` is subscribed (again): a probe it publishes comes back.
    bool Subscribed(Subscriber &sub, const std::string &probeTopic) {
        for (int i = 0; i < 100; ++i) {
            const std::string mark = "probe-" + std::to_string(++probes_);
            sub.Publish(probeTopic, mark);
            if (sub.WaitFor(probeTopic, mark, 200ms) != "") return true;
        }
        return false;
    }

    // The broker killed while the gateway runs: frozen until the broker
    // passed on what it took, then the broker killed, then the gateway
    // goes on against nothing for `away`; frozen again while the broker
    // starts and the observer subscribes, then let go.
    void KillBrokerFor(
        Subscriber &sub, const std::vector<std::string> &topics, std::chrono::milliseconds away,
        const std::function<void()> &whileAway = [] {}) {
        frozenAt_ = NowMs();
        gateway_->Signal(SIGSTOP);
        ASSERT_TRUE(Settled(sub, topics, 400ms));
        broker_->Kill();
        killedAt_ = NowMs();
        gateway_->Signal(SIGCONT);
        thawedAt_.push_back(NowMs());
        std::this_thread::sleep_for(away);
        whileAway();
        gateway_->Signal(SIGSTOP);
        backAt_ = NowMs();
        broker_->Start();
        ASSERT_TRUE(cnet::test::Accepts(broker_->port())) << "mosquitto did not start again";
        ASSERT_TRUE(Subscribed(sub, "p/probe")) << "the observer did not subscribe again";
        gateway_->Signal(SIGCONT);
        thawedAt_.push_back(NowMs());
    }

    // GET /metrics from the gateway.
    std::string Metrics() { return cnet::test::MetricsText(metricsPort_); }
    static double MetricValue(const std::string &metrics, const std::string &name) {
        std::istringstream lines(metrics);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
        }
        return -1;
    }

    std::string state_, capture_, link_;
    int metricsPort_ = 0;
    int64_t frozenAt_ = 0, killedAt_ = 0, backAt_ = 0;
    // When the gateway went on after each freeze: a read that a freeze
    // caught has timed out by then, and its samples are bad.
    std::vector<int64_t> thawedAt_;
    bool JustThawed(int64_t tsMs) const {
        return std::any_of(thawedAt_.begin(), thawedAt_.end(),
                           [&](int64_t t) { return tsMs >= t - 50 && tsMs <= t + 500; });
    }
    int probes_ = 0;      // of the last KillBrokerFor: the broker killed, and started
    std::string output_;  // what the gateway said, over its runs
};

constexpr char kTwoTags[] = R"(
  [[line.station.tag]]
  name = "a"
  address = "D100"
  writable = true
  [[line.station.tag]]
  name = "b"
  address = "D101"
)";

// The seqs of a tag's samples, by seq (a repeat after a reconnect is no
// loss), and what is wrong with them: a seq missing from 1 to the last, a
// sample that is not good or not the PLC's value.
struct SeqCheck {
    std::map<uint64_t, Sample> seen;
    uint64_t last = 0;
    std::vector<uint64_t> missing;
};

SeqCheck CheckSeqs(const std::vector<std::string> &payloads) {
    SeqCheck check;
    for (const std::string &payload : payloads) {
        const Sample s = ParseSample(payload);
        if (s.seq == 0) continue;
        check.seen[s.seq] = s;
    }
    check.last = check.seen.empty() ? 0 : check.seen.rbegin()->first;
    for (uint64_t seq = 1; seq <= check.last; ++seq) {
        if (!check.seen.count(seq)) check.missing.push_back(seq);
    }
    return check;
}

// The broker killed twice while two tags are polled every 100 ms: every
// sample arrives, with its value, those polled while the broker was dead
// (spooled) as well.
TEST_F(Faults, TheBrokerKilledTwiceLosesNoSample) {
    WritePlc(R"({"stations":{"1":{"DW":{"100":1234,"101":7}}}})");
    StartSimulator();
    WriteConfig(kTwoTags, 100, SpoolSection(), 300);  // a loaded machine does not make a read time out
    const std::vector<std::string> tags{"p/gw/l/1/a", "p/gw/l/1/b"};
    Subscriber sub(broker_->port(), "p/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor(tags[0], "\"seq\":5}"), "");
    std::vector<std::pair<int64_t, int64_t>> outages;
    for (int kill = 0; kill < 2; ++kill) {
        KillBrokerFor(sub, tags, 3000ms);
        if (HasFatalFailure()) return;
        outages.emplace_back(killedAt_, backAt_);
        // A second's samples polled after the broker came back.
        const int64_t back = backAt_;
        ASSERT_NE(
            sub.WaitFor(
                tags[0], [&](const std::string &p) { return ParseSample(p).tsMs > back + 1000; }, 30000ms),
            "")
            << "no samples after the broker came back";
    }
    StopGateway();
    sim_->Stop();

    size_t published = 0, lost = 0, spooled = 0, wrong = 0, frozenReads = 0;
    for (const std::string &tag : tags) {
        const SeqCheck check = CheckSeqs(sub.All(tag));
        published += check.last;
        lost += check.missing.size();
        for (const uint64_t seq : check.missing) ADD_FAILURE() << tag << ": sample " << seq << " was lost";
        for (const auto &[seq, s] : check.seen) {
            // The clean stop's last word is "stale", under the last seq. A
            // read under way when the gateway was frozen has timed out when
            // it goes on: bad, with its cause and no value.
            const bool frozenRead =
                s.quality == "bad" && s.errorCode.rfind("DRV_ERR_", 0) == 0 && !s.value && JustThawed(s.tsMs);
            frozenReads += frozenRead ? 1 : 0;
            const bool fine = frozenRead || ((s.good || (s.quality == "stale" && seq == check.last)) &&
                                             s.value == (tag == tags[0] ? 1234 : 7));
            if (!fine) {
                ++wrong;
                ADD_FAILURE() << tag << ": sample " << seq << " is " << s.quality << " "
                              << s.value.value_or(-1) << " " << s.errorCode << " at " << s.tsMs;
            }
            for (const auto &[from, to] : outages)
                spooled += s.tsMs > from + 200 && s.tsMs < to - 200 ? 1 : 0;
        }
    }
    std::printf(
        "broker killed twice: samples published %zu, delivered %zu, lost %zu, polled while it was dead %zu, "
        "bad after a freeze of the gateway %zu, wrong %zu\n",
        published, published - lost, lost, spooled, frozenReads, wrong);
    EXPECT_EQ(lost, 0u);
    // The gateway polled on while the broker was dead: about 30 samples
    // per tag and outage went through the spool.
    EXPECT_GT(spooled, 40u);
    // Each loss and return said once, not per attempt.
    const std::string lostSaid = "cnetgw: connected to mqtt://127.0.0.1:" + std::to_string(broker_->port());
    size_t connects = 0;
    for (size_t at = output_.find(lostSaid); at != std::string::npos; at = output_.find(lostSaid, at + 1))
        ++connects;
    EXPECT_EQ(connects, 3u) << output_;
}

// cnetsim frozen for 2 s: while it is silent no sample is good (each is
// bad with its cause), the station goes silent in the line status, and a
// write sent meanwhile is not acknowledged; let go, the tags go good again
// with the PLC's values and the station is ok again.
TEST_F(Faults, AFrozenPlcIsNeverReportedFresh) {
    WritePlc(R"({"stations":{"1":{"DW":{"100":1234,"101":7}}}})");
    StartSimulator();
    WriteConfig(kTwoTags, 100);
    Subscriber sub(broker_->port(), "p/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/l/1/a", "\"seq\":5}"), "");
    const size_t statuses = sub.All("p/gw/l/status").size();
    const int64_t frozenAt = NowMs();
    sim_->process().Signal(SIGSTOP);
    EXPECT_NE(sub.WaitForAfter("p/gw/l/status", statuses, "\"stations\":{\"1\":\"silent\"}", 5000ms), "");
    sub.Publish("p/gw/l/1/a/set", R"({"value": 4242, "id": "while-frozen"})");
    const std::string answer = sub.WaitFor("p/gw/l/1/a/set/result", "while-frozen", 5000ms);
    std::this_thread::sleep_for(1000ms);
    const int64_t thawedAt = NowMs();
    const size_t silentStatuses = sub.All("p/gw/l/status").size();
    sim_->process().Signal(SIGCONT);
    EXPECT_NE(sub.WaitForAfter("p/gw/l/status", silentStatuses, "\"stations\":{\"1\":\"ok\"}", 5000ms), "");
    const size_t before = sub.All("p/gw/l/1/a").size();
    EXPECT_NE(sub.WaitForAfter("p/gw/l/1/a", before, "\"quality\":\"good\"", 5000ms), "");
    std::this_thread::sleep_for(500ms);
    StopGateway();
    sim_->Stop();
    const std::string memory = PlcMemory();
    // The silence and the return said once each on stderr.
    for (const char *said : {"cnetgw: line l: station 1 is silent: ", "cnetgw: line l: station 1 answers again"}) {
        size_t n = 0;
        for (size_t at = output_.find(said); at != std::string::npos; at = output_.find(said, at + 1)) ++n;
        EXPECT_EQ(n, 1u) << said << "\n" << output_;
    }

    // The write could not be answered by a frozen PLC: not acknowledged,
    // and not said to be unwritten either (the frame was sent: whether the
    // PLC takes it when it goes on is not known).
    const Answer a = ParseAnswer(answer);
    ASSERT_TRUE(a.parsed) << answer;
    EXPECT_FALSE(a.ok) << answer;
    EXPECT_EQ(a.error.find("nothing was written"), std::string::npos) << answer;
    const long held = MemoryWord(memory, 100);
    EXPECT_TRUE(held == 1234 || held == 4242) << held;
    // The last good value published is what the PLC holds.
    {
        std::optional<long> lastGood;
        for (const std::string &p : sub.All("p/gw/l/1/a")) {
            const Sample s = ParseSample(p);
            if (s.good) lastGood = s.value;
        }
        EXPECT_EQ(lastGood, held);
    }

    size_t freshWhileSilent = 0, badWhileSilent = 0, goodAfter = 0;
    for (const char *tag : {"p/gw/l/1/a", "p/gw/l/1/b"}) {
        const SeqCheck check = CheckSeqs(sub.All(tag));
        EXPECT_TRUE(check.missing.empty()) << tag;
        bool wrote = false;
        for (const auto &[seq, s] : check.seen) {
            // A read that ended just as cnetsim froze may have been answered.
            const bool silent = s.tsMs > frozenAt + 50 && s.tsMs < thawedAt;
            if (silent && s.good) {
                ++freshWhileSilent;
                ADD_FAILURE() << tag << ": sample " << seq << " is good while the PLC was frozen";
            }
            if (silent && !s.good) {
                ++badWhileSilent;
                EXPECT_EQ(s.errorCode.rfind("DRV_ERR_", 0), 0u) << tag << " sample " << seq;
                EXPECT_FALSE(s.value) << tag << " sample " << seq;
            }
            if (s.good && s.tsMs >= thawedAt) ++goodAfter;
            // Values are the PLC's, in its order: never the old one after the new.
            if (s.good && std::string(tag) == "p/gw/l/1/a") {
                EXPECT_TRUE(s.value == 1234 || s.value == 4242) << seq;
                if (s.value == 4242) wrote = true;
                EXPECT_FALSE(wrote && s.value == 1234) << "sample " << seq << " went back to the old value";
            }
        }
    }
    std::printf("PLC frozen %lld ms: samples bad while silent %zu, good while silent %zu, good after %zu\n",
                static_cast<long long>(thawedAt - frozenAt), badWhileSilent, freshWhileSilent, goodAfter);
    EXPECT_GT(badWhileSilent, 0u);
    EXPECT_GT(goodAfter, 0u);
}

// The command record's entries: id -> the outcome on record (empty: none).
std::map<std::string, std::string> LedgerEntries(const std::string &path) {
    std::map<std::string, std::string> entries;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *select = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT key, outcome FROM commands", -1, &select, nullptr) == SQLITE_OK) {
            while (sqlite3_step(select) == SQLITE_ROW) {
                entries[reinterpret_cast<const char *>(sqlite3_column_text(select, 0))] =
                    reinterpret_cast<const char *>(sqlite3_column_text(select, 1));
            }
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return entries;
}

// cnetgw killed twice: in a scan, and in a run of writes (values 1001,
// 1002, ... to one word, each with an id). Started again and sent every
// command once more, it writes none of them twice: the PLC's frames show
// each value at most once, every acknowledged value is among them, and a
// command caught by the kill is answered "unknown", not written again.
// A station that never answers leaves answers owed, and its next request
// waits until they cannot come any more (ten timeouts): the other station
// on the line is scanned meanwhile, at its own rate, not held up with it.
TEST_F(Faults, AStationThatNeverAnswersHoldsUpNoOtherOnTheLine) {
    WritePlc(R"({"stations":{"1":{"DW":{"100":1234,"101":7}}}})");
    StartSimulator();
    const std::string absent = "[[line.station]]\nnumber = 9\nscan_ms = 100\n[[line.station.tag]]\n"
                               "name = \"x\"\naddress = \"D100\"\n";
    WriteConfig(std::string(kTwoTags) + absent, 100, "", cnet::test::PlcTimeoutMs(200));
    Subscriber sub(broker_->port(), "p/#");
    StartGateway();
    // Past the absent station's first tries and their owed answers' end.
    ASSERT_NE(sub.WaitFor("p/gw/l/status", "\"9\":\"silent\"", cnet::test::Slow(20000ms)), "");
    const size_t before = sub.All("p/gw/l/1/a").size();
    std::this_thread::sleep_for(5000ms);
    const size_t read = sub.All("p/gw/l/1/a").size() - before;
    StopGateway();
    // Every 100 ms: about 46 in 5 s beside station 9's tries; held up by
    // its waits, about 15.
    std::printf("station 1: %zu readings in 5 s beside a station that never answers\n", read);
    EXPECT_GE(read, 30u) << "station 1's readings in 5 s beside a station that never answers";
}

TEST_F(Faults, AGatewayKilledInAScanOrAWriteWritesNothingTwice) {
    WritePlc(R"({"stations":{"1":{"DW":{"100":1,"101":7}}}})");
    // Every answer 25 ms late (within the timeout; longer in a slower
    // build): a request is nearly always under way, so a kill finds one.
    const int delayMs = cnet::test::PlcTimeoutMs(25);
    StartSimulator({"--fault", "delay:every=1,ms=" + std::to_string(delayMs)});
    WriteConfig(kTwoTags, 20, SpoolSection(), cnet::test::PlcTimeoutMs(200));
    Subscriber sub(broker_->port(), "p/#");
    const std::string set = "p/gw/l/1/a/set", result = set + "/result";

    // In a scan: a scan takes about 27 ms (the answer 25 ms late), and
    // the next starts 20 ms after it (a scan that overran is not queued);
    // killed 25 ms and more after a sample went out, so the next read is
    // most often under way. A kill between an answer and the next request
    // is tried again (at most 5 runs).
    bool readUnderWay = false;
    int64_t scanKilledAt = 0;
    size_t firstRun = 0, scanKills = 0;
    while (!readUnderWay && scanKills < 5) {
        const int64_t startedAt = NowMs();
        StartGateway();
        ASSERT_NE(sub.WaitFor("p/gw/l/1/a",
                              [&](const std::string &p) {
                                  const Sample s = ParseSample(p);
                                  return s.tsMs > startedAt && s.seq >= 10;
                              }),
                  "");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs + 5 * static_cast<int>(scanKills)));
        scanKilledAt = NowMs();
        KillGateway();
        ++scanKills;
        // The kill came while a read was under way: its request had gone
        // to the PLC, and its answer had not come back.
        readUnderWay = RequestUnderWayAt(capture_, scanKilledAt);
        // The killed run's samples, once the next run has started: every
        // one committed to the spool arrives (the last few ms of them may
        // have died uncommitted).
        const int64_t restartedAt = NowMs();
        StartGateway();
        ASSERT_NE(sub.WaitFor("p/gw/l/1/a",
                              [&](const std::string &p) {
                                  const Sample s = ParseSample(p);
                                  return s.tsMs > restartedAt + 100 && s.seq >= 5;
                              }),
                  "");
        std::vector<std::string> killedRun;
        for (const std::string &p : sub.All("p/gw/l/1/a")) {
            const int64_t ts = ParseSample(p).tsMs;
            if (ts > startedAt && ts <= scanKilledAt) killedRun.push_back(p);
        }
        const SeqCheck check = CheckSeqs(killedRun);
        firstRun += check.last;
        EXPECT_TRUE(check.missing.empty()) << "samples of the killed run were lost";
        EXPECT_GE(check.last, 10u);
        if (!readUnderWay && scanKills < 5) KillGateway();
    }
    EXPECT_TRUE(readUnderWay) << "no kill of " << scanKills << " found a read under way";

    // In a run of writes.
    constexpr int kWrites = 60;
    const auto command = [](int i) {
        return R"({"value": )" + std::to_string(1000 + i) + R"(, "id": "w-)" + std::to_string(i) + "\"}";
    };
    for (int i = 1; i <= kWrites; ++i) sub.Publish(set, command(i));
    ASSERT_NE(sub.WaitFor(result, "\"id\":\"w-20\"", 20000ms), "");
    // Killed once the PLC has a write whose answer has not come: on a busy
    // machine the gateway may not have sent the next one yet when w-20's
    // answer arrives.
    for (int look = 0; look < 2000 && !WriteUnderWayNow(capture_, 100); ++look) {
        std::this_thread::sleep_for(1ms);
    }
    const int64_t writeKilledAt = NowMs();
    KillGateway();
    std::map<std::string, std::string> first;  // id -> its answer before the kill
    for (const std::string &p : sub.All(result)) first[ParseAnswer(p).id] = p;
    const std::map<std::string, std::string> ledger = LedgerEntries((dir_ / "spool.db").string());
    const size_t answersBefore = sub.All(result).size();

    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/status", [&](const std::string &p) { return p == "online"; }), "");
    std::this_thread::sleep_for(300ms);  // subscribed to the commands
    for (int i = 1; i <= kWrites; ++i) sub.Publish(set, command(i));
    // Every command answered again.
    for (int wait = 0; wait < 300 && sub.All(result).size() < answersBefore + kWrites; ++wait) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    StopGateway();
    sim_->Stop();

    const std::vector<WriteFrame> writes = WritesTo(capture_, 100);
    std::map<long, int> sent, acknowledged;
    std::map<long, int64_t> sentAt;
    for (const WriteFrame &w : writes) {
        ++sent[w.value];
        sentAt[w.value] = w.atMs;
        if (w.acknowledged) ++acknowledged[w.value];
    }
    EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [&](const WriteFrame &w) {
        return w.atMs > scanKilledAt;
    })) << "a write went to the PLC before any was sent";
    std::map<std::string, std::vector<Answer>> answers;
    const std::vector<std::string> all = sub.All(result);
    ASSERT_EQ(all.size(), answersBefore + kWrites) << "some commands were not answered again";
    for (const std::string &p : all) answers[ParseAnswer(p).id].push_back(ParseAnswer(p));
    size_t twice = 0, falseAcks = 0, unknown = 0, inFlight = 0;
    for (const auto &[value, n] : sent) {
        if (n > 1) {
            ++twice;
            ADD_FAILURE() << "value " << value << " went to the PLC " << n << " times";
        }
    }
    for (int i = 1; i <= kWrites; ++i) {
        const std::string id = "w-" + std::to_string(i);
        const long value = 1000 + i;
        ASSERT_FALSE(answers[id].empty()) << id;
        for (const Answer &a : answers[id]) {
            if (a.ok && acknowledged[value] == 0) {
                ++falseAcks;
                ADD_FAILURE() << id << " was acknowledged but never written";
            }
        }
        // Answered before the kill: the same answer again.
        if (first.count(id)) {
            ASSERT_EQ(answers[id].size(), 2u) << id;
            EXPECT_EQ(answers[id][0].ok, answers[id][1].ok) << id;
        }
        const Answer &last = answers[id].back();
        if (last.code == "unknown") {
            ++unknown;
            // Taken by the killed run: pending on record, never sent again.
            EXPECT_TRUE(ledger.count("i:" + id)) << id;
            EXPECT_LE(sent[value], 1) << id;
            if (sent[value] == 1 && sentAt[value] <= writeKilledAt) ++inFlight;
        }
    }
    // The kill came in the run of writes: one had gone to the PLC, its
    // outcome not on record.
    EXPECT_GE(inFlight, 1u) << "the kill found no write under way";
    EXPECT_GT(unknown, 0u);
    // The PLC holds the last value it acknowledged.
    long lastWritten = -1;
    for (const WriteFrame &w : writes) {
        if (w.acknowledged) lastWritten = w.value;
    }
    EXPECT_EQ(MemoryWord(PlcMemory(), 100), lastWritten);
    std::printf(
        "gateway killed in a scan (%zu kills, a read under way: %s; the killed runs' %zu samples delivered) "
        "and in a run of writes: "
        "commands %d, write frames %zu, writes carried out twice %zu, acknowledged but not "
        "carried out %zu, answered unknown %zu (in flight at the kill %zu)\n",
        scanKills, readUnderWay ? "yes" : "no", firstRun, kWrites, writes.size(), twice, falseAcks, unknown,
        inFlight);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(falseAcks, 0u);
}

// What a burst command is, and what its answer must be.
struct BurstCommand {
    std::string topic;
    std::string payload;
    bool request = false;  // MQTT 5, answered on the response topic with its correlation data
    bool good = false;     // a write the PLC must take (or an error say why not)
    long value = -1;       // a good one's value
    std::string id;        // a good one's "id" in its payload
};

// 10,000 set commands at once, in an order a broker might hand them on:
// one in 16 good (a new value to tag a each: 1, 2, ...), the others
// malformed (JSON that does not parse, wrong types, out of range, nested
// deep, NUL bytes, bytes that are no UTF-8) or refused (a read-only tag,
// tags, lines and stations the gateway does not have). Every one is
// answered, the malformed and refused ones with an error; each good one
// is written once or answered with an error, never acknowledged unwritten;
// and the gateway's resident memory grows by less than kBurstGrowthKiB
// (from a figure taken once the largest of them, 1 MiB, was handled).
constexpr long kBurstGrowthKiB = 8 * 1024;

TEST_F(Faults, TenThousandCommandsAreEachAnsweredAndWrittenAtMostOnce) {
    WritePlc(R"({"stations":{"1":{"DW":{"100":0,"101":7,"102":0}}}})");
    StartSimulator({"--save-interval", "100"});
    WriteConfig(std::string(kTwoTags) + R"(
  [[line.station.tag]]
  name = "s"
  address = "D102"
  type = "s16"
  writable = true
)",
                100, SpoolSection());
    const std::string base = "p/gw/l/1/";
    const std::vector<std::pair<std::string, std::string>> malformed{
        {"a", R"({"value":)"},
        {"a", R"({value: 1})"},
        {"a", "[1,2"},
        {"a", "{}"},
        {"a", R"({"id":"no-value"})"},
        {"a", R"({"value":1,"id":5})"},
        {"a", R"({"value":1,"extra":true})"},
        {"a", R"({"value":1,"value":2})"},
        {"a", R"({"value":[1]})"},
        {"a", R"({"value":{"v":1}})"},
        {"a", R"({"value":null})"},
        {"a", ""},
        {"a", "abc"},
        {"a", R"({"value":"12a"})"},
        {"a", R"({"value":true})"},
        {"a", R"({"value":70000})"},
        {"a", R"({"value":-1})"},
        {"a", "65536"},
        {"a", "0x10000"},
        {"a", R"({"value":1e300})"},
        {"a", "NaN"},
        {"a", "inf"},
        {"a", std::string("{\"value\":1}\0x", 13)},
        {"a", std::string("1\0", 2)},
        {"a", "\xff\xfe"},
        {"a", R"({"value":"\u00ff"})"},
        {"s", R"({"value":32768})"},
        {"s", "-32769"},
        {"s", R"({"value":1.5e10})"},
        {"b", R"({"value":5})"},
        {"b", "5"},
        {"nosuch", R"({"value":1})"},
    };
    const std::vector<std::string> strangers{"p/gw/zz/1/a/set", "p/gw/l/9/a/set",   "p/gw/l/255/a/set",
                                             "p/gw/l/x/a/set",  "p/gw/l/256/a/set", "p/gw/l//a/set"};
    std::vector<BurstCommand> burst;
    long good = 0;
    for (int i = 0; i < 10000; ++i) {
        BurstCommand c;
        c.request = i % 5 != 1;  // one in five on the plain topic, answered on TOPIC/result
        if (i % 16 == 0) {
            c.good = true;
            c.value = ++good;
            c.topic = base + "a/set";
            switch (good % 3) {
                case 0:
                    c.payload = std::to_string(c.value);
                    break;
                case 1:
                    c.id = "g-" + std::to_string(c.value);
                    c.payload = R"({"value":)" + std::to_string(c.value) + R"(,"id":")" + c.id + "\"}";
                    break;
                default:
                    c.payload = R"({"value":)" + std::to_string(c.value) + "}";
                    c.request = true;
                    break;
            }
            if (good % 3 != 2) c.request = false;
        } else if (i % 16 == 7) {
            c.topic = strangers[static_cast<size_t>(i / 16) % strangers.size()];
            c.payload = R"({"value":1})";
        } else if (i == 1001) {
            c.topic = base + "a/set";
            c.payload = std::string(200000, '[');  // deeper than any stack
        } else if (i == 1002) {
            c.topic = base + "a/set";
            c.payload = R"({"value":")" + std::string(1 << 20, 'x') + "\"}";
        } else {
            const auto &[tag, payload] = malformed[static_cast<size_t>(i) % malformed.size()];
            c.topic = base + tag + "/set";
            c.payload = payload;
        }
        burst.push_back(std::move(c));
    }

    Subscriber sub(broker_->port(), "p/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor(base + "a", "\"seq\":10}"), "");
    // The largest commands once before the figure is taken: what one of
    // them takes at its peak (its copies, the answer that names it) stays
    // with the process's heap, and is no growth per command.
    for (int i = 0; i < 3; ++i) {
        sub.Request(base + "a/set", burst[1001].payload, "p/warm", "w-" + std::to_string(2 * i));
        sub.Request(base + "a/set", burst[1002].payload, "p/warm", "w-" + std::to_string(2 * i + 1));
    }
    for (int wait = 0; wait < 100 && sub.All("p/warm").size() < 6; ++wait) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(sub.All("p/warm").size(), 6u);
    std::this_thread::sleep_for(500ms);
    const long rssBefore = ResidentKiB(gateway_->pid());
    for (size_t i = 0; i < burst.size(); ++i) {
        if (burst[i].request) {
            sub.Request(burst[i].topic, burst[i].payload, "p/replies", "m-" + std::to_string(i));
        } else {
            sub.Publish(burst[i].topic, burst[i].payload);
        }
    }
    // Every answer: on the response topic for the requests, on the result
    // topics for the others.
    std::map<std::string, size_t> plainExpected;
    size_t requests = 0;
    for (const BurstCommand &c : burst) {
        if (c.request) {
            ++requests;
        } else {
            ++plainExpected[c.topic + "/result"];
        }
    }
    const auto answered = [&] {
        size_t plain = 0;
        for (const auto &[topic, n] : plainExpected) plain += std::min(sub.All(topic).size(), n);
        return sub.All("p/replies").size() + plain;
    };
    for (int wait = 0; wait < 900 && answered() < burst.size(); ++wait) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1000ms);  // and nothing more
    ASSERT_TRUE(gateway_ && Alive(gateway_->pid()));
    const long rssAfter = ResidentKiB(gateway_->pid());
    StopGateway();
    sim_->Stop();

    // The requests, by their correlation data.
    std::map<size_t, std::vector<Answer>> byRequest;
    for (const std::string &p : sub.All("p/replies")) {
        const Answer a = ParseAnswer(p);
        EXPECT_TRUE(a.parsed) << "an answer that is no JSON: " << p.substr(0, 200);
        ASSERT_EQ(a.correlation.rfind("m-", 0), 0u) << p.substr(0, 200);
        byRequest[std::stoul(a.correlation.substr(2))].push_back(a);
    }
    // The plain ones, by topic; the good ones among them by id or value.
    std::map<std::string, std::vector<Answer>> byTopic;
    std::map<long, std::vector<Answer>> goodPlain;
    for (const auto &[topic, n] : plainExpected) {
        for (const std::string &p : sub.All(topic)) {
            const Answer a = ParseAnswer(p);
            EXPECT_TRUE(a.parsed) << "an answer that is no JSON: " << p.substr(0, 200);
            rapidjson::Document d;
            d.Parse(p.c_str(), p.size());
            long value = -1;
            if (!d.HasParseError() && d.IsObject() && d.HasMember("value") && d["value"].IsInt64()) {
                value = static_cast<long>(d["value"].GetInt64());
            }
            // A good command's answer names its value, whether the write
            // succeeded or failed (a busy line can make it late); a
            // refusal is a malformed command's.
            if (a.id.rfind("g-", 0) == 0) {
                goodPlain[std::stol(a.id.substr(2))].push_back(a);
            } else if (a.id.empty() && value > 0 && a.code != "refused") {
                goodPlain[value].push_back(a);
            } else {
                byTopic[topic].push_back(a);
            }
        }
    }
    const std::vector<WriteFrame> writes = WritesTo(capture_, 100);
    std::map<long, int> sent, acknowledged;
    for (const WriteFrame &w : writes) {
        ++sent[w.value];
        if (w.acknowledged) ++acknowledged[w.value];
    }
    size_t refusedExpected = 0, refusedAnswered = 0, unanswered = 0, goodOk = 0, goodFailed = 0, twice = 0,
           falseAcks = 0;
    std::map<std::string, size_t> plainRefused;
    for (size_t i = 0; i < burst.size(); ++i) {
        const BurstCommand &c = burst[i];
        if (!c.good) {
            ++refusedExpected;
            if (!c.request) {
                ++plainRefused[c.topic + "/result"];
                continue;
            }
            const auto &got = byRequest[i];
            if (got.size() != 1 || got[0].ok || got[0].code != "refused") {
                ++unanswered;
                ADD_FAILURE() << "command " << i << " (" << c.topic << " " << c.payload.substr(0, 40)
                              << "): " << got.size() << " answers"
                              << (got.empty() ? ""
                                  : got[0].ok ? ", ok"
                                              : ", " + got[0].code);
                continue;
            }
            ++refusedAnswered;
            continue;
        }
        const std::vector<Answer> &got = c.request ? byRequest[i] : goodPlain[c.value];
        if (got.size() != 1) {
            ++unanswered;
            ADD_FAILURE() << "good command " << i << " (value " << c.value << "): " << got.size()
                          << " answers";
            continue;
        }
        if (got[0].ok) {
            ++goodOk;
            if (acknowledged[c.value] == 0) {
                ++falseAcks;
                ADD_FAILURE() << "value " << c.value << " was acknowledged but never written";
            }
        } else {
            ++goodFailed;
        }
        if (sent[c.value] > 1) {
            ++twice;
            ADD_FAILURE() << "value " << c.value << " went to the PLC " << sent[c.value] << " times";
        }
    }
    for (const auto &[topic, n] : plainRefused) {
        const auto &got = byTopic[topic];
        const size_t refusals = static_cast<size_t>(std::count_if(
            got.begin(), got.end(), [](const Answer &a) { return !a.ok && a.code == "refused"; }));
        EXPECT_EQ(got.size(), n) << topic;
        EXPECT_EQ(refusals, n) << topic;
        refusedAnswered += std::min(refusals, n);
        unanswered += n - std::min(refusals, n);
    }
    // Nothing written that no command asked for.
    for (const auto &[value, n] : sent) EXPECT_TRUE(value >= 1 && value <= good) << value;
    std::printf(
        "10,000 commands: malformed or refused %zu, answered with an error %zu; good %ld, written and "
        "acknowledged %zu, answered with an error %zu; unanswered %zu; writes carried out twice %zu, "
        "acknowledged but not carried out %zu; VmRSS %ld KiB before, %ld KiB after (+%ld KiB, bound +%ld)\n",
        refusedExpected, refusedAnswered, good, goodOk, goodFailed, unanswered, twice, falseAcks, rssBefore,
        rssAfter, rssAfter - rssBefore, kBurstGrowthKiB);
    EXPECT_EQ(refusedAnswered, refusedExpected);
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(falseAcks, 0u);
    EXPECT_GT(rssBefore, 0);
    // Under AddressSanitizer freed memory stays in quarantine and the
    // shadow grows with it: resident memory says nothing of the gateway's.
    if (!kSanitized) {
        EXPECT_LT(rssAfter - rssBefore, kBurstGrowthKiB);
        EXPECT_LT(rssAfter, 64 * 1024) << "KiB resident after the burst";
    }
}

// The spool full (max_mb = 1) while the broker is dead and 40 tags are
// polled every 40 ms: the gateway runs on, keeps the spool within its
// bound on disk, drops the oldest samples and counts them; when the broker
// is back every sample not counted as dropped arrives, the newest
// included, and nothing is missing but the dropped.
TEST_F(Faults, AFullSpoolDropsTheOldestCountedAndDeliversTheRest) {
    constexpr int kTags = 40;
    std::string tags, memory = R"({"stations":{"1":{"DW":{)";
    for (int t = 0; t < kTags; ++t) {
        tags += "  [[line.station.tag]]\n  name = \"t" + std::to_string(t) + "\"\n  address = \"D" +
                std::to_string(t) + "\"\n";
        memory += (t ? "," : "") + std::string("\"") + std::to_string(t) + "\":" + std::to_string(100 + t);
    }
    WritePlc(memory + "}}}}");
    StartSimulator();
    WriteConfig(tags, 40,
                SpoolSection("max_mb = 1\n[commands]\npath = \"" + (dir_ / "commands.db").string() + "\"\n"));
    std::vector<std::string> topics;
    for (int t = 0; t < kTags; ++t) topics.push_back("p/gw/l/1/t" + std::to_string(t));
    Subscriber sub(broker_->port(), "p/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor(topics[0], "\"seq\":10}"), "");
    const fs::path db = dir_ / "spool.db", wal = dir_ / "spool.db-wal";
    uintmax_t mostOnDisk = 0;
    double droppedWhileAway = -1, depthWhileAway = -1;
    bool runningWhileAway = false;
    // Away until the spool has dropped for a second (however fast a loaded
    // machine polls), for 30 s at most; the size on disk watched meanwhile.
    KillBrokerFor(sub, topics, 2000ms, [&] {
        int droppingFor = 0;
        for (int i = 0; i < 600 && droppingFor < 20; ++i) {
            std::error_code e1, e2;
            const uintmax_t a = fs::file_size(db, e1), b = fs::file_size(wal, e2);
            mostOnDisk = std::max(mostOnDisk, (e1 ? 0 : a) + (e2 ? 0 : b));
            if (droppingFor > 0) {
                ++droppingFor;
            } else if (i % 10 == 0 && MetricValue(Metrics(), "cnetgw_spool_dropped_total") > 0) {
                droppingFor = 1;
            }
            std::this_thread::sleep_for(50ms);
        }
        const std::string metrics = Metrics();
        droppedWhileAway = MetricValue(metrics, "cnetgw_spool_dropped_total");
        depthWhileAway = MetricValue(metrics, "cnetgw_spool_depth");
        runningWhileAway = Alive(gateway_->pid());
    });
    if (HasFatalFailure()) return;
    // Delivered: the spool (nearly) empty again, and samples polled a
    // second after the broker came back are here.
    double depth = -1, dropped = -1;
    for (int i = 0; i < 600; ++i) {
        const std::string metrics = Metrics();
        depth = MetricValue(metrics, "cnetgw_spool_depth");
        const std::vector<std::string> newest = sub.All(topics[0]);
        if (depth >= 0 && depth < 100 && !newest.empty() && ParseSample(newest.back()).tsMs > backAt_ + 1000)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_LT(depth, 100) << "the spool was not delivered";
    // Nothing more is dropped once the spool is delivered: the count now
    // is that of the outage.
    dropped = MetricValue(Metrics(), "cnetgw_spool_dropped_total");
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(MetricValue(Metrics(), "cnetgw_spool_dropped_total"), dropped)
        << "dropped with the broker there";
    const int64_t stoppedAt = NowMs();
    StopGateway();
    sim_->Stop();

    size_t missing = 0, delivered = 0, inGaps = 0;
    for (const std::string &topic : topics) {
        std::vector<std::string> before;
        for (const std::string &p : sub.All(topic)) {
            if (ParseSample(p).tsMs < stoppedAt - 200) before.push_back(p);
        }
        const SeqCheck check = CheckSeqs(before);
        delivered += check.seen.size();
        missing += check.missing.size();
        if (check.missing.empty()) continue;
        // The dropped are the oldest of the outage: one run of seqs, polled
        // after the broker died; the newer ones all arrived. Inside it only
        // what the spool pump had taken out to send when the connection
        // went (a window of 64 samples: at most two of each of the 40
        // topics), sent once the broker is back.
        const uint64_t first = check.missing.front(), last = check.missing.back();
        EXPECT_LE(last - first + 1 - check.missing.size(), 2u) << topic << ": the dropped are not one run";
        inGaps += last - first + 1;
        const auto previous = check.seen.find(first - 1);
        ASSERT_NE(previous, check.seen.end()) << topic;
        // Frozen before the kill until all it had sent was there: the last
        // sample delivered was polled shortly before the freeze.
        EXPECT_GE(previous->second.tsMs, frozenAt_ - 500)
            << topic << ": dropped what was polled before the outage";
    }
    std::printf(
        "spool full (max_mb 1): on disk at most %ju bytes; while the broker was dead: depth %.0f, dropped "
        "%.0f, gateway running %s; after: samples delivered %zu, missing %zu, counted as dropped %.0f, spool "
        "depth %.0f\n",
        mostOnDisk, depthWhileAway, droppedWhileAway, runningWhileAway ? "yes" : "no", delivered, missing,
        dropped, depth);
    EXPECT_TRUE(runningWhileAway);
    EXPECT_GT(droppedWhileAway, 0) << "the spool did not fill in 30 s";
    EXPECT_LE(mostOnDisk, uintmax_t{1} << 20);
    // Every sample missing is one counted as dropped. More may be counted:
    // those the broker had taken when it died, whose acknowledgement the
    // gateway never read, are sent again unless dropped first; at most a
    // window of them.
    EXPECT_LE(static_cast<double>(missing), dropped);
    EXPECT_LE(dropped - static_cast<double>(missing), 1000);
}

// What the burst found, without a broker: each of these payloads and
// topics is refused with an answer that is JSON, and nothing is queued.
TEST(FaultsCommands, StrangePayloadsAndStationsAreAnsweredAndNotCarriedOut) {
    const auto config = cnet::gateway::ParseConfig(
        "[mqtt]\nuri = \"mqtt://127.0.0.1:1\"\nprefix = \"p\"\n[[line]]\nname = \"l\"\nport = \"x\"\n"
        "[[line.station]]\nnumber = 1\n[[line.station.tag]]\nname = \"a\"\naddress = \"D100\"\nwritable = "
        "true\n",
        "gw.toml");
    cnet::gateway::CommandDesk desk("p/gw", config.lines, nullptr);
    const struct {
        std::string topic, payload, says;
    } cases[] = {
        {"p/gw/l/1/a/set", std::string(200000, '['), "neither"},
        {"p/gw/l/1/a/set", R"({"value":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "must be"},
        {"p/gw/l/1/a/set", std::string("{\"value\":1}\0{\"value\":2}", 23), "NUL"},
        {"p/gw/l/1/a/set", std::string("1\0", 2), "NUL"},
        {"p/gw/l/x/a/set", "1", "'x' is no station number"},
        {"p/gw/l/256/a/set", "1", "'256' is no station number"},
        {"p/gw/l//a/set", "1", "'' is no station number"},
        {"p/gw/l/01/a/set", "1", "'01' is no station number"},
        {"p/gw/l/+1/a/set", "1", "'+1' is no station number"},
        {"p/gw/l/1/b/set", "1", "no tag l/1/b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload.substr(0, 20));
        cnet::gateway::IncomingMessage message;
        message.topic = c.topic;
        message.payload = c.payload;
        const cnet::test::MqttTake take = cnet::test::TakeMqttCommand(desk, message, "p/gw");
        EXPECT_TRUE(take.command);
        EXPECT_FALSE(take.line) << "queued for the line";
        ASSERT_TRUE(take.answer);
        const Answer a = ParseAnswer(*take.answer);
        EXPECT_TRUE(a.parsed) << *take.answer;
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.code, "refused");
        EXPECT_NE(a.error.find(c.says), std::string::npos) << a.error;
        EXPECT_EQ(take.resultTopic, c.topic + "/result");
    }
    // Topics off the command filter are no commands of this gateway.
    for (const char *topic : {"p/gw/l/1/a/b/set", "p/gw/l/1/set", "p/other/l/1/a/set", "p/gw/l/1/a/get"}) {
        cnet::gateway::IncomingMessage message;
        message.topic = topic;
        message.payload = "1";
        EXPECT_FALSE(cnet::test::TakeMqttCommand(desk, message, "p/gw").command) << topic;
    }
}

}  // namespace
