/*
 * Serves HTTP requests through libmicrohttpd on one event thread, and lets a handler answer later
 * from another thread. A request is created at its request line and goes through Core::Access
 * stage by stage: head screened, body collected, handler called. While no reply is there, its
 * connection is suspended. The responder's callback, the clock thread or Stop resumes it, and the
 * event thread then queues the reply. Core's mutex guards what these threads share, and a
 * connection is resumed only by whoever cleared its suspended flag under that mutex.
 */
#include "gateway/outputs/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "base/json_writer.h"

namespace cnet::gateway::inline http {

using Clock = std::chrono::steady_clock;

// ---- The responder ----------------------------------------------------------

struct HttpResponder::State {
    // Guards the fields below. Callbacks and fallbacks are called without it, since they may use
    // the responder again or take the server's mutex.
    std::mutex mutex;
    std::condition_variable done;
    // Stays true after Take has emptied `reply`, so a late Send is still dropped.
    bool answered = false;
    std::optional<HttpReply> reply;
    // Without a deadline only a forced Expire ends the wait.
    std::optional<Clock::time_point> deadline;
    std::function<HttpReply()> fallback;
    std::function<void()> ready;
};

HttpResponder::HttpResponder() : state_(std::make_shared<State>()) {}

// The first reply wins and later ones are dropped, so a handler, its fallback and a stopping
// server may all try. The callback is moved out under the lock but run after it: it takes the
// server's mutex, which AwaitReply holds while it asks Answered, and running it inside would take
// the two locks in opposite orders.
void HttpResponder::Send(HttpReply reply) const {
    std::function<void()> ready;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        state_->reply = std::move(reply);
        ready = std::move(state_->ready);
        state_->fallback = nullptr;
    }
    state_->done.notify_all();
    if (ready) ready();
}

// A second call replaces the earlier deadline and fallback; once there is an answer the call does
// nothing.
void HttpResponder::Deadline(Clock::time_point deadline, std::function<HttpReply()> fallback) const {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->deadline = deadline;
    state_->fallback = std::move(fallback);
}

bool HttpResponder::Answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

std::optional<HttpReply> HttpResponder::Take() const {
    std::lock_guard lock(state_->mutex);
    std::optional<HttpReply> reply = std::move(state_->reply);
    // A moved-from optional still counts as holding a value; without the reset a second Take would
    // return an emptied reply instead of nullopt.
    state_->reply.reset();
    return reply;
}

// Runs `ready` once: later from Send, or right here on the caller's thread if the answer came
// first. Only one callback is kept, so another call before the answer replaces it.
void HttpResponder::OnAnswer(std::function<void()> ready) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->answered) {
            state_->ready = std::move(ready);
            return;
        }
    }
    if (ready) ready();
}

// Returns true if the responder is answered on return, false if its deadline is unset or still
// ahead. `force` skips the deadline test. The fallback is copied and called outside the lock; if a
// real answer arrives while it runs, Send keeps that one and drops the fallback's.
bool HttpResponder::Expire(Clock::time_point now, bool force) const {
    std::function<HttpReply()> fallback;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return true;
        if (!force && (!state_->deadline || now < *state_->deadline)) return false;
        fallback = state_->fallback;
    }
    if (fallback) {
        Send(fallback());
    } else {
        base::JsonWriter json;
        json.BeginObject().Member("error", "the server is stopping; the request was not served").EndObject();
        Send(HttpReply{503, "application/json", json.str(), {}});
    }
    return true;
}

// Blocks the caller until an answer, the deadline or `stop`. `stop` is called with the responder's
// lock held, so it must not use this responder.
HttpReply HttpResponder::Wait(const std::function<bool()> &stop) const {
    {
        std::unique_lock lock(state_->mutex);
        while (!state_->answered) {
            const auto now = Clock::now();
            if ((state_->deadline && now >= *state_->deadline) || (stop && stop())) break;
            // `stop` cannot signal `done`, so it is polled about every 100 ms. A deadline 30 ms
            // away shortens the sleep to 30 ms.
            auto until = now + std::chrono::milliseconds(100);
            if (state_->deadline) until = std::min(until, *state_->deadline);
            state_->done.wait_until(lock, until);
        }
    }
    // Does nothing if the answer came; otherwise it makes the fallback's reply, or the 503, so
    // that Take finds one unless another caller took it first.
    Expire(Clock::now(), true);
    return Take().value_or(HttpReply{});
}

// ---- Host names and refusals ---------------------------------------------

bool IsLoopbackHost(std::string_view host) {
    std::string_view name = host;
    // "[::1]:8080" has its bracket at index 4, leaves ":8080" as the rest and "::1" inside, and
    // passes. Only a port may follow the bracket, and other spellings of the same address are
    // refused.
    if (!name.empty() && name.front() == '[') {
        const size_t end = name.find(']');
        if (end == std::string_view::npos) return false;
        const std::string_view rest = name.substr(end + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return name.substr(1, end - 1) == "::1";
    }
    // Cuts off the port. An IPv6 address without brackets is cut at its first colon as well, so a
    // bare "::1" becomes empty and is refused.
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    std::string lower(name);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || lower == "localhost.") return true;
    // The prefix alone is not enough: "127.0.0.1.example.com" starts the same way, but fails below
    // at its first letter. Digits and exactly three dots are required.
    if (lower.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : lower) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// The first failure costs nothing, so one mistyped password is not punished. Then the delay
// doubles: 2 failures give 500 ms, 3 give 1000, 4 give 2000, 5 give 4000, and 6 or more stay at
// 8000 because the shift is capped at 4.
std::chrono::milliseconds RefusalDelay(int failures) {
    if (failures <= 1) return std::chrono::milliseconds(0);
    const int doublings = std::min(failures - 2, 4);
    return std::chrono::milliseconds(500 << doublings);
}

// ---- The server -------------------------------------------------------------

namespace {

// Builds the server's own refusals as a JSON object with one "error" member; no-store keeps caches
// from repeating a refusal to a later request.
HttpReply Error(int status, const std::string &why) {
    base::JsonWriter json;
    json.BeginObject().Member("error", why).EndObject();
    HttpReply reply{status, "application/json", json.str(), {}};
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// "%41b" to "Ab" (a path: '+' stays); nullopt for a bad escape or a NUL.
std::optional<std::string> DecodePath(std::string_view text) {
    std::string out;
    const auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie within the text: at i = 0 "%41" passes (2 < 3), while "%4" is
        // refused (2 >= 2).
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0 || high * 16 + low == 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The numeric address without its port, so that all connections of one client share a key when
// failures are counted. Empty if the address is not known.
std::string ClientAddress(struct MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (info->client_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(info->client_addr)->sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(info->client_addr)->sin_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

// One request on its connection, from its request line to its completion.
struct Exchange {
    // A request goes from kHead to kBody to kWaiting, or from kHead to kDelayed for a refusal held
    // back, and ends in kAnswered. Only the event thread changes the stage, and it does so under
    // Core's mutex; that thread may read it without the lock, other threads may not.
    enum class Stage { kHead, kDelayed, kBody, kWaiting, kAnswered };
    // The key in Core::exchanges. Answer callbacks keep this number instead of a pointer, since
    // the exchange may be gone when they run.
    uint64_t id = 0;
    struct MHD_Connection *connection = nullptr;
    struct Link *link = nullptr;
    std::string target;  // as sent: "/api/v1/tags?q=x"
    Stage stage = Stage::kHead;
    HttpRequest request;
    HttpResponder responder;
    // True from the suspension until someone undertakes to resume the connection. Whoever clears
    // it, under Core's mutex, must do the resuming; this prevents a second resume.
    bool suspended = false;
    std::optional<Clock::time_point> resumeAt;  // a refusal held back
    std::optional<HttpReply> held;
};

// A connection, from its accept to its close.
struct Link {
    // Borrowed from libmicrohttpd, which closes it; here it is only shut down, by the clock.
    int fd = -1;
    std::string client;
    Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> bodyBy;  // a body being read: due by then
    // Set once the clock has shut the socket down, so that it does so once and not on each tick
    // until the close.
    bool cut = false;
    // Null from the accept to the request line, and again once the request is completed.
    std::unique_ptr<Exchange> exchange;
};

// Held by a shared_ptr so that answer callbacks can keep a weak one: a responder may be answered
// after the server is gone.
struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    HttpHandler handler;
    HttpOptions options;
    bool loopbackOnly = false;
    struct MHD_Daemon *daemon = nullptr;
    int listenFd = -1;

    // Guards the links, exchanges, failures, `stopping` and `resuming`. It may be held while a
    // responder's own mutex is taken, as in AwaitReply, so a responder's Send or Expire must not
    // be called with it held: their callback locks it.
    std::mutex mutex;
    std::condition_variable tick;     // the clock's
    std::condition_variable settled;  // resumes done, exchanges gone
    // Pointers without ownership: OnConnection creates and deletes the links, and takes each one
    // out of here before deleting it.
    std::vector<Link *> links;
    std::unordered_map<uint64_t, Exchange *> exchanges;
    uint64_t nextId = 1;
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    std::map<std::string, Failures> failures;
    bool stopping = false;
    // Connections whose suspended flag is cleared but whose MHD_resume_connection has not returned
    // yet. Stop must see 0 here before it stops the daemon.
    int resuming = 0;
    std::thread clock;

    // The caller has already cleared the suspended flags and added the connections to `resuming`
    // under the mutex. The count goes down only after the library calls, so 0 means that none is
    // still inside libmicrohttpd.
    void Resume(const std::vector<struct MHD_Connection *> &connections) {
        for (struct MHD_Connection *connection : connections) MHD_resume_connection(connection);
        std::lock_guard lock(mutex);
        resuming -= static_cast<int>(connections.size());
        settled.notify_all();
    }

    // The delay before a refusal as unauthorized to `client`, counted.
    std::chrono::milliseconds Refused(const std::string &client, Clock::time_point now) {
        std::lock_guard lock(mutex);
        Failures &f = failures[client];
        // A client that has been quiet for longer than kFailureMemory starts again from its first,
        // free failure.
        if (now - f.last > kFailureMemory) f.count = 0;
        f.count = std::min(f.count + 1, 1000);
        f.last = now;
        // Bounds the table: the 4097th client pushes out the one whose last failure is oldest. The
        // entry `f` has just been stamped with the current time, and erasing another entry of a
        // std::map leaves the reference valid.
        if (failures.size() > 4096) {
            auto oldest = failures.begin();
            for (auto at = failures.begin(); at != failures.end(); ++at) {
                if (at->second.last < oldest->second.last) oldest = at;
            }
            failures.erase(oldest);
        }
        return RefusalDelay(f.count);
    }

    // The clock thread: about every 50 ms it cuts late clients, releases refusals held back long
    // enough and expires overdue replies. It gathers the work under the mutex and does the
    // resuming and expiring without it.
    void RunClock() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            tick.wait_for(lock, std::chrono::milliseconds(50));
            if (stopping) break;
            const auto now = Clock::now();
            std::vector<struct MHD_Connection *> due;
            std::vector<HttpResponder> waiting;
            for (Link *link : links) {
                Exchange *exchange = link->exchange.get();
                // The head's time runs from the accept, so it also covers a client that connects
                // and sends nothing. Sending a byte now and then does not extend it, unlike the
                // library's own timeout for silence.
                const bool headLate = (exchange == nullptr || exchange->stage == Exchange::Stage::kHead) &&
                                      now - link->started > options.headDeadline;
                const bool bodyLate = exchange != nullptr && exchange->stage == Exchange::Stage::kBody &&
                                      link->bodyBy && now > *link->bodyBy;
                if ((headLate || bodyLate) && !link->cut) {
                    // The event thread sees the end of the stream and closes the
                    // connection; it still owns the descriptor.
                    ::shutdown(link->fd, SHUT_RDWR);
                    link->cut = true;
                }
                if (exchange == nullptr || !exchange->suspended) continue;
                // Clearing the flag claims the resume, so Stop will not resume this connection
                // too.
                if (exchange->resumeAt && now >= *exchange->resumeAt) {
                    exchange->suspended = false;
                    due.push_back(exchange->connection);
                } else if (exchange->stage == Exchange::Stage::kWaiting) {
                    // A copy of the responder shares its state, so it stays usable after the
                    // unlock even if the exchange is deleted meanwhile.
                    waiting.push_back(exchange->responder);
                }
            }
            for (auto at = failures.begin(); at != failures.end();) {
                at = now - at->second.last > kFailureMemory ? failures.erase(at) : std::next(at);
            }
            // Counted before the unlock, so that no one sees `resuming` at 0 while these
            // connections are still to be resumed.
            resuming += static_cast<int>(due.size());
            lock.unlock();
            // A reply's deadline: its fallback, which resumes it.
            for (const HttpResponder &responder : waiting) responder.Expire(now);
            Resume(due);
            lock.lock();
        }
    }

    // The server's own part of screening: the target, the head's size, the Host.
    std::optional<HttpReply> ScreenHead(struct MHD_Connection *connection, Exchange &exchange, const char *version) {
        // Fills in the request's path, query and authorization on the way, and returns a reply
        // only to refuse it. The checks run before the handler's own screen.
        HttpRequest &request = exchange.request;
        const std::string &target = exchange.target;
        if (target.empty() || target[0] != '/') {
            if (target.find("://") != std::string::npos) {
                return Error(400, "the request target is an absolute URI (" + base::ValidUtf8(target.substr(0, 200)) +
                                      "): send the path alone, such as /api/v1/status, with the host in Host");
            }
            return Error(400, "the request target must be a path such as /api/v1/status, not '" +
                                  base::ValidUtf8(target.substr(0, 200)) + "'");
        }
        // The 4 stands for two spaces and the line end: "GET /x HTTP/1.1" counts 3 + 2 + 8 + 4 =
        // 17 bytes. Each header field adds 4 likewise, for its colon, space and line end.
        size_t head = request.method.size() + target.size() + std::strlen(version) + 4;
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void *cls, enum MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
                *static_cast<size_t *>(cls) += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + 4;
                return MHD_YES;
            },
            &head);
        if (head > kMaxHead) {
            return Error(431, "the request's head (its line and header fields) is larger than " +
                                  std::to_string(kMaxHead) + " bytes");
        }
        // Split before decoding, so that an escaped %3F stays part of the path. Only the path is
        // decoded: "/api/v1/tags?q=a%20b" gives the path "/api/v1/tags" and the query "q=a%20b".
        const size_t question = target.find('?');
        const std::optional<std::string> path = DecodePath(std::string_view(target).substr(0, question));
        if (!path) return Error(400, "the path holds a bad %-escape: " + base::ValidUtf8(target.substr(0, 200)));
        request.path = *path;
        request.query = question == std::string::npos ? "" : target.substr(question + 1);
        const char *host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (options.hostCheck && loopbackOnly && host != nullptr && !IsLoopbackHost(host)) {
            return Error(403, std::string("this gateway listens on a loopback address and answers only requests to "
                                          "127.0.0.1, localhost or [::1], not to ") +
                                  base::ValidUtf8(host));
        }
        if (const char *authorization =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)) {
            request.authorization = authorization;
        }
        // More than 9 digits count as too large without being parsed, so the conversion cannot
        // overflow. This only sets a flag for the handler; a body sent without a Content-Length is
        // measured as it arrives in Access.
        if (const char *length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            // libmicrohttpd has checked it is a number.
            if (std::strlen(length) > 9 || std::strtoull(length, nullptr, 10) > kMaxBody) request.bodyTooLarge = true;
        }
        return std::nullopt;
    }

    // Sends `reply` for `exchange`; the clock leaves it alone from then on.
    MHD_Result Answer(struct MHD_Connection *connection, Exchange &exchange, HttpReply reply) {
        {
            std::lock_guard lock(mutex);
            exchange.stage = Exchange::Stage::kAnswered;
        }
        return Queue(connection, std::move(reply));
    }

    // The body is copied because `reply` ends with this call. Destroying the response drops only
    // our reference; the queued one lives until it is sent. "Connection: close" limits a
    // connection to one request. MHD_NO makes libmicrohttpd close the connection.
    static MHD_Result Queue(struct MHD_Connection *connection, HttpReply reply) {
        if (reply.contentType == "application/json") reply.contentType += "; charset=utf-8";
        struct MHD_Response *response =
            MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        for (const auto &[name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    // Waits, suspended, for the responder's reply; or sends it if it is there.
    MHD_Result AwaitReply(struct MHD_Connection *connection, Exchange &exchange) {
        // The test and the suspension happen under one lock. An answer arriving in between has its
        // callback wait for this mutex, and it then finds `suspended` set and resumes the
        // connection; without the lock that wake-up could be lost.
        std::unique_lock lock(mutex);
        if (!exchange.responder.Answered() && !stopping) {
            exchange.suspended = true;
            MHD_suspend_connection(connection);
            return MHD_YES;
        }
        // Expire may run the answer callback, which locks this same mutex, so it has to be
        // released first.
        lock.unlock();
        exchange.responder.Expire(Clock::now(), true);
        return Answer(connection, exchange, exchange.responder.Take().value_or(Error(500, "no reply was made")));
    }

    // libmicrohttpd calls this several times for a request: once after the head, then with pieces
    // of the body, then with a size of 0 at its end, and again after a resume. The stage tells
    // which call it is. It runs on the one event thread, so a handler that blocks here holds up
    // the other connections as well.
    MHD_Result Access(struct MHD_Connection *connection, const char *method, const char *version, const char *data,
                      size_t *size, Exchange &exchange) {
        switch (exchange.stage) {
            case Exchange::Stage::kHead: {
                exchange.request.method = method;
                std::optional<HttpReply> reply = ScreenHead(connection, exchange, version);
                if (!reply) {
                    try {
                        reply = handler.screen(exchange.request);
                    } catch (const std::exception &e) {
                        reply = Error(500, std::string("the request could not be served: ") + e.what());
                    }
                }
                // Without a serve function, screen has to answer each request itself; one it lets
                // through ends here.
                if (!reply && !handler.serve) reply = Error(500, "this server takes no request bodies");
                if (!reply) {
                    std::lock_guard lock(mutex);
                    exchange.stage = Exchange::Stage::kBody;
                    exchange.link->bodyBy = Clock::now() + options.bodyDeadline;
                    return MHD_YES;
                }
                if (reply->status == 401) {
                    const auto now = Clock::now();
                    // Refused locks the mutex itself, so it must come before the lock below.
                    const std::chrono::milliseconds delay = Refused(exchange.link->client, now);
                    std::lock_guard lock(mutex);
                    // Once Stop has set `stopping` it has already collected the suspended
                    // connections, and one suspended after that would not be resumed; the refusal
                    // then goes out without its delay.
                    if (delay.count() > 0 && !stopping) {
                        exchange.stage = Exchange::Stage::kDelayed;
                        exchange.held = std::move(*reply);
                        exchange.resumeAt = now + delay;
                        exchange.suspended = true;
                        MHD_suspend_connection(connection);
                        return MHD_YES;
                    }
                }
                return Answer(connection, exchange, std::move(*reply));
            }
            // The delay is over, or Stop cut it short; the refusal held back goes out now.
            case Exchange::Stage::kDelayed:
                return Answer(connection, exchange, std::move(exchange.held).value_or(Error(401, "unauthorized")));
            case Exchange::Stage::kBody: {
                HttpRequest &request = exchange.request;
                if (*size != 0) {
                    // The total is checked before appending, so the stored body does not exceed
                    // kMaxBody. Once too large, what was stored is dropped and the rest is read
                    // and discarded, and the handler sees the flag with an empty body.
                    if (!request.bodyTooLarge && request.body.size() + *size > kMaxBody) {
                        request.bodyTooLarge = true;
                        request.body.clear();
                    }
                    if (!request.bodyTooLarge) request.body.append(data, *size);
                    *size = 0;
                    return MHD_YES;
                }
                {
                    std::lock_guard lock(mutex);
                    exchange.stage = Exchange::Stage::kWaiting;
                    exchange.link->bodyBy.reset();
                }
                // A weak pointer and a number, because the responder may be answered after the
                // exchange or the whole server is gone; the callback then finds nothing and
                // returns.
                std::weak_ptr<Core> weak = weak_from_this();
                const uint64_t id = exchange.id;
                exchange.responder.OnAnswer([weak, id] {
                    const std::shared_ptr<Core> core = weak.lock();
                    if (!core) return;
                    struct MHD_Connection *connection = nullptr;
                    {
                        std::lock_guard lock(core->mutex);
                        const auto found = core->exchanges.find(id);
                        // Not suspended means that the answer came during serve, before
                        // AwaitReply: that call will find the reply itself, and resuming here
                        // would be wrong.
                        if (found == core->exchanges.end() || !found->second->suspended) return;
                        found->second->suspended = false;
                        connection = found->second->connection;
                        ++core->resuming;
                    }
                    core->Resume({connection});
                });
                try {
                    // May answer at once or keep a copy of the responder and answer later from
                    // another thread. If it throws after answering, the 500 below is dropped, as
                    // the first reply wins.
                    handler.serve(request, exchange.responder);
                } catch (const std::exception &e) {
                    exchange.responder.Send(Error(500, std::string("the request could not be served: ") + e.what()));
                }
                return AwaitReply(connection, exchange);
            }
            // Called again after a resume: the reply is normally there and is sent; if not, the
            // connection is suspended again.
            case Exchange::Stage::kWaiting:
                return AwaitReply(connection, exchange);
            case Exchange::Stage::kAnswered:
                return MHD_YES;
        }
        return MHD_NO;
    }
};

namespace {

using Core = HttpServer::Core;

// Runs before the head is parsed, the one place where the target is seen undecoded. The pointer
// returned becomes the request's context in OnAccess and OnCompleted; the link owns the object.
// For nullptr, OnAccess closes the connection.
void *OnRequestLine(void *cls, const char *uri, struct MHD_Connection *connection) {
    Core &core = *static_cast<Core *>(cls);
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return nullptr;
    Link &link = *static_cast<Link *>(info->socket_context);
    auto exchange = std::make_unique<Exchange>();
    exchange->connection = connection;
    exchange->link = &link;
    exchange->target = uri != nullptr ? uri : "";
    std::lock_guard lock(core.mutex);
    exchange->id = core.nextId++;
    core.exchanges[exchange->id] = exchange.get();
    link.exchange = std::move(exchange);
    return link.exchange.get();
}

MHD_Result OnAccess(void *cls, struct MHD_Connection *connection, const char *, const char *method,
                    const char *version, const char *data, size_t *size, void **context) {
    auto *exchange = static_cast<Exchange *>(*context);
    if (exchange == nullptr) return MHD_NO;
    return static_cast<Core *>(cls)->Access(connection, method, version, data, size, *exchange);
}

// The map entry goes first and under the lock, so that a late answer callback cannot find an
// exchange that is being deleted.
void OnCompleted(void *cls, struct MHD_Connection *, void **context, enum MHD_RequestTerminationCode) {
    Core &core = *static_cast<Core *>(cls);
    auto *exchange = static_cast<Exchange *>(*context);
    if (exchange == nullptr) return;
    std::lock_guard lock(core.mutex);
    core.exchanges.erase(exchange->id);
    exchange->link->exchange.reset();
    *context = nullptr;
    core.settled.notify_all();
}

void OnConnection(void *cls, struct MHD_Connection *connection, void **context,
                  enum MHD_ConnectionNotificationCode code) {
    Core &core = *static_cast<Core *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        // Owned through the connection's socket context until the close notification below deletes
        // it.
        auto *link = new Link;
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            link->fd = info->connect_fd;
        }
        link->client = ClientAddress(connection);
        *context = link;
        std::lock_guard lock(core.mutex);
        core.links.push_back(link);
        return;
    }
    auto *link = static_cast<Link *>(*context);
    if (link == nullptr) return;
    {
        // Before libmicrohttpd closes the descriptor: the clock cuts no
        // descriptor of a closed connection.
        std::lock_guard lock(core.mutex);
        core.links.erase(std::remove(core.links.begin(), core.links.end(), link), core.links.end());
        if (link->exchange) core.exchanges.erase(link->exchange->id);
        core.settled.notify_all();
    }
    // Needs no lock: the link is out of both tables, so no other thread can reach it.
    delete link;
    *context = nullptr;
}

// libmicrohttpd's own messages (a client that went away, a bad request
// line) are not the operator's business.
void QuietLog(void *, const char *, va_list) {}

}  // namespace

HttpServer::HttpServer(const std::string &text, HttpHandler handler, HttpOptions options)
    : core_(std::make_shared<Core>()) {
    const Result<ListenAddress> address = ParseListenAddress(text);
    if (!address) throw std::runtime_error("cannot serve " + options.purpose + ": " + address.why());
    // Built before `options` is moved from below, since it uses the purpose.
    const std::string prefix = "cannot serve " + options.purpose + " on " + address->Text() + ": ";
    // Tried first for the sake of a clear reason: a failed MHD_start_daemon returns only a null
    // pointer.
    if (const Result<> free = CanListen(*address); !free) throw std::runtime_error(prefix + free.why());
    Core &core = *core_;
    // Handler, options and loopbackOnly must be set before the daemon starts, because its thread
    // may call back before MHD_start_daemon returns.
    core.handler = std::move(handler);
    core.options = std::move(options);
    core.loopbackOnly = IsLoopback(*address);

    sockaddr_storage where{};
    if (address->v6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(where);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(address->port));
        ::inet_pton(AF_INET6, address->host.c_str(), &a.sin6_addr);
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(where);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(address->port));
        ::inet_pton(AF_INET, address->host.c_str(), &a.sin_addr);
    }
    // One internal thread polls all the connections. Suspend and resume are what let a request
    // wait for its reply without blocking that thread.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG;
    if (address->v6) flags |= MHD_USE_IPv6;
    // Whole seconds, rounded down but at least 1, since libmicrohttpd takes a timeout of 0 to mean
    // none. A head deadline of 1500 ms gives 1, and so a timeout of 2 seconds.
    const auto headSeconds = static_cast<unsigned>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(core.options.headDeadline).count()));
    core.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &OnAccess, &core,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&where),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(core.options.connections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(core.options.connectionsPerClient),
        // Silence: a client that sends nothing, or reads nothing of its answer.
        MHD_OPTION_CONNECTION_TIMEOUT, headSeconds * 2,
        // Room for a head well over kMaxHead, so that one too long is refused
        // by ScreenHead (431, JSON) rather than by libmicrohttpd itself.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024),
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 64u,
        MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, &core,
        MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, &core,
        MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, &core,
        MHD_OPTION_EXTERNAL_LOGGER, &QuietLog, nullptr,
        MHD_OPTION_END);
    if (core.daemon == nullptr) {
        // Taken between our test and the bind, or refused for a reason of
        // libmicrohttpd's own.
        const Result<> free = CanListen(*address);
        throw std::runtime_error(prefix + (free ? std::string("the HTTP server could not start") : free.why()));
    }
    // The port really bound: with port 0 in the address the system picks one, and this is how the
    // caller learns it.
    if (const MHD_DaemonInfo *info = MHD_get_daemon_info(core.daemon, MHD_DAEMON_INFO_BIND_PORT)) {
        port_ = info->port;
    }
    // The thread uses Core by reference, so Stop must join it before Core goes.
    core.clock = std::thread([&core] { core.RunClock(); });
}

HttpServer::~HttpServer() { Stop(); }

// Ends the server in a fixed order: mark it stopping, join the clock, accept no more, answer and
// resume what waits, then stop the daemon. A repeated call returns at once, even while the first
// is still at work.
void HttpServer::Stop() {
    Core &core = *core_;
    std::vector<struct MHD_Connection *> suspended;
    std::vector<HttpResponder> waiting;
    {
        std::lock_guard lock(core.mutex);
        if (core.daemon == nullptr || core.stopping) return;
        // Set under the same lock that collects the suspended exchanges: a request either was
        // suspended before and is collected here, or sees the flag and is answered without
        // suspending.
        core.stopping = true;
        for (const auto &[id, exchange] : core.exchanges) {
            if (exchange->stage == Exchange::Stage::kWaiting) waiting.push_back(exchange->responder);
            if (!exchange->suspended) continue;
            // Claims the resume, so that the callback run by Expire below does not resume the
            // connection a second time.
            exchange->suspended = false;
            suspended.push_back(exchange->connection);
        }
        core.resuming += static_cast<int>(suspended.size());
    }
    core.tick.notify_all();
    // Joined without the lock, which the clock needs in order to finish. After this it neither
    // cuts nor resumes anything.
    if (core.clock.joinable()) core.clock.join();
    // Stops accepting while open connections go on. The listening socket it returns is ours to
    // close from then on.
    core.listenFd = MHD_quiesce_daemon(core.daemon);
    // Their replies now (a write's: its outcome is not known), and a little
    // while (at most half a second) for those and the replies under way to go out.
    for (const HttpResponder &responder : waiting) responder.Expire(Clock::now(), true);
    // After the replies are made, so that the event thread finds them when it calls Access again.
    core.Resume(suspended);
    {
        std::unique_lock lock(core.mutex);
        core.settled.wait_for(lock, std::chrono::milliseconds(500), [&core] {
            // Those still reading their heads or bodies are not waited for.
            return core.resuming == 0 && std::none_of(core.exchanges.begin(), core.exchanges.end(), [](const auto &e) {
                       return e.second->stage != Exchange::Stage::kHead && e.second->stage != Exchange::Stage::kBody;
                   });
        });
        // No time limit here: a resume still inside libmicrohttpd must return before the daemon is
        // freed.
        core.settled.wait(lock, [&core] { return core.resuming == 0; });
    }
    // Closes the remaining connections, which calls OnCompleted and OnConnection; both lock the
    // mutex, so it must not be held here.
    MHD_stop_daemon(core.daemon);
    core.daemon = nullptr;
    if (core.listenFd >= 0) ::close(core.listenFd);
    core.listenFd = -1;
}

}  // namespace cnet::gateway::inline http
