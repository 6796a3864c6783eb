// The tools an engineer uses on a line in the field, each run as a new
// user would run it: cnetctl scan over a list of line settings, cnetctl
// watch against cnetsim's live values, and the messages that name the
// cause of a failure (a simulator that went away, a busy device server, a
// configuration that is no JSON, a mistyped command, Ctrl-C during poll).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/command_words.h"
#include "base/json_check.h"
#include "base/option_values.h"
#include "client/settings_scan.h"
#include "host/capture_file.h"
#include "host/tcp_port.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"

namespace {

using namespace std::chrono_literals;
using cnet::test::ChildProcess;
using cnet::test::CnetsimProcess;

// Runs the cnetctl binary to its end and gives back its exit status. The list is taken by value
// because the program path goes in front of it, and callers pass constant case tables. What
// cnetctl says on stderr lands in output too: the tests look there for progress and error messages
// as well as for tables.
int Cnetctl(std::vector<std::string> args, std::string &output) {
    args.insert(args.begin(), CNETCTL_PATH);
    return cnet::test::RunProgram(args, output);
}

// getline drops the newline and yields no extra element for a newline at the end, so back() is the
// last real line, which is where the JSON tests look. An empty text gives an empty vector, and
// back() may not be called on that.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// cnetsim on a TCP port of loopback that the kernel picks: its address.
class CnetsimTcp {
public:
    // The caller's options go after the fixed ones. The constructor returns once the banner has
    // been read, so port() and number() can be used at once.
    explicit CnetsimTcp(std::vector<std::string> options) {
        std::vector<std::string> args{CNETSIM_PATH, "--tcp", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        process_ = std::make_unique<ChildProcess>(args);
        // "cnetsim: station 1 on tcp 127.0.0.1:40001, 9600 baud"
        const std::string banner = process_->ReadUntil(" baud", 5s);
        // With the banner shown above, the marker is found at 19 and is 7 characters long, so the
        // address starts at 26 and runs to the comma. The comma is looked for from the marker on,
        // so that one earlier in the banner cannot cut the address short. Without a marker
        // address_ stays empty.
        const size_t at = banner.find("on tcp ");
        if (at != std::string::npos) address_ = banner.substr(at + 7, banner.find(',', at) - (at + 7));
    }
    std::string port() const { return "tcp://" + address_; }
    int number() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }
    // The signal only asks the simulator to end; Wait() is what lets the caller count on its
    // sockets being closed. The poll test depends on this order, since its second round must meet
    // a closed connection.
    void Stop() {
        process_->Signal(SIGTERM);
        process_->Wait();
    }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

// ---- The settings scan --------------------------------------------------

TEST(SettingsScan, ShortestTimeoutsGoFirst) {
    using cnet::host::Parity;
    // A timeout of 0 asks for computed ones, and the settings are sorted by them. Parity adds a
    // bit to each character, so 9600 8E1 needs 32 ms against 31 for 8N1 and goes second. At 115200
    // both come to 30 ms, and the tie keeps the caller's order, in which even was named first.
    const auto settings = cnet::client::PlanSettings({1200, 9600, 115200}, {Parity::kEven, Parity::kNone}, 8, 1, 0);
    // name and timeout, in the order they are tried
    const std::vector<std::pair<std::string, int>> expected = {
        {"115200 8E1", 30}, {"115200 8N1", 30}, {"9600 8N1", 31}, {"9600 8E1", 32}, {"1200 8N1", 104},
        {"1200 8E1", 112}};
    // Both lists are indexed with the same i below, so a wrong count has to end the test here.
    ASSERT_EQ(settings.size(), expected.size());
    for (size_t i = 0; i < settings.size(); ++i) {
        EXPECT_EQ(settings[i].Name(), expected[i].first) << i;
        EXPECT_EQ(settings[i].timeoutMs, expected[i].second) << settings[i].Name();
    }
    // A timeout given is every setting's, and the order stays as given.
    const auto fixed = cnet::client::PlanSettings({1200, 9600}, {Parity::kNone}, 7, 2, 250);
    ASSERT_EQ(fixed.size(), 2u);
    EXPECT_EQ(fixed[0].Name(), "1200 7N2");
    EXPECT_EQ(fixed[1].timeoutMs, 250);
}

TEST(SettingsScan, BadListsAreRefused) {
    // Where only the option's name is given, the exact wording is left open. "even,e" shows that
    // duplicates are found by meaning and not by spelling: the short form e names a parity already
    // in the list.
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--bauds", "9600,12345"}, "--bauds: 12345 is no standard rate"},
        {{"--bauds", "9600,,19200"}, "--bauds"},
        {{"--bauds", "9600,9600"}, "9600 is given twice"},
        {{"--bauds", "fast"}, "--bauds"},
        {{"--parity", "none,mark"}, "--parity: expected none, even or odd"},
        {{"--parity", "even,e"}, "even is given twice"},
        {{"--parity", ""}, "--parity"},
    };
    for (const auto &c : cases) {
        // The common part names one station and no port; each case then adds its one bad list.
        // Exit status 2 is the one for a command line that is refused, as with a mistyped command
        // further down.
        std::vector<std::string> args = {"-q", "scan", "--stations", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(Cnetctl(args, out), 2) << ::testing::PrintToString(c.args) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

// Progress: on a terminal one line rewritten in place, a found station
// said on a line of its own; elsewhere plain lines.
TEST(SettingsScan, ProgressIsOneLineOnATerminal) {
    using cnet::host::Parity;
    // The printer is told whether it writes to a terminal and does not have to find out, so a
    // temporary file can stand for either kind of output.
    for (const bool terminal : {true, false}) {
        std::FILE *out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        cnet::client::ScanResult sofar;
        // One rate with two parities gives the two settings of "scan 1/2" and "scan 2/2", with
        // computed timeouts of 31 and 32 ms.
        sofar.settings = cnet::client::PlanSettings({9600}, {Parity::kNone, Parity::kEven}, 8, 1, 0);
        sofar.stations = {1, 2};
        cnet::client::ScanProgressPrinter progress(out, terminal);
        // The arguments after the result are the index of the setting, the station being asked and
        // whether it has just answered. Station -1 marks the start of a setting, before a station
        // is asked.
        progress(sofar, 0, -1, false);
        progress(sofar, 0, 1, false);
        // The hit has to be in the result before the call that reports it: the printer takes both
        // the answer "ok" and the count "1 answered" from what it is handed.
        sofar.hits.push_back({0, 2, "ok", 3.5});
        progress(sofar, 0, 2, true);
        progress(sofar, 1, -1, false);
        progress.Finish();
        // Besides going back to the start, the rewind is what C requires between writing to a
        // stream and reading from it.
        std::rewind(out);
        std::string text;
        // c is an int so that EOF stays distinct from a byte 0xFF.
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        std::fclose(out);
        if (terminal) {
            // "\r\033[K" goes to the start of the line and erases it. The found station's line
            // replaces the status and ends in a newline, so the status drawn again after it starts
            // on a fresh line and needs no erase. The last erase comes from Finish(), which leaves
            // the terminal line empty.
            EXPECT_EQ(text,
                      "\r\033[Kscan 1/2: 9600 8N1 (timeout 31 ms), 0 answered"
                      "\r\033[Kscan 1/2: 9600 8N1 (timeout 31 ms), station 1, 0 answered"
                      "\r\033[Kscan 1/2: 9600 8N1 (timeout 31 ms), station 2, 1 answered"
                      "\r\033[Kcnetctl: station 2 answered at 9600 8N1: ok\n"
                      "scan 1/2: 9600 8N1 (timeout 31 ms), station 2, 1 answered"
                      "\r\033[Kscan 2/2: 9600 8E1 (timeout 32 ms), 1 answered"
                      "\r\033[K");
        } else {
            // Four calls give three lines here: a station that is merely being asked is not worth
            // a line in a log, and Finish() has nothing to erase.
            EXPECT_EQ(text,
                      "cnetctl: scan 1/2: 9600 8N1 (timeout 31 ms), 2 stations\n"
                      "cnetctl: station 2 answered at 9600 8N1: ok\n"
                      "cnetctl: scan 2/2: 9600 8E1 (timeout 32 ms), 2 stations\n");
        }
    }
}

// Stations 1 and 3 on a pty answer at every setting (a pty has no speed):
// the table lists each at each setting, in the order tried, and the
// progress names each setting on stderr.
TEST(SettingsScan, FindsTheStationsAtEachSetting) {
    CnetsimProcess sim(CNETSIM_PATH, {"--station", "1,3", "--no-pace"});
    // An empty path means that the simulator did not come up; going on would only produce
    // misleading failures from cnetctl.
    ASSERT_FALSE(sim.path().empty());
    std::string out;
    ASSERT_EQ(Cnetctl({"scan", "--port", sim.path(), "--bauds", "9600,19200", "--parity", "none,even", "--stations",
                       "0-3", "--timeout", "300"},
                      out),
              0)
        << out;
    std::vector<std::string> rows;
    for (const std::string &line : Lines(out)) {
        // Progress lines on stderr also end in "ok", so lines that start with "cnetctl:" are left
        // out; rfind with position 0 is a test for a prefix. The first 25 characters hold the
        // setting (17) and the station (8). The round trip time after them differs from run to run
        // and is cut off.
        if (line.find(" ok") != std::string::npos && line.rfind("cnetctl:", 0) != 0) rows.push_back(line.substr(0, 25));
    }
    // The timeout is given, so the settings are not sorted but follow the lists: the outer order
    // is the rate, the inner one the parity. Stations 0 and 2 are asked as well but leave no row.
    const std::vector<std::string> expected = {"9600 8N1         1       ", "9600 8N1         3       ",
                                               "9600 8E1         1       ", "9600 8E1         3       ",
                                               "19200 8N1        1       ", "19200 8N1        3       ",
                                               "19200 8E1        1       ", "19200 8E1        3       "};
    EXPECT_EQ(rows, expected) << out;
    EXPECT_NE(out.find("2 stations answered D0 at 4 of 4 settings tried"), std::string::npos) << out;
    EXPECT_NE(out.find("cnetctl: scan 1/4: 9600 8N1 (timeout 300 ms), 4 stations"), std::string::npos) << out;
    EXPECT_NE(out.find("cnetctl: station 3 answered at 19200 8E1: ok"), std::string::npos) << out;

    // JSON: one object for each station at each setting.
    ASSERT_EQ(Cnetctl({"scan", "-q", "--port", sim.path(), "--bauds", "19200", "--parity", "even,none", "--stations",
                       "1-3", "--timeout", "300", "--format", "json"},
                      out),
              0)
        << out;
    // The document is one line, and the last one; taking just that line keeps other output from
    // spoiling the parse.
    rapidjson::Document json;
    json.Parse(Lines(out).back().c_str());
    ASSERT_TRUE(json.IsArray()) << out;
    // Two stations that answer at two settings make four objects. The list names even first and
    // the timeout is fixed, so the even pair comes first and index 3 is station 3 without parity.
    ASSERT_EQ(json.Size(), 4u) << out;
    EXPECT_EQ(json[0]["baud"].GetInt(), 19200);
    EXPECT_STREQ(json[0]["parity"].GetString(), "even");
    EXPECT_EQ(json[0]["station"].GetInt(), 1);
    EXPECT_STREQ(json[3]["parity"].GetString(), "none");
    EXPECT_EQ(json[3]["station"].GetInt(), 3);

#if defined(CNET_WITH_CAPTURE)
    // --capture holds the frames of every setting, not only the last one's.
    const auto capture = std::filesystem::temp_directory_path() / ("cnet-scan-" + std::to_string(::getpid()) + ".pcap");
    // Without --parity each rate is tried with one parity, so two rates and one station make two
    // requests. The process id in the file name keeps test runs side by side from sharing a
    // capture.
    ASSERT_EQ(Cnetctl({"scan", "-q", "--port", sim.path(), "--bauds", "9600,19200", "--stations", "1", "--timeout",
                       "300", "--capture", capture.string()},
                      out),
              0)
        << out;
    size_t requests = 0;
    // The capture holds answers as well as requests, so only the records that go to the PLC are
    // counted.
    for (const auto &record : cnet::host::ReadCaptureFile(capture.string())) {
        requests += record.direction == cnet::host::CaptureDirection::kToPlc ? 1 : 0;
    }
    EXPECT_EQ(requests, 2u) << out;
    std::filesystem::remove(capture);
#endif

    // Without a list: the one-setting scan, as it has always printed.
    ASSERT_EQ(Cnetctl({"scan", "--port", sim.path(), "--stations", "1-3", "--timeout", "300"}, out), 0) << out;
    // The "\n1 " after the header is what tells the two tables apart: here a row starts with the
    // station, while in a scan over a list it starts with the setting.
    EXPECT_NE(out.find("station  rtt ms     answer\n1 "), std::string::npos) << out;
    EXPECT_NE(out.find("2 of 3 stations answered D0"), std::string::npos) << out;
    EXPECT_EQ(out.find("scan 1/"), std::string::npos) << out;
}

// Ctrl-C once station 1 has answered: the table of what was found so far,
// and exit 130.
TEST(SettingsScan, CtrlCPrintsWhatWasFound) {
    // Only station 1 answers. After it the first setting still has stations 2 to 31 to ask, 30
    // silent ones at 200 ms or 6 s in all, so the signal arrives well inside that setting.
    CnetsimProcess sim(CNETSIM_PATH, {"--station", "1", "--no-pace"});
    ASSERT_FALSE(sim.path().empty());
    // Started as a child and not through Cnetctl(), because the test has to read its output and
    // send it a signal while it runs.
    ChildProcess scan({CNETCTL_PATH, "scan", "--port", sim.path(), "--bauds", "9600,19200,38400", "--parity",
                       "none,even", "--stations", "0-31", "--timeout", "200"});
    const std::string before = scan.ReadUntil("station 1 answered", 10s);
    ASSERT_NE(before.find("station 1 answered at 9600 8N1: ok"), std::string::npos) << before;
    scan.Signal(SIGINT);
    // The output is read to its end before Wait(), so that the child cannot stall on text that
    // nobody takes. The status 130 is the shell's usual 128 plus the number of SIGINT, 2.
    const std::string after = scan.RestOfOutput();
    EXPECT_EQ(scan.Wait(), 130) << after;
    EXPECT_NE(after.find("setting          station  rtt ms     answer\n9600 8N1         1 "), std::string::npos)
        << after;
    // This line counts the settings that were begun, the next check those that were finished.
    // Three rates with two parities make 6, of which the first was cut off, hence 1 of 1 here and
    // 0 of 6 there.
    EXPECT_NE(after.find("1 station answered D0 at 1 of 1 settings tried"), std::string::npos) << after;
    EXPECT_NE(after.find("interrupted: 0 of 6 settings tried in full"), std::string::npos) << after;
}

// On a TCP line the device server sets the wire: the list is nominal, and
// the stations are scanned once.
TEST(SettingsScan, ATcpLineIsScannedOnce) {
    CnetsimTcp sim({"--station", "1,3", "--no-pace"});
    std::string out;
    // The same lists gave four settings on the pty. Here they must fold into one, while the
    // command still succeeds: the notice is a remark and not an error.
    ASSERT_EQ(Cnetctl({"scan", "--port", sim.port(), "--bauds", "9600,19200", "--parity", "none,even", "--stations",
                       "0-3", "--timeout", "300"},
                      out),
              0)
        << out;
    EXPECT_NE(out.find("is a TCP line: the device server sets the baud rate and parity, so --bauds and --parity are "
                       "only nominal here; the stations are scanned once"),
              std::string::npos)
        << out;
    // The setting column names the device server in place of a rate, padded to the same 17
    // characters as "9600 8N1" in the other tables.
    EXPECT_NE(out.find("device server's  1 "), std::string::npos) << out;
    EXPECT_NE(out.find("device server's  3 "), std::string::npos) << out;
    EXPECT_NE(out.find("2 stations answered D0 at 1 of 1 settings tried"), std::string::npos) << out;
    sim.Stop();
}

// ---- cnetctl watch --------------------------------------------------------

struct Change {
    std::string address;
    long value;
};

// A counter that steps every 500 ms, read every 10 ms: each line is a
// change, the counter's values rise one line to the next, and the word
// that never changes is printed once.
TEST(Watch, PrintsOnlyChanges) {
    // D101 has no rule, so it keeps its value throughout and serves as the word that does not
    // change.
    CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--live", "D100=counter:0..65535/500ms"});
    ASSERT_FALSE(sim.path().empty());
    // Both formats are checked against the one simulator, whose counter goes on in between. The
    // list of changes is new for each run, since each run prints the first value it reads.
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"watch", "-q", "--port", sim.path(), "D100", "D101", "--interval", "10",
                                         "--count", "40"};
        if (json) args.insert(args.end(), {"--format", "json"});
        std::string out;
        ASSERT_EQ(Cnetctl(args, out), 0) << out;
        std::vector<Change> changes;
        for (const std::string &line : Lines(out)) {
            if (json) {
                rapidjson::Document d;
                // In JSON each line is a document of its own, so it is parsed line by line and not
                // as one array.
                d.Parse(line.c_str());
                ASSERT_TRUE(d.IsObject()) << line;
                const std::string ts = d["ts"].GetString();
                EXPECT_EQ(ts.size(), 27u) << ts;  // 2026-12-30T12:00:01.234567Z
                EXPECT_EQ(ts.back(), 'Z') << ts;
                char hex[8];
                // The hex field must be the same number as the value field: 42 has to read 0x002A,
                // with four digits in upper case.
                std::snprintf(hex, sizeof hex, "0x%04X", d["value"].GetInt());
                EXPECT_EQ(std::string(d["hex"].GetString()), hex) << line;
                changes.push_back({d["address"].GetString(), d["value"].GetInt()});
            } else {
                // "12:00:01.234567  D100     42  0x002A"
                std::istringstream in(line);
                std::string time, address, hex;
                long value = -1;
                in >> time >> address >> value >> hex;
                // Eight characters of clock time, the point and six digits of microseconds make
                // 15. The length is asserted first so that the index 8 below lies within the
                // string.
                ASSERT_EQ(time.size(), 15u) << line;
                ASSERT_EQ(time[8], '.') << line;
                changes.push_back({address, value});
            }
        }
        std::vector<long> counter;
        int constant = 0;
        for (const Change &c : changes) {
            if (c.address == "D100") counter.push_back(c.value);
            if (c.address == "D101") ++constant;
        }
        // Once and not zero times: the first read of an address counts as a change.
        EXPECT_EQ(constant, 1) << out;
        ASSERT_GE(counter.size(), 2u) << out;     // 40 rounds of at least 10 ms: several steps
        EXPECT_LT(counter.size(), 40u) << out;    // but not a line every round
        // Strictly greater, so a value printed twice fails too. At two steps a second the counter
        // needs about nine hours to reach 65535, so its wrap to 0 plays no part here.
        for (size_t i = 1; i < counter.size(); ++i) EXPECT_GT(counter[i], counter[i - 1]) << out;
    }
}

// Every second request unanswered: each failure is said on stderr, and the
// value, unchanged, is printed again at the next good read, since what it
// was in between is not known.
TEST(Watch, AFailedReadIsSaidAndTheValueComesAgain) {
    // One try for each read is essential: a second try would be answered and would hide the fault.
    // Rounds 1, 3 and 5 then succeed and rounds 2, 4 and 6 time out after 100 ms, which gives the
    // three values and three failures below.
    CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--fault", "no-answer:every=2"});
    ASSERT_FALSE(sim.path().empty());
    std::string out;
    EXPECT_EQ(Cnetctl({"watch", "-q", "--port", sim.path(), "D0", "--interval", "0", "--count", "6", "--retries", "1",
                       "--timeout", "100"},
                      out),
              3)
        << out;
    int values = 0, failures = 0;
    for (const std::string &line : Lines(out)) {
        // D0 is 0 at each good read. Printed on change alone it would appear once, so the count of
        // 3 shows that a failure makes cnetctl forget the last value.
        if (line.find("  D0       0  0x0000") != std::string::npos) ++values;
        if (line.rfind("cnetctl: D0: station 1: no answer within 100 ms", 0) == 0) ++failures;
    }
    EXPECT_EQ(values, 3) << out;
    EXPECT_EQ(failures, 3) << out;
}

// A live word is the wave's: a write to it is refused, and the state file
// keeps the rule for the next start.
TEST(Watch, LiveRulesRefuseWritesAndLiveInTheStateFile) {
    const auto state = std::filesystem::temp_directory_path() / ("cnet-live-" + std::to_string(::getpid()) + ".json");
    // A state file left by an earlier run with the same process id would bring its own rules and
    // values into the first start.
    std::filesystem::remove(state);
    {
        CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--state", state.string(), "--live", "D7=sine:-500..500/2s"});
        ASSERT_FALSE(sim.path().empty());
        std::string out;
        // The write covers D6 and D7, and only its second word is live. One live word is enough
        // for the PLC's NAK, which cnetctl turns into exit status 4.
        EXPECT_EQ(Cnetctl({"write", "-q", "--port", sim.path(), "--retries", "1", "D6", "1", "2"}, out), 4) << out;
        EXPECT_NE(out.find("NAK with error code 000A"), std::string::npos) << out;
        // Stopped before the file is read below, since the rule has to be on disk once the
        // simulator has ended.
        sim.Stop();
    }
    std::ifstream in(state);
    // The extra parentheses around the first iterator keep C++ from reading this line as the
    // declaration of a function.
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find(R"("live":["D7=sine:-500..500/2s"])"), std::string::npos) << saved;
    {
        // No --live this time: if D7 is refused again, the rule can only have come from the state
        // file. The write to D8 then shows that the words beside it still take values.
        CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--state", state.string()});
        ASSERT_FALSE(sim.path().empty());
        std::string out;
        EXPECT_EQ(Cnetctl({"write", "-q", "--port", sim.path(), "--retries", "1", "D7", "1"}, out), 4) << out;
        EXPECT_EQ(Cnetctl({"write", "-q", "--port", sim.path(), "D8", "1"}, out), 0) << out;
        sim.Stop();
    }
    std::filesystem::remove(state);

    std::string out;
    // A rule that cannot be parsed must end cnetsim by itself with status 2. RunProgram waits for
    // the end of the program, which a simulator that started serving would not reach.
    EXPECT_EQ(cnet::test::RunProgram({CNETSIM_PATH, "--pty", "--live", "D100=ramp:0..10"}, out), 2) << out;
    EXPECT_NE(out.find("cnetsim: --live: 'D100=ramp:0..10': no period: add /PERIOD"), std::string::npos) << out;
}

// ---- Messages that name the cause ------------------------------------------

// The simulator goes away during a poll: on a pty and on TCP, the rounds
// after it say that the other side closed the line.
TEST(Messages, ASimulatorThatWentAwayIsNamed) {
    const struct {
        bool tcp;
        const char *says;
    } cases[] = {
        {false, "the pty was closed by the other side (the simulator went away?)"},
        {true, "the connection was closed by the other side"},
    };
    for (const auto &c : cases) {
        // Declared outside the branches so that the simulator lives on while poll talks to it.
        // Just one of the two is set, according to c.tcp.
        std::unique_ptr<CnetsimProcess> pty;
        std::unique_ptr<CnetsimTcp> tcp;
        std::string port;
        if (c.tcp) {
            tcp = std::make_unique<CnetsimTcp>(std::vector<std::string>{"--no-pace"});
            port = tcp->port();
        } else {
            pty = std::make_unique<CnetsimProcess>(CNETSIM_PATH, std::vector<std::string>{"--no-pace"});
            port = pty->path();
        }
        // The 800 ms between the rounds are the window in which the simulator has to be gone:
        // round 1 succeeds, and round 2 is the first to find the line closed.
        ChildProcess poll({CNETCTL_PATH, "poll", "--port", port, "D0", "--interval", "800", "--count", "2"});
        const std::string first = poll.ReadUntil("D0 ", 5s);
        ASSERT_NE(first.find("round 1"), std::string::npos) << first;
        if (c.tcp) tcp->Stop();
        else pty->Stop();
        const std::string rest = poll.RestOfOutput();
        EXPECT_EQ(poll.Wait(), 5) << rest;
        // The cause stands right after the round and the port. The checks below also make sure
        // that the vaguer "port failed" and "port hung up" do not appear beside it.
        EXPECT_NE(rest.find(std::string("round 2: ") + port + ": " + c.says), std::string::npos) << rest;
        EXPECT_NE(rest.find("DRV_ERR_SEND"), std::string::npos) << rest;  // the driver's code, as before
        EXPECT_EQ(rest.find("port failed"), std::string::npos) << rest;
        EXPECT_EQ(rest.find("port hung up"), std::string::npos) << rest;
    }
}

// cnetsim serves one TCP client at a time: a second one is taken and
// closed at once.
TEST(Messages, ABusyDeviceServerIsNamed) {
    CnetsimTcp sim({"--no-pace"});
    // A bare socket plays the first client, so that the test itself decides how long the one place
    // stays taken.
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(sim.number()));
    ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // An answer on it: cnetsim has taken this client as its one.
    const std::string request = "\x05" "01rSB08%DW0000001\x04" "EA";
    // The request above is written in pieces because a \x escape takes in all hex digits that
    // follow it: "\x0501" would be a single character. Its check digits are the low byte of the
    // sum from ENQ to EOT, 1002 or 0x3EA, hence "EA".
    ASSERT_EQ(::send(first, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const timeval wait{5, 0};
    ::setsockopt(first, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char answer[64];
    // A connect succeeds as soon as the kernel has queued it, so it proves nothing about cnetsim.
    // Only an answer does, and the 5 s limit set above keeps this read from hanging when none
    // comes.
    ASSERT_GT(::recv(first, answer, sizeof answer, 0), 0);
    std::string out;
    EXPECT_EQ(Cnetctl({"read", "--port", sim.port(), "D0", "--trace"}, out), 5) << out;
    EXPECT_NE(out.find(sim.port() + ": the server closed the connection at once (busy with another client?)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("port hung up"), std::string::npos) << out;
    ::close(first);
    sim.Stop();
}

// A device server that resets the connection before a word: the writes
// after it fail with that cause, and no SIGPIPE ends the program.
TEST(Messages, WritesToAResetConnectionFailWithItsCause) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one; getsockname() below reads it
    // back for the address that TcpPort opens.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length);
    // One thread can play both sides because the kernel completes the connection from the listen
    // queue, before accept() is called.
    auto port = cnet::host::TcpPort::Open("tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 9600);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Lingering switched on with a time of 0 makes close() send a reset in place of the normal end
    // of the connection.
    const linger reset{1, 0};  // close with RST
    ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(accepted);
    // Leaves the reset time to arrive; a write before it could still succeed into the socket's
    // buffer.
    std::this_thread::sleep_for(50ms);
    const uint8_t frame[] = {0x05, '0', '1'};
    // Writing again after a reset has been reported is the usual way to a SIGPIPE. Both writes
    // have to come back false, and the cause must still be there after the second.
    EXPECT_FALSE(port->WriteAll(frame));
    EXPECT_FALSE(port->WriteAll(frame));
    EXPECT_TRUE(port->failed());
    EXPECT_EQ(port->failureCause(), "the server closed the connection at once (busy with another client?)");
    ::close(listener);
}

TEST(Messages, AConfigurationThatIsNoJsonIsPlaced) {
    // Positions count from 1, and the column counts characters. In the fourth case the tab, the
    // quote, two two-byte letters, the quote, the colon, the space and "tru" fill columns 1 to 10,
    // so the missing e is reported at 11. Input that ends too early is placed one past its last
    // character: eight characters, column 9.
    const struct {
        const char *document;
        const char *says;
    } cases[] = {
        {"{\n  \"CommFunction\": {\"FrameEndDetect\": 1},\n  \"x\": [1, 2\n}\n",
         ":4:1: Missing a comma or ']' after an array element."},
        {"", ":1:1: The document is empty."},
        {"{\"a\": 1} x", ":1:10: The document root must not be followed by other values."},
        {"{\n\t\"\xC3\xA9\xC3\xA9\": tru }", ":2:11: Invalid value."},
        {"{\"a\": \"b", ":1:9: Missing a closing quotation mark in string."},
    };
    const auto path = std::filesystem::temp_directory_path() / ("cnet-config-" + std::to_string(::getpid()) + ".json");
    for (const auto &c : cases) {
        // The stream is a temporary, so it is closed and the file written out by the end of this
        // statement, before cnetctl opens it. Opening it again truncates, so nothing of the
        // previous case remains.
        std::ofstream(path) << c.document;
        std::string out;
        EXPECT_EQ(Cnetctl({"read", "-q", "D0", "--config", path.string()}, out), 6) << out;
        EXPECT_NE(out.find("cnetctl: " + path.string() + c.says + " (the configuration document is not valid JSON)"),
                  std::string::npos)
            << c.document << "\n" << out;
    }
    // The same command with a valid document succeeds, so the failures above came from the
    // documents alone.
    std::ofstream(path) << "{\"CommFunction\": {\"FrameEndDetect\": 1}}";
    std::string out;
    EXPECT_EQ(Cnetctl({"read", "-q", "D0", "--config", path.string()}, out), 0) << out;
    std::filesystem::remove(path);

    // Offsets are bytes from 0. Offset 2 in "\xC3\xA9x" is the second character, hence column 2;
    // an offset just after a newline is column 1 of the next line; one beyond the end, 99 in "ab",
    // is held at the end, column 3.
    const struct {
        const char *text;
        size_t offset, line, column;
    } positions[] = {{"abc", 0, 1, 1}, {"abc", 2, 1, 3}, {"a\nbc", 3, 2, 2}, {"a\n", 2, 2, 1},
                     {"\xC3\xA9x", 2, 1, 2}, {"ab", 99, 1, 3}};
    for (const auto &p : positions) {
        const auto at = cnet::base::PositionOf(p.text, p.offset);
        EXPECT_EQ(at.line, p.line) << p.text << " " << p.offset;
        EXPECT_EQ(at.column, p.column) << p.text << " " << p.offset;
    }
}

TEST(Messages, AMistypedCommandIsNamedWithTheNearest) {
    // Options may come before the command, so finding the mistyped word means knowing which of
    // them take a value: in the third case neither /dev/ttyS0 nor 19200 may be taken for the
    // command.
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"reed", "D0"}, "unknown command 'reed'; did you mean 'read'?"},
        {{"raed", "D0"}, "unknown command 'raed'; did you mean 'read'?"},
        {{"--port", "/dev/ttyS0", "-b", "19200", "pol", "D0"}, "unknown command 'pol'; did you mean 'poll'?"},
        {{"-q", "--trace", "wrte", "D0", "1"}, "unknown command 'wrte'; did you mean 'write'?"},
        {{"--port=/dev/ttyS0", "-vv", "scna"}, "unknown command 'scna'; did you mean 'scan'?"},
        {{"wacth", "D0"}, "unknown command 'wacth'; did you mean 'watch'?"},
        {{"-q", "frobnicate"}, "unknown command 'frobnicate' (commands: read, write, poll, scan, watch, info, sniff)"},
        {{}, "a command is required (commands: read, write, poll, scan, watch, info, sniff)"},
        {{"-q"}, "a command is required"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(Cnetctl(c.args, out), 2) << out;
        // The message has to be the very first thing printed, also when -q is given.
        EXPECT_EQ(out.rfind("cnetctl: ", 0), 0u) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << ::testing::PrintToString(c.args) << out;
    }
    std::string out;
    // The status was checked in the loop above. This run is about what must not be said: a word
    // far from all commands gets the list and no guess.
    Cnetctl({"-q", "frobnicate"}, out);
    EXPECT_EQ(out.find("did you mean"), std::string::npos) << out;

    // Two neighbouring letters swapped count as one step, so "raed" is as near to "read" as "reed"
    // is. "write" to "read" takes 4: drop the w, keep the r, replace the other three.
    const struct {
        const char *a, *b;
        size_t distance;
    } distances[] = {{"", "", 0},          {"read", "read", 0}, {"reed", "read", 1}, {"raed", "read", 1},
                     {"rd", "read", 2},    {"", "scan", 4},     {"poll", "pool", 1}, {"info", "fino", 2},
                     {"watch", "wacth", 1}, {"write", "read", 4}};
    for (const auto &d : distances) {
        EXPECT_EQ(cnet::base::EditDistance(d.a, d.b), d.distance) << d.a << " " << d.b;
        // The distance must not depend on the order of its arguments, so each pair is asked both
        // ways.
        EXPECT_EQ(cnet::base::EditDistance(d.b, d.a), d.distance) << d.b << " " << d.a;
    }
}

// Ctrl-C while the second request waits for its (delayed) answer: the
// statistics count it, as interrupted.
TEST(Messages, CtrlCDuringPollCountsTheRequestAsInterrupted) {
    for (const bool json : {false, true}) {
        CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--trace", "--fault", "delay:from=2,ms=5000"});
        ASSERT_FALSE(sim.path().empty());
        // The timeout of 8 s exceeds the delay of 5 s, so the second request is still waiting and
        // has not timed out when the signal comes. An interval of 0 sends it straight after the
        // first answer.
        std::vector<std::string> args = {CNETCTL_PATH, "poll", "--port", sim.path(), "D0", "--interval", "0",
                                         "--timeout", "8000"};
        if (json) args.insert(args.end(), {"--format", "json"});
        ChildProcess poll(args);
        const std::string first = poll.ReadUntil("D0", 5s);
        ASSERT_NE(first.find("D0"), std::string::npos) << first;
        // cnetsim has the second request; its answer is 5 s away.
        ASSERT_NE(sim.process().ReadUntil("<- <ENQ>", 5s).find("<ENQ>"), std::string::npos);
        // The trace shows an <ENQ> for each request received. The first read above uses up that of
        // the answered request, so this one waits for the second.
        ASSERT_NE(sim.process().ReadUntil("<- <ENQ>", 5s).find("<ENQ>"), std::string::npos);
        // Gives poll time to get from sending the request to waiting for its answer.
        std::this_thread::sleep_for(50ms);
        poll.Signal(SIGINT);
        const std::string rest = poll.RestOfOutput();
        EXPECT_EQ(poll.Wait(), 130) << rest;
        if (json) {
            rapidjson::Document d;
            // The statistics come last, after the lines of the rounds, so only the last line is
            // parsed. Two requests must split into one success and one interruption, with none
            // lost.
            d.Parse(Lines(rest).back().c_str());
            ASSERT_TRUE(d.IsObject()) << rest;
            EXPECT_EQ(d["requests"].GetInt(), 2) << rest;
            EXPECT_EQ(d["succeeded"].GetInt(), 1) << rest;
            EXPECT_EQ(d["failures"]["interrupted"].GetInt(), 1) << rest;
        } else {
            EXPECT_NE(rest.find("requests 2, succeeded 1, failed 1\n      1  interrupted\n"), std::string::npos)
                << rest;
        }
    }
}

}  // namespace
