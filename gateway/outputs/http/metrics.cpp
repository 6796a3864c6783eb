/*
 * Copies the figures kept by the lines, the spool and the broker link into Prometheus series and
 * serves them as text over HTTP. Update reads running totals from each worker and raises the
 * matching counters and histograms by the growth since the previous call; gauges are simply set.
 * It then removes the series of lines and stations no longer configured. A scrape reads only the
 * registry, never the workers. The maps in Families have no lock of their own, so calls of Update
 * must not overlap. Serve is meant to follow a first Update.
 */
#include "gateway/outputs/http/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "base/json_writer.h"
#include "gateway/outputs/http/http_server.h"
#include "gateway/outputs/http/status_api.h"
#include "gateway/line/line_worker.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/mqtt/spool.h"

namespace cnet::gateway::inline http {

// Holds references to families that the registry owns, so they are valid only as long as the
// registry is. The removers in `series` capture the address of this object, which must therefore
// stay where it was built.
struct Metrics::Families {
    prometheus::Family<prometheus::Counter> &requests;
    prometheus::Family<prometheus::Counter> &errors;
    prometheus::Family<prometheus::Counter> &published;
    prometheus::Family<prometheus::Counter> &overruns;
    prometheus::Family<prometheus::Gauge> &scanSeconds;
    prometheus::Family<prometheus::Gauge> &spoolDepth;
    prometheus::Family<prometheus::Counter> &spoolDrops;
    prometheus::Family<prometheus::Gauge> &connected;
    prometheus::Family<prometheus::Gauge> &brokerCurrent;
    prometheus::Family<prometheus::Counter> &lateAnswers;
    prometheus::Family<prometheus::Histogram> &answerLatency;
    // What the counters were last set to: they only go up by the difference.
    std::map<prometheus::Counter *, double> last;
    // The same for the histograms: the line's bucket counts and sum.
    std::map<prometheus::Histogram *, StationAnswerStats> lastAnswers;
    // Every series of a line or a station, by the line's name and the
    // station's number (-1: the line's own), with what removes it: a line
    // or station that a reload removed leaves no series behind.
    struct Series {
        std::string line;
        int station = -1;
        std::function<void()> remove;
    };
    // Keyed by the metric's address, which serves metrics of all three types in one map.
    std::map<const void *, Series> series;
    // Gives the series with these labels, creating it when new, and records how to remove it.
    // Update calls this on every round: the family hands back the existing metric for labels it
    // already has, and try_emplace then leaves the first record in place. The buckets matter only
    // when a histogram is first created.
    template <typename T>
    T &Add(prometheus::Family<T> &family, const std::map<std::string, std::string> &labels, const std::string &line,
           int station = -1, const std::vector<double> &buckets = {}) {
        T *metric = nullptr;
        if constexpr (std::is_same_v<T, prometheus::Histogram>) {
            metric = &family.Add(labels, buckets);
        } else {
            metric = &family.Add(labels);
        }
        series.try_emplace(metric, Series{line, station, [this, &family, metric] {
                                              if constexpr (std::is_same_v<T, prometheus::Counter>) {
                                                  // The baseline goes together with the metric: a
                                                  // later metric could be allocated at the same
                                                  // address and would otherwise start from the old
                                                  // one's total.
                                                  last.erase(metric);
                                              } else if constexpr (std::is_same_v<T, prometheus::Histogram>) {
                                                  lastAnswers.erase(metric);
                                              } else {
                                                  (void)this;
                                              }
                                              family.Remove(metric);
                                          }});
        return *metric;
    }
    // The series of lines and stations not in `lines`, removed.
    void RemoveOthers(const std::vector<LineWorker *> &lines) {
        // Built from the configuration, not from the statistics. A line "A" with stations 1 and 2
        // gives (A,-1), (A,1) and (A,2); error series carry -1 and so stay as long as their line
        // does.
        std::set<std::pair<std::string, int>> present;
        for (const LineWorker *worker : lines) {
            present.insert({worker->config().name, -1});
            for (const StationConfig &station : worker->config().stations) present.insert({worker->config().name, station.number});
        }
        for (auto it = series.begin(); it != series.end();) {
            if (present.count({it->second.line, it->second.station}) != 0) {
                ++it;
                continue;
            }
            it->second.remove();
            it = series.erase(it);
        }
    }
};

namespace {

// Raises the counter to follow a running total. A counter seen for the first time has baseline 0,
// so its whole total is added: 100, then 130, adds 100 and then 30. When the total falls, say to
// 3, nothing is added, since a counter cannot go down, but 3 becomes the baseline and a following
// 10 adds 7.
void Advance(std::map<prometheus::Counter *, double> &last, prometheus::Counter &counter, double now) {
    double &before = last[&counter];
    if (now > before) counter.Increment(now - before);
    before = now;
}

}  // namespace

Metrics::Metrics(const std::string &address)
    : address_(address), registry_(std::make_shared<prometheus::Registry>()) {
    auto &r = *registry_;
    // The initialisers follow the order of the members in Families; the three empty ones at the
    // end are the maps.
    families_.reset(new Families{
        prometheus::BuildCounter().Name("cnetgw_requests_total").Help("ReadDevice and WriteDevice calls").Register(r),
        prometheus::BuildCounter().Name("cnetgw_errors_total").Help("Failed calls by result code").Register(r),
        prometheus::BuildCounter().Name("cnetgw_published_total").Help("Tag values published").Register(r),
        prometheus::BuildCounter().Name("cnetgw_scan_overruns_total").Help("Scans that started late").Register(r),
        prometheus::BuildGauge().Name("cnetgw_scan_seconds").Help("Duration of the last scan").Register(r),
        prometheus::BuildGauge().Name("cnetgw_spool_depth").Help("Samples waiting for the broker").Register(r),
        prometheus::BuildCounter().Name("cnetgw_spool_dropped_total").Help("Samples dropped by the spool's bounds").Register(r),
        prometheus::BuildGauge().Name("cnetgw_broker_connected").Help("1 while connected to the broker").Register(r),
        prometheus::BuildGauge()
            .Name("cnetgw_broker_current")
            .Help("1 for the broker in use or being tried, 0 for the others of the list")
            .Register(r),
        prometheus::BuildCounter()
            .Name("cnetgw_late_answers_total")
            .Help("Answers that came after the driver stopped waiting for them")
            .Register(r),
        prometheus::BuildHistogram()
            .Name("cnetgw_answer_latency_seconds")
            .Help("From a frame to the first byte of its answer, late answers included")
            .Register(r),
        {},
        {},
        {}});
}

// Does nothing without an address or when already serving. If the address cannot be had,
// HttpServer's constructor throws out of here and `server_` stays empty, so a later call tries
// again.
void Metrics::Serve() {
    if (address_.empty() || server_) return;
    // Every series is in the registry already (an Update came first): the
    // first scrape has them all. Served by the gateway's own server: GET and
    // HEAD of /metrics, JSON errors for the rest. Any Host is taken, as
    // Prometheus and its proxies send their own.
    HttpHandler handler;
    // Gives a reply in every case, which is why no `serve` is set and no body is ever read. It
    // captures this object, so the server must be gone before the object's members are.
    handler.screen = [this](const HttpRequest &request) -> std::optional<HttpReply> {
        if (request.bodyTooLarge) {
            return ErrorReply(413, "the request's body is larger than " + std::to_string(HttpServer::kMaxBody) + " bytes");
        }
        // The path is URL-decoded and may hold arbitrary bytes, hence ValidUtf8 before it goes
        // into the error text.
        if (request.path != "/metrics") return ErrorReply(404, "no such path: " + base::ValidUtf8(request.path) + "; the metrics are at /metrics");
        if (request.method != "GET" && request.method != "HEAD") {
            HttpReply reply = ErrorReply(405, "/metrics takes GET and HEAD");
            reply.headers.emplace_back("Allow", "GET, HEAD");
            return reply;
        }
        HttpReply reply{200, "text/plain; version=0.0.4; charset=utf-8", Text(), {}};
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
    };
    HttpOptions options;
    options.purpose = "metrics";
    options.hostCheck = false;
    server_ = std::make_unique<HttpServer>(address_, std::move(handler), options);
}

// The server first: a scrape under way reads the registry.
Metrics::~Metrics() { server_.reset(); }

// Touches only the registry, which does its own locking, so it can run on the server's thread
// during an Update; such a scrape may show some series already updated and others not yet.
std::string Metrics::Text() const { return prometheus::TextSerializer().Serialize(registry_->Collect()); }

void Metrics::Update(const std::vector<LineWorker *> &lines, const MqttLink &mqtt, Spool *spool) {
    Families &f = *families_;
    for (LineWorker *line : lines) {
        // One copy serves the whole round, so a line's series all come from the same reading.
        const LineStats stats = line->Stats();
        const std::string &name = line->config().name;
        const std::map<std::string, std::string> label{{"line", name}};
        Advance(f.last, f.Add(f.requests, label, name), static_cast<double>(stats.requests));
        Advance(f.last, f.Add(f.published, label, name), static_cast<double>(stats.published));
        Advance(f.last, f.Add(f.overruns, label, name), static_cast<double>(stats.overruns));
        // Milliseconds to seconds: 250 becomes 0.25.
        f.Add(f.scanSeconds, label, name).Set(stats.lastScanMs / 1000.0);
        for (const auto &[code, n] : stats.errors) {
            Advance(f.last, f.Add(f.errors, {{"line", name}, {"code", code}}, name), static_cast<double>(n));
        }
        for (const auto &[station, answers] : stats.answers) {
            const std::map<std::string, std::string> labels{{"line", name}, {"station", std::to_string(station)}};
            Advance(f.last, f.Add(f.lateAnswers, labels, name, station), static_cast<double>(answers.late));
            prometheus::Histogram &histogram = f.Add(f.answerLatency, labels, name, station, AnswerLatencyBuckets());
            StationAnswerStats &before = f.lastAnswers[&histogram];
            // A line that a reload restarted counts from nothing again: all
            // of its figures are new.
            for (size_t b = 0; b < answers.buckets.size(); ++b) {
                // One bucket that shrank is enough to clear the whole baseline. With {5, 2} before
                // and {1, 3} now, the first bucket resets it and the increments become {1, 3}, not
                // {1, 1}.
                if (answers.buckets[b] < before.buckets[b]) before = StationAnswerStats{};
            }
            std::vector<double> increments(answers.buckets.size());
            for (size_t b = 0; b < increments.size(); ++b) {
                increments[b] = static_cast<double>(answers.buckets[b] - before.buckets[b]);
            }
            // Takes the growth of each bucket by itself, not cumulated: {5, 2} growing to {6, 4}
            // gives {1, 2}. There must be one more increment than bucket bounds, for the values
            // above the last bound, or the library throws.
            histogram.ObserveMultiple(increments, answers.sumSeconds - before.sumSeconds);
            before = answers;
        }
    }
    // Comes after the loop so that a station still in a worker's statistics but gone from its
    // configuration loses the series just added for it.
    f.RemoveOthers(lines);
    // The spool and broker series are added to their families directly, so RemoveOthers never
    // touches them. Without a spool its two series are not created, or keep their last values.
    if (spool != nullptr) {
        f.spoolDepth.Add({}).Set(static_cast<double>(spool->depth()));
        Advance(f.last, f.spoolDrops.Add({}), static_cast<double>(spool->drops()));
    }
    f.connected.Add({}).Set(mqtt.connected() ? 1 : 0);
    // Read once before the loop, so that a change of broker meanwhile cannot mark two of them as
    // current.
    const std::string current = mqtt.currentUri();
    for (const std::string &uri : mqtt.uris()) f.brokerCurrent.Add({{"uri", uri}}).Set(uri == current ? 1 : 0);
}

}  // namespace cnet::gateway::inline http
