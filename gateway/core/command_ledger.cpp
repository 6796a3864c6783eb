/*
 * Keeps one SQLite row for each command identity, so that a repeated command is recognised even
 * after a restart. Admit looks the key up and, if it is new, stores a row with an empty outcome
 * before the caller acts; Record later fills in the answer. The row also carries the mark of the
 * run that took it, which tells work still going on from work cut off. The public calls share one
 * connection under the mutex, and Trim relies on Admit holding it.
 */
#include "gateway/core/command_ledger.h"

#include <sqlite3.h>

#include <unistd.h>

#include "gateway/core/clock.h"

namespace cnet::gateway::inline model {
namespace {

// Finalized on leaving scope, also when Fail throws. It refers to the caller's path string, which
// must outlive it.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql, const std::string &path) : db_(db), path_(path) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) Fail();
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() { return statement_; }
    void Text(int index, const std::string &text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // A NULL column comes back as an empty string; where the difference matters, as for the code,
    // the caller checks the column type first.
    std::string Column(int index) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement_, index));
        return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, index)));
    }
    // Runs a statement that returns no rows.
    void Done() {
        if (sqlite3_step(statement_) != SQLITE_DONE) Fail();
    }
    [[noreturn]] void Fail() { throw LedgerError("command record " + path_ + ": " + sqlite3_errmsg(db_)); }

private:
    sqlite3 *db_;
    const std::string &path_;
    sqlite3_stmt *statement_ = nullptr;
};

}  // namespace

CommandLedger::CommandLedger(const std::string &path, LedgerLimits limits) : path_(path), limits_(limits) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle to close; its message has to be read before that.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
        sqlite3_close(db_);
        throw LedgerError("command record " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 2000);
    // A process id can come back after a restart, so the start time is added, as in
    // 812-1767000000000.
    run_ = std::to_string(::getpid()) + "-" + std::to_string(NowMs());
    try {
        // Every statement is its own transaction, synced before it returns.
        Execute("PRAGMA journal_mode=WAL");
        Execute("PRAGMA synchronous=FULL");
        Execute("CREATE TABLE IF NOT EXISTS commands (key TEXT PRIMARY KEY, command TEXT NOT NULL, "
                "outcome TEXT NOT NULL, created_ms INTEGER NOT NULL, run TEXT NOT NULL)");
        Execute("CREATE INDEX IF NOT EXISTS commands_by_age ON commands (created_ms)");
        // The answer's code beside its text ("" for a success), so that an
        // answer given again is sorted without reading its text back.
        // Files of earlier runs get the column; their entries hold NULL.
        bool hasCode = false;
        {
            Statement columns(db_, "PRAGMA table_info(commands)", path_);
            while (sqlite3_step(columns.get()) == SQLITE_ROW) hasCode = hasCode || columns.Column(1) == "code";
        }
        if (!hasCode) Execute("ALTER TABLE commands ADD COLUMN code TEXT");
    } catch (...) {
        // The destructor does not run when the constructor throws, so the connection is closed
        // here.
        sqlite3_close(db_);
        throw;
    }
}

CommandLedger::~CommandLedger() { sqlite3_close(db_); }

void CommandLedger::Execute(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error != nullptr ? error : "failed";
        sqlite3_free(error);
        throw LedgerError("command record " + path_ + ": " + why);
    }
}

CommandLedger::Admission CommandLedger::Admit(const std::string &key, const std::string &command) {
    // Held from the lookup to the insert, so that two calls with the same key cannot both find it
    // missing.
    std::lock_guard lock(mutex_);
    Trim();
    Admission admission;
    {
        Statement select(db_, "SELECT command, outcome, run, code FROM commands WHERE key = ?", path_);
        select.Text(1, key);
        const int step = sqlite3_step(select.get());
        if (step == SQLITE_ROW) {
            const std::string before = select.Column(0);
            if (before != command) {
                admission.verdict = Verdict::kConflict;
                admission.outcome = before;
                return admission;
            }
            admission.outcome = select.Column(1);
            if (sqlite3_column_type(select.get(), 3) != SQLITE_NULL) admission.code = select.Column(3);
            // An empty outcome means no answer is recorded. Under this run's mark the command
            // counts as still pending; under another, say 812-1000 against 812-2000, as
            // interrupted.
            admission.verdict =
                admission.outcome.empty() && select.Column(2) != run_ ? Verdict::kInterrupted : Verdict::kRepeat;
            return admission;
        }
        // SQLITE_DONE alone means the key is absent; a lock or read error must not pass for a new
        // command.
        if (step != SQLITE_DONE) select.Fail();
    }
    Statement insert(db_, "INSERT INTO commands (key, command, outcome, created_ms, run) VALUES (?, ?, '', ?, ?)", path_);
    insert.Text(1, key);
    insert.Text(2, command);
    sqlite3_bind_int64(insert.get(), 3, NowMs());
    insert.Text(4, run_);
    insert.Done();
    return admission;
}

// Leaves created_ms alone, so age counts from admission. A key that Trim has removed meanwhile
// matches no row, which raises no error.
void CommandLedger::Record(const std::string &key, const std::string &outcome, const std::string &code) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE commands SET outcome = ?, code = ? WHERE key = ?", path_);
    update.Text(1, outcome);
    update.Text(2, code);
    update.Text(3, key);
    update.Done();
}

void CommandLedger::Trim() {
    Statement old(db_, "DELETE FROM commands WHERE created_ms < ?", path_);
    sqlite3_bind_int64(old.get(), 1, NowMs() - limits_.maxAgeMs);
    old.Done();
    // Kept to maxEntries - 1, so that the one about to be taken fits.
    Statement most(db_,
                   "DELETE FROM commands WHERE key IN (SELECT key FROM commands ORDER BY created_ms DESC, rowid DESC "
                   "LIMIT -1 OFFSET ?)",
                   path_);
    // LIMIT -1 sets no limit, so the offset skips the newest rows and the rest go: with maxEntries
    // 10000, 9999 stay and the insert makes 10000.
    sqlite3_bind_int64(most.get(), 1, limits_.maxEntries - 1);
    most.Done();
}

int64_t CommandLedger::size() {
    std::lock_guard lock(mutex_);
    Statement count(db_, "SELECT COUNT(*) FROM commands", path_);
    return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : 0;
}

}  // namespace cnet::gateway::inline model
