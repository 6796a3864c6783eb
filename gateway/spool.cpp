/*
 * Holds samples in one SQLite table between Append and Remove, with the row id as both delivery
 * order and read cursor. Append inserts a row and then trims by age and size; a consumer pages
 * through with After, which deletes nothing, and calls Remove for each finished id. A running size
 * total, seeded from the table at opening, is adjusted on each insert and by the lengths that
 * deletes return, so trimming needs no fresh sum. The public methods lock the mutex themselves,
 * whereas Trim relies on its caller holding it.
 */
#include "gateway/spool.h"

#include <sqlite3.h>

#include <chrono>

namespace cnet::gateway {
namespace {

// Wall clock, because the stored times are compared again after a restart, when a steady clock's
// readings may no longer relate.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A prepared statement, finalised on every way out.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql, const std::string &path) {
        // On failure SQLite leaves the statement null, so nothing leaks although a throwing
        // constructor skips the destructor.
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

}  // namespace

Spool::Spool(const std::string &path, SpoolLimits limits) : path_(path), limits_(limits) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle: its message is copied before the close,
        // which must happen here since the destructor will not run.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
        sqlite3_close(db_);
        throw SpoolError("spool " + path + ": " + why);
    }
    // Set before the first statement, so that a lock held by another connection is waited on for
    // up to two seconds.
    sqlite3_busy_timeout(db_, 2000);
    Execute("PRAGMA journal_mode=WAL");
    Execute("PRAGMA synchronous=FULL");
    // AUTOINCREMENT never reuses an id, even once the newest row is deleted; otherwise a new
    // sample could fall at or below a reader's cursor and be passed over.
    Execute("CREATE TABLE IF NOT EXISTS samples (id INTEGER PRIMARY KEY AUTOINCREMENT, created_ms INTEGER NOT NULL, "
            "topic TEXT NOT NULL, payload BLOB NOT NULL, retained INTEGER NOT NULL)");
    Statement size(db_, "SELECT COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0) FROM samples", path_);
    if (sqlite3_step(size.get()) == SQLITE_ROW) bytes_ = sqlite3_column_int64(size.get(), 0);
}

Spool::~Spool() { sqlite3_close(db_); }

void Spool::Execute(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error != nullptr ? error : "failed";
        sqlite3_free(error);
        throw SpoolError("spool " + path_ + ": " + why);
    }
}

int64_t Spool::Append(const std::string &topic, const std::string &payload, bool retained) {
    std::lock_guard lock(mutex_);
    Statement insert(db_, "INSERT INTO samples (created_ms, topic, payload, retained) VALUES (?, ?, ?, ?)", path_);
    sqlite3_bind_int64(insert.get(), 1, NowMs());
    sqlite3_bind_text(insert.get(), 2, topic.data(), static_cast<int>(topic.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert.get(), 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert.get(), 4, retained ? 1 : 0);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) throw SpoolError("spool " + path_ + ": " + sqlite3_errmsg(db_));
    bytes_ += static_cast<int64_t>(topic.size() + payload.size());
    // Read under the same lock as the insert, or another thread's Append could replace it. Trim
    // may already have dropped this row when the id is returned, if the sample alone exceeds
    // maxBytes.
    const int64_t id = sqlite3_last_insert_rowid(db_);
    Trim();
    return id;
}

void Spool::Trim() {
    // Too old, then too much: the oldest go, and are counted.
    Statement old(db_, "DELETE FROM samples WHERE created_ms < ? RETURNING LENGTH(topic) + LENGTH(payload)", path_);
    sqlite3_bind_int64(old.get(), 1, NowMs() - limits_.maxAgeMs);
    while (sqlite3_step(old.get()) == SQLITE_ROW) {
        bytes_ -= sqlite3_column_int64(old.get(), 0);
        ++drops_;
    }
    // One row goes per pass: with a limit of 100 and three rows of 40, the total falls from 120 to
    // 80 and the loop ends.
    while (bytes_ > limits_.maxBytes) {
        Statement oldest(db_,
                         "DELETE FROM samples WHERE id = (SELECT MIN(id) FROM samples) "
                         "RETURNING LENGTH(topic) + LENGTH(payload)",
                         path_);
        // An empty table returns no row, and without this reset the loop would never end.
        if (sqlite3_step(oldest.get()) != SQLITE_ROW) {
            bytes_ = 0;
            break;
        }
        bytes_ -= sqlite3_column_int64(oldest.get(), 0);
        ++drops_;
    }
}

std::vector<SpooledSample> Spool::After(int64_t afterId, size_t most) {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT id, topic, payload, retained FROM samples WHERE id > ? ORDER BY id LIMIT ?", path_);
    sqlite3_bind_int64(select.get(), 1, afterId);
    sqlite3_bind_int64(select.get(), 2, static_cast<int64_t>(most));
    std::vector<SpooledSample> samples;
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        SpooledSample s;
        s.id = sqlite3_column_int64(select.get(), 0);
        s.topic.assign(reinterpret_cast<const char *>(sqlite3_column_text(select.get(), 1)),
                       static_cast<size_t>(sqlite3_column_bytes(select.get(), 1)));
        const void *blob = sqlite3_column_blob(select.get(), 2);
        // SQLite returns null for a zero-length blob; the payload then stays empty.
        if (blob != nullptr) {
            s.payload.assign(static_cast<const char *>(blob), static_cast<size_t>(sqlite3_column_bytes(select.get(), 2)));
        }
        s.retained = sqlite3_column_int(select.get(), 3) != 0;
        samples.push_back(std::move(s));
    }
    return samples;
}

void Spool::Remove(int64_t id) {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM samples WHERE id = ? RETURNING LENGTH(topic) + LENGTH(payload)", path_);
    sqlite3_bind_int64(remove.get(), 1, id);
    // An id already trimmed or removed returns no row, so a repeated call does not subtract its
    // size twice.
    if (sqlite3_step(remove.get()) == SQLITE_ROW) bytes_ -= sqlite3_column_int64(remove.get(), 0);
}

bool Spool::Holds(const std::string &topic) {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT 1 FROM samples WHERE topic = ? LIMIT 1", path_);
    sqlite3_bind_text(select.get(), 1, topic.data(), static_cast<int>(topic.size()), SQLITE_TRANSIENT);
    return sqlite3_step(select.get()) == SQLITE_ROW;
}

int64_t Spool::depth() {
    std::lock_guard lock(mutex_);
    Statement count(db_, "SELECT COUNT(*) FROM samples", path_);
    return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : 0;
}

// Counts only what Trim discarded since this object was made; Remove does not add to it.
uint64_t Spool::drops() {
    std::lock_guard lock(mutex_);
    return drops_;
}

}  // namespace cnet::gateway
