// A tag's sample as cnetgw publishes it on its JSON topics, read back by
// the tests that count samples (seq, quality, value, time, error code).
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace cnet::test {

// "2026-12-30T05:54:31.123Z" in ms since the epoch; -1 when it is not that.
inline int64_t TimestampMs(const std::string &ts) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

struct Sample {
    uint64_t seq = 0;  // 0: the payload is no sample
    bool good = false;
    std::string quality;
    std::optional<long> value;
    int64_t tsMs = -1;
    std::string errorCode;
};

inline Sample ParseSample(const std::string &payload) {
    rapidjson::Document d;
    d.Parse(payload.c_str(), payload.size());
    Sample s;
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("seq") || !d["seq"].IsUint64()) return s;
    s.seq = d["seq"].GetUint64();
    if (d.HasMember("quality") && d["quality"].IsString()) s.quality = d["quality"].GetString();
    s.good = s.quality == "good";
    if (d.HasMember("value") && d["value"].IsInt64()) s.value = static_cast<long>(d["value"].GetInt64());
    if (d.HasMember("ts") && d["ts"].IsString()) s.tsMs = TimestampMs(d["ts"].GetString());
    if (d.HasMember("error") && d["error"].IsObject() && d["error"].HasMember("code") &&
        d["error"]["code"].IsString()) {
        s.errorCode = d["error"]["code"].GetString();
    }
    return s;
}

}  // namespace cnet::test
