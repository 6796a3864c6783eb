// Which ReadDevice requests serve a station's tags: runs of words merged as
// long as reading across a gap costs less than another frame, by a cost
// model of the line.
#pragma once

#include <cstdint>
#include <vector>

#include "gateway/core/config.h"

namespace cnet::gateway::inline model {

// What a frame costs on the line, in milliseconds.
struct LineTiming {
    double characterMs = 1.04;   // one character at the line's baud
    double turnaroundMs = 5.0;   // the PLC's pause before it answers
    double trailingWaitMs = 31;  // the driver's character wait after the last byte

    static LineTiming For(const LineConfig &line);
};

// Words a read frame carries at most: the driver's limit.
inline constexpr int kWordsPerReadFrame = 60;

// A word read of `words` words: its frames' overhead (request 21 and answer
// 13 characters, the turnaround, the trailing wait) and four characters
// per word.
double ReadCostMs(const LineTiming &timing, int words);
// A contact read: one frame for one bit.
double ContactReadCostMs(const LineTiming &timing);

struct ReadBlock {
    uint16_t regType = 0;
    char letter = 'D';
    bool contact = false;
    int32_t first = 0;  // word, or contact, address
    int words = 0;      // 0 for a contact
    std::vector<size_t> tags;  // indexes into the station's tags
};

struct ReadPlan {
    std::vector<ReadBlock> blocks;
    double costMs = 0;  // what the model predicts for one scan of them
};

// The plan for the tags `which` of `tags` (one station). Word runs of each
// area are split where a new frame costs less than reading the gap; the
// split is optimal under the model (a dynamic program over the sorted
// addresses).
ReadPlan PlanReads(const std::vector<TagConfig> &tags, const std::vector<size_t> &which, const LineTiming &timing);

// One read per tag, for comparison.
double OneReadPerTagCostMs(const std::vector<TagConfig> &tags, const std::vector<size_t> &which,
                           const LineTiming &timing);

}  // namespace cnet::gateway::inline model
