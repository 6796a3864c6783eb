/*
 * Answers one HTTP request at a time: Screen settles it from the request's head and returns
 * nothing only for a POST to a tag's path with the right token, which Serve then hands to Write.
 * The read routes build their JSON from snapshots taken for that very request. Write checks the
 * body and the target, passes the command on and leaves a hook behind, so its reply may come later
 * and from another thread. Screen must run before Write, which indexes path parts that only Screen
 * has counted. After construction only the stop flag changes.
 */
#include "gateway/outputs/http/status_api.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "base/json_writer.h"
#include "base/option_values.h"
#include "gateway/core/clock.h"
#include "gateway/line/line_worker.h"
#include "gateway/outputs/http/web_assets.h"

namespace cnet::gateway::inline http {
namespace {

using Clock = std::chrono::steady_clock;

// Everything from this server, the page's files only from here: no inline
// script or style, nothing from elsewhere.
constexpr char kContentPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The figures hold for one moment, so no-store keeps browsers and proxies from showing an old
// state. ErrorReply goes through here too, so an error is not kept either.
HttpReply JsonReply(int status, std::string body) {
    HttpReply reply{status, "application/json", std::move(body), {}};
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// HTTP wants an Allow header with each 405, so the caller passes the methods that the path does
// take.
HttpReply MethodNotAllowed(const std::string &allow, const std::string &why) {
    HttpReply reply = ErrorReply(405, why);
    reply.headers.emplace_back("Allow", allow);
    return reply;
}

// The first character is skipped unseen, so the path must begin with a slash; Screen checks that
// first. Empty parts are kept: "/api/v1/" gives "api", "v1" and "", and "/" gives one empty part.
// A trailing slash therefore changes the count, and the routes, which compare counts, no longer
// match.
std::vector<std::string> SplitPath(const std::string &path) {
    std::vector<std::string> parts;
    size_t at = 1;
    // The bound is <= because a path that ends in a slash leaves `at` equal to the size; substr
    // takes that position and gives the last, empty part.
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

// "%41+b" to "A b"; nullopt for a bad escape.
std::optional<std::string> Decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the percent sign. "%41" has size 3, so at i = 0 the test
            // 2 >= 3 lets it through; "%4" has size 2 and is refused before text[i + 2] is read.
            if (i + 2 >= text.size()) return std::nullopt;
            const auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            const int high = hex(text[i + 1]), low = hex(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. An escape can give any byte, so the
            // result need not be valid UTF-8, and Tags passes it through ValidUtf8 before it
            // quotes an unknown key or line.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void StringOrNull(base::JsonWriter &json, const std::string &text) {
    if (text.empty()) {
        json.Null();
    } else {
        json.String(text);
    }
}

void ErrorOrNull(base::JsonWriter &json, const std::optional<ReadError> &error) {
    if (error) {
        WriteError(json, *error);
    } else {
        json.Null();
    }
}

// A missing figure becomes null, so that a reader can tell it from a measured 0.0.
void FixedOrNull(base::JsonWriter &json, const std::optional<double> &value) {
    if (value) {
        json.Fixed(*value, 1);
    } else {
        json.Null();
    }
}

const char *ContentType(const std::string &name) {
    const auto ends = [&name](std::string_view end) {
        // The size is compared first: for a name shorter than the ending, the unsigned subtraction
        // would wrap round and compare would throw.
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// A refusal decides first, since then the command did not run its normal course; only with kNone
// do `ok` and the code's name count. The switch has no default, so a Refusal value added later
// would drop through to those checks until it gets a case here.
int StatusOf(const CommandAnswer &answer) {
    switch (answer.refusal) {
        case Refusal::kBadCommand:
        case Refusal::kRetained:
            return 400;
        case Refusal::kReadOnly:
            return 403;
        case Refusal::kNoTag:
            return 404;
        case Refusal::kReused:
        case Refusal::kInterrupted:
            return 409;
        case Refusal::kError:
            return 500;
        case Refusal::kStopped:
            return 503;
        case Refusal::kNone:
            break;
    }
    if (answer.ok) return 200;
    const std::string &name = answer.code;
    if (name == "refused") return 400;
    if (name == "unknown") return 409;  // not carried out again
    if (name == "port error" || name == "stopped") return 503;
    if (name == "error") return 500;
    return 502;  // the PLC or the line failed it
}

}  // namespace

std::optional<int> ParseStationNumber(std::string_view text, std::string *why) {
    int value = 0;
    // all_of is true for an empty range, so the test for empty text is what keeps "" from being
    // read as station 0.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [&value](char c) {
        if (c < '0' || c > '9') return false;
        // The cap at 1000 keeps a long run of digits from overflowing int, while the value stays
        // above 255 and is refused. For "99999" the value goes 9, 99, 999, 1000, 1000. Leading
        // zeros add nothing, so "007" is 7.
        value = std::min(value * 10 + (c - '0'), 1000);
        return true;
    });
    if (digits && value <= 255) return value;
    if (why != nullptr) {
        *why = "station: expected a whole number from 0 to 255 (decimal digits), got '" +
               base::ValidUtf8(std::string(text.substr(0, 64))) + "'";
    }
    return std::nullopt;
}

HttpReply ErrorReply(int status, const std::string &why) {
    base::JsonWriter json;
    json.BeginObject().Member("error", why).EndObject();
    return JsonReply(status, json.str());
}

// The loop runs over the longer string and has no early exit; differences are only gathered in
// `diff`. Unequal sizes set `diff` at the start, as a shorter string is padded with zero bytes and
// could otherwise equal one that ends in them. Being volatile, `diff` must be read and written in
// each round, so the compiler cannot stop at the first difference. Two empty strings are equal, so
// a caller must rule out an empty token first.
bool SameSecret(std::string_view a, std::string_view b) {
    const size_t n = std::max(a.size(), b.size());
    volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

StatusApi::StatusApi(ApiSources sources, std::string token) : sources_(std::move(sources)), token_(std::move(token)) {}

// With a timeout of 500 ms and 2 retries there are 3 attempts: 2 * 500 * 3 + 2000 = 5000 ms. With
// 5000 ms and 2 retries the sum is 32000, and the cap makes it 30000.
std::chrono::milliseconds StatusApi::WriteWait(const LineConfig &line) {
    const int64_t attempts = static_cast<int64_t>(line.retries) + 1;
    return std::chrono::milliseconds(std::min<int64_t>(2 * line.timeoutMs * attempts + 2000, 30000));
}

std::optional<HttpReply> StatusApi::Screen(const HttpRequest &request) {
    // The routing sits in a lambda called on the spot, so that each of its returns passes the one
    // place below that adds the content policy. A new route belongs inside it, or its reply goes
    // out without that header.
    std::optional<HttpReply> reply = [&]() -> std::optional<HttpReply> {
        if (request.bodyTooLarge) {
            return ErrorReply(413, "the request's body is larger than " + std::to_string(HttpServer::kMaxBody) +
                                       " bytes; nothing was done");
        }
        // A path is absolute: anything else (the server never gives one) is no path of ours.
        if (request.path.empty() || request.path[0] != '/') {
            return ErrorReply(404, "no such path: " + base::ValidUtf8(request.path));
        }
        const bool read = request.method == "GET" || request.method == "HEAD";
        const std::vector<std::string> parts = SplitPath(request.path);
        const bool api = parts.size() >= 2 && parts[0] == "api" && parts[1] == "v1";
        // Six parts are api, v1, tags, line, station and tag. Write relies on this count when it
        // reads parts[3] to parts[5].
        const bool writePath = api && parts.size() == 6 && parts[2] == "tags";
        if (!read) {
            const std::string method = base::ValidUtf8(request.method.substr(0, 64));
            // Without a token every method but GET and HEAD ends here, whatever the path. This
            // also means that CheckToken is never reached with an empty token, which an empty
            // credential would match.
            if (token_.empty()) {
                return MethodNotAllowed("GET, HEAD",
                                        "only GET and HEAD: writes over HTTP are off (no [http] token_file)");
            }
            if (!writePath) return MethodNotAllowed("GET, HEAD", method + " is not taken here");
            if (request.method != "POST") return MethodNotAllowed("POST", "a tag takes POST, to write it");
            // The token before anything else, and before the body is read.
            return CheckToken(request);
        }
        if (writePath) {
            // While writes are off, a tag's path is answered as if it did not exist; with a token
            // it exists but takes only POST.
            if (token_.empty()) return ErrorReply(404, "no such path: " + base::ValidUtf8(request.path));
            return MethodNotAllowed("POST", "a tag's path takes POST, to write it; read it from /api/v1/tags");
        }
        if (!api) {
            // If no metrics source is set, the path falls through to Asset and is looked up like
            // any other file name.
            if (request.path == "/metrics" && sources_.metricsText) {
                HttpReply metrics{200, "text/plain; version=0.0.4; charset=utf-8", sources_.metricsText(), {}};
                metrics.headers.emplace_back("Cache-Control", "no-store");
                return metrics;
            }
            return Asset(request.path);
        }
        // Tags comes before the query test because it is the only API route with parameters. An
        // unknown API path that carries a query therefore gets 400, not 404.
        if (parts.size() == 3 && parts[2] == "tags") return Tags(request.query);
        if (!request.query.empty()) return ErrorReply(400, base::ValidUtf8(request.path) + " takes no query");
        if (parts.size() == 3 && parts[2] == "status") return Status();
        if (parts.size() == 3 && parts[2] == "lines") return Lines();
        if (parts.size() == 5 && parts[2] == "lines" && parts[4] == "stations") return Stations(parts[3]);
        return ErrorReply(404, "no such path: " + base::ValidUtf8(request.path));
    }();
    // An empty result, a write that may go on, is left alone; Write adds the policy to its own
    // replies.
    if (reply) reply->headers.emplace_back("Content-Security-Policy", kContentPolicy);
    return reply;
}

void StatusApi::Serve(const HttpRequest &request, const HttpResponder &responder) {
    // Screen runs here even if the server has already called it for the head, so Serve does not
    // depend on its caller for the token check.
    if (std::optional<HttpReply> reply = Screen(request)) {
        responder.Send(std::move(*reply));
        return;
    }
    Write(request, SplitPath(request.path), responder);
}

HttpReply StatusApi::Handle(const HttpRequest &request) {
    HttpResponder responder;
    Serve(request, responder);
    // A write's answer may come from another thread, so this blocks for it. The stop flag is
    // handed over as a callback so that the wait can see Stop() being called meanwhile.
    return responder.Wait([this] { return stopping_.load(); });
}

HttpReply StatusApi::Asset(const std::string &path) {
    // substr(1) throws on an empty string, hence the start at 0 for that case.
    const std::string name = path == "/" ? "index.html" : path.substr(path.empty() ? 0 : 1);
    // The name is only compared with the table of built-in files, and no file is opened: a path
    // such as "/../x" simply matches nothing.
    for (const WebAsset &asset : WebAssets()) {
        if (asset.name == name) return HttpReply{200, ContentType(name), std::string(asset.bytes), {}};
    }
    return ErrorReply(404, "no such path: " + path);
}

HttpReply StatusApi::Status() {
    base::JsonWriter json;
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sources_.started).count();
    json.BeginObject().Member("name", sources_.name).Member("version", sources_.version).Member("uptime_s", uptime);
    json.Key("broker").BeginObject().Member("connected", sources_.brokerConnected && sources_.brokerConnected());
    json.EndObject().Key("spool");
    // An unset callback and a negative depth both mean that there is no spool and give null; an
    // empty spool gives a depth of 0.
    const int64_t depth = sources_.spoolDepth ? sources_.spoolDepth() : -1;
    if (depth < 0) {
        json.Null();
    } else {
        json.BeginObject().Member("depth", depth).EndObject();
    }
    // This is the same test on the token that Screen makes, so a client can learn here whether
    // writes are taken at all.
    json.Member("lines", sources_.lines ? sources_.lines().size() : 0).Member("writes", !token_.empty());
    json.EndObject();
    return JsonReply(200, json.str());
}

HttpReply StatusApi::Lines() {
    base::JsonWriter json;
    json.BeginObject().Key("lines").BeginArray();
    for (const auto &worker : sources_.lines()) {
        const LineSnapshot line = worker->Snapshot();
        json.BeginObject().Member("name", line.name).Member("port", line.port).Member("state", LineStateName(line.state));
        json.Key("cause");
        StringOrNull(json, line.cause);
        const LineStats &stats = line.stats;
        json.Member("scans", stats.scans).Member("requests", stats.requests).Member("overruns", stats.overruns);
        json.Key("scan_ms").Fixed(stats.lastScanMs, 1).Key("mean_scan_ms");
        // Before the first scan the mean is given as 0.0 instead of dividing by zero. Four scans
        // of 450 ms in total give 112.5.
        json.Fixed(stats.scans == 0 ? 0.0 : stats.totalScanMs / static_cast<double>(stats.scans), 1);
        json.Key("errors").BeginObject();
        for (const auto &[code, n] : stats.errors) json.Member(code, n);
        json.EndObject();
        uint64_t late = 0;
        // The late answers are counted per station; the line's figure is their sum.
        for (const auto &[number, answers] : stats.answers) late += answers.late;
        json.Member("late_answers", late).Member("reopens", line.reopens);
        json.Key("stations").BeginArray();
        for (const StationSnapshot &station : line.stations) {
            json.BeginObject().Member("number", station.number).Member("state", StationStateName(station.state));
            json.EndObject();
        }
        json.EndArray().EndObject();
    }
    json.EndArray().EndObject();
    return JsonReply(200, json.str());
}

HttpReply StatusApi::Stations(const std::string &name) {
    for (const auto &worker : sources_.lines()) {
        // The name is compared before Snapshot is called, so the other lines are not asked for
        // one.
        if (worker->config().name != name) continue;
        const LineSnapshot line = worker->Snapshot();
        base::JsonWriter json;
        json.BeginObject().Member("line", line.name).Key("stations").BeginArray();
        for (const StationSnapshot &station : line.stations) {
            json.BeginObject().Member("number", station.number).Member("state", StationStateName(station.state));
            json.Key("answers").BeginObject().Member("samples", station.answers.samples).Key("p50_ms");
            FixedOrNull(json, station.answers.p50Ms);
            json.Key("p99_ms");
            FixedOrNull(json, station.answers.p99Ms);
            json.Member("late", station.answers.late).EndObject().Key("last_error");
            // The message decides whether there is an error to show; the time is written only
            // along with it, so a time without an error never appears.
            if (station.lastError.empty()) {
                json.Null();
            } else {
                json.BeginObject().Member("message", station.lastError).Member("ts", FormatUtc(station.lastErrorMs));
                json.EndObject();
            }
            json.EndObject();
        }
        json.EndArray().EndObject();
        return JsonReply(200, json.str());
    }
    return ErrorReply(404, "no line " + name);
}

HttpReply StatusApi::Tags(const std::string &query) {
    std::map<std::string, std::string> params;
    size_t at = 0;
    while (at <= query.size() && !query.empty()) {
        const size_t amp = query.find('&', at);
        const std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        // Past the last piece `at` becomes size + 1, which ends the loop. Empty pieces are
        // skipped, so "a&&b" and a trailing "&" do no harm.
        at = amp == std::string::npos ? query.size() + 1 : amp + 1;
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of a value. A
        // piece without "=" is a key with an empty value: "q" alone filters nothing, but "station"
        // alone is refused.
        const std::optional<std::string> key = Decode(piece.substr(0, eq));
        const std::optional<std::string> value = Decode(eq == std::string::npos ? "" : piece.substr(eq + 1));
        if (!key || !value) return ErrorReply(400, "a bad %-escape in the query");
        if (*key != "line" && *key != "station" && *key != "q") {
            return ErrorReply(400, "unknown query parameter '" + base::ValidUtf8(*key) + "': give line, station or q");
        }
        // emplace does not replace an entry, so a second value for a key is reported instead of
        // being dropped unnoticed.
        if (!params.emplace(*key, *value).second) return ErrorReply(400, "the query gives " + *key + " twice");
    }
    std::optional<int> station;
    if (params.count("station") != 0) {
        std::string why;
        station = ParseStationNumber(params["station"], &why);
        if (!station) return ErrorReply(400, why);
    }
    const std::string q = Lower(params["q"]);
    const auto lines = sources_.lines();
    // A filter that was not given counts as found from the start. This keeps "no such line or
    // station" (404) apart from "nothing matched q", which is a 200 with an empty list.
    bool lineFound = params.count("line") == 0, stationFound = !station;
    const auto now = Clock::now();
    base::JsonWriter json;
    json.BeginObject().Key("tags").BeginArray();
    for (const auto &worker : lines) {
        // count is asked before params["line"], because operator[] would insert the key and make
        // it look as if the query had given it.
        if (params.count("line") != 0 && worker->config().name != params["line"]) continue;
        lineFound = true;
        const LineSnapshot line = worker->Snapshot();
        for (size_t s = 0; s < line.stations.size(); ++s) {
            if (station && line.stations[s].number != *station) continue;
            stationFound = true;
            // tags[s] belongs to stations[s]: the two lists of a snapshot are read by the same
            // index and must keep the same order and length.
            for (const TagSnapshot &tag : line.tags[s]) {
                if (!q.empty() && Lower(tag.name).find(q) == std::string::npos) continue;
                json.BeginObject().Member("line", line.name).Member("station", line.stations[s].number);
                json.Member("name", tag.name).Member("address", tag.address).Member("type", tag.type);
                json.Member("writable", tag.writable).Key("value");
                if (tag.value) {
                    WriteValue(json, *tag.value);
                } else {
                    json.Null();
                }
                // A tag not read yet has quality "none"; one that was read is "good" with a value
                // and "bad" without.
                json.Member("quality", !tag.read ? "none" : tag.value ? "good" : "bad").Key("ts");
                StringOrNull(json, tag.read ? FormatUtc(tag.readMs) : std::string());
                json.Key("age_ms");
                if (tag.read) {
                    json.Int(std::chrono::duration_cast<std::chrono::milliseconds>(now - tag.at).count());
                } else {
                    json.Null();
                }
                json.Key("error");
                ErrorOrNull(json, tag.error);
                json.Key("last_error");
                if (!tag.lastError) {
                    json.Null();
                } else {
                    json.BeginObject().Key("error");
                    WriteError(json, *tag.lastError);
                    json.Member("ts", FormatUtc(tag.lastErrorMs)).EndObject();
                }
                json.EndObject();
            }
        }
    }
    json.EndArray().EndObject();
    // The line is checked first: if it was not found, no station was looked at either, and the
    // station's message would mislead. The JSON built so far is thrown away.
    if (!lineFound) return ErrorReply(404, "no line " + base::ValidUtf8(params["line"]));
    if (!stationFound) return ErrorReply(404, "no station " + std::to_string(*station) + " on that line");
    return JsonReply(200, json.str());
}

std::optional<HttpReply> StatusApi::CheckToken(const HttpRequest &request) const {
    constexpr std::string_view kScheme = "bearer ";
    std::string_view given = request.authorization;
    // The scheme is matched without regard to case, as HTTP has it. The size must be greater than
    // the scheme's 7 characters, so a bare "Bearer " counts as no token and gets the message about
    // the missing header.
    const bool bearer = given.size() > kScheme.size() && Lower(std::string(given.substr(0, kScheme.size()))) == kScheme;
    if (bearer) {
        given.remove_prefix(kScheme.size());
        while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
        while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
    }
    if (bearer && SameSecret(given, token_)) return std::nullopt;
    HttpReply reply = ErrorReply(401, bearer ? "the token is not the one of this gateway; nothing was written"
                                             : "a write needs the header Authorization: Bearer TOKEN; nothing "
                                               "was written");
    // HTTP wants a 401 to name the scheme to use.
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply;
}

void StatusApi::Write(const HttpRequest &request, const std::vector<std::string> &parts,
                      const HttpResponder &responder) {
    const auto send = [&responder](HttpReply reply) {
        reply.headers.emplace_back("Content-Security-Policy", kContentPolicy);
        responder.Send(std::move(reply));
    };
    // This parse only checks the form, so that a client gets a clear message with the position of
    // the error. The command itself is read from the raw body by ParseCommand further down.
    rapidjson::Document body;
    // Iterative: a body of nested arrays must not take the server thread's stack.
    body.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(request.body.c_str(),
                                                                                      request.body.size());
    if (body.HasParseError()) {
        return send(ErrorReply(400, std::string("the body is not JSON: ") +
                                        rapidjson::GetParseError_En(body.GetParseError()) + " at byte " +
                                        std::to_string(body.GetErrorOffset()) + "; nothing was written"));
    }
    if (!body.IsObject() || !body.HasMember("value")) {
        return send(ErrorReply(400, "the body must be a JSON object with the value to write: {\"value\": ...}; "  // json: not built here
                                    "nothing was written"));
    }
    const std::string &lineName = parts[3], &tagName = parts[5];
    // The shared pointer keeps the worker, and with it the configuration that `station` points
    // into, alive to the end of this method even if the gateway drops the line meanwhile.
    std::shared_ptr<LineWorker> worker;
    for (const auto &line : sources_.lines()) {
        if (line->config().name == lineName) worker = line;
    }
    if (!worker) return send(ErrorReply(404, "no line " + base::ValidUtf8(lineName)));
    std::string why;
    const std::optional<int> number = ParseStationNumber(parts[4], &why);
    if (!number) return send(ErrorReply(400, why));
    const StationConfig *station = nullptr;
    for (const StationConfig &s : worker->config().stations) {
        if (s.number == *number) station = &s;
    }
    if (station == nullptr) {
        return send(ErrorReply(404, "no station " + std::to_string(*number) + " on line " + lineName));
    }
    // Line, station and tag are each checked here against the configuration, so that a wrong path
    // gets a 404 that names the missing part and nothing is passed on.
    if (std::none_of(station->tags.begin(), station->tags.end(),
                     [&tagName](const TagConfig &tag) { return tag.name == tagName; })) {
        return send(ErrorReply(404, "no tag " + base::ValidUtf8(tagName) + " in station " + std::to_string(*number) +
                                        " of line " + lineName));
    }
    if (!sources_.write) return send(ErrorReply(503, "this server takes no writes now"));

    WriteRequest write;
    write.line = lineName;
    write.station = station->number;
    write.tag = tagName;
    write.origin = Origin::kHttp;
    write.input = ParseCommand(request.body);
    // Until the line has carried it out, the server holds the connection
    // (no thread): the answer comes from the line's thread, or at the bound.
    responder.Deadline(Clock::now() + WriteWait(worker->config()), [this, lineName] {
        // This may run long after Write has returned, so it holds its own copy of the line's name;
        // `parts` is a temporary of Serve. It also uses `this`, so the StatusApi must outlive the
        // writes that are waiting.
        HttpReply reply = ErrorReply(504, "line " + lineName + " has not carried the write out yet" +
                                              (stopping_ ? std::string(" and the gateway is stopping") : std::string()) +
                                              ": its outcome is not known; it is carried out at most once, and the "
                                              "tag's value shows what the PLC holds");
        reply.headers.emplace_back("Content-Security-Policy", kContentPolicy);
        return reply;
    });
    // The deadline is set before this call because the answer may come at once, from inside it.
    // The hook copies the responder, as the caller's reference may be gone when the line's thread
    // answers.
    const Dispatched dispatched = sources_.write(write, [responder](const CommandAnswer &answer) {
        HttpReply reply = JsonReply(StatusOf(answer), AnswerJson(answer));
        reply.headers.emplace_back("Content-Security-Policy", kContentPolicy);
        responder.Send(std::move(reply));
    });
    // Here the reply is sent at once, so a client that repeats an id under way is not held until
    // the deadline.
    if (dispatched == Dispatched::kPending) {
        send(ErrorReply(409, "a command with this id is being carried out now; its outcome is not known yet: "
                             "send it again later for its answer"));
    }
}

}  // namespace cnet::gateway::inline http
