#include "gateway/outputs/http/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <stdexcept>

#include "gateway/outputs/http/http_server.h"
#include "gateway/line/line_worker.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/mqtt/spool.h"

namespace cnet::gateway::inline http {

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
};

namespace {

void Advance(std::map<prometheus::Counter *, double> &last, prometheus::Counter &counter, double now) {
    double &before = last[&counter];
    if (now > before) counter.Increment(now - before);
    before = now;
}

}  // namespace

Metrics::Metrics(const std::string &address)
    : address_(address), registry_(std::make_shared<prometheus::Registry>()) {
    auto &r = *registry_;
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
        {}});
}

void Metrics::Serve() {
    if (address_.empty() || exposer_) return;
    try {
        exposer_ = std::make_unique<prometheus::Exposer>(address_);
    } catch (const std::exception &e) {
        // The cause in words when it is one of the usual, not civetweb's text.
        const std::optional<ListenAddress> parsed = ParseListenAddress(address_);
        const std::string problem = parsed ? ListenProblem(*parsed) : std::string();
        throw std::runtime_error("cannot serve metrics on " + address_ + ": " + (problem.empty() ? e.what() : problem));
    }
    // The server answers from the moment it listens: until /metrics has its
    // registry, a scrape would be a 404.
    exposer_->RegisterCollectable(registry_);
}

Metrics::~Metrics() = default;

std::string Metrics::Text() const { return prometheus::TextSerializer().Serialize(registry_->Collect()); }

void Metrics::Update(const std::vector<LineWorker *> &lines, const MqttLink &mqtt, Spool *spool) {
    Families &f = *families_;
    for (LineWorker *line : lines) {
        const LineStats stats = line->Stats();
        const std::map<std::string, std::string> label{{"line", line->config().name}};
        Advance(f.last, f.requests.Add(label), static_cast<double>(stats.requests));
        Advance(f.last, f.published.Add(label), static_cast<double>(stats.published));
        Advance(f.last, f.overruns.Add(label), static_cast<double>(stats.overruns));
        f.scanSeconds.Add(label).Set(stats.lastScanMs / 1000.0);
        for (const auto &[code, n] : stats.errors) {
            Advance(f.last, f.errors.Add({{"line", line->config().name}, {"code", code}}), static_cast<double>(n));
        }
        for (const auto &[station, answers] : stats.answers) {
            const std::map<std::string, std::string> labels{{"line", line->config().name},
                                                            {"station", std::to_string(station)}};
            Advance(f.last, f.lateAnswers.Add(labels), static_cast<double>(answers.late));
            prometheus::Histogram &histogram = f.answerLatency.Add(labels, AnswerLatencyBuckets());
            StationAnswerStats &before = f.lastAnswers[&histogram];
            std::vector<double> increments(answers.buckets.size());
            for (size_t b = 0; b < increments.size(); ++b) {
                increments[b] = static_cast<double>(answers.buckets[b] - before.buckets[b]);
            }
            histogram.ObserveMultiple(increments, answers.sumSeconds - before.sumSeconds);
            before = answers;
        }
    }
    if (spool != nullptr) {
        f.spoolDepth.Add({}).Set(static_cast<double>(spool->depth()));
        Advance(f.last, f.spoolDrops.Add({}), static_cast<double>(spool->drops()));
    }
    f.connected.Add({}).Set(mqtt.connected() ? 1 : 0);
    const std::string current = mqtt.currentUri();
    for (const std::string &uri : mqtt.uris()) f.brokerCurrent.Add({{"uri", uri}}).Set(uri == current ? 1 : 0);
}

}  // namespace cnet::gateway::inline http
