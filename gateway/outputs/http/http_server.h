// The gateway's HTTP server, on libmicrohttpd: one listening address, one
// thread that serves every connection by events, and one that keeps the
// clocks. A client costs no thread however slowly it sends: the request's
// head must be in within HttpOptions::headDeadline of the connection and
// its body within bodyDeadline after, or the connection is closed. Each request is screened by its head
// alone (method, path, token) before any body is read; only a request its
// handler lets through has its body (at most kMaxBody bytes) read. The
// answer may come later, from another thread: the connection waits,
// suspended, holding no thread. A client whose requests were refused as
// unauthorized (401) is answered more slowly each time, the others not at
// all. It knows nothing of the gateway: every request, as an HttpRequest,
// goes to one handler, whose HttpReply it sends, with a JSON error for
// whatever it refuses itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/core/listen_address.h"

namespace cnet::gateway::inline http {

struct HttpRequest {
    std::string method;         // "GET", "POST", ...
    std::string path;           // URL-decoded, without the query: "/api/v1/tags"
    std::string query;          // as sent, still encoded, without "?": "line=A&q=lev"
    std::string authorization;  // the Authorization header, or empty
    std::string body;
    bool bodyTooLarge = false;  // the body was longer than kMaxBody: it was not read
};

struct HttpReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // more headers
};

// How a handler answers a request: at once or later, from any thread. The
// first reply counts; those after it are dropped.
class HttpResponder {
public:
    using Clock = std::chrono::steady_clock;
    HttpResponder();

    void Send(HttpReply reply) const;
    // Until a reply is sent, `fallback`'s is sent at `deadline` (or when
    // the server stops, whichever comes first).
    void Deadline(Clock::time_point deadline, std::function<HttpReply()> fallback) const;

    // For the server, or whoever waits for the reply.
    bool Answered() const;
    std::optional<HttpReply> Take() const;
    // `ready` is called once a reply is there (at once if it is already).
    void OnAnswer(std::function<void()> ready) const;
    // Sends the fallback when its deadline has passed by `now`, or
    // whatever the deadline with `force`; whether there is a reply.
    bool Expire(Clock::time_point now, bool force = false) const;
    // Waits until there is a reply or the deadline passes (then sends the
    // fallback), or `stop` says so (the same); the reply.
    HttpReply Wait(const std::function<bool()> &stop) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What the server asks of its handler. `screen` sees the request's head
// (an empty body; bodyTooLarge set when Content-Length says so) and gives
// the reply, or nothing when it wants the body; then `serve` gets the
// whole request and answers through the responder. Without `serve` every
// request must be screened to a reply.
struct HttpHandler {
    std::function<std::optional<HttpReply>(const HttpRequest &head)> screen;
    std::function<void(const HttpRequest &request, const HttpResponder &responder)> serve;
};

// Whether a Host header ("127.0.0.1:8080", "localhost", "[::1]:8080")
// names the machine itself. A server on a loopback address answers only
// requests that do: a web page elsewhere whose name was made to point at
// 127.0.0.1 (DNS rebinding) sends its own name and is refused.
bool IsLoopbackHost(std::string_view host);

// The delay before the answer to a client's `failures`-th refusal in a row
// as unauthorized (401): none for the first, then 0.5 s, doubled each
// time, at most 8 s. A client's count is forgotten kFailureMemory after
// its last refusal.
std::chrono::milliseconds RefusalDelay(int failures);

struct HttpOptions {
    std::string purpose = "HTTP";  // in the error when the address cannot be had: "cannot serve HTTP on ..."
    bool hostCheck = true;         // on a loopback address, refuse other Host names (see IsLoopbackHost)
    int connections = 256;         // connections at once, all clients; more are refused at accept
    int connectionsPerClient = 128;
    std::chrono::milliseconds headDeadline{5000};  // from the connection to the end of the head
    std::chrono::milliseconds bodyDeadline{5000};  // from the end of the head to the end of the body
};

class HttpServer {
public:
    static constexpr size_t kMaxBody = 4096;
    static constexpr size_t kMaxHead = 8192;  // the request line and the header fields, longer: 431
    static constexpr std::chrono::seconds kFailureMemory{60};

    // Listens on `address` (as ParseListenAddress takes it). Throws
    // std::runtime_error naming the address and the cause (in use,
    // permission, no such address) when it cannot.
    HttpServer(const std::string &address, HttpHandler handler, HttpOptions options = {});
    ~HttpServer();  // as Stop()
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Stops taking requests; answers those still waiting for their reply
    // with their fallback, and closes every connection.
    void Stop();
    // The port listened on.
    int port() const { return port_; }

    struct Core;

private:
    std::shared_ptr<Core> core_;
    int port_ = 0;
};

}  // namespace cnet::gateway::inline http
