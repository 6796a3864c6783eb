/*
 * Prints the rows of a read as an aligned table, JSON or CSV, in the format picked by a
 * command-line word. Each call to Printer::Rows writes one read: round 0 stands for a read without
 * a number, a higher round for a numbered one. The header flag lasts from call to call, so what a
 * table or CSV call prints depends on the calls before it on the same Printer.
 */
#include "client/output.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/option_values.h"

namespace cnet::client {
namespace {

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string CsvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

Format ParseFormat(std::string_view text) {
    if (text == "table") return Format::kTable;
    if (text == "json") return Format::kJson;
    if (text == "csv") return Format::kCsv;
    throw base::UsageError("--format: expected table, json or csv, got '" + std::string(text) + "'");
}

void Printer::Rows(const std::vector<Row> &rows, int round) {
    switch (format_) {
        case Format::kTable: {
            // The starting widths are the lengths of the headings "address" and "value"; longer
            // cells widen a column for this call only.
            size_t addressWidth = 7, valueWidth = 5;
            for (const Row &r : rows) {
                addressWidth = std::max(addressWidth, r.address.size());
                valueWidth = std::max(valueWidth, r.value.text.size());
            }
            if (round > 0) std::fprintf(out_, "round %d\n", round);
            // Widths can change between calls, so each numbered round repeats the heading; without
            // rounds it is printed once per Printer.
            if (!headerDone_ || round > 0) {
                std::fprintf(out_, "%-*s  %-*s  %s\n", static_cast<int>(addressWidth), "address",
                             static_cast<int>(valueWidth), "value", "hex");
                headerDone_ = true;
            }
            for (const Row &r : rows) {
                std::fprintf(out_, "%-*s  %-*s  %s\n", static_cast<int>(addressWidth), r.address.c_str(),
                             static_cast<int>(valueWidth), r.value.text.c_str(), r.value.hex.c_str());
            }
            break;
        }
        case Format::kJson: {
            // One array per read: a poll prints one per line.
            base::JsonWriter json;
            json.BeginArray();
            for (const Row &r : rows) {
                json.BeginObject().Member("address", r.address).Key("value").Json(r.value.json);
                json.Member("hex", r.value.hex);
                if (round > 0) json.Member("round", round);
                json.EndObject();
            }
            json.EndArray();
            std::fprintf(out_, "%s\n", json.str().c_str());
            break;
        }
        case Format::kCsv:
            if (!headerDone_) {
                // The first call fixes the columns, while later rows go by the round of their own
                // call. Calls on one Printer must therefore all have a round or all have none, or
                // the rows stop matching the header.
                std::fputs(round > 0 ? "round,address,value,hex\n" : "address,value,hex\n", out_);
                headerDone_ = true;
            }
            for (const Row &r : rows) {
                if (round > 0) std::fprintf(out_, "%d,", round);
                std::fprintf(out_, "%s,%s,%s\n", CsvField(r.address).c_str(), CsvField(r.value.text).c_str(),
                             r.value.hex.c_str());
            }
            break;
    }
    // Pushes each read out at once, so a program that reads a poll through a pipe sees a round as
    // soon as it is printed.
    std::fflush(out_);
}

}  // namespace cnet::client
