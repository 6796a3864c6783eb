// Captures made on real lines: cnetctl against cnetsim on a pty with
// --capture, the dissector reading them with Debian's tshark, cnetsim
// --replay answering a second cnetctl session from a capture, the golden
// captures under tests/captures/, and cnetctl sniff on a tap of a line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/frame_decode.h"
#include "host/capture_file.h"
#include "host/frame_trace.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/slowdown.h"

namespace cnet {
namespace {

using host::CaptureDirection;
using host::CaptureKind;
using host::CaptureRecord;

// Owns a fresh directory for one test. The tests declare it before their processes, so it is
// destroyed after them and no child is still writing captures when the folder goes.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/cnet-capture-line-XXXXXX";
        path_ = mkdtemp(name);
    }
    // Runs on an early return from a failed ASSERT too, and takes along whatever captures the test
    // made.
    ~TempDir() { std::filesystem::remove_all(path_); }
    // Joins the path and creates nothing, so a test can also use it to name a file that is meant
    // to be missing.
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes one shell word of an argument. Inside single quotes the shell treats nothing as special
// but the quote itself, so that one is written by closing, escaping and reopening: it's becomes
// 'it'\''s'. Without this the "|" of tshark's separator would start a pipeline.
std::string Quote(const std::string &arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a program to its end; its standard output apart from its standard error.
struct Ran {
    // Stays -1 when the shell could not be started, a value no exit status can take.
    int code = -1;
    std::string out, err;
};
// popen hands back standard output alone, so standard error is sent to a temporary file and read
// once the program has ended. Reading two pipes in turn could block when the one not being read
// fills up.
Ran RunCaptured(const std::vector<std::string> &args) {
    char errName[] = "/tmp/cnet-capture-stderr-XXXXXX";
    // mkstemp creates the file under a unique name. The descriptor itself is not needed, because
    // the shell opens the file again by name for the redirection.
    const int errFd = mkstemp(errName);
    ::close(errFd);
    std::string command;
    for (const std::string &a : args) command += Quote(a) + " ";
    command += "2>" + Quote(errName);
    Ran ran;
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, got);
    // Waits for the end of the command, so the standard error file is complete before it is read
    // below.
    const int status = ::pclose(pipe);
    // Death by a signal is given as shells give it, 128 plus the signal's number: SIGTERM, 15,
    // becomes 143. The result is thus the same whether the shell reports the signal itself or
    // passes it on.
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream err(errName);
    ran.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    ::unlink(errName);
    return ran;
}

// Splits at newlines and drops them. A blank line in the middle is kept and a final newline adds
// no extra entry: "a\n\nb\n" gives three lines. Callers rely on this to match line numbers with
// records whose field is blank.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool HaveTshark() { return std::string(TSHARK_PATH).size() > 0 && ::access(TSHARK_PATH, X_OK) == 0; }

// tshark with the dissector: one line per record, the fields joined by "|".
std::vector<std::string> Dissect(const std::string &capture, const std::vector<std::string> &fields) {
    // As root, tshark runs Lua scripts given with -X (Debian's init.lua has
    // run_user_scripts_when_superuser = true).
    std::vector<std::string> args{TSHARK_PATH, "-X", std::string("lua_script:") + DISSECTOR_PATH, "-r", capture,
                                  "-T",        "fields", "-E", "separator=|"};
    // The order of the -e options is the order of the columns, so the fields given must stand in
    // the same order as in the expected rows.
    for (const std::string &f : fields) args.insert(args.end(), {"-e", f});
    // Checked with EXPECT below, since an ASSERT can only be used in a function that returns void.
    const Ran ran = RunCaptured(args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    return Lines(ran.out);
}

// Runs cnetctl on the line with the arguments and --capture; stdout and the code.
Ran Cnetctl(const std::string &port, std::vector<std::string> args, const std::string &capture = "") {
    // args is a copy, so a caller can pass the same list to several sessions, as the replay test
    // does with its poll.
    args.insert(args.begin(), CNETCTL_PATH);
    args.insert(args.end(), {"--port", port, "-q"});
    // Without a capture path the option is left out, so a session that merely prepares values
    // leaves no file.
    if (!capture.empty()) args.insert(args.end(), {"--capture", capture});
    return RunCaptured(args);
}

// Stops cnetsim: its exit code and what it printed.
int StopCnetsim(test::CnetsimProcess &sim, std::string &output) {
    // The order is signal, read, wait. The output is taken before the wait because a child stuck
    // writing to a full pipe would not come to its end.
    sim.process().Signal(SIGTERM);
    output = sim.process().RestOfOutput();
    return sim.process().Wait();
}

// Leaves out the time and the line's name on purpose: two sessions on different ptys at different
// times then compare equal when direction, kind and bytes agree.
std::string Printable(const CaptureRecord &r) {
    return std::string(host::CaptureDirectionName(r.direction)) + " " + std::string(host::CaptureKindName(r.kind)) +
           " " + host::NameControlCharacters(r.bytes);
}

// What a cnetctl session left on the line, in order, without its times.
std::vector<std::string> Trace(const std::vector<CaptureRecord> &records) {
    std::vector<std::string> trace;
    for (const CaptureRecord &r : records) trace.push_back(Printable(r));
    return trace;
}

// For each answer, how long after its request it came, in ms.
std::vector<double> AnswerDelays(const std::vector<CaptureRecord> &records) {
    // Each answer is measured from the latest request before it, so two pieces answering one
    // request both count from that request. A record of unknown direction is taken as an answer.
    std::vector<double> delays;
    // Stands for no request yet. A recording that began with an answer would give a delay counted
    // from the clock's epoch, so the captures passed in must start with a request.
    std::chrono::system_clock::time_point asked{};
    for (const CaptureRecord &r : records) {
        if (r.direction == CaptureDirection::kToPlc) asked = r.when;
        else delays.push_back(std::chrono::duration<double, std::milli>(r.when - asked).count());
    }
    return delays;
}

// Each case makes one exchange, captures it with cnetctl, and compares what tshark prints with a
// fixed row, with the capture's own times and with cnetctl's decoder.
TEST(Dissector, ShowsEveryFieldOfEachKindOfFrame) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark not found (Debian's tshark package): the dissector is not tested";
    TempDir dir;
    // Four cases share this simulator, and their order matters: the reads expect the values that
    // the writes before them left in D5 and TX3.
    test::CnetsimProcess plain(CNETSIM_PATH, {});
    test::CnetsimProcess nak(CNETSIM_PATH, {"--fault", "nak:every=1"});
    test::CnetsimProcess damaged(CNETSIM_PATH, {"--fault", "bad-bcc:every=1"});
    ASSERT_FALSE(plain.path().empty() || nak.path().empty() || damaged.path().empty());
    const struct {
        const char *name;
        const std::string &port;
        std::vector<std::string> args;
        // 0 for a good answer, 4 when the answer was a NAK or damaged. Those cases pass --retries
        // 1, and their captures still hold a single request and a single answer.
        int code;
        // Empty columns are fields the frame does not have. Data is in hex, so the 1234 written
        // shows as 04D2. The last column counts records from 1 and is filled for answers alone.
        std::vector<std::string> rows;  // direction|record|kind|station|command|type|operation|device|address|count|data|error|check|damaged|request_in
    } cases[] = {
        {"write", plain.path(), {"write", "D5", "1234", "0xBEEF"}, 0,
         {"0|0|request|1|w|SB|word write|%DW0005|5|2|04D2,BEEF||valid|0|",
          "1|0|ACK|1|w|SB|word write||||||valid|0|1"}},
        {"read", plain.path(), {"read", "D5", "2"}, 0,
         {"0|0|request|1|r|SB|word read|%DW00005|5|2|||valid|0|",
          "1|0|ACK|1|r|SB|word read|||2|04D2,BEEF||valid|0|1"}},
        {"bit write", plain.path(), {"write", "TX3", "1"}, 0,
         {"0|0|request|1|w|SS|bit write|%TX00003|3|1|01||valid|0|", "1|0|ACK|1|w|SS|bit write||||||valid|0|1"}},
        {"bit read", plain.path(), {"read", "TX3"}, 0,
         {"0|0|request|1|r|SS|bit read|%TX00003|3|1|||valid|0|", "1|0|ACK|1|r|SS|bit read|||1|01||valid|0|1"}},
        {"NAK", nak.path(), {"read", "D0", "--retries", "1"}, 4,
         {"0|0|request|1|r|SB|word read|%DW00000|0|1|||valid|0|", "1|0|NAK|1|r|SB|word read|||||0008|valid|0|1"}},
        {"damaged", damaged.path(), {"read", "D0", "--retries", "1"}, 4,
         {"0|0|request|1|r|SB|word read|%DW00000|0|1|||valid|0|", "1|0|ACK|1|r|SB|word read|||1|0000||invalid|1|1"}},
    };
    for (const auto &c : cases) {
        const std::string capture = dir.File(std::string(c.name) + ".pcap");
        const Ran ran = Cnetctl(c.port, c.args, capture);
        // Stops the test here, since a session that ended otherwise would leave a capture the
        // checks below cannot be applied to.
        ASSERT_EQ(ran.code, c.code) << c.name << ": " << ran.err;
        // These names must keep the order given beside the rows of the table.
        const auto rows = Dissect(capture, {"cnet.direction", "cnet.record", "cnet.kind", "cnet.station",
                                            "cnet.command", "cnet.command_type", "cnet.operation", "cnet.device",
                                            "cnet.address", "cnet.count", "cnet.data", "cnet.error_code",
                                            "cnet.check", "cnet.damaged", "cnet.request_in"});
        EXPECT_EQ(rows, c.rows) << c.name;
        // The time since the request, to the microsecond of the file.
        const std::vector<CaptureRecord> records = host::ReadCaptureFile(capture);
        // The checks below index record 0 as the request and record 1 as its answer.
        ASSERT_EQ(records.size(), 2u) << c.name;
        const auto times = Dissect(capture, {"cnet.time"});
        ASSERT_EQ(times.size(), 2u) << c.name;
        char expected[32];
        // tshark prints this time with nine decimals while the file holds microseconds, so the
        // last three are zeros: 5321 microseconds is 0.005321000.
        std::snprintf(expected, sizeof expected, "%.9f",
                      std::chrono::duration<double>(records[1].when - records[0].when).count());
        EXPECT_EQ(times[1], expected) << c.name;
        // The dissector and cnetctl's decoder agree on the problem.
        const auto problems = Dissect(capture, {"cnet.problem"});
        // Compares the answer's text exactly, so a change of wording in one decoder has to be made
        // in the other. For an undamaged answer both are empty.
        EXPECT_EQ(problems[1], client::DecodeFrame(records[1].bytes).problem) << c.name;
    }
}

// A first session with a simulator that has memory is recorded at both ends. Each recording is
// then replayed to the same poll and must give the same output, frames and delays; last, a session
// that asks for something else must be refused.
TEST(ReplayOnALine, AnswersASecondSessionAsTheFirstWasAnswered) {
    TempDir dir;
    const std::string recording = dir.File("session.pcap");
    // Three polls of two words, used for each session. Its output is compared whole, so the later
    // sessions have to run with exactly these arguments.
    const std::vector<std::string> poll{"poll", "D5", "2", "-c", "3", "-i", "20", "-f", "csv"};
    const std::string simSide = dir.File("plc-side.pcap");
    std::string first;
    // Answers that take a while to come, so that a replay's own delays show
    // against them; on a busy machine either session may be held up by more
    // than a few ms, so they are compared within a margin that holds there.
    const int turnaroundMs = test::PlcTimeoutMs(40);
    const double margin = static_cast<double>(test::PlcTimeoutMs(20));
    {
        // This capture covers the simulator's whole life, so it holds the write as well as the
        // poll, while cnetctl's own recording below holds the poll alone.
        test::CnetsimProcess sim(CNETSIM_PATH, {"--capture", simSide, "--turnaround", std::to_string(turnaroundMs)});
        ASSERT_FALSE(sim.path().empty());
        // Puts the values in place before the recording starts; no capture path is given, so this
        // exchange is missing from the recording.
        ASSERT_EQ(Cnetctl(sim.path(), {"write", "D5", "1234", "0xBEEF"}).code, 0);
        const Ran ran = Cnetctl(sim.path(), poll, recording);
        ASSERT_EQ(ran.code, 0) << ran.err;
        first = ran.out;
        std::string output;
        EXPECT_EQ(StopCnetsim(sim, output), 0) << output;
    }
    // Makes sure the output to compare with holds the written value; two sessions that both
    // printed nothing would otherwise agree.
    EXPECT_NE(first.find("1234"), std::string::npos) << first;
    const std::vector<CaptureRecord> recorded = host::ReadCaptureFile(recording);
    // Three polls, each a request and an answer.
    ASSERT_EQ(recorded.size(), 6u);
    if (HaveTshark()) {
        // The answers are records 2, 4 and 6, and each points back to the record just before it.
        EXPECT_EQ(Dissect(recording, {"cnet.kind", "cnet.data", "cnet.request_in"}),
                  (std::vector<std::string>{"request||", "ACK|04D2,BEEF|1", "request||", "ACK|04D2,BEEF|3",
                                            "request||", "ACK|04D2,BEEF|5"}));
    }

    // The replay holds no memory of its own: the values come from the recording.
    test::CnetsimProcess replay(CNETSIM_PATH, {"--replay", recording});
    ASSERT_FALSE(replay.path().empty());
    const std::string again = dir.File("again.pcap");
    const Ran second = Cnetctl(replay.path(), poll, again);
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, first);
    std::string output;
    // Exit code 0 means the session followed the recording to its end; the session that departs
    // from it further down gives 3.
    EXPECT_EQ(StopCnetsim(replay, output), 0) << output;
    EXPECT_NE(output.find("3 of 3 recorded requests made"), std::string::npos) << output;
    const std::vector<CaptureRecord> replayed = host::ReadCaptureFile(again);
    EXPECT_EQ(Trace(replayed), Trace(recorded));
    const auto was = AnswerDelays(recorded), is = AnswerDelays(replayed);
    // The loop below indexes both lists with one counter.
    ASSERT_EQ(was.size(), is.size());
    for (size_t i = 0; i < was.size(); ++i) {
        // Shows that the recorded delays are really long. If they were close to zero, a replay
        // that ignored the timing would pass the comparison below.
        EXPECT_GE(was[i], turnaroundMs) << "answer " << i + 1;
        // The margin is asked for with half the turnaround's figure, 20 against 40, so that an
        // answer sent at once should fall outside it.
        EXPECT_NEAR(is[i], was[i], margin) << "answer " << i + 1;
    }

    // What cnetsim recorded of the same line replays alike: the write, then the same reads.
    {
        // Replays the simulator's own capture, which opens with the write. The session therefore
        // has to write first, or its first poll would not meet the first recorded request.
        test::CnetsimProcess plcSide(CNETSIM_PATH, {"--replay", simSide});
        EXPECT_EQ(Cnetctl(plcSide.path(), {"write", "D5", "1234", "0xBEEF"}).code, 0);
        const std::string third = dir.File("third.pcap");
        const Ran ran = Cnetctl(plcSide.path(), poll, third);
        EXPECT_EQ(ran.out, first);
        EXPECT_EQ(StopCnetsim(plcSide, output), 0) << output;
        // The third capture was started after the write, so it has the same six records as the
        // first recording.
        EXPECT_EQ(Trace(host::ReadCaptureFile(third)), Trace(recorded));
        const std::vector<CaptureRecord> plcRecords = host::ReadCaptureFile(simSide);
        // Two records for the write and six for the poll.
        ASSERT_EQ(plcRecords.size(), 8u);
        // Measured at cnetctl's end, like the delays it is compared with, so both include the way
        // over the line.
        const auto heard = AnswerDelays(host::ReadCaptureFile(third));
        ASSERT_EQ(heard.size(), was.size());
        for (size_t i = 0; i < was.size(); ++i) EXPECT_NEAR(heard[i], was[i], margin) << "answer " << i + 1;
    }

    // A session that goes its own way: refused, and told.
    test::CnetsimProcess strict(CNETSIM_PATH, {"--replay", recording, "--replay-unexpected", "refuse"});
    // Reads one word at D7, where the recording begins with two words at D5. With
    // --replay-unexpected refuse, the simulator answers with a NAK instead of a recorded frame.
    const Ran other = Cnetctl(strict.path(), {"read", "D7", "--retries", "1"});
    EXPECT_EQ(other.code, 4) << other.err;
    EXPECT_NE(other.err.find("NAK with error code 0009"), std::string::npos) << other.err;
    // cnetsim tells a departure by its own exit code, 3, apart from the 1 it gives for a capture
    // it cannot use.
    EXPECT_EQ(StopCnetsim(strict, output), 3) << output;
    // In the request 08 is the length of the name %DW00007, and 01 is the number of words. The
    // text shown ends at EOT, without the check characters.
    EXPECT_NE(output.find("departed: unexpected request <ENQ>01rSB08%DW0000701<EOT>"), std::string::npos) << output;
    EXPECT_NE(output.find("where the recording has request 1 <ENQ>01rSB08%DW0000502<EOT>"), std::string::npos)
        << output;
    // The refused request used up nothing of the recording, so all three recorded requests are
    // still open at the end.
    EXPECT_NE(output.find("the session ended before requests 1 to 3 of the recording"), std::string::npos) << output;
}

TEST(ReplayOnALine, BadCapturesAreRefusedClearly) {
    TempDir dir;
    {
        // A well-formed capture file with foreign content: it gets past the file reader and is
        // refused when the replay looks at the frames. The block closes the writer, so the file is
        // complete before cnetsim opens it.
        auto writer = host::CaptureWriter::Create(dir.File("http.pcap"));
        const std::string text = "GET / HTTP/1.1\r\n";
        writer->Write({std::chrono::system_clock::now(), CaptureDirection::kToPlc, CaptureKind::kFrame, "x",
                       {text.begin(), text.end()}});
    }
    // The temporary stream is destroyed at the end of the statement, which writes the text out
    // before cnetsim runs.
    std::ofstream(dir.File("text.pcap")) << "not a capture\n";
    const struct {
        const char *file;
        const char *words;
    } cases[] = {
        {"http.pcap", "record 1: a frame to the PLC that is no Cnet request"},
        {"text.pcap", "unknown file format"},
        {"missing.pcap", "No such file"},
    };
    for (const auto &c : cases) {
        // Run to its end instead of as a background process, because a refused capture has to make
        // cnetsim exit by itself at the start.
        const Ran ran = RunCaptured({CNETSIM_PATH, "--pty", "--replay", dir.File(c.file)});
        EXPECT_EQ(ran.code, 1) << c.file;
        // The message has to name the option and the full path, so that a user sees which argument
        // was wrong.
        EXPECT_NE(ran.err.find("cnetsim: --replay: " + dir.File(c.file)), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find(c.words), std::string::npos) << c.file << ": " << ran.err;
    }
}

// Each golden capture, made by cnetctl --capture against cnetsim, replayed
// against cnetctl: the same values and the same frames come back.
TEST(GoldenCaptures, ReplayAgainstCnetctl) {
    const std::string folder = GOLDEN_CAPTURES;
    std::ifstream manifest(folder + "/golden.txt");
    ASSERT_TRUE(manifest) << folder << "/golden.txt";
    // Counts the captures replayed, so that a manifest with nothing but comments fails at the end
    // instead of passing unnoticed.
    int checked = 0;
    TempDir dir;
    for (std::string line; std::getline(manifest, line);) {
        if (line.empty() || line[0] == '#') continue;
        // NAME | EXIT CODE | cnetctl arguments
        std::istringstream fields(line);
        // bar takes up the "|" signs. Words are split at white space, so the signs need spaces
        // around them and an argument cannot contain a space.
        std::string name, bar, word;
        int code = 0;
        // A line such as "sample | 0 | read D5 2 (note)" gives the name sample, the code 0 and the
        // arguments read, D5 and 2; reading stops at the word that opens with a bracket.
        fields >> name >> bar >> code >> bar;
        std::vector<std::string> args;
        while (fields >> word && word[0] != '(') args.push_back(word);  // "(...)": how it was made
        // Adds the capture's name to each failure reported in this round, since the checks below
        // do not give it themselves.
        SCOPED_TRACE(name);
        const std::string golden = folder + "/" + name + ".pcap";
        std::ifstream expectedOut(folder + "/" + name + ".out");
        const std::string expected((std::istreambuf_iterator<char>(expectedOut)), std::istreambuf_iterator<char>());

        // A new simulator for each capture, since a replay keeps its place in one recording.
        test::CnetsimProcess sim(CNETSIM_PATH, {"--replay", golden});
        ASSERT_FALSE(sim.path().empty());
        const std::string capture = dir.File(name + ".pcap");
        const Ran ran = Cnetctl(sim.path(), args, capture);
        EXPECT_EQ(ran.code, code) << ran.err;
        EXPECT_EQ(ran.out, expected);
        std::string output;
        // Code 0 also says that no recorded request was left over or skipped, which the output of
        // cnetctl alone would not show.
        EXPECT_EQ(StopCnetsim(sim, output), 0) << output;
        EXPECT_EQ(Trace(host::ReadCaptureFile(capture)), Trace(host::ReadCaptureFile(golden)));
        ++checked;
    }
    EXPECT_GE(checked, 1);
}

// A raw pty pair whose slave stays open, so that its master neither hangs up
// nor echoes.
struct PtyPair {
    int master = -1, slave = -1;
    std::string path;
    PtyPair() {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, where control
        // bytes or a hangup could raise signals. The slave can be opened once grantpt and unlockpt
        // have run.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master);
        ::unlockpt(master);
        // ptsname returns a buffer that a later call may overwrite, so the name is copied at once;
        // a test may make two pairs.
        path = ::ptsname(master);
        slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        // Raw mode lets the protocol's control bytes through. In a terminal's usual mode EOT,
        // 0x04, means end of input and ETX, 0x03, an interrupt, and neither would reach the
        // reader.
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ~PtyPair() {
        ::close(slave);
        ::close(master);
    }
};

// Opens a terminal by its path and sets it raw. The caller owns the descriptor and closes it; a
// failed open comes back as -1, after terminal calls that then just fail.
int OpenRaw(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// cnetctl drives one end of a line, cnetsim the other; a forwarder in
// between copies every byte both ways and to a tap, where cnetctl sniff
// listens: every frame shows once, in order, the damaged one marked.
TEST(Sniff, ShowsEveryFrameOnTheTapOnceInOrder) {
    TempDir dir;
    // Damages each third answer, so of four polls exactly one gets a bad answer, with good ones
    // before and after it.
    test::CnetsimProcess sim(CNETSIM_PATH, {"--fault", "bad-bcc:every=3"});
    ASSERT_FALSE(sim.path().empty());
    const int plc = OpenRaw(sim.path());
    ASSERT_GE(plc, 0);
    // cnetctl opens the slave of the first pair as its line and the sniffer that of the second.
    // The forwarder holds the masters, so both pairs have to outlive the thread.
    PtyPair master, tap;
    // Set by the test and read by the forwarder's thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread forwarder([&] {
        // Entry 0 is cnetctl's end and entry 1 the simulator's; the index below picks the opposite
        // end to write to.
        pollfd fds[2] = {{master.master, POLLIN, 0}, {plc, POLLIN, 0}};
        uint8_t buffer[256];
        while (!stop) {
            // The 10 ms limit lets the loop look at stop even when the line is silent.
            if (::poll(fds, 2, 10) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) continue;
                const size_t n = static_cast<size_t>(got);
                // One thread writes both copies and reads the answer only after the request's
                // bytes have gone to the tap, so the tap shows the bytes in the order of the
                // exchange.
                EXPECT_EQ(::write(i == 0 ? plc : master.master, buffer, n), got);
                EXPECT_EQ(::write(tap.master, buffer, n), got);
            }
        }
    });
    const std::string sniffed = dir.File("sniffed.pcap");
    // Eight frames are four polls with an answer each, and reaching that count ends the sniffer.
    // The duration is the bound in case a frame goes missing.
    test::ChildProcess sniff({CNETCTL_PATH, "sniff", "--port", tap.path, "--format", "json", "--count", "8",
                              "--capture", sniffed, "--duration", "30"});
    // The poll may start only after this message; frames sent earlier could be missed and the
    // count would not be reached.
    ASSERT_NE(sniff.ReadUntil("cnetctl: listening on", std::chrono::seconds(30)).find("listening"), std::string::npos);
    const std::string driven = dir.File("driven.pcap");
    const Ran ran = Cnetctl(master.path, {"poll", "D0", "-c", "4", "-i", "50", "--retries", "1"}, driven);
    EXPECT_EQ(ran.code, 4) << ran.err;  // the third answer was damaged
    const std::string output = sniff.RestOfOutput();
    EXPECT_EQ(sniff.Wait(), 0) << output;
    // Only now, because the sniffer has ended with its eight frames and nothing more has to be
    // forwarded.
    stop = true;
    // Joined before plc is closed, so that the thread cannot poll or write to a closed descriptor.
    forwarder.join();
    ::close(plc);

    // What cnetctl recorded at its own end is the reference for what the tap should have shown.
    const std::vector<CaptureRecord> seen = host::ReadCaptureFile(driven);
    ASSERT_EQ(seen.size(), 8u);
    const std::vector<std::string> lines = Lines(output);
    ASSERT_EQ(lines.size(), seen.size()) << output;
    for (size_t i = 0; i < lines.size(); ++i) {
        rapidjson::Document json;
        json.Parse(lines[i].c_str());
        ASSERT_FALSE(json.HasParseError()) << lines[i];
        EXPECT_EQ(json["bytes"].GetString(), host::NameControlCharacters(seen[i].bytes)) << i;
        // The damaged one is a frame too: it is cut by its start and end bytes, and the wrong
        // check characters show in the fields below.
        EXPECT_STREQ(json["kind"].GetString(), "frame") << i;
        EXPECT_STREQ(json["direction"].GetString(), i % 2 == 0 ? "request" : "answer") << i;
        // Counted from 0, requests are even and answers odd, so the third answer is number 5.
        EXPECT_EQ(json["damaged"].GetBool(), i == 5) << i;
        EXPECT_STREQ(json["check"].GetString(), i == 5 ? "invalid" : "valid") << i;
        EXPECT_EQ(json["station"].GetInt(), 1) << i;
    }
    // The sniffer's capture holds the same frames, each direction guessed right.
    const std::vector<CaptureRecord> tapped = host::ReadCaptureFile(sniffed);
    EXPECT_EQ(Trace(tapped), Trace(seen));
}

// Feeds the tap by hand, with no simulator and no session, to show how the sniffer labels bytes
// that form no whole frame.
TEST(Sniff, MarksStrayBytesAndCutOffFrames) {
    PtyPair tap;
    test::ChildProcess sniff({CNETCTL_PATH, "sniff", "--port", tap.path, "--count", "3", "--duration", "30"});
    ASSERT_NE(sniff.ReadUntil("cnetctl: listening on", std::chrono::seconds(30)).find("listening"), std::string::npos);
    // Bytes without a start byte, an ACK frame that lacks its ETX, and a request. The literals are
    // split because a hex escape takes in all hex digits that follow: "\x0601" would be read as a
    // single character.
    const std::string bytes = std::string("\x01\x02junk") + "\x06" "01rSB01" + "\x05" "01rSB08%DW0000001\x04" "EB";
    // All in one write, so the pieces have to be told apart by their bytes and not by silence
    // between them.
    ASSERT_EQ(::write(tap.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string output = sniff.RestOfOutput();
    EXPECT_EQ(sniff.Wait(), 0) << output;
    const auto lines = Lines(output);
    ASSERT_EQ(lines.size(), 6u) << output;  // two lines a frame
    EXPECT_NE(lines[0].find("?? [stray] no frame; DAMAGED: it does not start with ENQ"), std::string::npos) << output;
    EXPECT_NE(lines[2].find("<- [partial] ACK station 1"), std::string::npos) << output;
    // The ENQ of the request that follows is what ends this frame.
    EXPECT_NE(lines[2].find("DAMAGED: cut off: no ETX"), std::string::npos) << output;
    EXPECT_NE(lines[4].find("-> request station 1 r SB (word read) %DW00000 1 word"), std::string::npos) << output;
}

}  // namespace
}  // namespace cnet
