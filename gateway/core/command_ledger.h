// The commands the gateway has taken, by their identity (MQTT 5
// correlation data or the payload's "id"), with what each asked for and
// the answer it got. It lives in a SQLite file, so that a command sent
// again after a restart (SIGTERM or SIGKILL) is not carried out a second
// time: each entry is on disk before the command goes to the PLC, and its
// answer before the answer is published.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace cnet::gateway::inline model {

class LedgerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LedgerLimits {
    int64_t maxEntries = 10000;              // the oldest go beyond this many
    int64_t maxAgeMs = int64_t{7} * 86400000;  // and those older than this
};

class CommandLedger {
public:
    enum class Verdict {
        kNew,       // taken: now pending, to be carried out
        kRepeat,    // the same command again; the outcome is its answer ("" while this run carries it out)
        kInterrupted,  // the same command, taken by a run that ended before its answer was recorded
        kConflict,  // the identity was used for another command; the outcome is that command
    };

    // Opens or creates the file (which may be the spool's). Throws
    // LedgerError naming it.
    CommandLedger(const std::string &path, LedgerLimits limits);
    ~CommandLedger();
    CommandLedger(const CommandLedger &) = delete;
    CommandLedger &operator=(const CommandLedger &) = delete;

    struct Admission {
        Verdict verdict = Verdict::kNew;
        std::string outcome;  // see Verdict
        // A repeat's code (nullopt: an entry of a file from before codes
        // were kept).
        std::optional<std::string> code;
    };
    // `command` is what the identity stands for (its topic and value).
    // Throws LedgerError when the entry cannot be stored: the command must
    // not be carried out then.
    Admission Admit(const std::string &key, const std::string &command);
    // The answer to a command admitted before, and its code ("" for a
    // success, else the answer's "code"). Throws LedgerError.
    void Record(const std::string &key, const std::string &outcome, const std::string &code);

    const std::string &path() const { return path_; }
    int64_t size();

private:
    void Execute(const char *sql);
    void Trim();

    std::string path_;
    LedgerLimits limits_;
    sqlite3 *db_ = nullptr;
    std::string run_;  // this run's mark on the entries it takes
    std::mutex mutex_;
};

}  // namespace cnet::gateway::inline model
