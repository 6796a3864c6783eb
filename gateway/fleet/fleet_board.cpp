/*
 * Builds a picture of gateways from the status messages they publish, and prints it as a text
 * table or as JSON. Take() sorts one message by its topic and updates the gateway or line it
 * names; Rows() later folds that state into one summary row per gateway, and the two renderers
 * work on those rows alone. Times are UTC milliseconds, with 0 for "not known", and the caller
 * passes in the current time. Take() and Rows() share the gateway map and take no lock here, so
 * calls to them must not overlap.
 */
#include "gateway/fleet/fleet_board.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/json_writer.h"
#include "gateway/core/clock.h"

namespace cnet::gateway::inline fleet {

FleetBoard::FleetBoard(std::string prefix) : prefix_(std::move(prefix)) {}

std::optional<int64_t> ParseUtcMs(std::string_view text) {
    // 2026-12-30T05:54:31.123Z: 24 characters, digits where digits go.
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    // Gives -1 for a field with a non-digit. The -1 survives the shifts below as an out-of-range
    // value (a month of "1x" becomes -2), so the one range check further down also catches bad
    // digits.
    const auto number = [&](size_t at, size_t length) -> int {
        int n = 0;
        for (size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    std::tm utc{};
    utc.tm_year = number(0, 4) - 1900;
    utc.tm_mon = number(5, 2) - 1;
    utc.tm_mday = number(8, 2);
    utc.tm_hour = number(11, 2);
    utc.tm_min = number(14, 2);
    utc.tm_sec = number(17, 2);
    const int millis = number(20, 3);
    // Years before 1970 are refused, so a parsed time is never negative and cannot be mistaken for
    // an earlier one than "not known". Second 60 is let through for leap seconds; timegm carries
    // it into the next minute.
    if (utc.tm_year < 70 || utc.tm_mon < 0 || utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 ||
        utc.tm_hour < 0 || utc.tm_hour > 23 || utc.tm_min < 0 || utc.tm_min > 59 || utc.tm_sec < 0 ||
        utc.tm_sec > 60 || millis < 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(timegm(&utc)) * 1000 + millis;
}

// Returns true when the message was taken in, even if it repeats what was known, and false when it
// was ignored. An ignored message leaves the board as it was.
bool FleetBoard::Take(const std::string &topic, std::string_view payload, bool retained, int64_t nowMs) {
    // PREFIX/NAME/status or PREFIX/NAME/LINE/status.
    const std::string head = prefix_ + "/", tail = "/status";
    // The length must exceed both ends together, so that they cannot share a slash: with prefix
    // "p", "p/status" has 8 characters against 2 + 7 and is refused, though it matches at both
    // ends.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string middle = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    const size_t slash = middle.find('/');
    if (middle.empty() || (slash != std::string::npos && middle.find('/', slash + 1) != std::string::npos)) return false;
    const std::string name = middle.substr(0, slash);
    if (name.empty()) return false;

    if (slash == std::string::npos) {
        // The gateway's own status; an empty retained message clears it.
        if (payload.empty()) {
            const auto found = gateways_.find(name);
            if (found == gateways_.end()) return false;
            // Lines may still be known, so the gateway then stays with its online state unknown;
            // it is dropped only when no line is left.
            found->second.online.reset();
            if (found->second.lines.empty()) gateways_.erase(found);
            return true;
        }
        if (payload != "online" && payload != "offline") return false;
        Gateway &gateway = gateways_[name];
        gateway.online = payload == "online";
        // A retained message may have been stored long ago and this payload carries no time, so
        // only a live one counts as a sighting.
        if (!retained) gateway.lastSeenMs = std::max(gateway.lastSeenMs, nowMs);
        return true;
    }

    const std::string lineName = middle.substr(slash + 1);
    if (lineName.empty()) return false;
    if (payload.empty()) {
        // A line removed by a reload: its retained status cleared.
        const auto found = gateways_.find(name);
        if (found == gateways_.end() || found->second.lines.erase(lineName) == 0) return false;
        // The counterpart of the clearing above: the entry goes once it has neither a line nor an
        // online state.
        if (found->second.lines.empty() && !found->second.online) gateways_.erase(found);
        return true;
    }
    rapidjson::Document d;
    // Anybody may publish it: iterative, so that no nesting takes the stack.
    d.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    // Checked before the map is touched, so a malformed payload creates no gateway entry.
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("state") || !d["state"].IsString()) return false;
    Line line;
    line.state = d["state"].GetString();
    // A stopped line's stations are not silent: nobody asks them.
    if (line.state != "stopped" && d.HasMember("stations") && d["stations"].IsObject()) {
        const auto &stations = d["stations"];
        for (auto station = stations.MemberBegin(); station != stations.MemberEnd(); ++station) {
            if (station->value.IsString() && std::string_view(station->value.GetString()) != "ok") ++line.silent;
        }
    }
    if (d.HasMember("spool") && d["spool"].IsObject() && d["spool"].HasMember("depth") &&
        d["spool"]["depth"].IsInt64()) {
        line.spool = d["spool"]["depth"].GetInt64();
    }
    if (d.HasMember("ts") && d["ts"].IsString()) line.tsMs = ParseUtcMs(d["ts"].GetString()).value_or(0);
    Gateway &gateway = gateways_[name];
    // A retained status counts from its own "ts", a live one from its arrival: one stamped 08:00
    // and delivered at 10:00 on subscribing gives 08:00 if retained. Without a usable "ts" the
    // retained one adds 0, which max() ignores.
    gateway.lastSeenMs = std::max(gateway.lastSeenMs, retained ? line.tsMs : nowMs);
    // Replaces the whole line, so a field absent from the new message does not linger from the old
    // one.
    gateway.lines[lineName] = std::move(line);
    return true;
}

// Lines in a state other than "running" or "port error" count only in the total, so the two counts
// need not add up to it.
std::vector<GatewayRow> FleetBoard::Rows() const {
    std::vector<GatewayRow> rows;
    for (const auto &[name, gateway] : gateways_) {
        GatewayRow row;
        row.name = name;
        row.online = gateway.online;
        row.lastSeenMs = gateway.lastSeenMs;
        // Starts below 0 so that a depth without a time is still used, yet gives way to one with a
        // time. On equal times the first one visited stays.
        int64_t spoolTs = -1;
        for (const auto &[lineName, line] : gateway.lines) {
            ++row.lines;
            if (line.state == "running") ++row.linesRunning;
            if (line.state == "port error") ++row.linesInError;
            row.stationsSilent += line.silent;
            // Every line tells of the one spool: the latest word on it.
            if (line.spool && line.tsMs > spoolTs) {
                row.spoolWaiting = line.spool;
                spoolTs = line.tsMs;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

std::string Age(int64_t lastSeenMs, int64_t nowMs) {
    if (lastSeenMs <= 0) return "-";
    // A sighting ahead of nowMs counts as 0 s. Division drops the remainder: 119 s stays "119 s
    // ago", 120 s becomes "2 min ago" and 7200 s "2 h ago".
    const int64_t s = std::max<int64_t>(0, (nowMs - lastSeenMs) / 1000);
    char text[32];
    if (s < 120) {
        std::snprintf(text, sizeof text, "%lld s ago", static_cast<long long>(s));
    } else if (s < 7200) {
        std::snprintf(text, sizeof text, "%lld min ago", static_cast<long long>(s / 60));
    } else {
        std::snprintf(text, sizeof text, "%lld h ago", static_cast<long long>(s / 3600));
    }
    return text;
}

}  // namespace

std::string RenderTable(const std::vector<GatewayRow> &rows, const std::string &prefix, int64_t nowMs) {
    if (rows.empty()) return "no gateway under " + prefix + "/ yet\n";
    // The headings are the first row, so they take part in the column widths and set the number of
    // columns; each row below must have as many cells.
    std::vector<std::vector<std::string>> cells{{"GATEWAY", "ONLINE", "LINES", "RUNNING", "IN ERROR", "SILENT", "SPOOL", "LAST SEEN"}};
    for (const GatewayRow &row : rows) {
        cells.push_back({row.name, !row.online ? "?" : (*row.online ? "yes" : "no"), std::to_string(row.lines),
                         std::to_string(row.linesRunning), std::to_string(row.linesInError),
                         std::to_string(row.stationsSilent), row.spoolWaiting ? std::to_string(*row.spoolWaiting) : "-",
                         Age(row.lastSeenMs, nowMs)});
    }
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto &line : cells) {
        for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    std::string text;
    for (const auto &line : cells) {
        std::string out;
        for (size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            // Pads to the widest cell plus two spaces: "a" under "GATEWAY" gets 7 - 1 + 2 = 8. The
            // last column gets none, so lines do not end in blanks.
            if (i + 1 < line.size()) out += std::string(width[i] - line[i].size() + 2, ' ');
        }
        text += out + "\n";
    }
    return text;
}

// What is not known is written as null rather than left out, so each gateway object has the same
// keys.
std::string RenderJson(const std::vector<GatewayRow> &rows, const std::string &prefix, int64_t nowMs) {
    base::JsonWriter json;
    json.BeginObject().Member("prefix", prefix).Member("ts", FormatUtc(nowMs)).Key("gateways").BeginArray();
    for (const GatewayRow &row : rows) {
        json.BeginObject().Member("name", row.name).Key("online");
        if (row.online) {
            json.Bool(*row.online);
        } else {
            json.Null();
        }
        json.Key("lines")
            .BeginObject()
            .Member("total", row.lines)
            .Member("running", row.linesRunning)
            .Member("error", row.linesInError)
            .EndObject()
            .Member("stations_silent", row.stationsSilent)
            .Key("spool");
        if (row.spoolWaiting) {
            json.Int(*row.spoolWaiting);
        } else {
            json.Null();
        }
        if (row.lastSeenMs > 0) {
            json.Member("last_seen", FormatUtc(row.lastSeenMs))
                .Key("last_seen_s")
                .Fixed(static_cast<double>(std::max<int64_t>(0, nowMs - row.lastSeenMs)) / 1000.0, 1);
        } else {
            json.Key("last_seen").Null().Key("last_seen_s").Null();
        }
        json.EndObject();
    }
    json.EndArray().EndObject();
    return json.str();
}

}  // namespace cnet::gateway::inline fleet
