// The fleet view's board: what the status topics of every gateway under one
// prefix say, gateway by gateway, and its renderings for people (a table)
// and for scripts (JSON). It reads PREFIX/NAME/status ("online", or the
// will "offline") and PREFIX/NAME/LINE/status (the line's JSON status:
// state, stations, spool, ts) as cnetgw publishes them, and nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cnet::gateway::inline fleet {

// One gateway, as its status topics last said.
struct GatewayRow {
    std::string name;
    std::optional<bool> online;  // its status topic; none before it is heard
    int lines = 0;               // lines whose status came
    int linesRunning = 0;
    int linesInError = 0;  // "port error"
    int stationsSilent = 0;  // silent or unreachable, over its lines that are not stopped
    std::optional<int64_t> spoolWaiting;  // samples in its spool; none without one
    int64_t lastSeenMs = 0;  // its latest message (a line status' ts, or when a live one came); 0: never
};

class FleetBoard {
public:
    explicit FleetBoard(std::string prefix);
    // A message; false when its topic is no status topic under the prefix
    // or its payload is no status (it changes nothing then). `retained`: it
    // came from the broker's store, not live; `nowMs`: when it came.
    bool Take(const std::string &topic, std::string_view payload, bool retained, int64_t nowMs);
    // Every gateway heard of, by name.
    std::vector<GatewayRow> Rows() const;

private:
    struct Line {
        std::string state;
        int silent = 0;
        std::optional<int64_t> spool;
        int64_t tsMs = 0;
    };
    struct Gateway {
        std::optional<bool> online;
        std::map<std::string, Line> lines;
        int64_t lastSeenMs = 0;
    };
    std::string prefix_;
    std::map<std::string, Gateway> gateways_;
};

// "2026-12-30T05:54:31.123Z" (the gateway's timestamps) in ms since the
// epoch; none for any other text.
std::optional<int64_t> ParseUtcMs(std::string_view text);

// A table, a line per gateway, with a header; "no gateway under PREFIX yet"
// when there is none. Ages are counted to `nowMs`.
std::string RenderTable(const std::vector<GatewayRow> &rows, const std::string &prefix, int64_t nowMs);
// One JSON document: {"prefix":...,"ts":...,"gateways":[{"name":...,
// "online":true,"lines":{"total":n,"running":n,"error":n},
// "stations_silent":n,"spool":n|null,"last_seen":"...Z"|null,
// "last_seen_s":n|null},...]}.
std::string RenderJson(const std::vector<GatewayRow> &rows, const std::string &prefix, int64_t nowMs);

}  // namespace cnet::gateway::inline fleet
