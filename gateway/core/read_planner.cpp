/*
 * Works out what a read costs on the line in milliseconds and uses that to group a station's tags
 * into blocks. LineTiming::For derives the timing from the line's settings, the cost functions
 * turn it into a price per read, and PlanReads picks the grouping with the lowest total. Contacts
 * get a block each; word tags are grouped within their area. The blocks refer to tags by index, so
 * a plan fits only the tag list it was made from.
 */
#include "gateway/core/read_planner.h"

#include <algorithm>
#include <limits>
#include <map>

namespace cnet::gateway::inline model {
namespace {

constexpr int kRequestCharacters = 21;  // a word read frame
constexpr int kAnswerCharacters = 13;   // its answer without the data
constexpr int kCharactersPerWord = 4;   // two hex digits per byte

double FrameOverheadMs(const LineTiming &t) {
    return (kRequestCharacters + kAnswerCharacters) * t.characterMs + t.turnaroundMs + t.trailingWaitMs;
}

}  // namespace

LineTiming LineTiming::For(const LineConfig &line) {
    LineTiming t;
    // A baud of 0 or less counts as 9600, which also keeps the divisions below from dividing by
    // zero.
    const double baud = line.line.baud > 0 ? line.line.baud : 9600;
    t.characterMs = host::BitsPerCharacter(line.line) * 1000.0 / baud;
    t.turnaroundMs = line.turnaroundMs;
    // The driver's wait between characters, which also ends every answer:
    // 100000 / baud rounded up, plus 20 below 20, or the longer timeout set.
    const int q = static_cast<int>((static_cast<int64_t>(baud) + 99999) / static_cast<int64_t>(baud));
    // At 9600 baud q is 11 and the wait 31 ms; at 115200 with a timeout of 1 ms set, q and the
    // wait are 1, raised to 2 below.
    int wait = line.charTimeoutMs <= 0 ? (q < 20 ? q + 20 : q) : std::max(q, line.charTimeoutMs);
    t.trailingWaitMs = std::max(wait, 2);
    return t;
}

double ReadCostMs(const LineTiming &timing, int words) {
    // Rounded up: 60 words take one frame, 61 take two, and each frame pays the full overhead.
    const int frames = (words + kWordsPerReadFrame - 1) / kWordsPerReadFrame;
    return frames * FrameOverheadMs(timing) + kCharactersPerWord * words * timing.characterMs;
}

double ContactReadCostMs(const LineTiming &timing) {
    // 21 characters out, 15 back.
    return (21 + 15) * timing.characterMs + timing.turnaroundMs + timing.trailingWaitMs;
}

ReadPlan PlanReads(const std::vector<TagConfig> &tags, const std::vector<size_t> &which, const LineTiming &timing) {
    ReadPlan plan;
    // A block holds a single regType, so addresses are compared only within one area.
    std::map<uint16_t, std::vector<size_t>> byArea;
    for (size_t i : which) {
        const TagConfig &tag = tags[i];
        if (tag.address.kind == client::AddressKind::kContact) {
            ReadBlock block;
            block.regType = tag.address.regType;
            block.letter = tag.address.letter;
            block.contact = true;
            block.first = tag.address.number;
            block.tags = {i};
            plan.blocks.push_back(block);
            plan.costMs += ContactReadCostMs(timing);
        } else {
            byArea[tag.address.regType].push_back(i);
        }
    }
    for (auto &[regType, list] : byArea) {
        // Sorted by address, the tags of a block are always neighbours in the list, so choosing
        // where to cut is enough.
        std::sort(list.begin(), list.end(), [&](size_t a, size_t b) {
            return tags[a].address.number < tags[b].address.number;
        });
        const size_t n = list.size();
        // best[k]: the least cost of reading the first k tags; cut[k]: where
        // the last block of that reading starts.
        std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
        std::vector<size_t> cut(n + 1, 0);
        best[0] = 0;
        for (size_t k = 1; k <= n; ++k) {
            int32_t end = 0;
            // Tries each start j for the last block, from tag k-1 back to the first. The end is a
            // running maximum, because an earlier, longer tag may reach past a later one.
            for (size_t j = k; j-- > 0;) {
                const TagConfig &tag = tags[list[j]];
                end = std::max(end, tag.address.number + tag.Words());
                const int words = end - tags[list[j]].address.number;
                const double cost = best[j] + ReadCostMs(timing, words);
                // With LineTiming's default values a frame costs 71.36 ms and a word 4.16 ms: two
                // runs that fit one frame together are merged across a gap of 17 words (70.72 ms)
                // but not 18 (74.88 ms). On a tie the shorter last block stays.
                if (cost < best[k]) {
                    best[k] = cost;
                    cut[k] = j;
                }
            }
        }
        std::vector<ReadBlock> blocks;
        // Follows the cuts from the end: with 3 tags, cut[3] = 2 and cut[2] = 0 give the block of
        // tag 2, then that of tags 0 and 1, hence the reverse afterwards.
        for (size_t k = n; k > 0; k = cut[k]) {
            ReadBlock block;
            block.regType = regType;
            block.letter = tags[list[cut[k]]].address.letter;
            block.first = tags[list[cut[k]]].address.number;
            int32_t end = 0;
            for (size_t j = cut[k]; j < k; ++j) {
                const TagConfig &tag = tags[list[j]];
                end = std::max(end, tag.address.number + tag.Words());
                block.tags.push_back(list[j]);
            }
            // Counts the gaps between the tags too, and may exceed kWordsPerReadFrame; the cost
            // then includes the extra frames.
            block.words = end - block.first;
            blocks.push_back(block);
        }
        std::reverse(blocks.begin(), blocks.end());
        plan.costMs += best[n];
        plan.blocks.insert(plan.blocks.end(), blocks.begin(), blocks.end());
    }
    return plan;
}

// Uses the same cost functions as PlanReads, so the two totals can be compared directly.
double OneReadPerTagCostMs(const std::vector<TagConfig> &tags, const std::vector<size_t> &which,
                           const LineTiming &timing) {
    double cost = 0;
    for (size_t i : which) {
        cost += tags[i].address.kind == client::AddressKind::kContact ? ContactReadCostMs(timing)
                                                                      : ReadCostMs(timing, tags[i].Words());
    }
    return cost;
}

}  // namespace cnet::gateway::inline model
