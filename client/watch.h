// cnetctl watch: the values of a few addresses read again and again, and
// only their changes printed, each with the time of the read that saw it.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "client/output.h"

namespace cnet::client {

class ChangePrinter {
public:
    // Table: "12:00:01.234567  D100  42  0x002A"; JSON: one object a line,
    // {"ts":"2026-12-30T12:00:01.234567Z","address":"D100","value":42,"hex":"0x002A"}.
    ChangePrinter(Format format, std::FILE *out) : format_(format), out_(out) {}

    // Prints the value when it is the address's first or differs from the
    // last one printed for it; true when it printed.
    bool Note(const Row &row, std::chrono::system_clock::time_point when);
    // The address's value is not known (a failed read): the next value read
    // is printed whatever it is.
    void Forget(const std::string &address) { last_.erase(address); }
    size_t changes() const { return changes_; }

private:
    Format format_;
    std::FILE *out_;
    std::map<std::string, std::string> last_;  // address to its last hex
    size_t changes_ = 0;
};

// "2026-12-30T12:00:01.234567Z"
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace cnet::client
