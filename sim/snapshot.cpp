/*
 * Writes a simulator's stations, nonzero cells and live rules as JSON, and reads them back.
 * Loading has two phases: the whole document is first checked and gathered into lists, and only
 * then is the simulator changed, so a failed load leaves it untouched. ReadArea and ParseNumber do
 * the checking and report through a bool and an error text. Loading adds to what is there: cells
 * that the snapshot does not name keep their values.
 */
#include "sim/snapshot.h"

#include <rapidjson/document.h>

#include <charconv>
#include <map>
#include <vector>

#include "base/json_writer.h"

namespace cnet::sim {
namespace {

// One checked value waiting to be stored. For a contact the value is 0 or 1.
struct Cell {
    uint8_t station;
    char letter;
    bool contact;
    int32_t address;
    uint16_t value;
};

// The members of an object, in order. (Walking them by index keeps clear of
// the iterator comparison that C++20 finds ambiguous in RapidJSON.)
std::vector<const rapidjson::Value::Member *> Members(const rapidjson::Value &object) {
    // The pointers reach into the object itself, so they hold only while the document lives and is
    // not changed.
    std::vector<const rapidjson::Value::Member *> members;
    for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i)
        members.push_back(&*(object.MemberBegin() + i));
    return members;
}

// The whole text must be the number: from_chars stops at the first character that does not fit, so
// "12a" fails the test on end. value may be overwritten even when the result is false.
bool ParseNumber(std::string_view text, int64_t low, int64_t high, int64_t &value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

// Cells read before a bad entry stay in the list on failure; the caller must then drop it, as
// LoadSnapshot does by returning.
bool ReadArea(const rapidjson::Value &area, uint8_t station, char letter, bool contact,
              std::vector<Cell> &cells, std::string &error) {
    const std::string where =
        "station " + std::to_string(station) + " area " + letter + (contact ? "X" : "W");
    if (!area.IsObject()) {
        error = where + " is not an object of address: value";
        return false;
    }
    for (const auto &member : Members(area)) {
        int64_t address = 0;
        const std::string_view key(member->name.GetString(), member->name.GetStringLength());
        if (!ParseNumber(key, 0, PlcMemory::kAddresses - 1, address)) {
            error = where + ": address '" + std::string(key) + "' is not 0 to 9999";
            return false;
        }
        const int64_t high = contact ? 1 : 65535;
        // IsInt64 comes first because GetInt64 may be called only on such a value; it also turns
        // away strings and fractions such as 1.5.
        if (!member->value.IsInt64() || member->value.GetInt64() < 0 || member->value.GetInt64() > high) {
            error = where + " address " + std::string(key) + ": value must be 0 to " + std::to_string(high);
            return false;
        }
        // The casts lose nothing after the checks above. Keys such as "5" and "05" name the same
        // address; both are kept, and the later one wins when the cells are stored.
        cells.push_back({station, letter, contact, static_cast<int32_t>(address),
                         static_cast<uint16_t>(member->value.GetInt64())});
    }
    return true;
}

}  // namespace

// Saves what the memory holds now. The live rules are not applied first, so a live word is saved
// with its stored value.
std::string SaveSnapshot(const Simulator &simulator) {
    base::JsonWriter out;
    out.BeginObject();
    out.Key("stations");
    out.BeginObject();
    for (uint8_t station : simulator.Stations()) {
        // The numbers come from Stations(), so the pointer is not null.
        const PlcMemory &memory = *simulator.Station(station);
        out.Key(std::to_string(station));
        out.BeginObject();
        for (const bool contact : {false, true}) {
            for (char letter : contact ? PlcMemory::kContactAreas : PlcMemory::kWordAreas) {
                const char name[2] = {letter, contact ? 'X' : 'W'};
                // name has no terminating zero, so its length is given.
                out.Key(std::string_view(name, 2));
                out.BeginObject();
                for (int32_t address = 0; address < PlcMemory::kAddresses; ++address) {
                    const unsigned value =
                        contact ? memory.Contact(letter, address) : memory.Word(letter, address);
                    // Zeros are left out to keep the text short; an area with no other values
                    // still appears, as an empty object.
                    if (value == 0) continue;
                    out.Member(std::to_string(address), value);
                }
                out.EndObject();
            }
        }
        out.EndObject();
    }
    out.EndObject();
    // The key is written only when there are rules, and LoadSnapshot accepts a document without
    // it.
    if (!simulator.live().empty()) {
        out.Key("live");
        out.BeginArray();
        for (const LiveRule &rule : simulator.live().rules()) out.String(rule.Format());
        out.EndArray();
    }
    out.EndObject();
    return out.str() + "\n";  // a text file: one line
}

bool LoadSnapshot(Simulator &simulator, std::string_view json, std::string &error) {
    rapidjson::Document document;
    // The iterative parser does not recurse, so deeply nested input cannot exhaust the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    if (document.HasParseError()) {
        error = "not valid JSON (at byte " + std::to_string(document.GetErrorOffset()) + ")";
        return false;
    }
    // The order matters: HasMember needs an object, and operator[] needs a member that exists.
    if (!document.IsObject() || !document.HasMember("stations") || !document["stations"].IsObject()) {
        error = "expected an object with a \"stations\" object";
        return false;
    }
    std::vector<Cell> cells;
    std::vector<uint8_t> stations;
    for (const auto &station : Members(document["stations"])) {
        int64_t number = 0;
        const std::string_view key(station->name.GetString(), station->name.GetStringLength());
        if (!ParseNumber(key, 0, 255, number)) {
            error = "station '" + std::string(key) + "' is not 0 to 255";
            return false;
        }
        if (!station->value.IsObject()) {
            error = "station " + std::string(key) + " is not an object of areas";
            return false;
        }
        stations.push_back(static_cast<uint8_t>(number));
        for (const auto &area : Members(station->value)) {
            const std::string_view name(area->name.GetString(), area->name.GetStringLength());
            // The second character decides, so word and contact are never both true, and contact
            // alone tells ReadArea which kind it has.
            const bool word = name.size() == 2 && name[1] == 'W' && PlcMemory::IsWordArea(name[0]);
            const bool contact = name.size() == 2 && name[1] == 'X' && PlcMemory::IsContactArea(name[0]);
            if (!word && !contact) {
                error = "station " + std::string(key) + ": unknown area '" + std::string(name) +
                        "' (expected PW MW LW FW DW SW KW TW CW TX CX)";
                return false;
            }
            if (!ReadArea(area->value, static_cast<uint8_t>(number), name[0], contact, cells, error))
                return false;
        }
    }
    // Rules are gathered first too, so a bad third rule does not leave the first two in the
    // simulator.
    std::vector<LiveRule> live;
    if (document.HasMember("live")) {
        const rapidjson::Value &rules = document["live"];
        if (!rules.IsArray()) {
            error = "\"live\" is not an array of rules such as \"D100=ramp:0..1000/10s\"";
            return false;
        }
        for (rapidjson::SizeType i = 0; i < rules.Size(); ++i) {
            LiveRule rule;
            std::string why;
            if (!rules[i].IsString()) {
                error = "\"live\" rule " + std::to_string(i + 1) + " is not a string";
                return false;
            }
            if (!ParseLiveRule(std::string_view(rules[i].GetString(), rules[i].GetStringLength()), rule, why)) {
                error = "\"live\" rule " + std::to_string(i + 1) + ": " + why;
                return false;
            }
            live.push_back(rule);
        }
    }
    // Nothing below returns an error. Stations come first because the cells need their memory, and
    // a station without any areas is still played.
    for (uint8_t station : stations) simulator.AddStation(station);
    for (const LiveRule &rule : live) simulator.live().Add(rule);
    for (const Cell &c : cells) {
        // Each cell's station number was put in stations before its areas were read, so it has
        // been added and the pointer is not null.
        PlcMemory &memory = *simulator.Station(c.station);
        if (c.contact) {
            memory.SetContact(c.letter, c.address, c.value != 0);
        } else {
            memory.SetWord(c.letter, c.address, c.value);
        }
    }
    return true;
}

}  // namespace cnet::sim
