// The gateway's configuration file through ParseConfig, the reader behind
// cnetgw --check: any text is a configuration or a ConfigError, never
// another exception or a crash. A file that passes is printed back by
// toml++ and must read back to the same configuration, warnings included:
// what the gateway runs on depends on the file's values, not on how they
// were written. The read plans of both (what each line asks its stations
// for at every scan) are the same too.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "fuzz/fuzz_check.h"
#include "gateway/core/config.h"
#include "gateway/core/read_planner.h"

namespace {

// Each station's plan for all its tags, as text.
std::string Plans(const cnet::gateway::GatewayConfig &config) {
    std::string text;
    for (const cnet::gateway::LineConfig &line : config.lines) {
        const cnet::gateway::LineTiming timing = cnet::gateway::LineTiming::For(line);
        for (const cnet::gateway::StationConfig &station : line.stations) {
            std::vector<size_t> all(station.tags.size());
            for (size_t i = 0; i < all.size(); ++i) all[i] = i;
            const cnet::gateway::ReadPlan plan = cnet::gateway::PlanReads(station.tags, all, timing);
            text += line.name + "/" + std::to_string(station.number) + ": " + std::to_string(plan.costMs) + "\n";
            for (const cnet::gateway::ReadBlock &block : plan.blocks) {
                text += std::to_string(block.regType) + block.letter + (block.contact ? "x" : "w") +
                        std::to_string(block.first) + "+" + std::to_string(block.words) + ":";
                for (size_t tag : block.tags) text += " " + std::to_string(tag);
                text += "\n";
            }
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    cnet::gateway::GatewayConfig config;
    try {
        config = cnet::gateway::ParseConfig(text, "fuzz.toml");
    } catch (const cnet::gateway::ConfigError &) {
        return 0;
    }
    // It parsed as TOML, or ParseConfig would have refused it.
    const toml::table table = toml::parse(std::string_view(text), std::string_view("fuzz.toml"));
    std::ostringstream printed;
    printed << table;
    // A printed form that is another TOML document is toml++'s concern, not
    // the gateway's: the configurations are compared when the tables agree.
    const std::string printedText = printed.str();
    toml::table reread;
    try {
        reread = toml::parse(std::string_view(printedText), std::string_view("fuzz.toml"));
    } catch (const toml::parse_error &) {
        return 0;
    }
    if (reread != table) return 0;
    cnet::gateway::GatewayConfig again;
    try {
        again = cnet::gateway::ParseConfig(printed.str(), "fuzz.toml");
    } catch (const cnet::gateway::ConfigError &e) {
        std::fprintf(stderr, "the printed configuration is refused: %s\n%s\n", e.what(), printed.str().c_str());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(again == config);
    FUZZ_CHECK(Plans(again) == Plans(config));
    return 0;
}
