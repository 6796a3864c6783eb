// Typed values read from and written to a PLC through a connection: the
// requests a read or a write of COUNT values at an address takes (runs of
// words, bits of words, one contact per frame), planned and checked before
// anything is sent. cnetctl and the Python module both move values so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/output.h"
#include "client/plc_address.h"
#include "client/value_codec.h"

namespace cnet::client {

// Sees the result of every request; throws to end the read or write (a
// failure, a stop), or returns to go on with the next request.
using ResultCheck = std::function<void(int32_t result)>;

// What a read of COUNT values at an address moves.
struct ReadPlan {
    PlcAddress address;
    int count = 1;  // values, bits, contacts or characters (ascii)
    int words = 0;  // word reads: the words of the run
};

// Throws base::UsageError ("COUNT: D9990 has only 10 words up to address
// 9999") when the values run past the last address.
ReadPlan PlanRead(const PlcAddress &address, int count, ValueType type);

// The values of the plan, one row each (ascii: one row of all characters;
// bits and contacts: 0 or 1), read from `station`.
std::vector<Row> ReadRows(Connection &connection, int16_t station, const ReadPlan &plan, ValueType type,
                          WordOrder order, const ResultCheck &check);

// What a write moves: the words of the typed values, or the bits.
struct WritePlan {
    PlcAddress address;
    ValueType type = ValueType::kU16;
    std::vector<uint16_t> words;  // word addresses
    std::vector<bool> bits;       // bits of words and contacts

    size_t units() const { return address.kind == AddressKind::kWord ? words.size() : bits.size(); }
};

// Every value checked and encoded before anything is sent; throws
// base::UsageError ("write: ...", or the codec's words for a bad value).
WritePlan PlanWrite(const PlcAddress &address, const std::vector<std::string> &values, ValueType type,
                    WordOrder order);

// Words per write request: the most that fit one frame (59 words with the
// driver's default limits) in whole values, so that a failed write never
// leaves a value half written across two frames.
inline constexpr int kWordsPerWriteFrame = 59;

void WriteValues(Connection &connection, int16_t station, const WritePlan &plan, const ResultCheck &check);

}  // namespace cnet::client
