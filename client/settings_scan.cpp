#include "client/settings_scan.h"

#include <algorithm>
#include <memory>

#include "base/json_writer.h"
#include "base/option_values.h"
#include "host/capture_file.h"
#include "host/line_options.h"

namespace cnet::client {
namespace {

std::vector<std::string_view> Items(std::string_view text) {
    std::vector<std::string_view> items;
    while (true) {
        const size_t comma = text.find(',');
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

const char *ParityName(host::Parity parity) {
    switch (parity) {
        case host::Parity::kEven:
            return "even";
        case host::Parity::kOdd:
            return "odd";
        case host::Parity::kNone:
            break;
    }
    return "none";
}

}  // namespace

std::string ScanSetting::Name() const {
    if (nominal) return "device server's";
    return std::to_string(line.baud) + " " + std::to_string(line.dataBits) + static_cast<char>(line.parity) +
           std::to_string(line.stopBits);
}

std::vector<int32_t> ParseBaudList(std::string_view text) {
    std::vector<int32_t> bauds;
    for (std::string_view item : Items(text)) {
        const auto baud = static_cast<int32_t>(base::ParseInteger(item, 1, 4000000, "--bauds"));
        if (!host::IsStandardBaudRate(baud)) {
            throw base::UsageError("--bauds: " + std::to_string(baud) +
                                   " is no standard rate (such as 1200, 2400, 4800, 9600, 19200, 38400, 57600 or "
                                   "115200)");
        }
        if (std::find(bauds.begin(), bauds.end(), baud) != bauds.end()) {
            throw base::UsageError("--bauds: " + std::to_string(baud) + " is given twice");
        }
        bauds.push_back(baud);
    }
    return bauds;
}

std::vector<host::Parity> ParseParityList(std::string_view text) {
    std::vector<host::Parity> parities;
    for (std::string_view item : Items(text)) {
        host::Parity parity;
        try {
            parity = host::ParseParity(item);
        } catch (const base::UsageError &) {
            throw base::UsageError("--parity: expected none, even or odd, or a list of them such as none,even; got '" +
                                   std::string(item) + "'");
        }
        if (std::find(parities.begin(), parities.end(), parity) != parities.end()) {
            throw base::UsageError("--parity: " + std::string(ParityName(parity)) + " is given twice");
        }
        parities.push_back(parity);
    }
    return parities;
}

int32_t ScanTimeoutMs(const host::LineSettings &line) {
    constexpr int64_t kTurnaroundMs = 20;
    const int64_t tenCharactersMs = (10 * host::CharacterMicros(line) + 999) / 1000;
    return static_cast<int32_t>(std::max<int64_t>(kMinScanTimeoutMs, kTurnaroundMs + tenCharactersMs));
}

std::vector<ScanSetting> PlanSettings(const std::vector<int32_t> &bauds, const std::vector<host::Parity> &parities,
                                      int dataBits, int stopBits, int32_t fixedTimeoutMs) {
    std::vector<ScanSetting> settings;
    for (int32_t baud : bauds) {
        for (host::Parity parity : parities) {
            ScanSetting s;
            s.line = {baud, dataBits, parity, stopBits};
            s.timeoutMs = fixedTimeoutMs > 0 ? fixedTimeoutMs : ScanTimeoutMs(s.line);
            settings.push_back(s);
        }
    }
    std::stable_sort(settings.begin(), settings.end(),
                     [](const ScanSetting &a, const ScanSetting &b) { return a.timeoutMs < b.timeoutMs; });
    return settings;
}

ScanResult RunScan(const ConnectionOptions &options, const std::vector<ScanSetting> &settings,
                   const std::vector<uint8_t> &stations, const PlcAddress &a, const ScanProgress &progress) {
    ScanResult result;
    result.settings = settings;
    result.stations = stations;
    const auto stopped = [&] { return options.stop != nullptr && *options.stop != 0; };
    // The notices (a pty or TCP line ignores parity, the embedded simulator
    // is used) are said once, not at every setting.
    bool noted = options.port.empty() && !options.quiet;
    // One capture file for every setting: each connection would start it anew.
    std::unique_ptr<host::CaptureWriter> capture;
    if (!options.captureFile.empty() && options.capture == nullptr) {
        try {
            capture = host::CaptureWriter::Create(options.captureFile);
        } catch (const host::CaptureError &e) {
            throw ToolError(kExitFailure, e.what());
        }
    }
    for (size_t i = 0; i < settings.size() && !result.interrupted; ++i) {
        if (stopped()) {
            result.interrupted = true;
            break;
        }
        ++result.settingsStarted;
        if (progress) progress(result, i, -1, false);
        ConnectionOptions at = options;
        at.line = settings[i].line;
        at.timeoutMs = settings[i].timeoutMs;
        at.quiet = options.quiet || (noted && i > 0);
        // Only the last setting waits for the answers its line still owes
        // before the line goes to the next program: a station silent at
        // every setting would otherwise add ten timeouts to each.
        at.settleOnClose = i + 1 == settings.size();
        if (capture) {
            at.capture = capture.get();
            at.captureFile.clear();
        }
        noted = noted || at.line.parity != host::Parity::kNone || at.line.dataBits != 8 || at.line.stopBits != 1;
        Connection connection(at);
        for (uint8_t station : stations) {
            if (stopped()) {
                result.interrupted = true;
                break;
            }
            uint8_t data[2] = {};
            RegInfo request{0,
                            a.regType,
                            a.kind == AddressKind::kWord ? int16_t{CNET_ACCESS_WORD} : int16_t{CNET_ACCESS_BIT},
                            static_cast<uint16_t>(a.kind == AddressKind::kWord ? 2 : 1),
                            a.number,
                            a.bit,
                            data,
                            sizeof data};
            const int32_t code = connection.ReadFrom(station, request);
            if (stopped()) {
                // The request was cut short: it tells nothing of the station.
                result.interrupted = true;
                break;
            }
            ++result.tries;
            const auto &seen = connection.attempts().attempts();
            bool answered = false;
            if (!seen.empty()) {
                const AttemptRecord &last = seen.back();
                const bool nak = last.verdict.kind == AnswerVerdict::Kind::kNak;
                if (code == DRV_OK || nak) {  // silence or noise: nobody there
                    const double rtt = std::chrono::duration<double, std::milli>(last.ended - last.sent).count();
                    result.hits.push_back({i, station, code == DRV_OK ? "ok" : last.verdict.words, rtt});
                    answered = true;
                }
            }
            if (progress) progress(result, i, station, answered);
        }
        if (!result.interrupted) ++result.settingsDone;
    }
    return result;
}

void ScanProgressPrinter::operator()(const ScanResult &sofar, size_t setting, int station, bool answered) {
    const ScanSetting &s = sofar.settings[setting];
    const std::string head = "scan " + std::to_string(setting + 1) + "/" + std::to_string(sofar.settings.size()) +
                             ": " + s.Name() + " (timeout " + std::to_string(s.timeoutMs) + " ms)";
    if (terminal_) {
        std::string line = head;
        if (station >= 0) line += ", station " + std::to_string(station);
        line += ", " + std::to_string(sofar.hits.size()) + " answered";
        std::fprintf(out_, "\r\033[K%s", line.c_str());
        drawn_ = true;
        if (answered) {
            const ScanHit &hit = sofar.hits.back();
            std::fprintf(out_, "\r\033[Kcnetctl: station %d answered at %s: %s\n%s", hit.station, s.Name().c_str(),
                         hit.answer.c_str(), line.c_str());
        }
    } else if (station < 0) {
        std::fprintf(out_, "cnetctl: %s, %zu stations\n", head.c_str(), sofar.stations.size());
    } else if (answered) {
        const ScanHit &hit = sofar.hits.back();
        std::fprintf(out_, "cnetctl: station %d answered at %s: %s\n", hit.station, s.Name().c_str(),
                     hit.answer.c_str());
    }
    std::fflush(out_);
}

void ScanProgressPrinter::Finish() {
    if (terminal_ && drawn_) std::fputs("\r\033[K", out_);
    drawn_ = false;
    std::fflush(out_);
}

void PrintScanTable(const ScanResult &result, const PlcAddress &address, Format format, bool settingsColumn,
                    std::FILE *out) {
    if (format == Format::kJson) {
        base::JsonWriter json;
        json.BeginArray();
        for (const ScanHit &hit : result.hits) {
            json.BeginObject();
            if (settingsColumn) {
                const ScanSetting &s = result.settings[hit.setting];
                json.Member("baud", s.line.baud).Member("parity", ParityName(s.line.parity));
                json.Member("data_bits", s.line.dataBits).Member("stop_bits", s.line.stopBits);
                if (s.nominal) json.Member("nominal", true);
            }
            json.Member("station", hit.station).Member("answer", hit.answer);
            json.Key("rtt_ms").Fixed(hit.rttMs, 1).EndObject();
        }
        json.EndArray();
        std::fprintf(out, "%s\n", json.str().c_str());
    } else if (format == Format::kCsv) {
        std::fprintf(out, "%sstation,answer,rtt_ms\n", settingsColumn ? "baud,parity,data_bits,stop_bits," : "");
        for (const ScanHit &hit : result.hits) {
            if (settingsColumn) {
                const ScanSetting &s = result.settings[hit.setting];
                std::fprintf(out, "%d,%s,%d,%d,", s.line.baud, ParityName(s.line.parity), s.line.dataBits,
                             s.line.stopBits);
            }
            std::fprintf(out, "%d,%s,%.1f\n", hit.station, hit.answer.c_str(), hit.rttMs);
        }
    } else if (!settingsColumn) {
        std::fprintf(out, "%-8s %-10s %s\n", "station", "rtt ms", "answer");
        for (const ScanHit &hit : result.hits) {
            std::fprintf(out, "%-8d %-10.1f %s\n", hit.station, hit.rttMs, hit.answer.c_str());
        }
        std::fprintf(out, "%zu of %zu stations answered %s\n", result.hits.size(), result.stations.size(),
                     address.Format().c_str());
    } else {
        std::fprintf(out, "%-16s %-8s %-10s %s\n", "setting", "station", "rtt ms", "answer");
        std::vector<size_t> answering;  // settings at which anything answered
        std::vector<int> stations;
        for (const ScanHit &hit : result.hits) {
            std::fprintf(out, "%-16s %-8d %-10.1f %s\n", result.settings[hit.setting].Name().c_str(), hit.station,
                         hit.rttMs, hit.answer.c_str());
            if (std::find(answering.begin(), answering.end(), hit.setting) == answering.end()) {
                answering.push_back(hit.setting);
            }
            if (std::find(stations.begin(), stations.end(), hit.station) == stations.end()) {
                stations.push_back(hit.station);
            }
        }
        std::fprintf(out, "%zu station%s answered %s at %zu of %zu settings tried\n", stations.size(),
                     stations.size() == 1 ? "" : "s", address.Format().c_str(), answering.size(),
                     result.settingsStarted);
    }
    if (result.interrupted && format == Format::kTable) {
        std::fprintf(out, "interrupted: %zu of %zu settings tried in full, %zu requests\n", result.settingsDone,
                     result.settings.size(), result.tries);
    }
    std::fflush(out);
}

}  // namespace cnet::client
