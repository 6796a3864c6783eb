// Printing values as a table, JSON or CSV.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "client/value_codec.h"

namespace cnet::client {

enum class Format { kTable, kJson, kCsv };
Format ParseFormat(std::string_view text);

struct Row {
    std::string address;
    DecodedValue value;
};

class Printer {
public:
    Printer(Format format, std::FILE *out) : format_(format), out_(out) {}
    // One read's rows; `round` numbers the rounds of a poll (0: a single read).
    void Rows(const std::vector<Row> &rows, int round = 0);
    Format format() const { return format_; }

private:
    Format format_;
    std::FILE *out_;
    bool headerDone_ = false;
};

}  // namespace cnet::client
