#include "client/value_io.h"

#include <algorithm>

#include "base/option_values.h"
#include "client/word_bits.h"

namespace cnet::client {
namespace {

DecodedValue BitValue(bool on) { return {on ? "1" : "0", on ? "1" : "0", on ? "0x1" : "0x0"}; }

}  // namespace

ReadPlan PlanRead(const PlcAddress &address, int count, ValueType type) {
    ReadPlan plan;
    plan.address = address;
    plan.count = count;
    const int32_t left = 10000 - address.number;  // units up to address 9999
    if (address.kind == AddressKind::kWord) {
        plan.words = type == ValueType::kAscii ? AsciiWords(count) : count * WordsPerValue(type);
        if (plan.words > left) {
            throw base::UsageError("COUNT: " + address.Format() + " has only " + std::to_string(left) +
                                   " words up to address 9999");
        }
    } else if (address.kind == AddressKind::kWordBit) {
        if (address.number + (address.bit + count - 1) / 16 > 9999) {
            throw base::UsageError("COUNT: the bits run past word 9999");
        }
    } else if (count > left) {
        throw base::UsageError("COUNT: " + address.Format() + " has only " + std::to_string(left) +
                               " contacts up to 9999");
    }
    return plan;
}

std::vector<Row> ReadRows(Connection &connection, int16_t station, const ReadPlan &plan, ValueType type,
                          WordOrder order, const ResultCheck &check) {
    const PlcAddress &a = plan.address;
    std::vector<Row> rows;
    switch (a.kind) {
        case AddressKind::kWord: {
            std::vector<uint8_t> data(2 * static_cast<size_t>(plan.words));
            const auto bytes = static_cast<uint16_t>(data.size());
            RegInfo request{0, a.regType, CNET_ACCESS_WORD, bytes, a.number, 0, data.data(), bytes};
            check(connection.ReadFrom(station, request));
            std::vector<uint16_t> words(static_cast<size_t>(plan.words));
            for (size_t i = 0; i < words.size(); ++i) {
                words[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
            }
            if (type == ValueType::kAscii) {
                rows.push_back({a.Format(), DecodeValue(type, words.data(), words.size(), order)});
                break;
            }
            const int per = WordsPerValue(type);
            rows.reserve(static_cast<size_t>(plan.count));
            for (int i = 0; i < plan.count; ++i) {
                rows.push_back({a.Format(i * per),
                                DecodeValue(type, &words[static_cast<size_t>(i * per)], static_cast<size_t>(per),
                                            order)});
            }
            break;
        }
        case AddressKind::kWordBit: {
            // Bit n of the word as the PLC holds it, whatever the driver's
            // HighLowByte setting.
            std::vector<bool> bits;
            check(ReadWordBits(connection, station, a.regType, a.number, a.bit, static_cast<size_t>(plan.count),
                               bits));
            for (int i = 0; i < plan.count; ++i) rows.push_back({a.Format(i), BitValue(bits[static_cast<size_t>(i)])});
            break;
        }
        case AddressKind::kContact:
            // A contact frame carries one bit: one request per contact.
            for (int i = 0; i < plan.count; ++i) {
                uint8_t bit = 0;
                RegInfo request{0, a.regType, CNET_ACCESS_BIT, 1, a.number + i, 0, &bit, 1};
                check(connection.ReadFrom(station, request));
                rows.push_back({a.Format(i), BitValue(bit & 1)});
            }
            break;
    }
    return rows;
}

WritePlan PlanWrite(const PlcAddress &address, const std::vector<std::string> &values, ValueType type,
                    WordOrder order) {
    WritePlan plan;
    plan.address = address;
    plan.type = type;
    if (address.kind == AddressKind::kWord) {
        if (type == ValueType::kAscii && values.size() != 1) throw base::UsageError("write: --type ascii takes one text");
        for (const std::string &v : values) {
            const auto encoded = EncodeValue(type, v, order);
            plan.words.insert(plan.words.end(), encoded.begin(), encoded.end());
        }
        if (address.number + static_cast<int64_t>(plan.words.size()) > 10000 || plan.words.size() > 32767) {
            throw base::UsageError("write: " + std::to_string(plan.words.size()) + " words from " + address.Format() +
                                   " run past address 9999");
        }
    } else {
        for (const std::string &v : values) plan.bits.push_back(ParseBitValue(v));
        const auto n = static_cast<int64_t>(plan.bits.size());
        const int64_t last = address.kind == AddressKind::kContact ? address.number + n - 1
                                                                   : address.number + (address.bit + n - 1) / 16;
        if (last > 9999 || plan.bits.size() > 32767) throw base::UsageError("write: the values run past address 9999");
    }
    return plan;
}

void WriteValues(Connection &connection, int16_t station, const WritePlan &plan, const ResultCheck &check) {
    const PlcAddress &a = plan.address;
    if (a.kind == AddressKind::kWord) {
        const int per = plan.type == ValueType::kAscii ? 1 : WordsPerValue(plan.type);
        const auto chunk = static_cast<size_t>(kWordsPerWriteFrame / per * per);
        for (size_t at = 0; at < plan.words.size(); at += chunk) {
            const size_t n = std::min(chunk, plan.words.size() - at);
            std::vector<uint8_t> data;
            data.reserve(2 * n);
            for (size_t i = at; i < at + n; ++i) {
                data.insert(data.end(),
                            {static_cast<uint8_t>(plan.words[i] >> 8), static_cast<uint8_t>(plan.words[i])});
            }
            const auto bytes = static_cast<uint16_t>(data.size());
            RegInfo request{0, a.regType, CNET_ACCESS_WORD, bytes, a.number + static_cast<int32_t>(at), 0,
                            data.data(), bytes};
            check(connection.WriteTo(station, request));
        }
    } else if (a.kind == AddressKind::kWordBit) {
        check(WriteWordBits(connection, station, a.regType, a.number, a.bit, plan.bits));
    } else {
        for (size_t i = 0; i < plan.bits.size(); ++i) {
            uint8_t bit = plan.bits[i] ? 1 : 0;
            RegInfo request{0, a.regType, CNET_ACCESS_BIT, 1, a.number + static_cast<int32_t>(i), 0, &bit, 1};
            check(connection.WriteTo(station, request));
        }
    }
}

}  // namespace cnet::client
