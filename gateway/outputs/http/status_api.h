// The status page and the JSON API of the gateway's HTTP server: a router
// from an HttpRequest to an HttpReply, with no network of its own, so that
// tests (and fuzzers) call it directly.
//
//   GET  /                              the status page (index.html, style.css, app.js)
//   GET  /metrics                       the Prometheus metrics
//   GET  /api/v1/status                 the gateway: name, version, uptime, broker, spool
//   GET  /api/v1/lines                  each line: port, state, scans, errors, reopens, ...
//   GET  /api/v1/lines/LINE/stations    each station: ok or silent, answer latency, last error
//   GET  /api/v1/tags?line=&station=&q= the tags and their last readings
//   POST /api/v1/tags/LINE/STATION/TAG  a write, {"value": ...}, with a Bearer token
//
// HEAD goes wherever GET does. Errors are {"error": "..."} with a status
// that fits: 400 a bad query or body, 401 no or a wrong token, 404 no such
// path, line, station or tag, 405 a method the path does not take (every
// one but GET and HEAD without a token file), 413 a body over the bound.
// Everything but a write is decided from the request's head (Screen): a
// write's body is read only once its token is right.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/commands.h"
#include "gateway/outputs/http/http_server.h"

namespace cnet::gateway::inline lines {
class LineWorker;
}  // namespace cnet::gateway::inline lines

namespace cnet::gateway::inline http {

// Everything the API sees of the gateway, as callbacks: the gateway may
// change its lines while it runs (each call gets the lines of the moment).
struct ApiSources {
    std::string name, version;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::function<std::vector<std::shared_ptr<LineWorker>>()> lines;
    std::function<bool()> brokerConnected;
    std::function<int64_t()> spoolDepth;  // below 0, or unset: no spool
    // The command desk (the same as MQTT's): calls `answer` once, now or
    // when the line has carried the write out.
    std::function<Dispatched(const WriteRequest &request, AnswerHook answer)> write;
    std::function<std::string()> metricsText;  // unset: no /metrics
};

class StatusApi {
public:
    // `token`: the Bearer token that writes need; empty: no writes.
    StatusApi(ApiSources sources, std::string token);

    // From the head alone: the reply, or nothing for a write whose token
    // is right (it wants its body).
    std::optional<HttpReply> Screen(const HttpRequest &request);
    // The whole request: its reply, now or, for a write, once its line has
    // carried it out (or at its bound, WriteWait).
    void Serve(const HttpRequest &request, const HttpResponder &responder);
    // Both, waiting for the reply (for tests and fuzzers).
    HttpReply Handle(const HttpRequest &request);
    // The handler of an HttpServer.
    HttpHandler Handler() {
        return {[this](const HttpRequest &head) { return Screen(head); },
                [this](const HttpRequest &request, const HttpResponder &responder) { Serve(request, responder); }};
    }
    // Writes still waiting for their line are answered at once (their
    // outcome is not known): the server can stop without waiting for them.
    void Stop() { stopping_ = true; }

    // The longest a write waits for its line: its timeout for each attempt,
    // twice (a scan may be under way), and two seconds, at most 30 s.
    static std::chrono::milliseconds WriteWait(const LineConfig &line);

private:
    HttpReply Status();
    HttpReply Lines();
    HttpReply Stations(const std::string &line);
    HttpReply Tags(const std::string &query);
    std::optional<HttpReply> CheckToken(const HttpRequest &request) const;
    void Write(const HttpRequest &request, const std::vector<std::string> &parts, const HttpResponder &responder);
    HttpReply Asset(const std::string &path);

    ApiSources sources_;
    std::string token_;
    std::atomic<bool> stopping_{false};
};

// A station number as a path or a query gives it: decimal digits, leading
// zeros allowed ("01" is station 1), 0 to 255; nullopt with the reason in
// `why` for anything else (a sign, hex, spaces).
std::optional<int> ParseStationNumber(std::string_view text, std::string *why = nullptr);

// The reply {"error": why} with `status`.
HttpReply ErrorReply(int status, const std::string &why);

// Equal strings, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace cnet::gateway::inline http
