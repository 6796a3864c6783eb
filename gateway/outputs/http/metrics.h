// The gateway's metrics in Prometheus text format, on a local port: per
// line requests, errors by result code, scan duration, per station late
// answers and the answers' latency, the spool's depth and drops, and the
// broker connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace cnet::gateway::inline lines {
class LineWorker;
}  // namespace cnet::gateway::inline lines
namespace cnet::gateway::inline mqtt {
class MqttLink;
class Spool;
}  // namespace cnet::gateway::inline mqtt

namespace cnet::gateway::inline http {

class HttpServer;

class Metrics {
public:
    // The figures, to be served at http://ADDRESS/metrics ("127.0.0.1:9108")
    // once Serve() is called; with an empty address nothing is served, and
    // Text() is what a server shows.
    explicit Metrics(const std::string &address = "");
    ~Metrics();
    // Starts serving ADDRESS (after a first Update, so that the first scrape
    // has every series). Throws std::runtime_error when the address cannot
    // be bound.
    void Serve();
    // Takes the figures of the moment; call about once a second.
    void Update(const std::vector<LineWorker *> &lines, const MqttLink &mqtt, Spool *spool);
    // The figures as Prometheus text (format 0.0.4), as of the last Update.
    // Thread-safe.
    std::string Text() const;

private:
    struct Families;
    std::string address_;
    std::unique_ptr<HttpServer> server_;  // the gateway's own HTTP server, serving GET /metrics alone
    std::shared_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Families> families_;
};

}  // namespace cnet::gateway::inline http
