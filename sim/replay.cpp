/*
 * Turns a flat list of capture records into exchanges, each a request with the answers that
 * followed it, then matches live requests against them in order. The constructor does the grouping
 * and checking, so a finished Replay holds at least one exchange. Take moves next_ forward past
 * the exchange it matched and never back, and Finish reports what lies from next_ to the end.
 * Stations reads only the recorded requests and does not depend on next_.
 */
#include "sim/replay.h"

#include <algorithm>
#include <set>

#include <cstdio>
#include "protocol/cnet_text.h"

namespace cnet::sim {
namespace {

using host::CaptureDirection;
using host::CaptureKind;

// Records that do not say their direction (a listener's) take it from their first byte.
CaptureDirection DirectionOf(const host::CaptureRecord &record) {
    if (record.direction != CaptureDirection::kUnknown || record.bytes.empty()) return record.direction;
    if (record.bytes[0] == protocol::kEnq) return CaptureDirection::kToPlc;
    if (record.bytes[0] == protocol::kAck || record.bytes[0] == protocol::kNak) return CaptureDirection::kFromPlc;
    return CaptureDirection::kUnknown;
}

// Needs at least one byte: the constructor refuses empty frames before it calls this.
std::string FirstByte(const std::vector<uint8_t> &bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "it starts with 0x%02X", bytes[0]);
    return text;
}

}  // namespace

Replay::Replay(const std::vector<host::CaptureRecord> &records, const std::string &name) {
    // Time of the latest request. It is read only once exchanges_ holds one, so it is set by then.
    std::chrono::system_clock::time_point asked;
    for (size_t i = 0; i < records.size(); ++i) {
        const host::CaptureRecord &r = records[i];
        const std::string where = name + ": record " + std::to_string(i + 1) + ": ";
        const CaptureDirection direction = DirectionOf(r);
        if (r.kind == CaptureKind::kFrame && r.bytes.empty()) throw ReplayError(where + "a frame without bytes");
        if (direction == CaptureDirection::kToPlc) {
            if (r.kind != CaptureKind::kFrame) continue;  // the master's noise: nothing to answer
            if (r.bytes[0] != protocol::kEnq) {
                throw ReplayError(where + "a frame to the PLC that is no Cnet request (" + FirstByte(r.bytes) +
                                  ", not ENQ): not a capture of this protocol");
            }
            ReplayExchange exchange;
            exchange.number = exchanges_.size() + 1;
            exchange.record = i + 1;
            exchange.request = r.bytes;
            exchanges_.push_back(std::move(exchange));
            asked = r.when;
            continue;
        }
        // A record whose direction is still unknown is passed over without an error, so it never
        // reaches the ACK/NAK check below.
        if (direction != CaptureDirection::kFromPlc) continue;
        if (r.kind == CaptureKind::kFrame && r.bytes[0] != protocol::kAck && r.bytes[0] != protocol::kNak) {
            throw ReplayError(where + "a frame from the PLC that is no Cnet answer (" + FirstByte(r.bytes) +
                              ", neither ACK nor NAK): not a capture of this protocol");
        }
        if (exchanges_.empty()) continue;  // before the first request: nobody asked for it
        // Delays count from the request, not from the answer before: answers after 5 ms and 9 ms
        // store 5000 and 9000. A record stamped earlier than its request gets 0.
        const auto delay = std::max(std::chrono::duration_cast<std::chrono::microseconds>(r.when - asked),
                                    std::chrono::microseconds(0));
        exchanges_.back().answers.push_back({delay, r.kind, r.bytes});
    }
    if (exchanges_.empty()) throw ReplayError(name + ": holds no request to replay");
}

const ReplayExchange *Replay::Take(std::span<const uint8_t> request, std::vector<Departure> &departures) {
    for (size_t i = next_; i < exchanges_.size(); ++i) {
        // With both ends given, std::equal compares lengths too, so a mere prefix does not match.
        if (!std::equal(request.begin(), request.end(), exchanges_[i].request.begin(), exchanges_[i].request.end())) {
            continue;
        }
        // With next_ at 2 and a match at index 4, indexes 2 and 3 were skipped: the departure
        // names requests 3 to 4, and next_ becomes 5.
        if (i > next_) {
            departures.push_back({Departure::Kind::kSkipped, exchanges_[next_].number, exchanges_[i - 1].number, {},
                                  exchanges_[next_].request});
        }
        next_ = i + 1;
        return &exchanges_[i];
    }
    // next_ stays where it is, so an unexpected request uses up no recorded exchange.
    Departure d{Departure::Kind::kUnexpected, 0, 0, {request.begin(), request.end()}, {}};
    if (next_ < exchanges_.size()) {
        d.first = d.last = exchanges_[next_].number;
        d.expected = exchanges_[next_].request;
    }
    departures.push_back(std::move(d));
    return nullptr;
}

std::vector<Departure> Replay::Finish() const {
    if (next_ >= exchanges_.size()) return {};
    return {{Departure::Kind::kUnfinished, exchanges_[next_].number, exchanges_.back().number, {},
             exchanges_[next_].request}};
}

std::vector<uint8_t> Replay::Stations() const {
    // The set drops duplicates and gives the stations in ascending order.
    std::set<uint8_t> stations;
    for (const ReplayExchange &e : exchanges_) {
        if (e.request.size() >= 3 && protocol::IsHexDigit(e.request[1]) && protocol::IsHexDigit(e.request[2])) {
            stations.insert(protocol::ReadHexByte(&e.request[1]));
        }
    }
    return {stations.begin(), stations.end()};
}

}  // namespace cnet::sim
