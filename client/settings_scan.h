// cnetctl scan: which stations answer on a line, at one setting or at each
// of a list of line settings (baud rates and parities) when nobody knows
// the line's. Settings with the shortest timeout go first, so the quick
// ones are known soonest; each station gets one short read at each.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.h"
#include "client/output.h"
#include "client/plc_address.h"

namespace cnet::client {

struct ScanSetting {
    host::LineSettings line;
    int32_t timeoutMs = 100;
    bool nominal = false;  // a TCP line: the device server's own settings govern the wire
    // "9600 8N1", or "device server's" for a nominal one.
    std::string Name() const;
};

// "9600,19200,115200": standard rates, each once. Throws base::UsageError.
std::vector<int32_t> ParseBaudList(std::string_view text);
// "none,even" (or n, e, o): each once. Throws base::UsageError.
std::vector<host::Parity> ParseParityList(std::string_view text);

// The shortest wait for an answer's first byte that a setting allows: a
// PLC's turnaround (20 ms) and ten characters' time at its speed, at least
// kMinScanTimeoutMs.
inline constexpr int32_t kMinScanTimeoutMs = 30;
int32_t ScanTimeoutMs(const host::LineSettings &line);

// Every baud with every parity (data and stop bits as given), each with its
// timeout (fixedTimeoutMs when above 0), ordered by timeout, shortest first;
// equal timeouts in the order given.
std::vector<ScanSetting> PlanSettings(const std::vector<int32_t> &bauds, const std::vector<host::Parity> &parities,
                                      int dataBits, int stopBits, int32_t fixedTimeoutMs);

struct ScanHit {
    size_t setting = 0;  // index into ScanResult::settings
    int station = 0;
    std::string answer;  // "ok" or the verdict's words (a NAK)
    double rttMs = 0;
};

struct ScanResult {
    std::vector<ScanSetting> settings;
    std::vector<uint8_t> stations;
    std::vector<ScanHit> hits;
    size_t settingsDone = 0;     // tried in full
    size_t settingsStarted = 0;  // begun, the last perhaps cut short
    size_t tries = 0;         // requests sent, in all
    bool interrupted = false;
};

// Told before each setting (station -1) and after each station.
using ScanProgress = std::function<void(const ScanResult &sofar, size_t setting, int station, bool answered)>;

// Tries each setting in turn on a line opened with it (options.line and
// options.timeoutMs replaced by the setting's), each station at it. Ends
// early, with what was found, once *options.stop is set. Throws ToolError
// or HostError when the line cannot be opened.
ScanResult RunScan(const ConnectionOptions &options, const std::vector<ScanSetting> &settings,
                   const std::vector<uint8_t> &stations, const PlcAddress &address, const ScanProgress &progress);

// The progress on `out`: on a terminal one line, rewritten in place; else a
// plain line at each setting and at each station that answered.
class ScanProgressPrinter {
public:
    ScanProgressPrinter(std::FILE *out, bool terminal) : out_(out), terminal_(terminal) {}
    void operator()(const ScanResult &sofar, size_t setting, int station, bool answered);
    // Clears the terminal's progress line.
    void Finish();

private:
    std::FILE *out_;
    bool terminal_;
    bool drawn_ = false;
};

// The table of what answered at which settings. With `settingsColumn`
// false, the one-setting scan's own table: station, rtt and answer.
void PrintScanTable(const ScanResult &result, const PlcAddress &address, Format format, bool settingsColumn,
                    std::FILE *out);

}  // namespace cnet::client
