// The gateway's flight recorder: the ring's bounds (frames and bytes), the
// window a freeze takes around an anomaly, which answers count as
// anomalies, the anomaly folder's bound; and with the real parts
// (mosquitto, cnetsim on a pty with a fault rule, cnetgw): SIGUSR1 writes
// a file that tshark with the dissector opens and that holds the line's
// recent frames, an anomaly freezes a file that holds the faulty frame,
// the folder stays within its bound, a reload keeps or renews a ring, and
// SIGUSR1 never kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/frame_decode.h"
#include "gateway/core/config.h"
#include "gateway/line/flight_recorder.h"
#include "host/capture_file.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/gateway_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cnet::gateway::Freeze;
using cnet::gateway::LineRecorder;
using cnet::gateway::RecorderLimits;
using cnet::host::CaptureDirection;
using cnet::host::CaptureKind;
using cnet::host::CaptureRecord;
using Clock = std::chrono::system_clock;

// Appends the check sum to a frame body: all its bytes, control bytes included, are added up and
// the low byte goes on as two upper-case hex digits. For kAnswer the sum is 782, and 782 & 0xFF is
// 14, so the frame ends in "0E". The body must already hold its closing EOT or ETX, because that
// byte counts too.
std::vector<uint8_t> Framed(const std::string &body) {
    std::vector<uint8_t> bytes(body.begin(), body.end());
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    // Two digits and the terminating null that snprintf writes; only the two digits are copied
    // into the frame.
    char check[3];
    std::snprintf(check, sizeof check, "%02X", sum & 0xFF);
    bytes.insert(bytes.end(), check, check + 2);
    return bytes;
}

// The literals are split after the control byte because a hex escape takes as many hex digits as
// follow: "\x0501" would not be 0x05 followed by "01".
const std::vector<uint8_t> kRequest = Framed("\x05" "01rSB08%DW0010001\x04");
const std::vector<uint8_t> kAnswer = Framed("\x06" "01rSB010204D2\x03");
// A fixed start for the tests that feed a LineRecorder directly. They hand every time in as an
// argument, so windows and gaps are exact and nothing waits on the real clock.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1767000000));

CaptureRecord Record(Clock::time_point when, CaptureDirection direction, std::vector<uint8_t> bytes,
                     CaptureKind kind = CaptureKind::kFrame) {
    return {when, direction, kind, "A", std::move(bytes)};
}

// A request and its answer, `gap` after the one before.
void Exchange(LineRecorder &recorder, Clock::time_point &when, std::chrono::milliseconds gap = 10ms,
              const std::vector<uint8_t> &answer = kAnswer) {
    // `when` is the caller's clock and is moved on, so repeated calls follow one another. It is
    // left at the request's time, not the answer's 2 ms later; whoever adds an event after the
    // exchange must use at least `when` + 2 ms.
    when += gap;
    recorder.Add(Record(when, CaptureDirection::kToPlc, kRequest));
    recorder.Add(Record(when + 2ms, CaptureDirection::kFromPlc, answer));
}

TEST(RecorderRing, KeepsTheNewestWithinItsFramesAndBytes) {
    // Each record is charged this much on top of its own bytes, so the bytes bound also limits a
    // flood of very short records.
    const size_t cost = cnet::gateway::kRecorderEntryCost;
    // In "the bytes bound" each record costs 100 + cost, and the whole number of those that fit in
    // 16 KiB is kept. "both: bytes first" has room for exactly ten records, which shows that a
    // ring may fill its bound to the last byte.
    const struct {
        const char *what;
        size_t frames, bytes;  // the bounds
        size_t size;           // of each record
        size_t added;
        size_t kept;
    } cases[] = {
        {"fewer than both bounds", 100, 1 << 20, 20, 30, 30},
        {"the frames bound", 100, 1 << 20, 20, 500, 100},
        {"the bytes bound", 100000, 16 * 1024, 100, 500, 16 * 1024 / (100 + cost)},
        {"both: bytes first", 200, 10 * (64 + cost), 64, 1000, 10},
        {"both: frames first", 10, 1 << 20, 64, 1000, 10},
        {"one frame", 1, 1 << 20, 5000, 10, 1},
    };
    for (const auto &c : cases) {
        RecorderLimits limits;
        limits.frames = c.frames;
        limits.bytes = c.bytes;
        LineRecorder recorder("A", limits);
        for (size_t i = 0; i < c.added; ++i) {
            // The fill byte marks which record this is, modulo 256: the last of 500 is number 499
            // and holds 243. Because the whole record has one value, the check on the newest
            // record's first byte also holds for a piece of a split one.
            std::vector<uint8_t> bytes(c.size, static_cast<uint8_t>(i));
            recorder.Add(Record(kT0 + std::chrono::milliseconds(i), CaptureDirection::kUnknown, bytes,
                                CaptureKind::kStray));
        }
        // Records longer than a capture record are kept in pieces.
        const size_t pieces = (c.size + cnet::host::kMaxCaptureBytes - 1) / cnet::host::kMaxCaptureBytes;
        const std::vector<CaptureRecord> ring = recorder.Ring();
        EXPECT_EQ(ring.size(), c.kept) << c.what;
        EXPECT_EQ(recorder.frames(), c.kept) << c.what;
        EXPECT_LE(recorder.frames(), c.frames) << c.what;
        EXPECT_LE(recorder.bytes(), c.bytes) << c.what;
        size_t bytes = 0;
        // Adds up the charge again from the records themselves, so a recorder that forgets to
        // subtract what it drops is noticed.
        for (const CaptureRecord &r : ring) bytes += r.bytes.size() + cost;
        EXPECT_EQ(recorder.bytes(), bytes) << c.what;
        // Must stop the test here, since back() and front() on an empty ring are undefined.
        ASSERT_FALSE(ring.empty()) << c.what;
        // The newest, in order, with their times and the line's name.
        EXPECT_EQ(ring.back().when, kT0 + std::chrono::milliseconds(c.added - 1)) << c.what;
        EXPECT_EQ(ring.back().bytes.front(), static_cast<uint8_t>(c.added - 1)) << c.what;
        EXPECT_EQ(ring.back().line, "A") << c.what;
        // Only whole records let the oldest entry be worked out: with 500 added and 100 kept, the
        // first one left is number 400, at kT0 + 400 ms. When records are split, entries and
        // records no longer match one to one.
        if (pieces == 1) {
            EXPECT_EQ(ring.front().when, kT0 + std::chrono::milliseconds(c.added - c.kept)) << c.what;
        }
    }
}

// A freeze holds the ring as it was at the anomaly and what came after it,
// up to after_frames records or after_ms, whichever ends first.
TEST(RecorderFreeze, TakesTheFramesBeforeAndAWindowAfter) {
    // The 30 exchanges before the anomaly make 60 records, of which the ring keeps the last 20.
    // With up to 6 more after it a freeze can hold 26, more than the ring itself.
    RecorderLimits limits;
    limits.frames = 20;
    limits.afterFrames = 6;
    limits.after = 1000ms;
    limits.minGap = 5000ms;
    const struct {
        const char *what;
        std::chrono::milliseconds gap;  // between the exchanges after the anomaly
        int exchanges;                  // after it
        std::chrono::milliseconds takenAt;  // after the anomaly
        size_t frozen;                  // frames in the freeze; 0: not complete yet
    } cases[] = {
        {"ended by its frames", 10ms, 10, 100ms, 20 + 6},
        {"ended by its time", 400ms, 10, 5000ms, 20 + 4},  // 400, 402, 800, 802: in; 1200: ends it, left out
        {"still under way", 10ms, 1, 100ms, 0},
        {"ended by the clock, no frames after", 10ms, 0, 1500ms, 20},
        {"ended by the clock, some frames after", 10ms, 2, 1500ms, 20 + 4},
    };
    for (const auto &c : cases) {
        LineRecorder recorder("A", limits);
        Clock::time_point when = kT0;
        for (int i = 0; i < 30; ++i) Exchange(recorder, when);
        // 3 ms after the last answer, so all the records so far lie before the anomaly and all
        // later ones after it.
        const Clock::time_point at = when + 5ms;
        recorder.Anomaly("late-answer", "a late answer", at);
        // Read before any further exchange, because later records push the oldest out of the ring.
        // The freeze is compared with this copy, which shows that it does not lose records as the
        // ring moves on.
        const std::vector<CaptureRecord> before = recorder.Ring();
        // The gaps now count from the anomaly: with 400 ms, requests come at 400, 800 and 1200 ms
        // after it, and the third is past the 1000 ms window.
        when = at;
        for (int i = 0; i < c.exchanges; ++i) Exchange(recorder, when, c.gap);
        // The time passed in can end a window by itself. With two exchanges, only 4 of the 6
        // frames have come, but at 1500 ms the window of 1000 ms is over and the freeze is handed
        // out.
        const std::vector<Freeze> frozen = recorder.TakeFrozen(at + c.takenAt);
        if (c.frozen == 0) {
            EXPECT_TRUE(frozen.empty()) << c.what;
            // The time is still that of the anomaly, so neither bound has been reached; only the
            // `true` makes the recorder give up the unfinished freeze.
            ASSERT_EQ(recorder.TakeFrozen(at, true).size(), 1u) << c.what;  // at a stop: all of it
            continue;
        }
        ASSERT_EQ(frozen.size(), 1u) << c.what;
        const Freeze &f = frozen[0];
        EXPECT_EQ(f.kind, "late-answer");
        EXPECT_EQ(f.at, at);
        ASSERT_EQ(f.records.size(), c.frozen) << c.what;
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(f.records[i].when, before[i].when) << c.what << " " << i;
            EXPECT_EQ(f.records[i].bytes, before[i].bytes) << c.what << " " << i;
        }
        for (size_t i = before.size(); i < f.records.size(); ++i) EXPECT_GT(f.records[i].when, at) << c.what;
        // A freeze is handed out once. Asking again, later and with `true`, must bring nothing, or
        // the same anomaly would come out twice.
        EXPECT_TRUE(recorder.TakeFrozen(at + 10s, true).empty()) << c.what;
    }
}

// A storm of anomalies freezes once per gap; the ones in between are
// counted on the next freeze.
TEST(RecorderFreeze, AtMostOneFreezePerGap) {
    // Anomalies come every 100 ms, at exchanges 0 to 99. Exchange 0 freezes; 1 to 29 fall within
    // the 3000 ms and are counted; exchange 30 is exactly 3000 ms later and freezes again, so the
    // gap's end is included. Then follow 60 and 90, which makes four freezes, and the three later
    // ones carry 29 skipped each.
    RecorderLimits limits;
    limits.afterFrames = 2;
    limits.minGap = 3000ms;
    LineRecorder recorder("A", limits);
    Clock::time_point when = kT0;
    std::vector<Freeze> frozen;
    for (int i = 0; i < 100; ++i) {  // 10 s of exchanges, each one an anomaly
        Exchange(recorder, when, 100ms);
        recorder.Anomaly("extra-answer", "an answer nobody was owed", when + 3ms);
        // Taken after every exchange, as the window of two frames is filled by the exchange after
        // the anomaly. The returned vector lives until the loop ends, so its freezes can be moved
        // out.
        for (Freeze &f : recorder.TakeFrozen(when + 4ms)) frozen.push_back(std::move(f));
    }
    // Collects a window that may still be open when the exchanges stop.
    for (Freeze &f : recorder.TakeFrozen(when, true)) frozen.push_back(std::move(f));
    ASSERT_EQ(frozen.size(), 4u);  // at 0, 3, 6 and 9 s
    EXPECT_EQ(frozen[0].skipped, 0u);
    for (size_t i = 1; i < frozen.size(); ++i) {
        EXPECT_EQ(frozen[i].at - frozen[i - 1].at, 3000ms) << i;
        EXPECT_EQ(frozen[i].skipped, 29u) << i;
    }
}

// Which records and line events freeze, and under which kind.
TEST(RecorderFreeze, AnomaliesOfTheLine) {
    RecorderLimits limits;
    // No frames are awaited after the anomaly, so each case needs only the records or the event
    // that cause it.
    limits.afterFrames = 0;
    // The good answer with its last check digit changed: "0E" becomes "00". The rest of the frame
    // is untouched, so the check sum alone is wrong.
    const std::vector<uint8_t> badCheck = [] {
        std::vector<uint8_t> bytes = kAnswer;
        bytes[bytes.size() - 1] = bytes[bytes.size() - 1] == '0' ? '1' : '0';
        return bytes;
    }();
    const uint8_t late[] = {0x06, '0', '1'};
    struct Case {
        const char *what;
        // Adds the records or the event of one case to a new recorder, starting at the given time.
        // The lambdas that use `late` or badCheck hold references, so both must outlive the table.
        std::function<void(LineRecorder &, Clock::time_point)> make;
        std::string kind;  // empty: no freeze
    };
    const std::vector<Case> cases{
        {"a good answer", [](LineRecorder &r, Clock::time_point t) { Exchange(r, t); }, ""},
        {"a NAK, an answer like any", [](LineRecorder &r, Clock::time_point t) {
             // The check sum is right and the station is the one asked, so the NAK alone is
             // tested, and it must not freeze.
             Exchange(r, t, 10ms, Framed("\x15" "01rSB0008\x03"));
         }, ""},
        {"a wrong check sum", [&](LineRecorder &r, Clock::time_point t) { Exchange(r, t, 10ms, badCheck); },
         "bad-check"},
        {"another station's answer", [](LineRecorder &r, Clock::time_point t) {
             // Station 02 answers a request to station 01. Framed gives it a matching check sum,
             // so it cannot be taken for a bad-check; it is foreign only in view of the request
             // that Exchange adds first.
             Exchange(r, t, 10ms, Framed("\x06" "02rSB010204D2\x03"));
         }, "foreign-answer"},
        {"a cut-off answer", [](LineRecorder &r, Clock::time_point t) {
             r.Add(Record(t, CaptureDirection::kToPlc, kRequest));
             // Only the first four bytes of an answer, entered as kPartial. It must be reported as
             // damaged and not as a wrong check sum.
             r.Add(Record(t + 1ms, CaptureDirection::kFromPlc, {0x06, '0', '1', 'r'}, CaptureKind::kPartial));
         }, "damaged-answer"},
        {"a late answer", [&](LineRecorder &r, Clock::time_point t) {
             r.On({cnet::host::LineEventKind::kLateAnswer, late, 230, t, 7});
         }, "late-answer"},
        {"an extra answer", [&](LineRecorder &r, Clock::time_point t) {
             r.On({cnet::host::LineEventKind::kExtraAnswer, late, 0, t, 0});
         }, "extra-answer"},
        {"not in step", [](LineRecorder &r, Clock::time_point t) {
             r.On({cnet::host::LineEventKind::kNotInStep, {}, 2, t, 0});
         }, "not-in-step"},
        {"the port failed", [](LineRecorder &r, Clock::time_point t) {
             r.On({cnet::host::LineEventKind::kPortFailed, {}, 0, t, 0});
         }, "port-failed"},
    };
    for (const Case &c : cases) {
        LineRecorder recorder("A", limits);
        c.make(recorder, kT0);
        const std::vector<Freeze> frozen = recorder.TakeFrozen(kT0 + 10s, true);
        if (c.kind.empty()) {
            // The message is only built when the check fails, that is when there is a freeze, so
            // front() is never called on an empty vector.
            EXPECT_TRUE(frozen.empty()) << c.what << ": " << frozen.front().kind;
            continue;
        }
        ASSERT_EQ(frozen.size(), 1u) << c.what;
        EXPECT_EQ(frozen[0].kind, c.kind) << c.what;
    }
}

TEST(RecorderFolder, PrunesTheOldestOfTheGatewaysFilesToItsBounds) {
    // The process id keeps test runs at the same time apart; remove_all clears what an earlier run
    // with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("cnet-prune-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Both bounds hold at once and the stricter one decides: 2500 bytes has room for two files of
    // 1000, even where ten files are allowed. With 999 bytes not even the newest fits, and none is
    // left.
    const struct {
        size_t files;
        uint64_t bytes;
        std::vector<int> kept;  // of the files 0 (oldest) to 5, each 1000 bytes
    } cases[] = {
        {10, 1 << 20, {0, 1, 2, 3, 4, 5}},
        {3, 1 << 20, {3, 4, 5}},
        {10, 2500, {4, 5}},
        {2, 2500, {4, 5}},
        {1, 999, {}},
    };
    for (const auto &c : cases) {
        // All six are written again for every case, because the case before may have removed some.
        for (int i = 0; i < 6; ++i) {
            const fs::path file = dir / ("cnetgw-gw-A-" + std::to_string(i) + ".pcap");
            // The unnamed stream is closed at the end of this statement. It has to be, before the
            // time is set below: a later write would make the file new again.
            std::ofstream(file) << std::string(1000, 'x');
            // File 0 is 10 hours old and file 5 is 5 hours old, so the order of age does not
            // depend on how fast the files were written.
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
        }
        std::ofstream(dir / "notes.txt") << "mine";
        // Another gateway's file, newer than all six and larger than the 2500 byte bound. If it
        // were counted, the files 4 and 5 could not both stay in those cases.
        std::ofstream(dir / "cnetgw-other-A-0.pcap") << std::string(5000, 'x');
        cnet::gateway::PruneAnomalies(dir.string(), "cnetgw-gw-", c.files, c.bytes);
        std::vector<int> kept;
        for (int i = 0; i < 6; ++i) {
            if (fs::exists(dir / ("cnetgw-gw-A-" + std::to_string(i) + ".pcap"))) kept.push_back(i);
        }
        EXPECT_EQ(kept, c.kept) << c.files << " files, " << c.bytes << " bytes";
        EXPECT_TRUE(fs::exists(dir / "notes.txt"));
        EXPECT_TRUE(fs::exists(dir / "cnetgw-other-A-0.pcap"));
    }
    fs::remove_all(dir);
}

TEST(RecorderConfig, ReadsItsTableAndRefusesWhatCannotBeUsed) {
    // The smallest line table these tests need. It is put after the recorder's text, since in TOML
    // a top-level key such as "recorder = 5" must come before the first table header.
    const std::string line = "[[line]]\nname = \"A\"\nport = \"/dev/null\"\n[[line.station]]\nnumber = 1\n";
    const auto good = cnet::gateway::ParseConfig(
        "[recorder]\nframes = 100\nmax_kb = 64\ndir = \"/tmp/r\"\nanomaly_files = 5\nanomaly_max_mb = 2\n"
        "after_frames = 7\nafter_ms = 300\nmin_gap_s = 1\n" + line, "gw.toml");
    EXPECT_EQ(good.recorder.frames, 100);
    // The options are given in KiB and MiB but held in bytes: 64 becomes 65536, and the 2 of
    // anomaly_max_mb becomes 2097152.
    EXPECT_EQ(good.recorder.maxBytes, 64 << 10);
    EXPECT_EQ(good.recorder.AnomalyDir(), "/tmp/r/anomalies");
    EXPECT_EQ(good.recorder.anomalyMaxBytes, 2 << 20);
    EXPECT_EQ(good.recorder.afterFrames, 7);
    // Without a [recorder] table the defaults apply: 4000 frames, 1 MiB, and the anomalies folder
    // under the current directory.
    const auto plain = cnet::gateway::ParseConfig(line, "gw.toml");
    EXPECT_EQ(plain.recorder.frames, 4000);
    EXPECT_EQ(plain.recorder.maxBytes, 1024 << 10);
    EXPECT_EQ(plain.recorder.AnomalyDir(), "./anomalies");
    const struct {
        std::string text, error;
    } bad[] = {
        {"[recorder]\nframes = -1\n", "gw.toml:2:10: recorder.frames must be from 0 to 1000000"},
        {"[recorder]\nmax_kb = 8\n", "gw.toml:2:10: recorder.max_kb must be from 16 to 1048576"},
        {"[recorder]\ndir = 5\n", "gw.toml:2:7: recorder.dir must be a string"},
        {"[recorder]\nanomaly_files = 0\n", "recorder.anomaly_files must be from 1"},
        {"[recorder]\nring = 5\n", "gw.toml:2:8: unknown option recorder.ring"},
        {"recorder = 5\n", "recorder must be a table"},
        {"[recorder\n", "gw.toml:1:"},
    };
    for (const auto &c : bad) {
        try {
            cnet::gateway::ParseConfig(c.text + line, "gw.toml");
            ADD_FAILURE() << c.text << " was taken";
        } catch (const cnet::gateway::ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// ---- With the real parts ----------------------------------------------------

bool HaveTshark() { return std::string(TSHARK_PATH).size() > 0 && ::access(TSHARK_PATH, X_OK) == 0; }

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string Quote(const std::string &arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// tshark with the dissector: one line per record, the fields joined by "|".
std::vector<std::string> Dissect(const std::string &capture, const std::vector<std::string> &fields) {
    std::string command = Quote(TSHARK_PATH) + " -X " + Quote(std::string("lua_script:") + DISSECTOR_PATH) + " -r " +
                          Quote(capture) + " -T fields -E separator='|'";
    for (const std::string &f : fields) command += " -e " + Quote(f);
    command += " 2>/dev/null";
    std::vector<std::string> lines;
    std::FILE *pipe = ::popen(command.c_str(), "r");
    // No rows are returned if the shell cannot be started; the callers then fail on the number of
    // rows.
    if (pipe == nullptr) return lines;
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // Called only after the output was read to its end, so tshark is never left blocked on a full
    // pipe. Its exit status is checked because its error output is thrown away.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads from Linux's /proc whether the process has a handler for the signal. SigCgt is a hex mask
// in which signal n is bit n - 1, so signal 10 is 0x200. A process that is gone has no status
// file, and the answer is false.
bool CatchesSignal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (signal - 1))) != 0;
    }
    return false;
}

// The path at the end of a log line "... into PATH" or "... to PATH".
std::string PathIn(const std::string &log, const std::string &after) {
    // The last match, so that in a log with several such messages the newest path is found.
    const size_t at = log.rfind(after);
    if (at == std::string::npos) return "";
    std::string path = log.substr(at + after.size());
    // The path ends at the first blank or line end, so the test's directory must not have a blank
    // in its name.
    path = path.substr(0, path.find_first_of(" \n"));
    return path;
}

// Runs a broker, the simulator and the gateway in a directory of the test's own. The order
// matters: StartSimulator before WriteConfig, which needs the simulator's port path, and both
// before StartGateway. A test may call WriteConfig again and send SIGHUP to reload.
class Recorder : public cnet::test::GatewayFixture {
protected:
    void SetUp() override {
        MakeDirectoryAndBroker("cnet-gwrec-");
        // A failed ASSERT in the helper only returns from the helper, so SetUp has to stop by
        // itself.
        if (HasFatalFailure()) return;
        state_ = (dir_ / "plc.json").string();
        // The words 1234 and 4321 come back in the checks below, as 04D2 and 10E1 in the frames
        // and as one u32 in the published value.
        std::ofstream(state_) << R"({"stations":{"1":{"DW":{"100":1234,"101":4321}}}})";
        config_ = (dir_ / "gw.toml").string();
        records_ = dir_ / "rec";
    }
    void StartSimulator(const std::vector<std::string> &faults) {
        std::vector<std::string> options{"--baud", "115200", "--turnaround", "1", "--state", state_};
        for (const std::string &f : faults) options.insert(options.end(), {"--fault", f});
        sim_ = std::make_unique<cnet::test::CnetsimProcess>(CNETSIM_PATH, options);
        ASSERT_FALSE(sim_->path().empty());
    }
    void WriteConfig(const std::string &recorder, int scanMs = 100) {
        // The caller's text lands inside the [recorder] table, between its dir and the first
        // [[line]], so it must be whole lines, each with its line end. The stream is closed by the
        // end of the statement, so the file is complete when the gateway reads it.
        std::ofstream(config_) << "name = \"gw\"\n[commands]\npath = \"" << (dir_ / "commands.db").string()
                               << "\"\n[mqtt]\nuri = \"mqtt://127.0.0.1:" << broker_->port()
                               << "\"\nprefix = \"p\"\n[recorder]\ndir = \"" << records_.string() << "\"\n"
                               << recorder << "[[line]]\nname = \"A\"\nport = \"" << sim_->path()
                               << "\"\nbaud = 115200\ntimeout_ms = 100\nretries = 0\n"
                                  "  [[line.station]]\n  number = 1\n  scan_ms = "
                               << scanMs
                               << "\n    [[line.station.tag]]\n    name = \"a\"\n    address = \"D100\"\n"
                                  "    type = \"u32\"\n";
    }
    // SIGUSR1, and the path of the file it says it wrote.
    std::string Dump() {
        gateway_->Signal(SIGUSR1);
        // Takes the first message with this text, and the message of a freeze has it too. If that
        // one comes first, or nothing was written, the path returned is empty.
        const std::string said = gateway_->ReadUntil("flight recorder:", 10000ms);
        return PathIn(said, " written to ");
    }
    std::vector<fs::path> Anomalies() const {
        std::vector<fs::path> files;
        // With the error code, a folder that does not exist gives an empty list and no exception;
        // a line that never froze may have none.
        std::error_code e;
        for (const auto &entry : fs::directory_iterator(records_ / "anomalies", e)) files.push_back(entry.path());
        return files;
    }

    std::string state_;
    fs::path records_;
};

// SIGUSR1 writes the line's recent frames (the reads of D100 and their
// answers with the PLC's words), many SIGUSR1 in a row never kill, and an
// answer with a wrong check sum freezes a file that holds it.
TEST_F(Recorder, DumpsOnSigusr1AndFreezesTheFaultyAnswer) {
    StartSimulator({"bad-bcc:every=15"});
    // The long gap allows one freeze only in the first minute. Later bad answers then cannot put
    // another freeze message in front of those that Dump waits for.
    WriteConfig("min_gap_s = 60\n");
    cnet::test::Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    // SIGUSR1 ends a process that has no handler for it, so the test waits, for about a second at
    // most, until the gateway has set one.
    for (int i = 0; i < 500 && !CatchesSignal(gateway_->pid(), SIGUSR1); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(CatchesSignal(gateway_->pid(), SIGUSR1));
    gateway_->Signal(SIGUSR1);  // while it starts: nothing to write yet, and no harm
    // D100 is the high word: 80871424 + 4321 = 80875745. The comma in the pattern ends the number,
    // so a longer one does not match.
    ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":80875745,"), "");  // 1234 * 65536 + 4321

    // The freeze: written by itself, named with the line, the time and the kind.
    const std::string froze = gateway_->ReadUntil("frames frozen into", 15000ms);
    const std::string frozen = PathIn(froze, " frozen into ");
    ASSERT_FALSE(frozen.empty()) << froze;
    EXPECT_NE(froze.find("cnetgw: flight recorder: line A: anomaly bad-check ("), std::string::npos) << froze;
    EXPECT_EQ(fs::path(frozen).parent_path(), records_ / "anomalies");
    // A search backwards from position 0 can only match at the very start, so this tests the
    // prefix. The 2 begins the year of the time in the name.
    EXPECT_EQ(fs::path(frozen).filename().string().rfind("cnetgw-gw-A-2", 0), 0u) << frozen;
    EXPECT_NE(frozen.find("Z-bad-check.pcap"), std::string::npos) << frozen;
    const std::vector<CaptureRecord> records = cnet::host::ReadCaptureFile(frozen);
    size_t bad = 0, good = 0;
    for (const CaptureRecord &r : records) {
        const cnet::client::DecodedFrame frame = cnet::client::DecodeFrame(r.bytes);
        // Requests are passed over; of the answers, everything whose check is not invalid counts
        // as good.
        if (r.direction != CaptureDirection::kFromPlc) continue;
        (frame.check == cnet::client::CheckState::kInvalid ? bad : good) += 1;
    }
    EXPECT_GE(bad, 1u);
    EXPECT_GE(good, 10u);  // the frames before it are there too
    if (HaveTshark()) {
        const auto rows = Dissect(frozen, {"cnet.direction", "cnet.kind", "cnet.station", "cnet.device", "cnet.check"});
        EXPECT_EQ(rows.size(), records.size());
        // Direction 1 is from the PLC and 0 is to it. The device field is empty here because an
        // answer does not repeat the device name.
        EXPECT_NE(std::find(rows.begin(), rows.end(), "1|ACK|1||invalid"), rows.end());
        EXPECT_NE(std::find(rows.begin(), rows.end(), "0|request|1|%DW00100|valid"), rows.end());
    }

    // The dump: every SIGUSR1 a whole file, the gateway running on.
    std::string last;
    for (int i = 0; i < 5; ++i) {
        const std::string path = Dump();
        ASSERT_FALSE(path.empty()) << i;
        EXPECT_EQ(fs::path(path).parent_path(), records_);
        // The dumps come only milliseconds apart, and each must still get a name of its own, or
        // one would overwrite the other.
        EXPECT_NE(path, last);
        last = path;
        std::this_thread::sleep_for(5ms);
    }
    for (const auto &entry : fs::directory_iterator(records_)) {
        // A leading dot marks a file still being written. The anomalies folder is listed here as
        // well and passes by its name.
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary file left: " << entry.path();
    }
    const std::vector<CaptureRecord> dumped = cnet::host::ReadCaptureFile(last);
    ASSERT_GE(dumped.size(), 20u);
    // The dump must reach up to the present: its newest frame is from the last seconds, not from
    // the start of the run.
    EXPECT_LT(Clock::now() - dumped.back().when, 5s);
    size_t answers = 0;
    for (const CaptureRecord &r : dumped) {
        EXPECT_EQ(r.line, "A");
        const cnet::client::DecodedFrame frame = cnet::client::DecodeFrame(r.bytes);
        if (r.direction == CaptureDirection::kToPlc) {
            // Every request in the ring must be the read of D100. Answers are only looked at if
            // their check sum holds, as the simulator spoils some on purpose.
            EXPECT_EQ(frame.devices, std::vector<std::string>{"%DW00100"});
        } else if (frame.check == cnet::client::CheckState::kValid) {
            EXPECT_EQ(frame.data, (std::vector<std::string>{"04D2", "10E1"}));
            ++answers;
        }
    }
    EXPECT_GE(answers, 10u);
    if (HaveTshark()) {
        const auto rows = Dissect(last, {"cnet.direction", "cnet.kind", "cnet.data", "cnet.check"});
        EXPECT_EQ(rows.size(), dumped.size());
        EXPECT_NE(std::find(rows.begin(), rows.end(), "1|ACK|04D2,10E1|valid"), rows.end());
    }
    // The number of messages so far is passed in, so only a newer one counts: the gateway still
    // polls and publishes after all the dumps.
    EXPECT_NE(sub.WaitForAfter("p/gw/A/1/a", sub.All("p/gw/A/1/a").size(), "\"quality\":\"good\""), "");
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
}

// Many faults in a row, each one frozen (no gap): the folder keeps the
// newest within its count; files of others in the folder stay.
TEST_F(Recorder, TheAnomalyFolderStaysWithinItsBound) {
    StartSimulator({"bad-bcc:every=2"});
    // With no gap every bad answer may freeze, and the short window and the fast scan bring the
    // ten freezes quickly, well over the three files allowed.
    WriteConfig("min_gap_s = 0\nafter_frames = 2\nafter_ms = 100\nanomaly_files = 3\n", 50);
    // The folder is made before the gateway starts, so that a file without the gateway's prefix is
    // there from the first pruning on.
    fs::create_directories(records_ / "anomalies");
    std::ofstream(records_ / "anomalies" / "keep-me.pcap") << "not ours";
    StartGateway();
    // The messages are collected, so that PathIn later finds the newest of the ten freezes.
    std::string said;
    for (int i = 0; i < 10; ++i) {
        said += gateway_->ReadUntil("frames frozen into", 15000ms);
        ASSERT_NE(said.find("frames frozen into"), std::string::npos) << said;
    }
    EXPECT_NE(said.find("anomaly bad-check ("), std::string::npos) << said;
    const std::vector<fs::path> files = Anomalies();
    size_t ours = 0;
    for (const fs::path &f : files) {
        if (f.filename() == "keep-me.pcap") continue;
        ++ours;
        EXPECT_NE(f.filename().string().find("-bad-check.pcap"), std::string::npos) << f;
    }
    // The gateway is still running and freezing, so the exact number at this moment is open; only
    // the bounds can be checked.
    EXPECT_GE(ours, 1u);
    EXPECT_LE(ours, 3u);
    EXPECT_TRUE(fs::exists(records_ / "anomalies" / "keep-me.pcap"));
    // The newest file named in the log is one of those kept.
    EXPECT_TRUE(fs::exists(PathIn(said, " frozen into "))) << said;
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    // Three of the gateway's own and keep-me.pcap. Checked again after the stop, when an
    // unfinished freeze may have been written as well.
    EXPECT_LE(Anomalies().size(), 4u);
}

// A reload that keeps the line keeps its ring; one that restarts it
// starts a new one; a sound line freezes nothing.
TEST_F(Recorder, AKeptLineKeepsItsRingARestartedOneStartsAnew) {
    StartSimulator({});
    WriteConfig("");
    cnet::test::Subscriber sub(broker_->port(), "p/gw/#");
    StartGateway();
    ASSERT_NE(sub.WaitFor("p/gw/A/1/a", "\"value\":80875745,"), "");
    // Fills the ring for a while before the reload, about five reads at 100 ms each, so that it
    // holds records clearly older than `reloaded`.
    std::this_thread::sleep_for(500ms);
    const auto reloaded = Clock::now();
    gateway_->Signal(SIGHUP);
    ASSERT_NE(gateway_->ReadUntil("reloaded", 10000ms).find("lines kept: A;"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    const std::vector<CaptureRecord> kept = cnet::host::ReadCaptureFile(Dump());
    ASSERT_FALSE(kept.empty());
    // The default ring of 4000 frames is far from full, so its oldest record is still there. It
    // must date from well before the reload; a new ring would begin after it.
    EXPECT_LT(kept.front().when, reloaded - 300ms);

    // Changing the scan time from 100 to 120 ms changes the line's settings, so this reload
    // restarts the line where the one before kept it.
    WriteConfig("", 120);
    // Taken before the signal, so every record of the new ring is later, while one left from the
    // old ring would be earlier and fail the check below.
    const auto restarted = Clock::now();
    gateway_->Signal(SIGHUP);
    ASSERT_NE(gateway_->ReadUntil("reloaded", 10000ms).find("restarted: A;"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    const std::vector<CaptureRecord> fresh = cnet::host::ReadCaptureFile(Dump());
    ASSERT_FALSE(fresh.empty());
    EXPECT_GT(fresh.front().when, restarted);
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    // A line without faults, reloads and a stop among them, freezes nothing.
    EXPECT_TRUE(Anomalies().empty()) << Anomalies().front();
}

}  // namespace
