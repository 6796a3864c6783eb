#include "client/watch.h"

#include "base/calendar_time.h"

#include <ctime>

#include "base/json_writer.h"
#include "client/attempt_trace.h"

namespace cnet::client {

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const auto seconds = static_cast<std::time_t>(micros / 1000000);
    const std::tm utc = base::UtcTimeOf(seconds);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%06lldZ", stamp, static_cast<long long>(micros % 1000000));
    return text;
}

bool ChangePrinter::Note(const Row &row, std::chrono::system_clock::time_point when) {
    // The hex form tells every value apart, whatever its type.
    const auto found = last_.find(row.address);
    if (found != last_.end() && found->second == row.value.hex) return false;
    last_[row.address] = row.value.hex;
    ++changes_;
    if (format_ == Format::kJson) {
        base::JsonWriter json;
        json.BeginObject().Member("ts", UtcTimestamp(when)).Member("address", row.address);
        json.Key("value").Json(row.value.json).Member("hex", row.value.hex).EndObject();
        std::fprintf(out_, "%s\n", json.str().c_str());
    } else {
        std::fprintf(out_, "%s  %-8s %s  %s\n", TimeOfDay(when).c_str(), row.address.c_str(), row.value.text.c_str(),
                     row.value.hex.c_str());
    }
    std::fflush(out_);
    return true;
}

}  // namespace cnet::client
