// cnetgw's HTTP side: the router on its own (every bad request gets its
// status and a JSON error, and changes nothing), the configuration of
// [http], and the real thing: cnetsim on ptys, Debian's mosquitto, cnetgw
// with [http] on a free port, the API checked against the simulator's
// memory, writes with and without a token, and the page in a browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/line/line_worker.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/http/status_api.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/slowdown.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cnet::gateway;

using cnet::test::FreePort;
using cnet::test::GatewayFixture;
using cnet::test::MemoryWord;
using cnet::test::Subscriber;

constexpr char kToken[] = "s3cret-Token_0123456789";

rapidjson::Document Parse(const std::string &text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    return document;
}

// ---- The router, without a network -------------------------------------

constexpr char kRouterConfig[] = R"(
name = "gw"
[mqtt]
prefix = "p"
[[line]]
name = "A"
port = "/dev/null"
timeout_ms = 10
retries = 0
  [[line.station]]
  number = 1
    [[line.station.tag]]
    name = "Level"
    address = "D100"
    writable = true
    [[line.station.tag]]
    name = "flag"
    address = "D101.3"
  [[line.station]]
  number = 2
    [[line.station.tag]]
    name = "temp"
    address = "D0"
    type = "s16"
)";

// A router over one line that never runs (its tags not read yet), with a
// command path that records what reaches it and answers as told.
class Router : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = ParseConfig(kRouterConfig, "router.toml");
        mqtt_ = std::make_unique<MqttLink>(config_.broker, "p/gw/status");
        worker_ = std::make_shared<LineWorker>(config_, config_.lines[0], &stop_, cnet::client::ConnectionOptions{});
    }
    StatusApi Api(const std::string &token) {
        ApiSources sources;
        sources.name = "gw";
        sources.version = "9.9.9";
        sources.lines = [this] { return std::vector<std::shared_ptr<LineWorker>>{worker_}; };
        sources.brokerConnected = [] { return true; };
        sources.spoolDepth = [] { return int64_t{7}; };
        sources.metricsText = [] { return std::string("cnetgw_requests_total{line=\"A\"} 3\n"); };
        sources.write = [this](const WriteRequest &request, AnswerHook answer) {
            commands_.push_back(request);
            if (answer_) answer(*answer_);
            return answer_ ? Dispatched::kAnswered : Dispatched::kQueued;
        };
        return StatusApi(std::move(sources), token);
    }
    static HttpRequest Request(const std::string &method, const std::string &path, const std::string &query = "",
                               const std::string &authorization = "", const std::string &body = "") {
        return HttpRequest{method, path, query, authorization, body, false};
    }

    GatewayConfig config_;
    std::unique_ptr<MqttLink> mqtt_;
    std::shared_ptr<LineWorker> worker_;
    volatile std::sig_atomic_t stop_ = 0;
    std::vector<WriteRequest> commands_;
    std::optional<CommandAnswer> answer_;
};

TEST_F(Router, BadRequestsGetTheirStatusAndAJsonErrorAndChangeNothing) {
    const std::string bearer = std::string("Bearer ") + kToken;
    const std::string write = "/api/v1/tags/A/1/Level";
    struct Case {
        bool token;  // the router has a token (writes on)
        HttpRequest request;
        int status;
        std::string says;  // part of the error
    };
    HttpRequest tooLarge = Request("POST", write, "", bearer, "");
    tooLarge.bodyTooLarge = true;
    const Case cases[] = {
        {true, Request("GET", "/nope"), 404, "no such path"},
        {true, Request("POST", "api/v1/tags/A/1/Level", "", std::string("Bearer ") + kToken, R"({"value":1})"), 404,
         "no such path"},
        {true, Request("GET", ""), 404, "no such path"},
        {true, Request("GET", "/api/v1"), 404, "no such path"},
        {true, Request("GET", "/api/v1/lines/"), 404, "no such path"},
        {true, Request("GET", "/api/v1/status/"), 404, "no such path"},
        {true, Request("GET", "/api/v2/status"), 404, "no such path"},
        {true, Request("GET", "/api/v1/lines/B/stations"), 404, "no line B"},
        {true, Request("GET", "/api/v1/tags", "line=B"), 404, "no line B"},
        {true, Request("GET", "/api/v1/tags", "line=A&station=9"), 404, "no station 9"},
        {true, Request("GET", "/api/v1/tags", "station=256"), 400, "station"},
        {true, Request("GET", "/api/v1/tags", "station=one"), 400, "station"},
        {true, Request("GET", "/api/v1/tags", "colour=red"), 400, "unknown query parameter 'colour'"},
        {true, Request("GET", "/api/v1/tags", "q=%zz"), 400, "%-escape"},
        {true, Request("GET", "/api/v1/tags", "q=%4"), 400, "%-escape"},
        {true, Request("GET", "/api/v1/tags", "line=A&line=A"), 400, "twice"},
        {true, Request("GET", "/api/v1/status", "x=1"), 400, "takes no query"},
        {true, Request("GET", write), 405, "takes POST"},
        {true, Request("HEAD", write), 405, "takes POST"},
        {true, Request("DELETE", "/api/v1/status"), 405, "not taken here"},
        {true, Request("POST", "/api/v1/status", "", bearer, "{}"), 405, "not taken here"},
        {true, Request("POST", "/", "", bearer, "{}"), 405, "not taken here"},
        {true, Request("PUT", write, "", bearer, R"({"value":1})"), 405, "takes POST"},
        {true, Request("POST", write, "", "", R"({"value":1})"), 401, "Authorization: Bearer"},
        {true, Request("POST", write, "", "Basic Zm9vOmJhcg==", R"({"value":1})"), 401, "Authorization: Bearer"},
        {true, Request("POST", write, "", "Bearer", R"({"value":1})"), 401, "Authorization: Bearer"},
        {true, Request("POST", write, "", "Bearer wrong", R"({"value":1})"), 401, "not the one"},
        {true, Request("POST", write, "", bearer + "x", R"({"value":1})"), 401, "not the one"},
        {true, Request("POST", write, "", bearer.substr(0, bearer.size() - 1), R"({"value":1})"), 401, "not the one"},
        {true, Request("POST", write, "", bearer, ""), 400, "not JSON"},
        {true, Request("POST", write, "", bearer, "value=1"), 400, "not JSON"},
        {true, Request("POST", write, "", bearer, R"({"value":)"), 400, "not JSON"},
        {true, Request("POST", write, "", bearer, "{\"value\":\"\xff\"}"), 400, "not JSON"},
        {true, Request("POST", write, "", bearer, "[1]"), 400, "{\\\"value\\\": ...}"},
        {true, Request("POST", write, "", bearer, "12"), 400, "{\\\"value\\\": ...}"},
        {true, Request("POST", write, "", bearer, R"({"id":"x"})"), 400, "{\\\"value\\\": ...}"},
        {true, Request("POST", "/api/v1/tags/B/1/Level", "", bearer, R"({"value":1})"), 404, "no line B"},
        {true, Request("POST", "/api/v1/tags/A/3/Level", "", bearer, R"({"value":1})"), 404, "no station 3"},
        // A station number is read as GET's ?station= reads it: decimal digits
        // ("01" is station 1, below), nothing else.
        {true, Request("POST", "/api/v1/tags/A/+1/Level", "", bearer, R"({"value":1})"), 400, "station: expected"},
        {true, Request("POST", "/api/v1/tags/A/0x1/Level", "", bearer, R"({"value":1})"), 400, "station: expected"},
        {true, Request("POST", "/api/v1/tags/A/256/Level", "", bearer, R"({"value":1})"), 400, "station: expected"},
        {true, Request("GET", "/api/v1/tags", "station=-0"), 400, "station: expected"},
        {true, Request("GET", "/api/v1/tags", "station=%201"), 400, "station: expected"},
        {true, Request("GET", "/api/v1/tags", "station=0x1"), 400, "station: expected"},
        {true, Request("POST", "/api/v1/tags/A/1/level", "", bearer, R"({"value":1})"), 404, "no tag level"},
        {true, Request("POST", "/api/v1/tags/A/2/Level", "", bearer, R"({"value":1})"), 404, "no tag Level"},
        {true, tooLarge, 413, "larger than 4096 bytes"},
        // Without a token file nothing but GET and HEAD is taken.
        {false, Request("POST", write, "", bearer, R"({"value":1})"), 405, "writes over HTTP are off"},
        {false, Request("POST", "/api/v1/status", "", "", ""), 405, "writes over HTTP are off"},
        {false, Request("PATCH", "/", "", "", ""), 405, "writes over HTTP are off"},
        {false, Request("GET", write), 404, "no such path"},
    };
    for (const bool withToken : {true, false}) {
        StatusApi api = Api(withToken ? kToken : "");
        for (const Case &c : cases) {
            if (c.token != withToken) continue;
            SCOPED_TRACE(c.request.method + " " + c.request.path + "?" + c.request.query + " [" + c.request.body + "]");
            const HttpReply reply = api.Handle(c.request);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            EXPECT_EQ(reply.contentType, "application/json");
            const rapidjson::Document error = Parse(reply.body);
            ASSERT_TRUE(error.IsObject() && error.HasMember("error") && error["error"].IsString()) << reply.body;
            EXPECT_NE(reply.body.find(c.says), std::string::npos) << reply.body;
            const auto has = [&reply](const std::string &name, const std::string &value) {
                for (const auto &[n, v] : reply.headers) {
                    if (n == name && v.find(value) != std::string::npos) return true;
                }
                return false;
            };
            if (c.status == 401) {
                EXPECT_TRUE(has("WWW-Authenticate", "Bearer"));
            }
            if (c.status == 405) {
                EXPECT_TRUE(has("Allow", ""));
            }
            EXPECT_TRUE(has("Content-Security-Policy", "default-src 'none'"));
        }
    }
    // None of them reached the write path.
    EXPECT_TRUE(commands_.empty());
}

TEST_F(Router, ReadsShowTheGatewayAndFilterTags) {
    StatusApi api = Api("");
    const rapidjson::Document status = Parse(api.Handle(Request("GET", "/api/v1/status")).body);
    ASSERT_TRUE(status.IsObject());
    EXPECT_STREQ(status["name"].GetString(), "gw");
    EXPECT_STREQ(status["version"].GetString(), "9.9.9");
    EXPECT_TRUE(status["broker"]["connected"].GetBool());
    EXPECT_EQ(status["spool"]["depth"].GetInt(), 7);
    EXPECT_FALSE(status["writes"].GetBool());

    // q is a part of the name, in any case; line and station narrow it.
    struct Case {
        std::string query;
        std::vector<std::string> names;
    };
    const Case cases[] = {{"", {"Level", "flag", "temp"}},
                          {"q=LEV", {"Level"}},
                          {"q=%6Cev", {"Level"}},
                          {"line=A&station=2", {"temp"}},
                          {"station=1&q=a", {"flag"}},
                          {"q=nothing", {}},
                          {"&q=e&", {"Level", "temp"}}};
    for (const Case &c : cases) {
        const HttpReply reply = api.Handle(Request("GET", "/api/v1/tags", c.query));
        ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
        const rapidjson::Document tags = Parse(reply.body);
        std::vector<std::string> names;
        for (const auto &tag : tags["tags"].GetArray()) names.emplace_back(tag["name"].GetString());
        EXPECT_EQ(names, c.names) << c.query;
    }
    const rapidjson::Document tags = Parse(api.Handle(Request("GET", "/api/v1/tags", "q=flag")).body);
    const auto &flag = tags["tags"][0];
    EXPECT_STREQ(flag["address"].GetString(), "D101.3");
    EXPECT_STREQ(flag["type"].GetString(), "bool");
    EXPECT_STREQ(flag["quality"].GetString(), "none");  // never read
    EXPECT_TRUE(flag["value"].IsNull());
    EXPECT_TRUE(flag["age_ms"].IsNull());

    // HEAD is answered as GET (the server leaves out the body).
    EXPECT_EQ(api.Handle(Request("HEAD", "/api/v1/lines")).status, 200);
    // The page's files with their types; the metrics as Prometheus text.
    const std::pair<std::string, std::string> files[] = {{"/", "text/html; charset=utf-8"},
                                                         {"/style.css", "text/css; charset=utf-8"},
                                                         {"/app.js", "text/javascript; charset=utf-8"},
                                                         {"/favicon.svg", "image/svg+xml"},
                                                         {"/metrics", "text/plain; version=0.0.4; charset=utf-8"}};
    for (const auto &[path, type] : files) {
        const HttpReply reply = api.Handle(Request("GET", path));
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.contentType, type) << path;
        EXPECT_FALSE(reply.body.empty()) << path;
    }
    const std::string page = api.Handle(Request("GET", "/")).body;
    EXPECT_NE(page.find("<script src=\"/app.js\""), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);  // no inline script
    EXPECT_EQ(page.find("style="), std::string::npos);
    EXPECT_EQ(api.Handle(Request("GET", "/app.js")).body.find("innerHTML"), std::string::npos);
    EXPECT_TRUE(commands_.empty());
}

// A write that passes the router becomes the desk's request for the tag,
// and its answer's status follows the answer.
TEST_F(Router, WritesGoToTheSetPathAndTheirStatusFollowsTheAnswer) {
    StatusApi api = Api(kToken);
    const std::string body = R"({"value": 12, "id": "w-1"})";
    CommandName name;
    name.id = "w-1";
    name.value = SentValue{SentValue::Kind::kInt, {}, false, 12, 0, 0};
    CommandAnswer written;
    written.name = name;
    written.ok = true;
    written.written.raw = {12};
    written.written.value.number = 12;
    const auto refused = [&name](const std::string &code, Refusal refusal) {
        return CommandAnswer::Refused(name, "why", refusal, code);
    };
    const auto refusedJson = [](const std::string &code) {
        return "{\"ok\":false,\"id\":\"w-1\",\"value\":12,\"code\":\"" + code + "\",\"error\":\"why\"}";
    };
    struct Case {
        CommandAnswer answer;
        std::string json;
        int status;
    };
    const Case cases[] = {
        {written, R"({"ok":true,"id":"w-1","value":12,"raw":[12],"written":12})", 200},
        {refused("refused", Refusal::kBadCommand), refusedJson("refused"), 400},
        {refused("refused", Refusal::kReadOnly), refusedJson("refused"), 403},
        {refused("refused", Refusal::kReused), refusedJson("refused"), 409},
        {refused("unknown", Refusal::kInterrupted), refusedJson("unknown"), 409},
        {refused("error", Refusal::kError), refusedJson("error"), 500},
        {refused("port error", Refusal::kNone), refusedJson("port error"), 503},
        {refused("DRV_ERR_NO_RESPONSE", Refusal::kNone), refusedJson("DRV_ERR_NO_RESPONSE"), 502},
    };
    for (const Case &c : cases) {
        answer_ = c.answer;
        const HttpReply reply =
            api.Handle(Request("POST", "/api/v1/tags/A/1/Level", "", std::string("bearer  ") + kToken, body));
        EXPECT_EQ(reply.status, c.status) << c.json;
        EXPECT_EQ(reply.body, c.json);
    }
    ASSERT_EQ(commands_.size(), std::size(cases));
    EXPECT_EQ(commands_[0].line, "A");
    EXPECT_EQ(commands_[0].station, 1);
    EXPECT_EQ(commands_[0].tag, "Level");
    EXPECT_EQ(commands_[0].origin, Origin::kHttp);
    ASSERT_TRUE(commands_[0].input);
    EXPECT_EQ(commands_[0].input->text, "12");
    EXPECT_EQ(commands_[0].input->id, "w-1");
    EXPECT_FALSE(commands_[0].retained);
    // Leading zeros: the station itself, as GET /api/v1/tags?station=001 takes it.
    answer_ = written;
    EXPECT_EQ(api.Handle(Request("POST", "/api/v1/tags/A/001/Level", "", std::string("Bearer ") + kToken, body)).status,
              200);
    EXPECT_EQ(commands_.back().station, 1);
    EXPECT_EQ(api.Handle(Request("GET", "/api/v1/tags", "station=001")).status, 200);
    // Queued and never answered: once the server stops, the outcome is
    // said to be unknown, at once.
    answer_.reset();
    api.Stop();
    const HttpReply unknown = api.Handle(Request("POST", "/api/v1/tags/A/1/Level", "", std::string("Bearer ") + kToken, body));
    EXPECT_EQ(unknown.status, 504);
    EXPECT_NE(unknown.body.find("outcome is not known"), std::string::npos) << unknown.body;
}

TEST(HttpSecrets, AreEqualOnlyWhenTheSame) {
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_TRUE(SameSecret("", ""));
    for (const char *other : {"abd", "ab", "abcd", "", "ABC", "xbc"}) EXPECT_FALSE(SameSecret("abc", other)) << other;
}

// ---- [http] in the configuration -----------------------------------------

TEST(HttpConfig, ListenAndTokenFileAreCheckedWhereTheyAre) {
    const fs::path dir = fs::temp_directory_path() / ("cnet-http-config-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string token = (dir / "token").string(), empty = (dir / "empty").string(),
                      spaced = (dir / "spaced").string();
    std::ofstream(token) << kToken << "\n";
    ::chmod(token.c_str(), 0600);
    std::ofstream(empty) << "\n\n";
    std::ofstream(spaced) << "two words\n";
    const std::string shortToken = (dir / "short").string();
    std::ofstream(shortToken) << "0123456789abcde\n";
    const std::string line = "[[line]]\nname = \"A\"\nport = \"/dev/null\"\n[[line.station]]\nnumber = 1\n";
    struct Case {
        std::string http;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {"listen = \"127.0.0.1:8080\"", ""},
        {"listen = \"localhost:8080\"", ""},
        {"listen = \"\"", ""},
        {"listen = \"127.0.0.1:8080\"\ntoken_file = \"" + token + "\"", ""},
        {"listen = \"8080\"", "gw.toml:3:10: http.listen: '8080' is not an address to listen on: no :PORT"},
        {"listen = \"127.0.0.1:0\"", "gw.toml:3:10: http.listen: '127.0.0.1:0' is not an address to listen on: the port"},
        {"listen = \"127.0.0.1:http\"", "the port must be a number"},
        {"listen = \"example.com:80\"", "not a numeric IPv4 address or localhost"},
        {"listen = \"::1:8080\"", "an IPv6 address goes in brackets"},
        {"listen = \"[::1:8080\"", "has no ']'"},
        {"listen = 8080", "gw.toml:3:10: http.listen must be a string"},
        {"listen = \"127.0.0.1:8080\"\ntoken = \"x\"", "gw.toml:4:9: no token in this file: use http.token_file"},
        {"listen = \"127.0.0.1:8080\"\ntoken_file = \"" + (dir / "missing").string() + "\"", "gw.toml:4:14: http.token_file: cannot read the token file "},
        {"listen = \"127.0.0.1:8080\"\ntoken_file = \"" + empty + "\"", "holds no token"},
        {"listen = \"127.0.0.1:8080\"\ntoken_file = \"" + spaced + "\"", "visible ASCII characters, without spaces"},
        {"listen = \"127.0.0.1:8080\"\ntoken_file = \"" + shortToken + "\"",
         "gw.toml:4:14: http.token_file: the token in " + shortToken + " is 15 characters long; it must have at least 16"},
        {"token_file = \"" + token + "\"", "http.token_file needs http.listen"},
        {"listen = \"127.0.0.1:8080\"\nport = 1", "gw.toml:4:8: unknown option http.port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.http);
        const std::string text = "name = \"gw\"\n[http]\n" + c.http + "\n" + line;
        if (c.error.empty()) {
            const GatewayConfig config = ParseConfig(text, "gw.toml");
            if (config.http.tokenFile == token) {
                EXPECT_EQ(config.http.token, kToken);
            }
            EXPECT_EQ(config.http.tokenWarning, "");
            continue;
        }
        try {
            ParseConfig(text, "gw.toml");
            ADD_FAILURE() << "taken";
        } catch (const ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // IPv6 in brackets.
    const GatewayConfig v6 = ParseConfig("[http]\nlisten = \"[::1]:8080\"\n" + line, "gw.toml");
    EXPECT_EQ(v6.http.listen, "[::1]:8080");
    // A token file others can read is taken, with a warning that says how to fix it.
    ::chmod(token.c_str(), 0644);
    const GatewayConfig open = ParseConfig("[http]\nlisten = \"127.0.0.1:1\"\ntoken_file = \"" + token + "\"\n" + line, "gw.toml");
    EXPECT_NE(open.http.tokenWarning.find("chmod 600 " + token), std::string::npos) << open.http.tokenWarning;
    fs::remove_all(dir);
}

// ---- The real thing ------------------------------------------------------

struct HttpAnswer {
    int status = 0;
    std::string head, body;
};

// A connection to 127.0.0.1:port, -1 when refused.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string &text) {
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

// The answer on `fd`, read to the end (the server closes after it); closes fd.
HttpAnswer ReadAnswer(int fd) {
    HttpAnswer answer;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    answer.head = text.substr(0, end);
    answer.body = text.substr(end + 4);
    return answer;
}

// `request` as it stands, sent to 127.0.0.1:port; the answer.
HttpAnswer Raw(int port, const std::string &request) {
    const int fd = Connect(port);
    if (fd < 0) return {};
    SendAll(fd, request);
    return ReadAnswer(fd);
}

// One request to 127.0.0.1:port; the server closes the connection after it.
HttpAnswer Http(int port, const std::string &method, const std::string &path, const std::string &headers = "",
                const std::string &body = "", const std::string &host = "127.0.0.1") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Raw(port, request + "\r\n" + body);
}

// Two lines, each on a cnetsim of its own: A with stations 1 and 2, B with
// station 3; the gateway with [http] on a free port.
class HttpGateway : public GatewayFixture {
protected:
    void SetUp() override {
        MakeDirectoryAndBroker("cnet-gwh-");
        if (HasFatalFailure()) return;
        stateA_ = (dir_ / "a.json").string();
        stateB_ = (dir_ / "b.json").string();
        // D200-201: "<b>" in ASCII, high byte first.
        std::ofstream(stateA_) << R"({"stations":{"1":{"DW":{"100":1234,"101":8,"200":15458,"201":15872}},)"
                               << R"("2":{"DW":{"0":65535}}}})";
        std::ofstream(stateB_) << R"({"stations":{"3":{"DW":{"5":42}}}})";
        simA_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH, std::vector<std::string>{"--station", "1,2", "--baud", "115200", "--turnaround", "1",
                                                   "--state", stateA_});
        simB_ = std::make_unique<cnet::test::CnetsimProcess>(
            CNETSIM_PATH, std::vector<std::string>{"--station", "3", "--baud", "115200", "--turnaround", "1",
                                                   "--state", stateB_});
        ASSERT_FALSE(simA_->path().empty());
        ASSERT_FALSE(simB_->path().empty());
        tokenFile_ = (dir_ / "token").string();
        std::ofstream(tokenFile_) << kToken << "\n";
        ::chmod(tokenFile_.c_str(), 0600);
        httpPort_ = FreePort();
        config_ = (dir_ / "gw.toml").string();
        WriteConfig(true);
    }
    void TearDown() override {
        if (simB_) simB_->process().Signal(SIGCONT);
        simA_.reset();
        simB_.reset();
        GatewayFixture::TearDown();
    }
    // With `token`, a token file; `top` goes at the top of the file, `listen`
    // replaces the HTTP address.
    void WriteConfig(bool token, const std::string &top = "", const std::string &listen = "") {
        std::ofstream(config_) << "name = \"gw\"\nheartbeat_ms = 1000\nsilent_after_scans = 2\n" << top
                               << "silent_interval_ms = 500\n[http]\nlisten = \""
                               << (listen.empty() ? "127.0.0.1:" + std::to_string(httpPort_) : listen) << "\"\n"
                               << (token ? "token_file = \"" + tokenFile_ + "\"\n" : std::string())
                               << "[commands]\npath = \"" << (dir_ / "commands.db").string() << "\"\n"
                               << "[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
                               << "\"\nprefix = \"p\"\nkeepalive_s = 5\n"
                               << "[[line]]\nname = \"A\"\nport = \"" << simA_->path()
                               << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(1000) << "\nretries = 1\n" << R"(
  [[line.station]]
  number = 1
  scan_ms = 100
    [[line.station.tag]]
    name = "level"
    address = "D100"
    scale = 0.1
    writable = true
    [[line.station.tag]]
    name = "flag"
    address = "D101.3"
    [[line.station.tag]]
    name = "label"
    address = "D200"
    type = "ascii"
    length = 4
  [[line.station]]
  number = 2
  scan_ms = 100
    [[line.station.tag]]
    name = "temp"
    address = "D0"
    type = "s16"
)" << "[[line]]\nname = \"B\"\nport = \"" << simB_->path()
                               << "\"\nbaud = 115200\ntimeout_ms = " << cnet::test::PlcTimeoutMs(300) << "\nretries = 0\n" << R"(
  [[line.station]]
  number = 3
  scan_ms = 100
    [[line.station.tag]]
    name = "speed"
    address = "D5"
)";
    }
    // Waits (bounded) until GET `path` answers 200 with a body that
    // satisfies `done`; that body.
    std::string WaitFor(const std::string &path, const std::function<bool(const rapidjson::Document &)> &done) {
        std::string last;
        for (int i = 0; i < 150; ++i) {
            const HttpAnswer answer = Http(httpPort_, "GET", path);
            last = answer.body;
            if (answer.status == 200) {
                const rapidjson::Document document = Parse(answer.body);
                if (!document.HasParseError() && done(document)) return answer.body;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "GET " << path << " never came to what was waited for; last: " << last;
        return "";
    }
    static const rapidjson::Value *FindTag(const rapidjson::Document &tags, const std::string &name) {
        for (const auto &tag : tags["tags"].GetArray()) {
            if (tag["name"].GetString() == name) return &tag;
        }
        return nullptr;
    }
    std::string PostLevel(const std::string &body, const std::string &authorization) {
        return Http(httpPort_, "POST", "/api/v1/tags/A/1/level",
                    authorization.empty() ? "" : "Authorization: " + authorization + "\r\n", body)
            .body;
    }
    // Stops the gateway (cleanly) and cnetsim A; A's memory as cnetsim saved it.
    std::string StopAndReadMemoryA() {
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(), 0);
        simA_->Stop();
        std::ifstream saved(stateA_);
        return std::string((std::istreambuf_iterator<char>(saved)), {});
    }

    std::unique_ptr<cnet::test::CnetsimProcess> simA_, simB_;
    std::string stateA_, stateB_, tokenFile_;
    int httpPort_ = 0;
};

TEST_F(HttpGateway, EveryAnswerIsJsonAndMatchesTheSimulator) {
    StartGateway();
    // Every tag read well, each value as the simulator holds it.
    const std::string body = WaitFor("/api/v1/tags", [](const rapidjson::Document &d) {
        for (const auto &tag : d["tags"].GetArray()) {
            if (std::string(tag["quality"].GetString()) != "good") return false;
        }
        return d["tags"].Size() == 5;
    });
    const rapidjson::Document tags = Parse(body);
    struct Expected {
        std::string line;
        int station;
        std::string name, address, type, value;  // the value as JSON
    };
    const Expected expected[] = {{"A", 1, "level", "D100", "u16", "123.4"}, {"A", 1, "flag", "D101.3", "bool", "true"},
                                 {"A", 1, "label", "D200", "ascii", "\"<b>\""}, {"A", 2, "temp", "D0", "s16", "-1"},
                                 {"B", 3, "speed", "D5", "u16", "42"}};
    for (const Expected &e : expected) {
        const rapidjson::Value *tag = FindTag(tags, e.name);
        ASSERT_NE(tag, nullptr) << e.name;
        EXPECT_EQ((*tag)["line"].GetString(), e.line);
        EXPECT_EQ((*tag)["station"].GetInt(), e.station);
        EXPECT_EQ((*tag)["address"].GetString(), e.address);
        EXPECT_EQ((*tag)["type"].GetString(), e.type);
        rapidjson::Document value;
        value.Parse(e.value.c_str());
        EXPECT_TRUE((*tag)["value"] == value) << e.name << ": " << body;
        EXPECT_TRUE((*tag)["error"].IsNull());
        EXPECT_TRUE((*tag)["ts"].IsString());
        EXPECT_GE((*tag)["age_ms"].GetInt(), 0);
    }
    const rapidjson::Document status = Parse(Http(httpPort_, "GET", "/api/v1/status").body);
    EXPECT_STREQ(status["name"].GetString(), "gw");
    EXPECT_TRUE(status["broker"]["connected"].GetBool());
    EXPECT_TRUE(status["writes"].GetBool());
    EXPECT_GE(status["uptime_s"].GetInt(), 0);

    const rapidjson::Document lines = Parse(Http(httpPort_, "GET", "/api/v1/lines").body);
    ASSERT_TRUE(lines.IsObject());
    ASSERT_EQ(lines["lines"].Size(), 2u);
    EXPECT_STREQ(lines["lines"][0]["name"].GetString(), "A");
    EXPECT_EQ(lines["lines"][0]["port"].GetString(), simA_->path());
    EXPECT_STREQ(lines["lines"][0]["state"].GetString(), "running");
    EXPECT_GT(lines["lines"][0]["scans"].GetUint64(), 0u);
    EXPECT_GT(lines["lines"][0]["requests"].GetUint64(), 0u);
    EXPECT_TRUE(lines["lines"][0]["errors"].IsObject());

    const rapidjson::Document stations = Parse(Http(httpPort_, "GET", "/api/v1/lines/A/stations").body);
    ASSERT_EQ(stations["stations"].Size(), 2u);
    for (const auto &station : stations["stations"].GetArray()) {
        EXPECT_STREQ(station["state"].GetString(), "ok");
        EXPECT_GT(station["answers"]["samples"].GetUint64(), 0u);
        EXPECT_GT(station["answers"]["p50_ms"].GetDouble(), 0);
        EXPECT_GE(station["answers"]["p99_ms"].GetDouble(), station["answers"]["p50_ms"].GetDouble());
    }
    // The filter, the metrics and the page on the same server.
    const rapidjson::Document some = Parse(Http(httpPort_, "GET", "/api/v1/tags?line=A&station=1&q=LEV").body);
    ASSERT_EQ(some["tags"].Size(), 1u);
    EXPECT_STREQ(some["tags"][0]["name"].GetString(), "level");
    // The metrics: taken once a second.
    HttpAnswer metrics;
    for (int i = 0; i < 50 && metrics.body.find("cnetgw_requests_total{line=\"A\"}") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        metrics = Http(httpPort_, "GET", "/metrics");
        EXPECT_EQ(metrics.status, 200);
    }
    EXPECT_NE(metrics.body.find("cnetgw_requests_total{line=\"A\"}"), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("cnetgw_broker_connected 1"), std::string::npos) << metrics.body;
    const HttpAnswer page = Http(httpPort_, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'; script-src 'self'"), std::string::npos);
    EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
    const HttpAnswer head = Http(httpPort_, "HEAD", "/api/v1/status");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    const HttpAnswer missing = Http(httpPort_, "GET", "/api/v1/lines/Z/stations");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(Parse(missing.body).HasMember("error")) << missing.body;

    // A station that stops answering is silent, with its last error in words.
    simB_->process().Signal(SIGSTOP);
    const std::string silent = WaitFor("/api/v1/lines/B/stations", [](const rapidjson::Document &d) {
        return std::string(d["stations"][0]["state"].GetString()) == "silent";
    });
    EXPECT_NE(silent.find("no answer"), std::string::npos) << silent;
    simB_->process().Signal(SIGCONT);
}

// A write with the token: the PLC changes and the answer is the JSON an
// MQTT set gets; refused writes, a repeated id and an oversize body change
// nothing.
TEST_F(HttpGateway, WritesWithTheTokenAsMqttSetDoes) {
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    WaitFor("/api/v1/tags?q=level", [](const rapidjson::Document &d) {
        return std::string(d["tags"][0]["quality"].GetString()) == "good";
    });
    const std::string bearer = std::string("Bearer ") + kToken;
    // Refused: no token, a wrong one, a value the tag cannot take.
    EXPECT_NE(PostLevel(R"({"value": 11.1})", "").find("Authorization: Bearer"), std::string::npos);
    EXPECT_NE(PostLevel(R"({"value": 22.2})", "Bearer nope").find("not the one"), std::string::npos);
    const HttpAnswer tooBig = Http(httpPort_, "POST", "/api/v1/tags/A/1/level", "Authorization: " + bearer + "\r\n",
                                   R"({"value": 33.3, "pad": ")" + std::string(8000, 'x') + "\"}");
    EXPECT_EQ(tooBig.status, 413) << tooBig.body;
    const HttpAnswer readOnly =
        Http(httpPort_, "POST", "/api/v1/tags/A/1/flag", "Authorization: " + bearer + "\r\n", R"({"value": false})");
    EXPECT_EQ(readOnly.status, 403);
    EXPECT_EQ(readOnly.body, R"({"ok":false,"id":null,"value":false,"code":"refused","error":"tag flag is not writable"})");
    const HttpAnswer tooLarge =
        Http(httpPort_, "POST", "/api/v1/tags/A/1/level", "Authorization: " + bearer + "\r\n", R"({"value": 1e9})");
    EXPECT_EQ(tooLarge.status, 400) << tooLarge.body;

    // The same write over MQTT and over HTTP: the same answer.
    sub.Publish("p/gw/A/1/level/set", R"({"value": 55.5, "id": "m-1"})");
    const std::string overMqtt = sub.WaitFor("p/gw/A/1/level/set/result", "\"id\":\"m-1\"");
    const HttpAnswer overHttp =
        Http(httpPort_, "POST", "/api/v1/tags/A/1/level", "Authorization: " + bearer + "\r\n",
             R"({"value": 66.6, "id": "h-1"})");
    EXPECT_EQ(overHttp.status, 200) << overHttp.body;
    EXPECT_EQ(overMqtt, R"({"ok":true,"id":"m-1","value":55.5,"raw":[555],"written":55.5})");
    EXPECT_EQ(overHttp.body, R"({"ok":true,"id":"h-1","value":66.6,"raw":[666],"written":66.6})");
    // The API reads it back from the PLC.
    WaitFor("/api/v1/tags?q=level", [](const rapidjson::Document &d) {
        return d["tags"][0]["value"].IsNumber() && d["tags"][0]["value"].GetDouble() == 66.6;
    });
    // At most once: the id again is its first answer, not a second write;
    // the id for another value is refused; an MQTT id is the same ledger's.
    EXPECT_EQ(PostLevel(R"({"value": 66.6, "id": "h-1"})", bearer), overHttp.body);
    const HttpAnswer reused = Http(httpPort_, "POST", "/api/v1/tags/A/1/level", "Authorization: " + bearer + "\r\n",
                                   R"({"value": 77.7, "id": "h-1"})");
    EXPECT_EQ(reused.status, 409);
    EXPECT_NE(reused.body.find("already used for another command"), std::string::npos) << reused.body;
    EXPECT_EQ(PostLevel(R"({"value": 55.5, "id": "m-1"})", bearer), overMqtt);
    // The HTTP answer went to its caller only, not to MQTT.
    for (const std::string &payload : sub.All("p/gw/A/1/level/set/result")) {
        EXPECT_EQ(payload.find("h-1"), std::string::npos) << payload;
    }
    // The server still serves after all that.
    EXPECT_EQ(Http(httpPort_, "GET", "/api/v1/status").status, 200);

    const std::string memory = StopAndReadMemoryA();
    EXPECT_EQ(MemoryWord(memory, 100), 666) << memory;  // the last write, and none of the refused ones
}

TEST_F(HttpGateway, WithoutATokenFileWritesAreRefused) {
    WriteConfig(false);
    StartGateway();
    WaitFor("/api/v1/status", [](const rapidjson::Document &d) { return !d["writes"].GetBool(); });
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        const HttpAnswer answer = Http(httpPort_, method, "/api/v1/tags/A/1/level",
                                       std::string("Authorization: Bearer ") + kToken + "\r\n", R"({"value": 1})");
        EXPECT_EQ(answer.status, 405) << method;
        EXPECT_NE(answer.head.find("Allow: GET, HEAD"), std::string::npos) << answer.head;
        EXPECT_NE(answer.body.find("writes over HTTP are off"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(MemoryWord(StopAndReadMemoryA(), 100), 1234);
}

// Every error the server gives, whatever the method or the size, is JSON
// with its status: those it decides itself (the head's size, the target,
// the Host) as those of the API.
TEST_F(HttpGateway, EveryErrorIsJsonWithAFittingStatus) {
    StartGateway();
    WaitFor("/api/v1/status", [](const rapidjson::Document &d) { return d["writes"].GetBool(); });
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        std::string request;
        int status;
        std::string allow, says;
    };
    const Case cases[] = {
        {"TRACE / HTTP/1.1\r\n" + host + "\r\n", 405, "GET, HEAD", "TRACE is not taken here"},
        {"BREW /api/v1/status HTTP/1.1\r\n" + host + "\r\n", 405, "GET, HEAD", "BREW is not taken here"},
        {"PUT /api/v1/tags/A/1/level HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 405, "POST", "takes POST"},
        {"GET /api/v1/status HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'x') + "\r\n\r\n", 431, "",
         "larger than 8192 bytes"},
        {"GET http://127.0.0.1/api/v1/status HTTP/1.1\r\n" + host + "\r\n", 400, "", "absolute URI"},
        {"GET /api/v1/%zz HTTP/1.1\r\n" + host + "\r\n", 400, "", "%-escape"},
        {"POST /api/v1/tags/A/1/level HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n", 413, "",
         "larger than 4096 bytes"},
        {"GET /nope HTTP/1.1\r\n" + host + "\r\n", 404, "", "no such path: /nope"},
        {"GET /api/v1/tags?station=0x1 HTTP/1.0\r\n\r\n", 400, "", "station: expected"},
        {"HEAD /api/v1/tags/A/1/level HTTP/1.1\r\n" + host + "\r\n", 405, "POST", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        const HttpAnswer answer = Raw(httpPort_, c.request);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos) << answer.head;
        if (!c.allow.empty()) {
            EXPECT_NE(answer.head.find("Allow: " + c.allow + "\r\n"), std::string::npos) << answer.head;
        }
        if (c.says.empty()) {
            EXPECT_EQ(answer.body, "");  // HEAD: the head alone
            continue;
        }
        const rapidjson::Document error = Parse(answer.body);
        ASSERT_TRUE(error.IsObject() && error.HasMember("error") && error["error"].IsString()) << answer.body;
        EXPECT_NE(std::string(error["error"].GetString()).find(c.says), std::string::npos) << answer.body;
    }
    EXPECT_EQ(MemoryWord(StopAndReadMemoryA(), 100), 1234);
}

// A request that its head refuses is answered at once: its body, never
// sent, is not waited for.
TEST_F(HttpGateway, ARequestRefusedByItsHeadIsAnsweredWithoutWaitingForItsBody) {
    StartGateway();
    WaitFor("/api/v1/status", [](const rapidjson::Document &d) { return d["writes"].GetBool(); });
    const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const struct {
        std::string method, headers;
        int status;
    } cases[] = {{"POST", "Content-Length: 100\r\n", 401},
                 {"POST", "Authorization: Bearer not-the-token-at-all\r\nContent-Length: 100\r\n", 401},
                 {"PUT", bearer + "Content-Length: 100\r\n", 405},
                 {"POST", bearer + "Content-Length: 5000\r\n", 413}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.headers);
        // 4 bytes of the body, and never the rest: a server that waited for
        // it would close the connection at its deadline, without an answer.
        const HttpAnswer answer = Raw(httpPort_, c.method + " /api/v1/tags/A/1/level HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                     c.headers + "\r\n{\"va");
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_TRUE(Parse(answer.body).HasMember("error")) << answer.body;
    }
    EXPECT_EQ(MemoryWord(StopAndReadMemoryA(), 100), 1234);
}

// 64 clients that trickle their heads or their bodies a byte at a time
// hold no worker: a GET is answered while they all still hold their
// connections, and the deadlines close every one of them, trickle as they may.
TEST_F(HttpGateway, SlowClientsHoldNoWorkerAndAreClosedAtTheirDeadlines) {
    StartGateway();
    WaitFor("/api/v1/status", [](const rapidjson::Document &d) { return d["writes"].GetBool(); });
    constexpr int kSlow = 64;
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = Connect(httpPort_);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
        if (i % 2 == 0) {
            SendAll(fd, "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");  // the head, half
        } else {
            SendAll(fd, std::string("POST /api/v1/tags/A/1/level HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                            kToken + "\r\nContent-Length: 100\r\n\r\n{\"va");  // the body, 4 bytes of 100
        }
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int round = 0; round < 1000 && !stop; ++round) {
            for (int i = 0; i < kSlow; ++i) ::send(slow[i], i % 2 == 0 ? "x" : " ", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });
    const HttpAnswer probe = Http(httpPort_, "GET", "/api/v1/status");
    EXPECT_EQ(probe.status, 200) << probe.head;
    // ... while every slow client still held its connection (no answer, no end).
    int held = 0;
    for (const int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++held;
    }
    EXPECT_EQ(held, kSlow);
    // Each is closed by its deadline, although it still sends.
    int closed = 0;
    std::vector<bool> done(kSlow, false);
    const auto bound = std::chrono::steady_clock::now() + cnet::test::Slow(30s);
    while (closed < kSlow && std::chrono::steady_clock::now() < bound) {
        for (int i = 0; i < kSlow; ++i) {
            pollfd p{slow[i], POLLIN, 0};
            if (done[i] || ::poll(&p, 1, 0) != 1) continue;
            char buffer[512];
            const ssize_t n = ::recv(slow[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) ADD_FAILURE() << "an answer to a slow client: " << std::string(buffer, static_cast<size_t>(n));
            done[i] = true;
            ++closed;
        }
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    trickle.join();
    EXPECT_EQ(closed, kSlow);
    for (const int fd : slow) ::close(fd);
    EXPECT_EQ(Http(httpPort_, "GET", "/api/v1/status").status, 200);
    EXPECT_EQ(MemoryWord(StopAndReadMemoryA(), 100), 1234);
}

// Wrong tokens from one client are answered later each time; the server
// serves everyone else meanwhile.
TEST_F(HttpGateway, FailedTokensAreAnsweredMoreSlowlyWithoutHoldingOthers) {
    StartGateway();
    WaitFor("/api/v1/status", [](const rapidjson::Document &d) { return d["writes"].GetBool(); });
    const auto guess = [this] {
        const int fd = Connect(httpPort_);
        SendAll(fd, "POST /api/v1/tags/A/1/level HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                    "a-guess-of-the-token-0123\r\nContent-Length: 12\r\n\r\n{\"value\": 1}");
        return fd;
    };
    // The guess held back long enough for this machine to serve a read meanwhile.
    int last = 2;
    while (last < 6 && RefusalDelay(last) < cnet::test::Slow(2000ms)) ++last;
    for (int n = 1; n <= last; ++n) {
        SCOPED_TRACE(n);
        const auto sent = std::chrono::steady_clock::now();
        const int fd = guess();
        if (n == last) {
            EXPECT_EQ(Http(httpPort_, "GET", "/api/v1/status").status, 200);
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0) << "the guess was answered before the read";
        }
        const HttpAnswer answer = ReadAnswer(fd);
        EXPECT_EQ(answer.status, 401);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, RefusalDelay(n) - 50ms);
    }
    EXPECT_EQ(MemoryWord(StopAndReadMemoryA(), 100), 1234);
}

// A token too short to withstand guessing is refused by --check and at
// the start, naming the setting.
TEST_F(HttpGateway, AShortTokenIsRefusedByCheckAndAtTheStart) {
    std::ofstream(tokenFile_) << "0123456789abcde\n";
    const std::string said = "http.token_file: the token in " + tokenFile_ +
                             " is 15 characters long; it must have at least 16";
    std::string output;
    EXPECT_EQ(cnet::test::RunProgram({CNETGW_PATH, "--check", config_, "--driver", CNET_DRIVER_PATH}, output), 2);
    EXPECT_NE(output.find(said), std::string::npos) << output;
    StartGateway();
    EXPECT_EQ(gateway_->Wait(), 2);
    const std::string rest = gateway_->RestOfOutput();
    EXPECT_NE(rest.find(said), std::string::npos) << rest;
}

// Listening on loopback, the gateway answers only requests to the machine
// itself: a page elsewhere whose name was pointed at 127.0.0.1 is refused.
TEST(HttpHost, OnlyNamesOfTheMachineItselfPassOnALoopbackServer) {
    const struct {
        const char *host;
        bool passes;
    } cases[] = {{"127.0.0.1", true},       {"127.0.0.1:8080", true}, {"127.1.2.3:80", true},
                 {"localhost:8080", true},  {"LocalHost", true},      {"[::1]:8080", true},
                 {"[::1]", true},           {"evil.example", false},  {"evil.example:8080", false},
                 {"127.0.0.1.evil.example", false}, {"localhost.evil.example", false},
                 {"[::2]:8080", false},     {"[::1]x", false},        {"[::1", false},
                 {"10.0.0.1:8080", false},  {"", false}};
    for (const auto &c : cases) EXPECT_EQ(cnet::gateway::IsLoopbackHost(c.host), c.passes) << c.host;
}

TEST_F(HttpGateway, ALoopbackServerRefusesRequestsForOtherNames) {
    WriteConfig(true);
    StartGateway();
    WaitFor("/api/v1/status", [](const rapidjson::Document &d) { return d["writes"].GetBool(); });
    const HttpAnswer read = Http(httpPort_, "GET", "/api/v1/tags", "", "", "rebound.example:" + std::to_string(httpPort_));
    EXPECT_EQ(read.status, 403);
    EXPECT_NE(read.body.find("loopback"), std::string::npos) << read.body;
    const HttpAnswer write = Http(httpPort_, "POST", "/api/v1/tags/A/1/level",
                                  std::string("Authorization: Bearer ") + kToken + "\r\n", R"({"value": 1})",
                                  "rebound.example");
    EXPECT_EQ(write.status, 403);
    EXPECT_EQ(Http(httpPort_, "GET", "/api/v1/status", "", "", "localhost:" + std::to_string(httpPort_)).status, 200);
    EXPECT_EQ(MemoryWord(StopAndReadMemoryA(), 100), 1234);
}

// An HTTP or metrics port that another program holds, or an address of no
// interface, stops the gateway with the address and the cause, before it
// says it is online.
TEST_F(HttpGateway, AnAddressThatCannotBeHadIsSaidClearlyBeforeTheGatewayGoesOnline) {
    const int held = FreePort();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(held));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const std::string heldAddress = "127.0.0.1:" + std::to_string(held);
    struct Case {
        std::string top, listen, said;
    };
    const Case cases[] = {
        {"", heldAddress, "cnetgw: cannot serve HTTP on " + heldAddress + ": the port is in use by another program"},
        {"metrics = \"" + heldAddress + "\"\n", "",
         "cnetgw: cannot serve metrics on " + heldAddress + ": the port is in use by another program"},
        // TEST-NET-1: no interface has it.
        {"", "192.0.2.1:8080", "cnetgw: cannot serve HTTP on 192.0.2.1:8080: no interface of this machine has that address"},
    };
    Subscriber sub(broker_->port(), "p/gw/#");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        WriteConfig(true, c.top, c.listen);
        StartGateway();
        EXPECT_EQ(gateway_->Wait(), 1);
        const std::string output = gateway_->RestOfOutput();
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
    }
    std::this_thread::sleep_for(500ms);  // a retained status would have come by now
    EXPECT_TRUE(sub.All("p/gw/status").empty());
    ::close(holder);
}

// The page in headless Chromium: it shows the simulator's value, the
// value written afterwards, and a station that stops answering as silent.
// The value is changed with an MQTT set: cnetctl cannot reach the
// simulator while the gateway holds (and locks) its port.
TEST_F(HttpGateway, ThePageShowsValuesChangesAndSilenceInABrowser) {
    if (std::string(PYTHON3_PATH).empty()) GTEST_SKIP() << "SKIP: no python3 for the browser's script";
    Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    cnet::test::ChildProcess browser({PYTHON3_PATH, STATUS_PAGE_SCRIPT, "--url",
                                      "http://127.0.0.1:" + std::to_string(httpPort_) + "/", "--tag", "A/1/level",
                                      "--first", "123.4", "--then", "77.7", "--station", "B/3", "--text-tag",
                                      "A/1/label", "--text", "<b>", "--frozen"});
    std::string said = browser.ReadUntil("SEEN-FIRST", 120s);
    if (said.find("SKIP:") != std::string::npos) {
        EXPECT_EQ(browser.Wait(), 77);
        GTEST_SKIP() << said;
    }
    ASSERT_NE(said.find("SEEN-FIRST"), std::string::npos) << said << browser.RestOfOutput();
    sub.Publish("p/gw/A/1/level/set", R"({"value": 77.7})");
    EXPECT_NE(sub.WaitFor("p/gw/A/1/level/set/result", "\"ok\":true"), "");
    said = browser.ReadUntil("SEEN-CHANGE", 120s);
    ASSERT_NE(said.find("SEEN-CHANGE"), std::string::npos) << said << browser.RestOfOutput();
    simB_->process().Signal(SIGSTOP);
    said = browser.ReadUntil("SEEN-SILENT", 120s);
    ASSERT_NE(said.find("SEEN-SILENT"), std::string::npos) << said << browser.RestOfOutput();
    // cnetgw frozen: the page says so within a poll and its deadline, and
    // comes back by itself when cnetgw runs on.
    gateway_->Signal(SIGSTOP);
    const auto frozen = std::chrono::steady_clock::now();
    said = browser.ReadUntil("SEEN-NO-ANSWER", 120s);
    const auto noticed = std::chrono::steady_clock::now() - frozen;
    gateway_->Signal(SIGCONT);
    ASSERT_NE(said.find("SEEN-NO-ANSWER"), std::string::npos) << said << browser.RestOfOutput();
    EXPECT_LT(noticed, cnet::test::Slow(6000ms));
    said = browser.ReadUntil("SEEN-RECOVERED", 120s);
    EXPECT_NE(said.find("SEEN-RECOVERED"), std::string::npos) << said;
    const std::string rest = browser.RestOfOutput();
    EXPECT_EQ(browser.Wait(), 0) << said << rest;
    simB_->process().Signal(SIGCONT);
    EXPECT_EQ(MemoryWord(StopAndReadMemoryA(), 100), 777);  // what the page showed is what the PLC holds
}

}  // namespace
