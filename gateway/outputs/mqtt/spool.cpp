#include "gateway/outputs/mqtt/spool.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "gateway/core/log.h"

namespace cnet::gateway::inline mqtt {
namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A commit of this many samples does not wait for the rest of its window.
constexpr size_t kFullBatch = 1024;
// Committed samples kept in memory for the pump, at most.
constexpr size_t kReadyMost = 8192;

// The shares of the bound on disk: the WAL's, and of it the size that
// starts a checkpoint; the rest is the file's.
int64_t WalShare(int64_t maxBytes) { return maxBytes / 4; }
int64_t CheckpointAt(int64_t maxBytes) { return WalShare(maxBytes) / 4; }
int64_t FileShare(int64_t maxBytes) { return maxBytes - WalShare(maxBytes); }

// A statement of the moment, finalised on every way out.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql, const std::string &path) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            throw SpoolError("spool " + path + ": " + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() { return statement_; }

private:
    sqlite3_stmt *statement_ = nullptr;
};

// Resets a kept statement on every way out.
class Reset {
public:
    explicit Reset(sqlite3_stmt *statement) : statement_(statement) {}
    ~Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Reset(const Reset &) = delete;
    Reset &operator=(const Reset &) = delete;

private:
    sqlite3_stmt *statement_;
};

}  // namespace

Spool::Spool(const std::string &path, SpoolLimits limits) : path_(path), limits_(limits) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
        sqlite3_close(db_);
        throw SpoolError("spool " + path + ": " + why);
    }
    try {
        sqlite3_busy_timeout(db_, 2000);
        Execute("PRAGMA journal_mode=WAL");
        Execute("PRAGMA synchronous=FULL");
        {
            Statement size(db_, "PRAGMA page_size", path_);
            if (sqlite3_step(size.get()) == SQLITE_ROW) pageSize_ = std::max<int64_t>(sqlite3_column_int64(size.get(), 0), 512);
        }
        // The WAL within its share: checkpointed by SQLite itself when it
        // reaches the size that starts one, and cut back to nothing by
        // CheckpointWhenLarge().
        const int64_t walPages = std::max<int64_t>(CheckpointAt(limits_.maxBytes) / pageSize_, 4);
        Execute(("PRAGMA wal_autocheckpoint=" + std::to_string(walPages)).c_str());
        Execute(("PRAGMA journal_size_limit=" + std::to_string(CheckpointAt(limits_.maxBytes))).c_str());
        Execute("CREATE TABLE IF NOT EXISTS samples (id INTEGER PRIMARY KEY AUTOINCREMENT, created_ms INTEGER NOT NULL, "
                "topic TEXT NOT NULL, payload BLOB NOT NULL, retained INTEGER NOT NULL)");
        Statement size(db_, "SELECT COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0), COUNT(*), COALESCE(MAX(id), 0) "
                            "FROM samples", path_);
        if (sqlite3_step(size.get()) == SQLITE_ROW) {
            bytes_ = sqlite3_column_int64(size.get(), 0);
            rows_ = sqlite3_column_int64(size.get(), 1);
            // What an earlier run left is read from the file; what comes now, from memory.
            readyFrom_ = sqlite3_column_int64(size.get(), 2);
        }
        sqlite3_reset(size.get());
        // What a run killed before its checkpoint left in the WAL goes
        // into the file now.
        sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        insert_ = Prepare("INSERT INTO samples (created_ms, topic, payload, retained) VALUES (?, ?, ?, ?)");
        // A run of acknowledged ids in one statement.
        remove_ = Prepare("DELETE FROM samples WHERE id BETWEEN ? AND ? RETURNING LENGTH(topic) + LENGTH(payload)");
        if (sqlite3_open_v2(path.c_str(), &reader_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK) {
            throw SpoolError("spool " + path + ": " + (reader_ != nullptr ? sqlite3_errmsg(reader_) : "cannot open"));
        }
        sqlite3_busy_timeout(reader_, 2000);
        if (sqlite3_prepare_v3(reader_, "SELECT id, topic, payload, retained FROM samples WHERE id > ? ORDER BY id LIMIT ?",
                               -1, SQLITE_PREPARE_PERSISTENT, &after_, nullptr) != SQLITE_OK) {
            throw SpoolError("spool " + path + ": " + sqlite3_errmsg(reader_));
        }
        // The oldest, a run of them: the file's pages come free a leaf at a time.
        oldest_ = Prepare("DELETE FROM samples WHERE id IN (SELECT id FROM samples ORDER BY id LIMIT ?) "
                          "RETURNING LENGTH(topic) + LENGTH(payload)");
        pages_ = Prepare("SELECT (SELECT page_count FROM pragma_page_count()) - "
                         "(SELECT freelist_count FROM pragma_freelist_count())");
        // A file grown under a larger bound: trimmed to this one, and
        // shrunk, before anything is added.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && st.st_size > FileShare(limits_.maxBytes)) {
            Execute("BEGIN IMMEDIATE");
            try {
                Trim();
                Execute("COMMIT");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            Execute("VACUUM");
            Execute("PRAGMA wal_checkpoint(TRUNCATE)");
            Statement size(db_, "SELECT COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0), COUNT(*) FROM samples", path_);
            if (sqlite3_step(size.get()) == SQLITE_ROW) {
                bytes_ = sqlite3_column_int64(size.get(), 0);
                rows_ = sqlite3_column_int64(size.get(), 1);
            }
        }
    } catch (...) {
        for (sqlite3_stmt *s : {insert_, remove_, after_, oldest_, pages_}) sqlite3_finalize(s);
        sqlite3_close(reader_);
        sqlite3_close(db_);
        throw;
    }
    committer_ = std::thread([this] { Committer(); });
}

Spool::~Spool() {
    {
        std::lock_guard lock(pendingMutex_);
        stopping_ = true;
    }
    pendingWake_.notify_all();
    committer_.join();
    {
        std::lock_guard lock(dbMutex_);
        CommitPending();
    }
    for (sqlite3_stmt *s : {insert_, remove_, after_, oldest_, pages_}) sqlite3_finalize(s);
    sqlite3_close(reader_);
    sqlite3_close(db_);
}

void Spool::Execute(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error != nullptr ? error : "failed";
        sqlite3_free(error);
        throw SpoolError("spool " + path_ + ": " + why);
    }
}

sqlite3_stmt *Spool::Prepare(const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        throw SpoolError("spool " + path_ + ": " + sqlite3_errmsg(db_));
    }
    return statement;
}

void Spool::Append(const std::string &topic, const std::string &payload, bool retained) {
    std::lock_guard lock(pendingMutex_);
    appends_.push_back({NowMs(), static_cast<uint32_t>(topic.size()), static_cast<uint32_t>(payload.size()), retained});
    appendedBytes_.append(topic).append(payload);
    // The committer wakes for the first of a window, and for a full batch.
    if (appends_.size() == 1 || appends_.size() == kFullBatch) pendingWake_.notify_all();
}

void Spool::Remove(int64_t id) {
    std::lock_guard lock(pendingMutex_);
    if (!removing_.insert(id).second) return;
    removes_.push_back(id);
    if (removes_.size() == 1 && appends_.empty()) pendingWake_.notify_all();
}

void Spool::OnCommit(std::function<void()> committed) {
    std::lock_guard lock(callbackMutex_);
    committed_ = std::move(committed);
}

void Spool::Committed() {
    std::lock_guard lock(callbackMutex_);
    if (committed_) committed_();
}

void Spool::Commit() {
    bool took = false;
    {
        std::lock_guard lock(dbMutex_);
        took = CommitPending();
    }
    if (took) Committed();
}

// Waits for something to commit, then for the rest of its window (or a
// full batch), and commits it all in one transaction.
void Spool::Committer() {
    const auto window = std::chrono::milliseconds(limits_.commitWindowMs);
    std::unique_lock lock(pendingMutex_);
    for (;;) {
        pendingWake_.wait(lock, [this] { return stopping_ || !appends_.empty() || !removes_.empty(); });
        if (stopping_) return;
        pendingWake_.wait_for(lock, window, [this] { return stopping_ || appends_.size() >= kFullBatch; });
        lock.unlock();
        bool took = false;
        bool failed = false;
        {
            std::lock_guard db(dbMutex_);
            took = CommitPending();
            std::lock_guard pending(pendingMutex_);
            failed = !failure_.empty();
        }
        if (took) Committed();
        lock.lock();
        // A file that refuses the write (a full disk) is tried again a
        // little later, with what was pending kept.
        if (failed) pendingWake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    }
}

bool Spool::CommitPending() {
    std::vector<Pending> &appends = committing_;
    std::string &bytes = committingBytes_;
    appends.clear();
    bytes.clear();
    std::vector<int64_t> removes;
    {
        std::lock_guard lock(pendingMutex_);
        appends.swap(appends_);
        bytes.swap(appendedBytes_);
        removes.swap(removes_);
    }
    if (appends.empty() && removes.empty()) return false;
    const int64_t bytesBefore = bytes_, rowsBefore = rows_;
    const uint64_t dropsBefore = drops_;
    std::vector<int64_t> ids;  // of the appends, as inserted
    ids.reserve(appends.size());
    std::sort(removes.begin(), removes.end());
    try {
        Execute("BEGIN IMMEDIATE");
        try {
            // The acknowledged first, so that their room is free before the
            // bounds are checked: each run of consecutive ids, all of them
            // acknowledged, in one statement.
            for (size_t from = 0; from < removes.size();) {
                size_t to = from;
                while (to + 1 < removes.size() && removes[to + 1] == removes[to] + 1) ++to;
                Reset reset(remove_);
                sqlite3_bind_int64(remove_, 1, removes[from]);
                sqlite3_bind_int64(remove_, 2, removes[to]);
                int rc;
                while ((rc = sqlite3_step(remove_)) == SQLITE_ROW) {
                    bytes_ -= sqlite3_column_int64(remove_, 0);
                    --rows_;
                }
                if (rc != SQLITE_DONE) throw SpoolError("spool " + path_ + ": " + sqlite3_errmsg(db_));
                from = to + 1;
            }
            const char *at = bytes.data();
            for (const Pending &p : appends) {
                Reset reset(insert_);
                sqlite3_bind_int64(insert_, 1, p.createdMs);
                sqlite3_bind_text(insert_, 2, at, static_cast<int>(p.topicSize), SQLITE_STATIC);
                sqlite3_bind_blob(insert_, 3, at + p.topicSize, static_cast<int>(p.payloadSize), SQLITE_STATIC);
                sqlite3_bind_int(insert_, 4, p.retained ? 1 : 0);
                if (sqlite3_step(insert_) != SQLITE_DONE) throw SpoolError("spool " + path_ + ": " + sqlite3_errmsg(db_));
                ids.push_back(sqlite3_last_insert_rowid(db_));
                bytes_ += static_cast<int64_t>(p.topicSize) + p.payloadSize;
                ++rows_;
                at += p.topicSize + p.payloadSize;
            }
            const int64_t last = appends.empty() ? -2 : sqlite3_last_insert_rowid(db_);
            Trim();
            Execute("COMMIT");
            if (last != -2) lastId_ = last;
            CheckpointWhenLarge();
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const SpoolError &e) {
        bytes_ = bytesBefore;
        rows_ = rowsBefore;
        lastId_ = -1;
        drops_ = dropsBefore;
        std::lock_guard lock(pendingMutex_);
        if (failure_ != e.what()) Logf("%s; trying again", e.what());
        failure_ = e.what();
        // Kept, in their order, ahead of what came meanwhile; while the file
        // refuses, the spool's bound holds for what waits here too.
        appends.insert(appends.end(), appends_.begin(), appends_.end());
        appends_.swap(appends);
        bytes.append(appendedBytes_);
        appendedBytes_.swap(bytes);
        appends.clear();
        bytes.clear();
        removes.insert(removes.end(), removes_.begin(), removes_.end());
        removes_.swap(removes);
        int64_t waiting = static_cast<int64_t>(appendedBytes_.size());
        size_t dropped = 0, droppedBytes = 0;
        while (dropped < appends_.size() && bytes_ + waiting > FileShare(limits_.maxBytes)) {
            const size_t size = size_t{appends_[dropped].topicSize} + appends_[dropped].payloadSize;
            waiting -= static_cast<int64_t>(size);
            droppedBytes += size;
            ++dropped;
        }
        appends_.erase(appends_.begin(), appends_.begin() + static_cast<std::ptrdiff_t>(dropped));
        appendedBytes_.erase(0, droppedBytes);
        drops_ += dropped;
        return false;
    }
    std::lock_guard lock(pendingMutex_);
    if (!failure_.empty()) {
        Logf("spool %s: writing again", path_.c_str());
        failure_.clear();
    }
    // The removed leave memory with their removal's commit, before they
    // leave removing_, so that After() never offers one of them again.
    for (const int64_t id : removes) {
        if (!ready_.empty() && ready_.front().id == id) {
            ready_.pop_front();
            continue;
        }
        const auto at = std::lower_bound(ready_.begin(), ready_.end(), id,
                                         [](const SpooledSample &s, int64_t v) { return s.id < v; });
        if (at != ready_.end() && at->id == id) ready_.erase(at);
    }
    for (const int64_t id : removes) removing_.erase(id);
    if (drops_ != dropsBefore) {
        // Trimmed: what is left is read from the file.
        ready_.clear();
        readyFrom_ = lastId_ >= 0 ? lastId_.load() : std::numeric_limits<int64_t>::max();
    } else {
        // After a trim whose newest id was not known: this batch is all
        // that was committed after its first.
        if (readyFrom_ == std::numeric_limits<int64_t>::max() && !ids.empty()) readyFrom_ = ids.front() - 1;
        const char *at = bytes.data();
        for (size_t i = 0; i < appends.size(); ++i) {
            const Pending &p = appends[i];
            ready_.push_back({ids[i], std::string(at, p.topicSize), std::string(at + p.topicSize, p.payloadSize),
                              p.retained});
            at += p.topicSize + p.payloadSize;
        }
        while (ready_.size() > kReadyMost) {
            readyFrom_ = ready_.front().id;
            ready_.pop_front();
        }
    }
    const bool took = !appends.empty();
    appends.clear();
    bytes.clear();
    return took;
}

void Spool::Trim() {
    // Too old (looked for at most once a second: it reads the table), then
    // too much: the oldest go, and are counted.
    const int64_t now = NowMs();
    if (now - lastAgeCheckMs_ >= 1000 || now < lastAgeCheckMs_) {
        lastAgeCheckMs_ = now;
        Statement old(db_, "DELETE FROM samples WHERE created_ms < ? RETURNING LENGTH(topic) + LENGTH(payload)", path_);
        sqlite3_bind_int64(old.get(), 1, now - limits_.maxAgeMs);
        int rc;
        while ((rc = sqlite3_step(old.get())) == SQLITE_ROW) {
            bytes_ -= sqlite3_column_int64(old.get(), 0);
            --rows_;
            ++drops_;
        }
        if (rc != SQLITE_DONE) throw SpoolError("spool " + path_ + ": " + sqlite3_errmsg(db_));
    }
    // The file's pages in use against its share of the bound (pages of
    // the command record, when it shares the file, count too). Freed
    // pages are used again before the file grows, so the file stays
    // within the share.
    const int64_t share = FileShare(limits_.maxBytes);
    for (int64_t used = UsedBytes(); used > share && rows_ > 0; used = UsedBytes()) {
        // As many of the oldest as the excess holds, by the mean row's
        // share of the pages, and at least a few.
        const int64_t rows =
            std::min<int64_t>(std::max<int64_t>(rows_ * (used - share) / std::max<int64_t>(used, 1) + 1, 4), rows_);
        Reset reset(oldest_);
        sqlite3_bind_int64(oldest_, 1, rows);
        int rc;
        int64_t removed = 0;
        while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW) {
            bytes_ -= sqlite3_column_int64(oldest_, 0);
            --rows_;
            ++drops_;
            ++removed;
        }
        if (rc != SQLITE_DONE) throw SpoolError("spool " + path_ + ": " + sqlite3_errmsg(db_));
        if (removed == 0) {
            bytes_ = 0;
            rows_ = 0;
        }
    }
}

int64_t Spool::UsedBytes() {
    Reset reset(pages_);
    if (sqlite3_step(pages_) != SQLITE_ROW) throw SpoolError("spool " + path_ + ": " + sqlite3_errmsg(db_));
    return sqlite3_column_int64(pages_, 0) * pageSize_;
}

void Spool::CheckpointWhenLarge() {
    struct stat st {};
    if (::stat((path_ + "-wal").c_str(), &st) != 0 || st.st_size <= CheckpointAt(limits_.maxBytes)) return;
    // Waits (the busy timeout) for a read under way; one that does not
    // end leaves the WAL for the next commit.
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

std::vector<SpooledSample> Spool::After(int64_t afterId, size_t most) {
    std::lock_guard lock(readMutex_);
    std::vector<SpooledSample> samples;
    // Nothing committed after it: no need to look.
    const int64_t last = lastId_;
    if (last >= 0 && afterId >= last) return samples;
    {
        std::lock_guard pending(pendingMutex_);
        if (afterId >= readyFrom_) {
            auto at = std::upper_bound(ready_.begin(), ready_.end(), afterId,
                                       [](int64_t v, const SpooledSample &s) { return v < s.id; });
            samples.reserve(std::min(most, static_cast<size_t>(ready_.end() - at)));
            for (; at != ready_.end() && samples.size() < most; ++at) {
                if (removing_.count(at->id) == 0) samples.push_back(*at);
            }
            return samples;
        }
    }
    Reset reset(after_);
    // A few more than asked for, in place of those acknowledged already.
    size_t skipped = 0;
    {
        std::lock_guard pending(pendingMutex_);
        skipped = removing_.size();
    }
    sqlite3_bind_int64(after_, 1, afterId);
    sqlite3_bind_int64(after_, 2, static_cast<int64_t>(most + skipped));
    while (samples.size() < most && sqlite3_step(after_) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(after_, 0);
        {
            std::lock_guard pending(pendingMutex_);
            if (removing_.count(id) != 0) continue;
        }
        SpooledSample s;
        s.id = id;
        s.topic.assign(reinterpret_cast<const char *>(sqlite3_column_text(after_, 1)),
                       static_cast<size_t>(sqlite3_column_bytes(after_, 1)));
        const void *blob = sqlite3_column_blob(after_, 2);
        if (blob != nullptr) {
            s.payload.assign(static_cast<const char *>(blob), static_cast<size_t>(sqlite3_column_bytes(after_, 2)));
        }
        s.retained = sqlite3_column_int(after_, 3) != 0;
        samples.push_back(std::move(s));
    }
    return samples;
}

bool Spool::Holds(const std::string &topic) {
    Commit();
    std::lock_guard lock(dbMutex_);
    Statement select(db_, "SELECT 1 FROM samples WHERE topic = ? LIMIT 1", path_);
    sqlite3_bind_text(select.get(), 1, topic.data(), static_cast<int>(topic.size()), SQLITE_TRANSIENT);
    return sqlite3_step(select.get()) == SQLITE_ROW;
}

int64_t Spool::depth() {
    Commit();
    std::lock_guard lock(dbMutex_);
    return rows_;
}

uint64_t Spool::drops() {
    Commit();
    std::lock_guard lock(dbMutex_);
    return drops_;
}

}  // namespace cnet::gateway::inline mqtt
