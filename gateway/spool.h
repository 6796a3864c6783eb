// Store and forward: every sample the gateway publishes waits in a local
// SQLite file (WAL, synchronous writes) until the broker has acknowledged
// it, so that an outage, or a gateway killed in one, loses nothing within
// the spool's bounds.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace cnet::gateway {

class SpoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SpoolLimits {
    int64_t maxBytes = int64_t{64} << 20;   // payloads and topics
    int64_t maxAgeMs = int64_t{7} * 86400000;  // older samples are dropped
};

struct SpooledSample {
    int64_t id = 0;  // increasing: the order of publishing
    std::string topic;
    std::string payload;
    bool retained = false;
};

class Spool {
public:
    // Opens or creates the file. Throws SpoolError naming it.
    Spool(const std::string &path, SpoolLimits limits);
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Stores a sample for delivery; when the spool is full or samples are
    // too old, the oldest go first and are counted as dropped.
    int64_t Append(const std::string &topic, const std::string &payload, bool retained);
    // Up to `most` samples after `afterId`, oldest first.
    std::vector<SpooledSample> After(int64_t afterId, size_t most);
    // The broker acknowledged it.
    void Remove(int64_t id);

    // Whether samples of `topic` wait for delivery.
    bool Holds(const std::string &topic);
    int64_t depth();
    uint64_t drops();

private:
    void Execute(const char *sql);
    void Trim();

    std::string path_;
    SpoolLimits limits_;
    sqlite3 *db_ = nullptr;
    std::mutex mutex_;
    int64_t bytes_ = 0;
    uint64_t drops_ = 0;
};

}  // namespace cnet::gateway
