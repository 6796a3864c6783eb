/*
 * Turns the gateway's TOML text into a checked GatewayConfig, or throws a ConfigError for the
 * first thing wrong, with its place in the text where it has one. LoadConfig reads the text, has
 * ParseConfig build the settings, then works out the state folder and moves relative spool and
 * command paths into it. ParseConfig wraps the tables in Table objects, which remember the keys
 * asked for, so that Done, called after the reads, can refuse the rest. [mqtt] must be read before
 * [sparkplug], which is checked against its outputs and TLS choice; scan intervals are handed down
 * from the file to line, station and tag.
 */
#include "gateway/core/config.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cctype>
#include <limits>
#include <map>
#include <set>

#include "base/bounded_file.h"
#include "base/option_values.h"
#include "gateway/core/clock.h"
#include "gateway/core/listen_address.h"
#include "host/line_open.h"
#include "host/line_options.h"

namespace cnet::gateway::inline model {
namespace {

std::string Where(const std::string &origin, const toml::source_region &region) {
    return origin + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column);
}

// One TOML table, read key by key; keys nobody asked for are errors, so a
// misspelt option never goes unnoticed.
class Table {
public:
    Table(const toml::table &table, const std::string &origin, std::string path)
        : table_(table), origin_(origin), path_(std::move(path)) {}

    // Throws, and is marked so: the readers below dereference a node right after a failed type
    // check would have left through here, so a version that returned would let them read a value
    // of the wrong type.
    [[noreturn]] void Fail(const toml::node &node, const std::string &what) const {
        throw ConfigError(Where(origin_, node.source()) + ": " + what);
    }
    // Something missing from the table: named with the table (the top of
    // the file has no position worth naming).
    [[noreturn]] void Fail(const std::string &what) const {
        if (path_.empty()) throw ConfigError(origin_ + ": " + what);
        throw ConfigError(Where(origin_, table_.source()) + ": " + path_ + ": " + what);
    }
    // Builds the full name shown in messages. Names nest through Tables and Child, so the second
    // station of the first line is "line[0].station[1]", and its number is
    // "line[0].station[1].number".
    std::string Name(const std::string &key) const { return path_.empty() ? key : path_ + "." + key; }

    // Returns null for an absent key, and marks the key as known whether it is there or not.
    // Asking again costs nothing, so callers come back here for the node when they need a position
    // for an error.
    const toml::node *Node(const std::string &key) {
        used_.insert(key);
        return table_.get(key);
    }
    // The fallback is for an absent key; a value of another type is an error and does not fall
    // back. Where the fallback is "", a key written as "" looks the same as a missing one, and
    // callers that must tell them apart ask Node.
    std::string String(const std::string &key, const std::string &fallback) {
        const toml::node *n = Node(key);
        if (n == nullptr) return fallback;
        if (!n->is_string()) Fail(*n, Name(key) + " must be a string");
        return **n->as_string();
    }
    // The range applies to a value in the file, not to the fallback, so a caller can pass a
    // fallback outside it to recognise an absent key. Callers that narrow the result to int rely
    // on their upper bound fitting one.
    int64_t Integer(const std::string &key, int64_t fallback, int64_t low, int64_t high) {
        const toml::node *n = Node(key);
        if (n == nullptr) return fallback;
        if (!n->is_integer()) Fail(*n, Name(key) + " must be a whole number");
        const int64_t v = **n->as_integer();
        if (v < low || v > high) {
            Fail(*n, Name(key) + " must be from " + std::to_string(low) + " to " + std::to_string(high));
        }
        return v;
    }
    double Number(const std::string &key, double fallback) {
        const toml::node *n = Node(key);
        if (n == nullptr) return fallback;
        // A whole number is taken too, so that scale = 2 means the same as scale = 2.0.
        if (n->is_integer()) return static_cast<double>(**n->as_integer());
        // TOML can spell inf and nan, which are floating point values and would pass a test of the
        // type alone. The type is tested first because as_floating_point gives null for other
        // types.
        if (!n->is_floating_point() || !std::isfinite(**n->as_floating_point())) {
            Fail(*n, Name(key) + " must be a finite number");
        }
        return **n->as_floating_point();
    }
    bool Boolean(const std::string &key, bool fallback) {
        const toml::node *n = Node(key);
        if (n == nullptr) return fallback;
        if (!n->is_boolean()) Fail(*n, Name(key) + " must be true or false");
        return **n->as_boolean();
    }
    // The tables of an array of tables ([[line]]); none when absent.
    std::vector<Table> Tables(const std::string &key) {
        std::vector<Table> tables;
        const toml::node *n = Node(key);
        if (n == nullptr) return tables;
        const toml::array *array = n->as_array();
        // Reached by a table written as [line] instead of [[line]]: that is a single table, not an
        // array, and the message shows the brackets needed.
        if (array == nullptr) Fail(*n, Name(key) + " must be an array of tables ([[" + Name(key) + "]])");
        for (size_t i = 0; i < array->size(); ++i) {
            const toml::table *t = array->get(i)->as_table();
            if (t == nullptr) Fail(*array->get(i), Name(key) + " must hold tables");
            tables.emplace_back(*t, origin_, Name(key) + "[" + std::to_string(i) + "]");
        }
        return tables;
    }
    // An empty optional means that the table is absent, and the caller then keeps the defaults of
    // its config struct. A table that is present but empty is returned, and the fallbacks of the
    // caller's reads apply instead.
    std::optional<Table> Child(const std::string &key) {
        const toml::node *n = Node(key);
        if (n == nullptr) return std::nullopt;
        if (!n->is_table()) Fail(*n, Name(key) + " must be a table ([" + Name(key) + "])");
        return Table(*n->as_table(), origin_, Name(key));
    }
    // Every key of the table was read.
    void Done() const {
        // Compares against the keys asked for so far, so it must come after the last first-time
        // read of a key. It looks at this level alone: tables inside have a Table and a Done of
        // their own.
        for (const auto &[key, node] : table_) {
            if (used_.count(std::string(key.str())) == 0) Fail(node, "unknown option " + Name(std::string(key.str())));
        }
    }
    const toml::node &Self() const { return table_; }

private:
    // The table and the origin are borrowed, not copied: the parsed root and the origin string in
    // ParseConfig must outlive the Table objects made from them. A child refers to the parsed
    // nodes and not to its parent Table.
    const toml::table &table_;
    const std::string &origin_;
    std::string path_;
    // Keys asked for through Node, present in the file or not. Each Table object has its own set,
    // so a key read through one copy is not known to another.
    std::set<std::string> used_;
};

// Topics and client ids go to libmosquitto as C strings: a NUL would cut
// them short, and other control characters have no place in them either.
bool HoldsControlCharacter(const std::string &text) {
    // The byte is taken as unsigned: as a signed char, the bytes of UTF-8 text from 0x80 up would
    // be negative, compare below 0x20 and be refused as control characters.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A Sparkplug id (group, edge node, device, host): a topic level of its own.
bool IsSparkplugId(const std::string &id) {
    // A '/' would split the id into two topic levels, and '+' and '#' are MQTT's wildcards. The
    // size is in bytes, so an id outside ASCII reaches 256 with fewer characters.
    return !id.empty() && id.size() <= 256 && id.find_first_of("/+#") == std::string::npos &&
           !HoldsControlCharacter(id);
}
std::string SparkplugIdRule() { return "must not be empty nor hold '/', '+', '#' or control characters"; }

// Used for tags, lines and the gateway itself. The gateway's name becomes part of file names and
// the default client id, so leaving out '/' keeps it within one path component. isalnum needs the
// unsigned char: a negative value other than EOF is undefined for it.
bool IsTagName(const std::string &name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '-';
    });
}

// Matches the text exactly, case included. The error may dereference the "type" node because the
// caller's fallbacks, "bool" and "u16", are both in the list: a text that matches nothing must
// have come from the file.
TagType ParseTagType(Table &t, const std::string &text) {
    constexpr std::pair<std::string_view, TagType> kTypes[] = {
        {"u16", TagType::kU16}, {"s16", TagType::kS16}, {"u32", TagType::kU32},  {"s32", TagType::kS32},
        {"f32", TagType::kF32}, {"hex", TagType::kHex}, {"bool", TagType::kBool}, {"ascii", TagType::kAscii}};
    for (const auto &[name, type] : kTypes) {
        if (name == text) return type;
    }
    t.Fail(*t.Node("type"), "type must be u16, s16, u32, s32, f32, hex, bool or ascii, not '" + text + "'");
}

// Every raw value of the type, scaled, must stay a finite number: an
// infinity is no JSON number, and deadbands cannot compare it.
void CheckScaledRange(Table &t, const TagConfig &tag) {
    // Testing the two ends is enough, because scaling is linear and the values between them stay
    // between the scaled ends. With scale = 1e300 a u16 reaches about 6.6e304 and passes, while an
    // f32 would reach 3.4e338, which becomes infinity and is refused.
    double low = 0, high = 0;
    std::string range;
    switch (tag.type) {
        case TagType::kU16: low = 0, high = 65535, range = "0 to 65535"; break;
        case TagType::kS16: low = -32768, high = 32767, range = "-32768 to 32767"; break;
        case TagType::kU32: low = 0, high = 4294967295.0, range = "0 to 4294967295"; break;
        case TagType::kS32: low = -2147483648.0, high = 2147483647, range = "-2147483648 to 2147483647"; break;
        case TagType::kF32:
            low = -std::numeric_limits<float>::max(), high = std::numeric_limits<float>::max();
            range = "about -3.4e38 to 3.4e38";
            break;
        default: return;
    }
    if (std::isfinite(low * tag.scale + tag.offset) && std::isfinite(high * tag.scale + tag.offset)) return;
    // At least one of the two keys is in the file here: with the defaults, scale 1 and offset 0,
    // the ends stay as they are and are finite. The error points at scale if it is given, else at
    // offset.
    const toml::node *n = t.Node("scale") != nullptr ? t.Node("scale") : t.Node("offset");
    t.Fail(*n, "tag " + tag.name + ": scale and offset take a " + std::string(TagTypeName(tag.type)) + "'s values (" +
                   range + ") past the largest number (about 1.8e308): choose a smaller scale or offset");
}

// Reads the name first, so that later messages can give it, and then the address, which decides
// the default type and which types are allowed. The range check near the end needs the type and
// the length.
TagConfig ReadTag(Table &t, int defaultScanMs) {
    TagConfig tag;
    tag.name = t.String("name", "");
    if (!IsTagName(tag.name)) t.Fail("a tag needs a name of letters, digits, '_', '.' and '-' (at most 64)");
    const std::string address = t.String("address", "");
    try {
        tag.address = client::ParseAddress(address);
    } catch (const base::UsageError &e) {
        // Tells a missing address from a malformed one: a missing key has no node to take a
        // position from, so it is reported against the whole tag.
        if (t.Node("address") == nullptr) t.Fail("tag " + tag.name + " needs an address (D100, D100.3, TX5, TW5, ...)");
        t.Fail(*t.Node("address"), e.what());
    }
    // Whatever is not a plain word address counts as a bit, be it a bit inside a word (D100.3) or
    // a bit device (TX5).
    const bool bit = tag.address.kind != client::AddressKind::kWord;
    tag.type = ParseTagType(t, t.String("type", bit ? "bool" : "u16"));
    // Bit addresses and type bool must go together. The default type agrees with the address, so a
    // mismatch comes from a "type" in the file and its node exists. D100 with type bool gives
    // false against true and is refused.
    if (bit != (tag.type == TagType::kBool)) {
        t.Fail(*t.Node("type"), bit ? "a bit address (" + address + ") takes type bool"
                                    : "type bool needs a bit address (D100.3, TX5, CX5)");
    }
    // high-first leaves tag.wordOrder at the value TagConfig starts with, so that default has to
    // stay high-first for this text to be true.
    const std::string order = t.String("word_order", "high-first");
    if (order == "low-first") {
        tag.wordOrder = client::WordOrder::kLowFirst;
    } else if (order != "high-first") {
        t.Fail(*t.Node("word_order"), "word_order must be high-first or low-first");
    }
    // 0 stands for "not given" and is let through by the range, so the next check covers both a
    // missing length and an explicit length = 0 on an ascii tag.
    tag.length = static_cast<int>(t.Integer("length", 0, 0, 200));
    if (tag.type == TagType::kAscii && tag.length == 0) t.Fail("tag " + tag.name + " of type ascii needs a length");
    // Looks for the key and not for a value above 0, so that even length = 0 on a number tag is
    // refused.
    if (tag.type != TagType::kAscii && t.Node("length") != nullptr) {
        t.Fail(*t.Node("length"), "length is for ascii tags only");
    }
    tag.scanMs = static_cast<int>(t.Integer("scan_ms", defaultScanMs, 10, 86400000));
    tag.scale = t.Number("scale", 1.0);
    tag.offset = t.Number("offset", 0.0);
    // A zero scale would turn all raw values into the offset alone. The fallback is 1, so a zero
    // came from the file and the node exists.
    if (tag.scale == 0) t.Fail(*t.Node("scale"), "scale must not be 0");
    // Leaves u16, s16, u32, s32 and f32, the types that CheckScaledRange has limits for. The order
    // of the next two checks gives a scaled hex, bool or ascii tag its own message.
    const bool numeric = tag.type != TagType::kAscii && tag.type != TagType::kBool && tag.type != TagType::kHex;
    if (tag.Scaled() && !numeric) t.Fail("tag " + tag.name + ": scaling is for number types only");
    if (tag.Scaled()) CheckScaledRange(t, tag);
    tag.deadband = t.Number("deadband", 0.0);
    // NaN would slip through this comparison; Number has refused it already.
    if (tag.deadband < 0) t.Fail(*t.Node("deadband"), "deadband must not be negative");
    tag.writable = t.Boolean("writable", false);
    tag.unit = t.String("unit", "");
    // Finds the last word the tag covers: a u16 at D9999 ends at 9999 + 1 - 1 = 9999 and passes, a
    // u32 there ends at 10000 and is refused. Words() depends on type, length and address, so this
    // must follow them.
    if (tag.address.number + tag.Words() - 1 > 9999) t.Fail("tag " + tag.name + " runs past address 9999");
    t.Done();
    return tag;
}

// Reads one [[line]] with its stations and their tags. Port, serial settings and timing come
// first, then the driver document, then the stations, each with its own set for spotting
// duplicates.
LineConfig ReadLine(Table &t, int defaultScanMs) {
    LineConfig line;
    line.name = t.String("name", "");
    if (!IsTagName(line.name)) t.Fail("a line needs a name of letters, digits, '_', '.' and '-'");
    line.port = t.String("port", "");
    if (line.port.empty()) t.Fail("line " + line.name + " needs a port (a serial device or a pty path)");
    // Said with this file's keys and the line's name, not the command
    // line's options that cnetctl and cnetsim share the checks with.
    const int baud = static_cast<int>(t.Integer("baud", 9600, 1, 4000000));
    if (!host::IsStandardBaudRate(baud)) {
        t.Fail(*t.Node("baud"), "line " + line.name + ": baud " + std::to_string(baud) +
                                    " is no standard rate (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, ...)");
    }
    const std::string parity = t.String("parity", "none");
    try {
        // Called for its exception alone; the result is dropped, as ParseLineOptions below takes
        // the text again. Checking here gives an error that points at the parity key.
        host::ParseParity(parity);
    } catch (const base::UsageError &) {
        t.Fail(*t.Node("parity"), "line " + line.name + ": parity must be none, even or odd, not '" + parity + "'");
    }
    const int dataBits = static_cast<int>(t.Integer("data_bits", 8, 7, 8));
    const int stopBits = static_cast<int>(t.Integer("stop_bits", 1, 1, 2));
    try {
        // Baud rate and parity have passed on their own by now. What is still refused for the
        // settings taken together cannot be pinned on one key, so the error names the line.
        line.line = host::ParseLineOptions(baud, parity, dataBits, stopBits);
    } catch (const base::UsageError &e) {
        t.Fail("line " + line.name + ": " + e.what());
    }
    line.timeoutMs = static_cast<int>(t.Integer("timeout_ms", 500, 1, 600000));
    line.charTimeoutMs = static_cast<int>(t.Integer("char_timeout_ms", 0, 0, 60000));
    line.retries = static_cast<int>(t.Integer("retries", 3, 0, 255));
    line.sendDelayMs = static_cast<int>(t.Integer("send_delay_ms", 0, 0, 60000));
    // The fallback -1 is inside the range here, unlike the station number's below, so writing -1
    // is the same as leaving the key out.
    line.recoveryMs = static_cast<int>(t.Integer("recovery_ms", -1, -1, 60000));
    line.turnaroundMs = static_cast<int>(t.Integer("turnaround_ms", 5, 0, 10000));
    line.rs485.enabled = t.Boolean("rs485", false);
    line.rs485.delayBeforeMs = static_cast<int>(t.Integer("rs485_delay_before_ms", 0, 0, 1000));
    line.rs485.delayAfterMs = static_cast<int>(t.Integer("rs485_delay_after_ms", 0, 0, 1000));
    line.echo = t.Boolean("echo", false);
    if (line.rs485.enabled && !host::TransportOf(line.port).rs485) t.Fail("rs485 is for serial ports, not TCP lines");
    const std::string inline_ = t.String("driver_config", "");
    const std::string file = t.String("driver_config_file", "");
    // Both are read before this test, so both keys count as known to Done whichever one is used.
    if (!inline_.empty() && !file.empty()) t.Fail("give driver_config or driver_config_file, not both");
    if (!file.empty()) {
        try {
            // The text is read now and kept in the config. The path is used as written: LoadConfig
            // moves the spool and command paths into the state folder, but not this one.
            line.driverDocument = base::ReadRegularFile(file, base::kDocumentLimit, "driver configuration file");
        } catch (const base::FileError &e) {
            t.Fail(*t.Node("driver_config_file"), e.what());
        }
    } else if (!inline_.empty()) {
        line.driverDocument = inline_;
    }
    const int lineScanMs = static_cast<int>(t.Integer("scan_ms", defaultScanMs, 10, 86400000));
    // Station numbers must be unique within a line; the set is new for each line, so two lines may
    // both have a station 1.
    std::set<int> numbers;
    for (Table &s : t.Tables("station")) {
        StationConfig station;
        station.number = static_cast<int>(s.Integer("number", -1, 0, 255));  // -1: not given
        // The fallback -1 lies outside the range for file values, so a negative number here can
        // mean nothing but a missing key.
        if (station.number < 0) s.Fail("a station needs its number (0 to 255)");
        if (!numbers.insert(station.number).second) s.Fail("station " + std::to_string(station.number) + " is given twice");
        // The line's interval is the fallback for the station, and the station's for its tags.
        // With scan_ms = 500 on the line and 100 on one tag, that tag gets 100 and its neighbours
        // 500, unless the station sets its own.
        const int stationScanMs = static_cast<int>(s.Integer("scan_ms", lineScanMs, 10, 86400000));
        // The key's presence is tested first, because an absent device_id is fine and leaves
        // deviceId empty, for which SparkplugDeviceId makes up an id, while device_id = "" in the
        // file is refused.
        if (const toml::node *n = s.Node("device_id"); n != nullptr) {
            station.deviceId = s.String("device_id", "");
            if (!IsSparkplugId(station.deviceId)) s.Fail(*n, "device_id " + SparkplugIdRule());
        }
        // Names are compared exactly, so Temp and temp may stand side by side here;
        // CheckSparkplugNames refuses such a pair when Sparkplug output is on.
        std::set<std::string> names;
        for (Table &tagTable : s.Tables("tag")) {
            TagConfig tag = ReadTag(tagTable, stationScanMs);
            if (!names.insert(tag.name).second) tagTable.Fail("tag " + tag.name + " is given twice in this station");
            station.tags.push_back(std::move(tag));
        }
        s.Done();
        line.stations.push_back(std::move(station));
    }
    if (line.stations.empty()) t.Fail("line " + line.name + " has no stations ([[line.station]])");
    t.Done();
    return line;
}

// A file the run reads (a password, a certificate): there and readable
// now, so that --check finds what the run would fail on.
void CheckReadable(Table &t, const std::string &key, const std::string &path, size_t limit, const std::string &what) {
    // An empty path means the file is not configured. A path that is not empty came from the file,
    // since the callers' fallback is "", so the node used in the error exists. What is read is
    // thrown away: the attempt is the check.
    if (path.empty()) return;
    try {
        base::ReadRegularFile(path, limit, what);
    } catch (const base::FileError &e) {
        t.Fail(*t.Node(key), t.Name(key) + ": " + e.what());
    }
}

// A secret that others may read is used, with a warning, as ssh warns of
// a key file that is not private.
void CheckPrivate(const std::string &path, const std::string &what, std::vector<std::string> &warnings) {
    struct stat st {};
    // Tests the six permission bits of group and others: 0600 leaves none and passes quietly, 0640
    // is reported as open to its group and 0644 as open to others. A file that cannot be examined
    // gives no warning here; CheckReadable runs before this for the same paths and refuses one
    // that cannot be read.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    // Room for the four octal digits of at most 07777 and the closing NUL.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    warnings.push_back(what + " " + path + " is open to " +
                       ((st.st_mode & S_IRWXO) != 0 ? "others" : "its group") + " (mode " + mode +
                       "); it is used, but make it private to the user cnetgw runs as: chmod 600 " + path);
}

// Fills in the HTTP settings and reads the token itself from its file. The token is trimmed, then
// tested for being empty, for its characters and for its length, in that order, so that the length
// counted is that of the token as used.
void ReadHttp(Table &t, HttpConfig &http) {
    http.listen = t.String("listen", "");
    if (!http.listen.empty()) {
        const Result<ListenAddress> address = ParseListenAddress(http.listen);
        if (!address) t.Fail(*t.Node("listen"), "http.listen: " + address.why());
    }
    http.tokenFile = t.String("token_file", "");
    // Asking for the key makes it known, so a token written into the file gets this advice instead
    // of the "unknown option" from Done.
    if (t.Node("token") != nullptr) t.Fail(*t.Node("token"), "no token in this file: use http.token_file");
    if (!http.tokenFile.empty()) {
        const toml::node &where = *t.Node("token_file");
        try {
            http.token = base::ReadRegularFile(http.tokenFile, 4096, "token file");
        } catch (const base::FileError &e) {
            t.Fail(where, std::string("http.token_file: ") + e.what());
        }
        while (!http.token.empty() && std::isspace(static_cast<unsigned char>(http.token.back()))) http.token.pop_back();
        if (http.token.empty()) t.Fail(where, "http.token_file: " + http.tokenFile + " holds no token");
        // Accepts the bytes 0x21 to 0x7e. Whitespace was trimmed from the end alone, so a leading
        // space or a second line is still in the text and fails here.
        const bool visible = std::all_of(http.token.begin(), http.token.end(),
                                         [](unsigned char c) { return c > 0x20 && c < 0x7f; });
        if (!visible) {
            t.Fail(where, "http.token_file: the token in " + http.tokenFile +
                              " must be one line of visible ASCII characters, without spaces");
        }
        // Long enough that guessing it is hopeless (the server slows guessers down too).
        if (http.token.size() < kMinTokenLength) {
            t.Fail(where, "http.token_file: the token in " + http.tokenFile + " is " + std::to_string(http.token.size()) +
                              " characters long; it must have at least " + std::to_string(kMinTokenLength) +
                              " (make one with: head -c 32 /dev/urandom | base64 > " + http.tokenFile + ")");
        }
        struct stat st {};
        // Comes after the checks that refuse the token, so it concerns one that will be used. This
        // is a warning and does not stop the load; it is kept in tokenWarning, apart from the
        // config's list of warnings.
        if (::stat(http.tokenFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            http.tokenWarning = "warning: the token file " + http.tokenFile +
                                " can be read by other users; make it private: chmod 600 " + http.tokenFile;
        }
    }
    // A token without a listen address is an error; a listen address without a token is accepted
    // here.
    if (!http.tokenFile.empty() && http.listen.empty()) {
        t.Fail(*t.Node("token_file"), "http.token_file needs http.listen: there is no server to take writes");
    }
    t.Done();
}

// The fallbacks are the values RecorderConfig already holds, so its initialisers remain the one
// place for the recorder's defaults.
void ReadRecorder(Table &t, RecorderConfig &r) {
    r.frames = t.Integer("frames", r.frames, 0, 1000000);
    // The key is in KiB and the field in bytes: the default is shifted down to serve as fallback
    // and the result shifted up again, so max_kb = 16 gives 16384. A default that is not a whole
    // number of KiB would be rounded down on the way; anomaly_max_mb below does the same with MiB.
    r.maxBytes = t.Integer("max_kb", r.maxBytes >> 10, 16, int64_t{1} << 20) << 10;
    r.dir = t.String("dir", "");
    r.anomalyDir = t.String("anomaly_dir", "");
    r.anomalyFiles = t.Integer("anomaly_files", r.anomalyFiles, 1, 100000);
    r.anomalyMaxBytes = t.Integer("anomaly_max_mb", r.anomalyMaxBytes >> 20, 1, int64_t{1} << 20) << 20;
    r.afterFrames = t.Integer("after_frames", r.afterFrames, 0, 100000);
    r.afterMs = t.Integer("after_ms", r.afterMs, 0, 600000);
    r.minGapS = t.Integer("min_gap_s", r.minGapS, 0, 86400);
    t.Done();
}

// Ids and metric names that hosts tell apart only by case are refused:
// Sparkplug hosts may take them for one.
void CheckSparkplugNames(Table &top, const GatewayConfig &config) {
    // Maps the lower-case id to the id as written, for the whole gateway, since device ids must
    // differ across lines too. If line press has a station 1 with no device_id, its id is press-1;
    // a second station with device_id = "Press-1" finds that entry taken and the message shows
    // both spellings.
    std::map<std::string, std::string> devices;
    for (const LineConfig &line : config.lines) {
        for (const StationConfig &station : line.stations) {
            const std::string id = SparkplugDeviceId(line, station);
            const auto [it, added] = devices.emplace(Lower(id), id);
            if (!added) {
                top.Fail("sparkplug: line " + line.name + " station " + std::to_string(station.number) +
                         " has the device id " + id + ", which another station has" +
                         (it->second == id ? "" : " as " + it->second));
            }
            // Starts afresh for each station, so different devices may use the same tag name.
            // ReadLine has already refused exact duplicates, which is why a clash here is one of
            // case alone.
            std::map<std::string, std::string> metrics;
            for (const TagConfig &tag : station.tags) {
                const auto [m, fresh] = metrics.emplace(Lower(tag.name), tag.name);
                if (!fresh) {
                    top.Fail("sparkplug: tags " + m->second + " and " + tag.name + " of device " + id +
                             " differ only in case");
                }
            }
        }
    }
}

}  // namespace

// An explicit anomaly folder wins; otherwise it is "anomalies" inside the recorder's folder, so
// dir = "rec" gives rec/anomalies, and no dir at all gives ./anomalies under the working
// directory.
std::string RecorderConfig::AnomalyDir() const {
    if (!anomalyDir.empty()) return anomalyDir;
    return (dir.empty() ? std::string(".") : dir) + "/anomalies";
}

// Without a device_id, station 3 of line press becomes press-3. CheckSparkplugNames compares the
// ids made here, so a change to their form is covered by its check.
std::string SparkplugDeviceId(const LineConfig &line, const StationConfig &station) {
    return station.deviceId.empty() ? line.name + "-" + std::to_string(station.number) : station.deviceId;
}

// Indexed by the enum's value, so the names must stay in the order of TagType, and a new type
// needs its name added at the same place.
std::string_view TagTypeName(TagType type) {
    constexpr std::string_view kNames[] = {"u16", "s16", "u32", "s32", "f32", "hex", "bool", "ascii"};
    return kNames[static_cast<int>(type)];
}

// Counts the PLC words a tag covers. Ascii packs two characters to a word and rounds up, so a
// length of 5 takes (5 + 1) / 2 = 3 words. A bit inside a word counts the word holding it; a bit
// device counts none. The remaining types take one.
int TagConfig::Words() const {
    switch (type) {
        case TagType::kU32:
        case TagType::kS32:
        case TagType::kF32:
            return 2;
        case TagType::kAscii:
            return (length + 1) / 2;
        case TagType::kBool:
            return address.kind == client::AddressKind::kWordBit ? 1 : 0;
        default:
            return 1;
    }
}

// Starts from a copy of [mqtt]'s settings, so login, TLS files, QoS, prefix and keepalive are
// shared, and replaces just what [sparkplug] sets itself. When Sparkplug is the sole output,
// ParseConfig refuses both overrides and the copy comes back unchanged.
BrokerConfig GatewayConfig::SparkplugBroker() const {
    BrokerConfig own = broker;
    if (!sparkplug.clientId.empty()) own.clientId = sparkplug.clientId;
    // Replaces the whole list, so the other brokers of [mqtt] are no alternatives for this
    // session. The single-broker fields must follow the first entry, or they would still describe
    // [mqtt]'s broker.
    if (!sparkplug.addresses.empty()) {
        own.addresses = sparkplug.addresses;
        const BrokerAddress &first = own.addresses.front();
        own.uri = first.uri;
        own.host = first.host;
        own.port = first.port;
        own.tls = first.tls;
    }
    return own;
}

// Tries the commands path, then the spool's own file, then a default name in the state folder,
// such as cnetgw-gateway.commands.db for the default gateway name. With an empty stateDir that
// name stands alone and is relative to the working directory.
std::string GatewayConfig::CommandsPath() const {
    if (!commands.path.empty()) return commands.path;
    if (!spool.path.empty()) return spool.path;
    const std::string file = "cnetgw-" + name + ".commands.db";
    return stateDir.empty() ? file : stateDir + "/" + file;
}

// Keeps the single-broker fields equal to the head of the address list; to be called once the list
// is filled.
void BrokerConfig::UseFirst(const BrokerAddress &first) {
    uri = first.uri;
    host = first.host;
    port = first.port;
    tls = first.tls;
}

Result<BrokerAddress> ParseBrokerUri(const std::string &uri) {
    const Failure wrong = Fail("must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + uri + "'");
    BrokerAddress broker;
    std::string rest;
    if (uri.rfind("mqtt://", 0) == 0) {
        broker.tls = false;
        rest = uri.substr(7);
    } else if (uri.rfind("mqtts://", 0) == 0) {
        broker.tls = true;
        rest = uri.substr(8);
    } else {
        return wrong;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    int port = broker.tls ? 8883 : 1883;
    std::string host = rest;
    // An IPv6 address contains colons itself, so the brackets mark where it ends; the search for
    // the last colon in the other branch would cut such an address apart.
    if (!rest.empty() && rest[0] == '[') {  // [::1]:1883
        const size_t close = rest.find(']');
        if (close == std::string::npos) return wrong;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return wrong;
        if (!rest.empty()) rest = rest.substr(1);
        if (!rest.empty()) {
            try {
                port = static_cast<int>(base::ParseInteger(rest, 1, 65535, "port"));
            } catch (const base::UsageError &) {
                return wrong;
            }
        }
    } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        try {
            port = static_cast<int>(base::ParseInteger(rest.substr(colon + 1), 1, 65535, "port"));
        } catch (const base::UsageError &) {
            return wrong;
        }
    }
    if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) return wrong;
    broker.uri = uri;
    broker.host = host;
    broker.port = port;
    return broker;
}

// Works on the text alone and sets no state folder, which LoadConfig does. The tables are read in
// order of dependence: [mqtt], [sparkplug], the default client ids, then the lines; the comparison
// of Sparkplug names comes last because it needs all of them.
GatewayConfig ParseConfig(const std::string &text, const std::string &origin) {
    toml::table root;
    try {
        root = toml::parse(text, origin);
    } catch (const toml::parse_error &e) {
        // Turns the TOML library's exception into a ConfigError, so that syntax errors and wrong
        // values reach the caller in the same form.
        throw ConfigError(Where(origin, e.source()) + ": " + std::string(e.description()));
    }
    GatewayConfig config;
    Table top(root, origin, "");
    config.name = top.String("name", "gateway");
    // The default name passes this test, so a failure means that the key is in the file and its
    // node can be dereferenced.
    if (!IsTagName(config.name)) top.Fail(*top.Node("name"), "name must be letters, digits, '_', '.' and '-'");
    config.driverPath = top.String("driver", "");
    config.heartbeatMs = static_cast<int>(top.Integer("heartbeat_ms", 60000, 0, 86400000));  // 0: every scan
    config.groupMessages = top.Boolean("group_messages", false);
    const int scanMs = static_cast<int>(top.Integer("scan_ms", 1000, 10, 86400000));
    config.metrics = top.String("metrics", "");
    config.silentAfterScans = static_cast<int>(top.Integer("silent_after_scans", 3, 1, 1000000));
    config.silentIntervalMs = static_cast<int>(top.Integer("silent_interval_ms", 10000, 10, 86400000));
    if (std::optional<Table> spool = top.Child("spool")) {
        config.spool.path = spool->String("path", "");
        // Given in MiB and kept in bytes: the fallback 64 becomes 67108864. The fallbacks in this
        // block apply when [spool] is present; without the table, the struct's own defaults stand.
        config.spool.maxBytes = spool->Integer("max_mb", 64, 1, 1 << 20) << 20;
        config.spool.maxAgeS = spool->Integer("max_age_s", 7 * 86400, 1, int64_t{10} * 365 * 86400);
        spool->Done();
    }
    if (std::optional<Table> commands = top.Child("commands")) {
        config.commands.path = commands->String("path", "");
        config.commands.maxEntries = commands->Integer("max_entries", 10000, 1, 10000000);
        config.commands.maxAgeS = commands->Integer("max_age_s", 7 * 86400, 1, int64_t{10} * 365 * 86400);
        commands->Done();
    }
    if (std::optional<Table> http = top.Child("http")) ReadHttp(*http, config.http);
    if (std::optional<Table> recorder = top.Child("recorder")) ReadRecorder(*recorder, config.recorder);
    if (std::optional<Table> mqtt = top.Child("mqtt")) {
        BrokerConfig &b = config.broker;
        // One broker, or a list tried in turn when one cannot be reached.
        std::vector<std::pair<std::string, const toml::node *>> uris;
        if (const toml::node *n = mqtt->Node("uri"); n == nullptr) {
            // The built-in URI has no node to point at, and the errors in the loop below
            // dereference the node. The default in BrokerConfig must therefore be one that
            // ParseBrokerUri accepts.
            uris.emplace_back(b.uri, nullptr);
        } else if (n->is_string()) {
            uris.emplace_back(**n->as_string(), n);
        } else if (const toml::array *list = n->as_array(); list != nullptr) {
            if (list->empty()) mqtt->Fail(*n, "mqtt.uri must name at least one broker");
            // The URIs are copied, but the node pointers lead into the parsed root, which stays
            // alive until ParseConfig returns.
            for (const toml::node &item : *list) {
                if (!item.is_string()) mqtt->Fail(item, "mqtt.uri must be a string or an array of strings");
                uris.emplace_back(**item.as_string(), &item);
            }
        } else {
            mqtt->Fail(*n, "mqtt.uri must be a string or an array of strings");
        }
        for (const auto &[uri, node] : uris) {
            const Result<BrokerAddress> parsed = ParseBrokerUri(uri);
            if (!parsed) mqtt->Fail(*node, "uri " + parsed.why());
            const BrokerAddress &one = *parsed;
            for (const BrokerAddress &earlier : b.addresses) {
                if (earlier.uri == uri) mqtt->Fail(*node, "mqtt.uri names " + uri + " twice");
            }
            // One client for all of them: its TLS is set up once.
            if (!b.addresses.empty() && one.tls != b.addresses.front().tls) {
                mqtt->Fail(*node, "mqtt.uri: the brokers must all be mqtt:// or all mqtts://, not both");
            }
            b.addresses.push_back(one);
        }
        // The list has an entry by now: an empty array was refused above, and the other forms give
        // one URI. This must come before the TLS checks below, which use b.tls.
        b.UseFirst(b.addresses.front());
        b.clientId = mqtt->String("client_id", "");
        if (HoldsControlCharacter(b.clientId)) {
            mqtt->Fail(*mqtt->Node("client_id"), "client_id must not hold control characters");
        }
        b.username = mqtt->String("username", "");
        if (HoldsControlCharacter(b.username)) {
            mqtt->Fail(*mqtt->Node("username"), "username must not hold control characters");
        }
        b.passwordFile = mqtt->String("password_file", "");
        b.caFile = mqtt->String("ca_file", "");
        b.certFile = mqtt->String("cert_file", "");
        b.keyFile = mqtt->String("key_file", "");
        b.tlsInsecure = mqtt->Boolean("tls_insecure", false);
        if (mqtt->Node("password") != nullptr) {
            mqtt->Fail(*mqtt->Node("password"), "no password in this file: use password_file, or CNETGW_MQTT_PASSWORD");
        }
        if (!b.passwordFile.empty() && b.username.empty()) {
            mqtt->Fail(*mqtt->Node("password_file"), "mqtt.password_file needs a username: without one it is not used");
        }
        b.qos = static_cast<int>(mqtt->Integer("qos", 1, 0, 1));
        b.prefix = mqtt->String("prefix", "cnet");
        if (b.prefix.empty() || b.prefix.find_first_of("+#") != std::string::npos ||
            HoldsControlCharacter(b.prefix)) {
            // Only a prefix in the file can fail: the default passes.
            mqtt->Fail(*mqtt->Node("prefix"), "prefix must be topic levels without '+', '#' or control characters");
        }
        b.keepaliveSeconds = static_cast<int>(mqtt->Integer("keepalive_s", 30, 5, 3600));
        const std::string onStop = mqtt->String("on_stop", "stale");
        if (onStop != "stale" && onStop != "clear") {
            mqtt->Fail(*mqtt->Node("on_stop"), "on_stop must be stale or clear, not '" + onStop + "'");
        }
        config.clearOnStop = onStop == "clear";
        // One output, or a list of them side by side.
        std::vector<std::pair<std::string, const toml::node *>> payloads;
        if (const toml::node *n = mqtt->Node("payload"); n == nullptr) {
            payloads.emplace_back("json", nullptr);
        } else if (n->is_string()) {
            // The node is kept with each name, so that an error in a list points at the item and
            // not at the whole list.
            payloads.emplace_back(**n->as_string(), n);
        } else if (const toml::array *list = n->as_array(); list != nullptr && !list->empty()) {
            for (const toml::node &item : *list) {
                if (!item.is_string()) mqtt->Fail(item, "mqtt.payload must be a string or an array of strings");
                payloads.emplace_back(**item.as_string(), &item);
            }
        } else {
            mqtt->Fail(*n, "mqtt.payload must be json, sparkplug or a list of them: [\"json\", \"sparkplug\"]");
        }
        // The flags double as the record of what was named, so this one is cleared first; left on,
        // the first "json" would be reported as named twice. Without an [mqtt] table this line is
        // not reached and the flag keeps its initial value.
        config.jsonTopics = false;
        for (const auto &[payload, node] : payloads) {
            if (payload != "json" && payload != "sparkplug") {
                mqtt->Fail(*node, "payload must be json or sparkplug, not '" + payload + "'");
            }
            // Refers to the flag of the output named, so one test and one assignment serve both.
            // ["json", "json"] finds the flag set at the second item and fails.
            bool &on = payload == "json" ? config.jsonTopics : config.sparkplug.enabled;
            if (on) mqtt->Fail(*node, "mqtt.payload names " + payload + " twice");
            on = true;
        }
        if (b.certFile.empty() != b.keyFile.empty()) mqtt->Fail("cert_file and key_file go together");
        if (!b.tls && (!b.caFile.empty() || !b.certFile.empty())) mqtt->Fail("TLS files need an mqtts:// uri");
        // Runs before the files are opened, so a misspelt key is reported ahead of a missing file.
        mqtt->Done();
        // Read at the start of the run: a file missing now fails here.
        CheckReadable(*mqtt, "password_file", b.passwordFile, 4096, "MQTT password file");
        CheckReadable(*mqtt, "ca_file", b.caFile, base::kDocumentLimit, "CA file");
        CheckReadable(*mqtt, "cert_file", b.certFile, base::kDocumentLimit, "client certificate file");
        CheckReadable(*mqtt, "key_file", b.keyFile, base::kDocumentLimit, "client key file");
        // The password and the private key are secrets; the CA and client certificates are not,
        // and so are not tested for their permissions.
        CheckPrivate(b.passwordFile, "the MQTT password file", config.warnings);
        CheckPrivate(b.keyFile, "the client key file", config.warnings);
    }
    if (std::optional<Table> sp = top.Child("sparkplug")) {
        SparkplugConfig &c = config.sparkplug;
        // Checks an id when its key is in the file, so group_id = "" is refused here, while a
        // missing group_id passes and meets the "is required" error below. The fallback for the
        // edge node id needs no check: the gateway's name follows the stricter rule of IsTagName.
        const auto id = [&sp](const std::string &key, const std::string &fallback) {
            const std::string value = sp->String(key, fallback);
            if (sp->Node(key) != nullptr && !IsSparkplugId(value)) {
                sp->Fail(*sp->Node(key), "sparkplug." + key + " " + SparkplugIdRule());
            }
            return value;
        };
        c.groupId = id("group_id", "");
        c.edgeNodeId = id("edge_node_id", config.name);
        c.primaryHostId = id("primary_host_id", "");
        // The enabled flag was set while reading the payload list of [mqtt], so a [sparkplug]
        // table without that output is an error and not silently ignored.
        if (!c.enabled) sp->Fail("[sparkplug] is used with [mqtt] payload = \"sparkplug\" only");
        if (c.groupId.empty()) sp->Fail("sparkplug.group_id is required");
        // A session of its own beside the JSON topics: its client id, and
        // the broker it goes to when not [mqtt]'s.
        const toml::node *clientId = sp->Node("client_id");
        const toml::node *uri = sp->Node("uri");
        for (const toml::node *own : {clientId, uri}) {
            if (own != nullptr && !config.jsonTopics) {
                sp->Fail(*own, "sparkplug.client_id and sparkplug.uri are for a Sparkplug session beside the JSON "
                               "topics ([mqtt] payload = [\"json\", \"sparkplug\"]); alone it is [mqtt]'s session");
            }
        }
        c.clientId = sp->String("client_id", "");
        if (HoldsControlCharacter(c.clientId)) sp->Fail(*clientId, "sparkplug.client_id must not hold control characters");
        if (uri != nullptr) {
            // Read as a plain string: this session takes a single broker, not a list as mqtt.uri
            // does.
            const std::string text = sp->String("uri", "");
            const Result<BrokerAddress> parsed = ParseBrokerUri(text);
            if (!parsed) sp->Fail(*uri, "sparkplug.uri " + parsed.why());
            const BrokerAddress &one = *parsed;
            // SparkplugBroker copies the certificate settings of [mqtt], so a broker with the
            // other scheme would have settings that do not fit it.
            if (one.tls != config.broker.tls) {
                sp->Fail(*uri, "sparkplug.uri must be " + std::string(config.broker.tls ? "mqtts://" : "mqtt://") +
                                   " as [mqtt] uri is: the sessions share the TLS settings");
            }
            c.addresses.push_back(one);
        }
        sp->Done();
    } else if (config.sparkplug.enabled) {
        top.Fail("[mqtt] payload = \"sparkplug\" needs a [sparkplug] table with group_id");
    }
    // Still empty when the file has no [mqtt] table. The defaults become the one entry, so that
    // the list has a first broker in a finished config.
    if (config.broker.addresses.empty()) {
        const BrokerConfig &b = config.broker;
        config.broker.addresses.push_back({b.uri, b.host, b.port, b.tls});
    }
    // Must come before the Sparkplug id is derived from it. For the default gateway name the two
    // sessions get cnetgw-gateway and cnetgw-gateway-sparkplug.
    if (config.broker.clientId.empty()) config.broker.clientId = "cnetgw-" + config.name;
    if (config.sparkplug.enabled && config.jsonTopics) {
        if (config.sparkplug.clientId.empty()) config.sparkplug.clientId = config.broker.clientId + "-sparkplug";
        // Two sessions of one client id would throw each other off the broker.
        if (config.sparkplug.clientId == config.broker.clientId) {
            top.Fail("sparkplug.client_id " + config.sparkplug.clientId +
                     " is [mqtt]'s: the Sparkplug session beside the JSON topics needs a client id of its own");
        }
    }
    std::set<std::string> names;
    for (Table &l : top.Tables("line")) {
        // ReadLine has read and closed the whole table by the time the name is compared, so
        // mistakes inside a second line of the same name are reported before the duplicate is.
        LineConfig line = ReadLine(l, scanMs);
        if (!names.insert(line.name).second) l.Fail("line " + line.name + " is given twice");
        config.lines.push_back(std::move(line));
    }
    // Every key checked before anything is missed: a misspelt [[lines]]
    // is an unknown option, not a file without lines.
    top.Done();
    if (config.lines.empty()) {
        top.Fail("no [[line]] table: the gateway needs at least one line, with its name, port and [[line.station]]");
    }
    // Needs the complete list of lines, as a device id may clash with one on another line. The
    // check is skipped when there is no Sparkplug output, where names differing in case do no
    // harm.
    if (config.sparkplug.enabled) CheckSparkplugNames(top, config);
    return config;
}

// Callers have one exception type to handle: a file that cannot be read becomes a ConfigError as
// well. The path is handed on as the origin, so messages start with it.
GatewayConfig LoadConfig(const std::string &path) {
    std::string text;
    try {
        text = base::ReadRegularFile(path, base::kDocumentLimit, "configuration file");
    } catch (const base::FileError &e) {
        throw ConfigError(e.what());
    }
    GatewayConfig config = ParseConfig(text, path);
    // The state of this configuration, wherever cnetgw runs from; relative
    // spool and command record paths are in it too.
    const char *state = std::getenv("STATE_DIRECTORY");
    std::error_code error;
    if (state != nullptr && *state != '\0') {
        // systemd lists one folder per StateDirectory= entry, with colons.
        const std::string first(state, std::strcspn(state, ":"));
        // For "/var/lib/a:/var/lib/b" strcspn stops at the first colon and the state goes to
        // /var/lib/a. The path is made absolute so that it does not depend on a later change of
        // the working directory.
        config.stateDir = std::filesystem::absolute(first, error).lexically_normal().string();
    } else {
        // Symbolic links are resolved, so a configuration opened through a link has the same state
        // folder as when opened directly: next to the real file, as in cnetgw-press.state for a
        // gateway named press. Configurations that share a folder need different names to keep
        // their state apart.
        const std::filesystem::path file = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
        config.stateDir = (file.parent_path() / ("cnetgw-" + config.name + ".state")).string();
    }
    // Absolute paths stay as they are, and an empty one must stay empty, because CommandsPath
    // takes that to mean "not given". A relative spool.db becomes STATE/spool.db. The folder
    // itself is not created here.
    for (std::string *kept : {&config.spool.path, &config.commands.path}) {
        if (!kept->empty() && std::filesystem::path(*kept).is_relative()) {
            *kept = (std::filesystem::path(config.stateDir) / *kept).lexically_normal().string();
        }
    }
    return config;
}

}  // namespace cnet::gateway::inline model
