// Where a line worker's readings go besides its status: the gateway's own
// JSON topics are written by the worker itself; a sink takes them instead
// (the Sparkplug B edge node).
#pragma once

#include <cstddef>
#include <string>

#include "gateway/config.h"
#include "gateway/tag_values.h"

namespace cnet::gateway {

class TagSink {
public:
    virtual ~TagSink() = default;
    // From the line's thread: a reading of tag `tag` of station `station`
    // (indexes into `line`) that the deadband let through, or a repeat of
    // the last for the heartbeat (`repeat`). `value` is null when the read
    // failed; `error` then says why, as {"code","message"} JSON.
    virtual void Reading(const LineConfig &line, size_t station, size_t tag, const TagValue *value,
                         const std::string &error, bool repeat) = 0;
    // From the line's thread: the station stopped answering (it turned
    // silent, or its line's port failed). Its next good reading says it is
    // back.
    virtual void StationLost(const LineConfig &line, size_t station) = 0;
};

}  // namespace cnet::gateway
