// The gateway's HTTP server, on civetweb: one listening address, a bounded
// number of threads and of connections waiting for one, request bodies of
// at most kMaxBody bytes. It knows nothing of the gateway: every request,
// as an HttpRequest, goes to one handler, whose HttpReply it sends.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/core/listen_address.h"

struct mg_context;
struct mg_connection;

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

using HttpHandler = std::function<HttpReply(const HttpRequest &request)>;

// Whether a Host header ("127.0.0.1:8080", "localhost", "[::1]:8080")
// names the machine itself. A server on a loopback address answers only
// requests that do: a web page elsewhere whose name was made to point at
// 127.0.0.1 (DNS rebinding) sends its own name and is refused.
bool IsLoopbackHost(std::string_view host);

struct HttpLimits {
    int threads = 8;           // requests served at once
    int queue = 16;            // accepted connections waiting for a thread
    int requestTimeoutMs = 10000;  // to read a request and write its reply
};

class HttpServer {
public:
    static constexpr size_t kMaxBody = 4096;

    // Listens on `address` (as ParseListenAddress takes it). Throws
    // std::runtime_error naming the address and the cause (in use,
    // permission, no such address) when it cannot.
    HttpServer(const std::string &address, HttpHandler handler, HttpLimits limits = {});
    ~HttpServer();  // waits for the requests being served
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Stops taking requests and waits for those being served.
    void Stop();
    // The port listened on.
    int port() const { return port_; }

    // For the civetweb callback.
    int Serve(struct mg_connection *connection);

private:
    HttpHandler handler_;
    bool loopbackOnly_ = false;  // listening on a loopback address: see IsLoopbackHost
    struct mg_context *context_ = nullptr;
    int port_ = 0;
};

}  // namespace cnet::gateway::inline http
