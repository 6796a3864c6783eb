#include "gateway/outputs/http/http_server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/json_writer.h"
#include "base/option_values.h"

namespace cnet::gateway::inline http {
namespace {

// civetweb's library state, set up once for the process.
void InitLibrary() {
    static const bool done = [] {
        mg_init_library(0);
        return true;
    }();
    (void)done;
}

int Dispatch(struct mg_connection *connection) {
    auto *server = static_cast<HttpServer *>(mg_get_request_info(connection)->user_data);
    return server->Serve(connection);
}

// civetweb's own messages (a client that went away, a bad request line)
// are not the operator's business, one per request.
int QuietLog(const struct mg_connection *, const char *) { return 1; }

}  // namespace

bool IsLoopbackHost(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const size_t end = name.find(']');
        if (end == std::string_view::npos) return false;
        const std::string_view rest = name.substr(end + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return name.substr(1, end - 1) == "::1";
    }
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    std::string lower(name);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || lower == "localhost.") return true;
    if (lower.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : lower) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

HttpServer::HttpServer(const std::string &text, HttpHandler handler, HttpLimits limits)
    : handler_(std::move(handler)) {
    const Result<ListenAddress> address = ParseListenAddress(text);
    if (!address) throw std::runtime_error("cannot serve HTTP: " + address.why());
    loopbackOnly_ = IsLoopback(*address);
    const std::string prefix = "cannot serve HTTP on " + address->Text() + ": ";
    if (const Result<> free = CanListen(*address); !free) throw std::runtime_error(prefix + free.why());
    InitLibrary();
    const std::string ports = address->Text(), threads = std::to_string(limits.threads),
                      queue = std::to_string(limits.queue), timeout = std::to_string(limits.requestTimeoutMs);
    const char *options[] = {"listening_ports",   ports.c_str(),   "num_threads", threads.c_str(),
                             "connection_queue",  queue.c_str(),   "listen_backlog", queue.c_str(),
                             "request_timeout_ms", timeout.c_str(), "enable_keep_alive", "no",
                             "max_request_size", "8192", nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = Dispatch;
    callbacks.log_message = QuietLog;
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = options;
    char error[256] = "";
    unsigned code = 0;
    mg_error_data errorData{&code, error, sizeof error};
    context_ = mg_start2(&init, &errorData);
    if (context_ == nullptr) {
        // Taken between our test and civetweb's bind, or refused for a
        // reason of civetweb's own.
        const Result<> free = CanListen(*address);
        throw std::runtime_error(prefix + (free ? std::string(error) : free.why()));
    }
    mg_server_port port{};
    if (mg_get_server_ports(context_, 1, &port) == 1) port_ = port.port;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
    if (context_ != nullptr) mg_stop(context_);
    context_ = nullptr;
}

int HttpServer::Serve(struct mg_connection *connection) {
    const mg_request_info *info = mg_get_request_info(connection);
    HttpRequest request;
    request.method = info->request_method != nullptr ? info->request_method : "";
    request.path = info->local_uri != nullptr ? info->local_uri : "";
    request.query = info->query_string != nullptr ? info->query_string : "";
    if (const char *authorization = mg_get_header(connection, "Authorization")) request.authorization = authorization;
    if (const char *host = mg_get_header(connection, "Host"); loopbackOnly_ && host != nullptr && !IsLoopbackHost(host)) {
        base::JsonWriter json;
        json.BeginObject()
            .Member("error", std::string("this gateway listens on a loopback address and answers only requests to "
                                         "127.0.0.1, localhost or [::1], not to ") +
                                 host)
            .EndObject();
        const std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\n"
                                 "Content-Length: " +
                                 std::to_string(json.str().size()) + "\r\nConnection: close\r\n\r\n";
        mg_write(connection, head.data(), head.size());
        if (request.method != "HEAD") mg_write(connection, json.str().data(), json.str().size());
        return 403;
    }
    if (info->content_length > static_cast<long long>(kMaxBody)) {
        request.bodyTooLarge = true;
    } else {
        char buffer[1024];
        for (int n; (n = mg_read(connection, buffer, sizeof buffer)) > 0;) {
            request.body.append(buffer, static_cast<size_t>(n));
            if (request.body.size() > kMaxBody) {
                request.bodyTooLarge = true;
                request.body.clear();
                break;
            }
        }
    }
    HttpReply reply;
    try {
        reply = handler_(request);
    } catch (const std::exception &e) {
        base::JsonWriter json;
        json.BeginObject().Member("error", std::string("the request could not be served: ") + e.what()).EndObject();
        reply = HttpReply{500, "application/json", json.str(), {}};
    }
    if (reply.contentType == "application/json") reply.contentType += "; charset=utf-8";
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       mg_get_response_code_text(connection, reply.status) + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";
    for (const auto &[name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    mg_write(connection, head.data(), head.size());
    if (request.method != "HEAD" && !reply.body.empty()) mg_write(connection, reply.body.data(), reply.body.size());
    return reply.status;
}

}  // namespace cnet::gateway::inline http
