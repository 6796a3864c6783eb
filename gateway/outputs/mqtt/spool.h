// Store and forward: every sample the gateway publishes waits in a local
// SQLite file (WAL, synchronous writes) until the broker has acknowledged
// it, so that an outage, or a gateway killed in one, loses nothing within
// the spool's bounds.
//
// Writes are grouped: samples appended, and acknowledgements removed,
// within one commit window go to the file in one transaction, written by a
// committer thread of the spool's own. A sample is taken (visible to
// After(), counted in depth()) only once its transaction committed, so
// nothing leaves for the broker before it would survive a SIGKILL; a
// removal is committed after the broker's acknowledgement, never before,
// so a kill between the two sends a sample again rather than losing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cnet::gateway::inline mqtt {

class SpoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SpoolLimits {
    // What the file and its WAL take on disk, together: three quarters for
    // the file's pages in use, a quarter for the WAL, which is checkpointed
    // and truncated when it passes a quarter of its share.
    int64_t maxBytes = int64_t{64} << 20;
    int64_t maxAgeMs = int64_t{7} * 86400000;  // older samples are dropped
    int commitWindowMs = 2;  // appends and removals within it share a transaction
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
    ~Spool();  // commits what is pending
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Stores a sample for delivery: taken when the next commit (within the
    // commit window) is done. When the spool is full or samples are too
    // old, the oldest go first and are counted as dropped.
    void Append(const std::string &topic, const std::string &payload, bool retained);
    // Up to `most` committed samples after `afterId`, oldest first, none
    // whose removal is pending.
    std::vector<SpooledSample> After(int64_t afterId, size_t most);
    // The broker acknowledged it: removed with the next commit.
    void Remove(int64_t id);
    // Commits what is pending now, and returns when it is committed.
    void Commit();
    // Called (on the committer thread, or Commit()'s caller, with no lock
    // of the spool's held) after each commit that took samples: new ones
    // are there for After(). Returns when a call under way has ended, so
    // that OnCommit(nullptr) ends the calls.
    void OnCommit(std::function<void()> committed);

    // Whether samples of `topic` wait for delivery.
    bool Holds(const std::string &topic);
    int64_t depth();
    uint64_t drops();

private:
    // A sample waiting for its commit: its topic and then its payload lie
    // in the window's one buffer, in order, so that appending allocates
    // nothing per sample (and nothing a line's thread allocated is freed
    // by the committer, which would spread the heap over every thread's
    // arena).
    struct Pending {
        int64_t createdMs;
        uint32_t topicSize;
        uint32_t payloadSize;
        bool retained;
    };
    void Execute(const char *sql);
    sqlite3_stmt *Prepare(const char *sql);
    // Under dbMutex_: one transaction of everything pending; whether it
    // took samples.
    bool CommitPending();
    void Trim();
    // The file's pages in use, in bytes (in the transaction under way).
    int64_t UsedBytes();
    // After a commit: the WAL back to nothing when it has grown past its share.
    void CheckpointWhenLarge();
    void Committer();
    void Committed();

    std::string path_;
    SpoolLimits limits_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *remove_ = nullptr;
    sqlite3_stmt *after_ = nullptr;
    sqlite3_stmt *oldest_ = nullptr;
    sqlite3_stmt *pages_ = nullptr;  // pages in use
    int64_t pageSize_ = 4096;
    std::mutex dbMutex_;  // the file; taken before pendingMutex_
    // After() reads on a connection of its own, which sees only what was
    // committed and never waits for a commit under way (WAL).
    sqlite3 *reader_ = nullptr;
    std::mutex readMutex_;
    std::atomic<int64_t> lastId_{-1};  // the newest committed, -1 when not known
    int64_t bytes_ = 0;   // committed
    int64_t rows_ = 0;    // committed
    uint64_t drops_ = 0;
    int64_t lastAgeCheckMs_ = 0;

    std::mutex pendingMutex_;
    std::condition_variable pendingWake_;
    std::vector<Pending> appends_;
    std::string appendedBytes_;  // appends_' topics and payloads
    // The committer's side of the two, kept (empty, with their room)
    // between commits, under dbMutex_.
    std::vector<Pending> committing_;
    std::string committingBytes_;
    std::vector<int64_t> removes_;
    std::unordered_set<int64_t> removing_;  // removes_, for After()
    // The committed samples after readyFrom_, oldest first, as they were
    // committed and less those whose removal was committed: After() takes
    // them from here rather than from the file. Bounded: the oldest leave
    // it (readyFrom_ moves up) and are read from the file when asked for.
    std::deque<SpooledSample> ready_;
    int64_t readyFrom_ = 0;
    std::mutex callbackMutex_;  // held while committed_ runs, and to change it
    std::function<void()> committed_;
    bool stopping_ = false;
    std::string failure_;  // the last commit's failure, said once
    std::thread committer_;
};

}  // namespace cnet::gateway::inline mqtt
