// The numbers that the samples of the JSON topics carry as "seq": on each
// topic they only go up, also across a line's restart, a reload and a
// restart of the gateway (SIGTERM or SIGKILL, with samples still in the
// spool). Within a line worker's life a tag's number goes one up per
// sample; the tags of a worker start above every number the gateway had
// handed out when the worker started, in this run or before.
//
// Across runs, a file (beside the command record) holds a bound that no
// number handed out reaches beyond: it is moved up, on disk, before a
// number comes near it, and a new run starts above the bound it finds.
// A run therefore begins up to kAhead above where the last one ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace cnet::gateway::inline model {

class SequenceKeeper {
public:
    static constexpr uint64_t kAhead = 10000;

    // Empty path: numbers are kept for this run only (they start at 1).
    explicit SequenceKeeper(std::string path);
    SequenceKeeper(const SequenceKeeper &) = delete;
    SequenceKeeper &operator=(const SequenceKeeper &) = delete;

    // The highest number handed out so far (at the start: the bound the
    // file held): a line worker that starts takes it as its base.
    uint64_t Highest() const { return highest_.load(); }
    // The number of a tag's next sample, given its last one in this worker
    // (0: none yet, and the tag's first is base + 1).
    uint64_t Next(uint64_t last, uint64_t base);
    const std::string &path() const { return path_; }

private:
    void Reserve(uint64_t upTo);  // with mutex_ held

    std::string path_;
    std::atomic<uint64_t> highest_{0};  // the highest handed out (or the bound found at the start)
    std::atomic<uint64_t> bound_{0};    // what the file says
    std::mutex mutex_;
    bool failed_ = false;  // a failed write said once
};

}  // namespace cnet::gateway::inline model
