// The HTTP router, as far as a request can reach it: any method, path,
// query, Authorization header and body gets a reply with a status of the
// API's, and every JSON reply is valid JSON (an error is {"error": "..."}).
// Only a POST with the right token, a JSON object with a value for a
// body, and a tag that exists reaches the write path; nothing else does,
// and every refusal has a 4xx status.
//
// Input: four lines (method, path, query, Authorization), then the body;
// a body over the server's bound comes as one that was not read.
#include <rapidjson/document.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "gateway/core/config.h"
#include "gateway/line/line_worker.h"
#include "gateway/outputs/mqtt/mqtt_link.h"
#include "gateway/outputs/http/status_api.h"

using namespace cnet;

namespace {

constexpr char kToken[] = "t0ken";

struct World {
    gateway::GatewayConfig config = gateway::ParseConfig(R"(name = "gw"
[mqtt]
prefix = "p"
[[line]]
name = "l"
port = "/dev/null"
  [[line.station]]
  number = 1
    [[line.station.tag]]
    name = "a"
    address = "D100"
    writable = true
    [[line.station.tag]]
    name = "ro"
    address = "D0"
)",
                                                         "fuzz.toml");
    volatile std::sig_atomic_t stop = 0;
    std::shared_ptr<gateway::LineWorker> worker =
        std::make_shared<gateway::LineWorker>(config, config.lines[0], &stop, client::ConnectionOptions{});
    std::vector<gateway::WriteRequest> commands;
};

World &TheWorld() {
    static World world;
    return world;
}

gateway::StatusApi Api(World &world) {
    gateway::ApiSources sources;
    sources.name = "gw";
    sources.version = "0";
    sources.lines = [&world] { return std::vector<std::shared_ptr<gateway::LineWorker>>{world.worker}; };
    sources.brokerConnected = [] { return false; };
    sources.spoolDepth = [] { return int64_t{-1}; };
    sources.metricsText = [] { return std::string("m 1\n"); };
    sources.write = [&world](const gateway::WriteRequest &request, gateway::AnswerHook answer) {
        world.commands.push_back(request);
        gateway::CommandAnswer written;
        written.ok = true;
        written.written = gateway::WrittenOf(true);
        answer(written);
        return gateway::Dispatched::kAnswered;
    };
    return gateway::StatusApi(std::move(sources), kToken);
}

std::string Line(const std::string &text, size_t &at) {
    const size_t newline = text.find('\n', at);
    const std::string line = text.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
    at = newline == std::string::npos ? text.size() : newline + 1;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    gateway::HttpRequest request;
    request.method = Line(text, at);
    request.path = Line(text, at);
    request.query = Line(text, at);
    request.authorization = Line(text, at);
    request.body = text.substr(at);
    if (request.body.size() > gateway::HttpServer::kMaxBody) {
        request.body.clear();
        request.bodyTooLarge = true;
    }
    World &world = TheWorld();
    world.commands.clear();
    gateway::StatusApi api = Api(world);
    const gateway::HttpReply reply = api.Handle(request);

    static const std::set<int> statuses{200, 400, 401, 404, 405, 413};
    FUZZ_CHECK(statuses.count(reply.status) == 1);
    if (reply.contentType == "application/json") {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseValidateEncodingFlag>(reply.body.c_str(), reply.body.size());
        FUZZ_CHECK(!d.HasParseError() && d.IsObject());
        if (reply.status != 200) FUZZ_CHECK(d.HasMember("error") && d["error"].IsString());
    }
    const bool reached = !world.commands.empty();
    if (reached) {
        FUZZ_CHECK(world.commands.size() == 1 && reply.status == 200);
        FUZZ_CHECK(request.method == "POST" && !request.bodyTooLarge);
        FUZZ_CHECK(request.authorization.find(kToken) != std::string::npos);
        const gateway::WriteRequest &write = world.commands[0];
        FUZZ_CHECK(write.line == "l" && write.station == 1 && (write.tag == "a" || write.tag == "ro"));
        // The path names that tag, its station as 1 or with leading zeros ("001").
        const std::string prefix = "/api/v1/tags/l/", end = "/" + write.tag;
        FUZZ_CHECK(request.path.size() > prefix.size() + end.size() && request.path.rfind(prefix, 0) == 0 &&
                   request.path.compare(request.path.size() - end.size(), end.size(), end) == 0);
        const std::string station = request.path.substr(prefix.size(), request.path.size() - prefix.size() - end.size());
        FUZZ_CHECK(gateway::ParseStationNumber(station) == std::optional<int>(1));
        FUZZ_CHECK(write.origin == gateway::Origin::kHttp && !write.retained);
        rapidjson::Document body;
        body.Parse<rapidjson::kParseIterativeFlag>(request.body.c_str(), request.body.size());
        FUZZ_CHECK(!body.HasParseError() && body.IsObject() && body.HasMember("value"));
    }
    if (request.method != "GET" && request.method != "HEAD" && !reached) FUZZ_CHECK(reply.status != 200);
    // A refused request is the client's fault (4xx) and reaches nothing.
    if (reply.status != 200) FUZZ_CHECK(reply.status >= 400 && reply.status < 500 && !reached);
    return 0;
}
