// cnetsim: a Cnet PLC on a pty or a serial line, for trying the driver and
// the tools without a PLC.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/frame_decode.h"
#include "host/capture_file.h"
#include "host/frame_cutter.h"
#include "host/frame_trace.h"
#include "host/line_open.h"
#include "host/serial_port.h"
#ifndef _WIN32
#include "host/pty.h"
#include "host/tcp_server.h"
#endif
#include "sim/fault_syntax.h"
#include "protocol/cnet_text.h"
#include "sim/replay.h"
#include "sim/line_server.h"
#include "sim/live_values.h"
#include "sim/request_stream.h"
#include "sim/simulator.h"
#include "tools/cnetsim/state_file.h"
#include "base/option_values.h"
#include "base/stop_request.h"
#include "host/line_options.h"

namespace {

using namespace cnet;
using Clock = std::chrono::steady_clock;

// Zero while serving; main hands it to base::SetFlagOnStopRequest. It is volatile sig_atomic_t
// because that is the type a signal handler may write while ordinary code reads it. Nothing here
// clears it again, so every loop and sleep that tests it winds down once it is set.
volatile std::sig_atomic_t gStop = 0;

constexpr char kDescription[] =
    "cnetsim: plays one or more Cnet PLC stations on a pty, a serial line or a TCP port, answering the "
    "driver's request frames from memory";
constexpr char kFooter[] = R"(
Give exactly one of --pty, --port and --tcp. Runs until SIGINT or SIGTERM,
then prints what it answered.
Exit codes: 0 stopped by a signal, 1 a failure (port, state file, capture),
2 usage, 3 with --replay: the session departed from the recording.)";

// The command line after conversion. ParseOptions fills it once and it is read-only from then on;
// Server keeps a reference to it, so the object has to outlive the session.
struct Options {
    bool pty = false;
    std::string link;
    std::string port;
    std::string tcp;           // [ADDR:]PORT to listen on
    bool tcpWait = false;      // a second client waits instead of being refused
    bool echo = false;         // repeat every request before answering
    int echoDamageEvery = 0;   // and damage every Nth echo (0: never)
    host::Rs485Settings rs485;
    host::LineSettings line;
    std::vector<uint8_t> stations{1};
    int turnaroundMs = 5;
    bool pace = true;
    std::string stateFile;
    std::vector<sim::FaultRule> faults;
    std::vector<sim::LiveRule> live;
    uint32_t seed = 1;
    bool trace = false;
    int saveIntervalMs = 0;  // 0: save before the answer to every write
    // Covers parity, data bits and stop bits but not the baud rate, because a pty ignores the
    // first three while the baud rate still sets the pace there.
    bool lineOptionsGiven = false;
    std::string captureFile;
    std::string replayFile;
    double replaySpeed = 1;
    bool replayRefuse = false;  // an unexpected request gets a NAK instead of the simulator's answer
};

// Returned only when nothing failed: a line, save or capture failure in the same session gives 1
// instead.
constexpr int kExitDeparted = 3;

// What the Windows build leaves out: ptys, the TCP server and the state
// file are the Linux build's.
#ifdef _WIN32
constexpr bool kLinuxOnlyLeftOut = true;
#define CNETSIM_LINUX_ONLY " (Linux build only)"
#else
// A constant and not just a preprocessor test, so the option checks and help texts that depend on
// it are compiled in both builds.
constexpr bool kLinuxOnlyLeftOut = false;
// Has to stay a macro for a string literal: it is joined to the help texts by literal
// concatenation, which a constexpr variable could not do.
#define CNETSIM_LINUX_ONLY ""
#endif

// The flag as a function, in the form the sleeping and sending helpers take to ask whether they
// should give up early.
bool Stopped() { return gStop != 0; }

// Sleeps, ending early once a stop signal came.
void SleepFor(Clock::duration duration) { sim::SleepUnlessStopped(duration, Stopped); }

// Exits with 0 for --help and --version, with 2 for a command line that
// cannot be acted on.
Options ParseOptions(int argc, char **argv) {
    // Options that need conversion (parity, stations, fault and live rules) are first collected as
    // text in locals and converted after the parse, where a bad value can be reported as a usage
    // error.
    Options o;
    std::string parity = "none", stations = "1";
    std::vector<std::string> faults, live;
    bool noPace = false;
    CLI::App app(kDescription, "cnetsim");
    app.set_version_flag("--version", "cnetsim " CNET_VERSION);
    app.footer(kFooter);
    // A repeated option takes its last value, so --baud 9600 --baud 19200 runs at 19200. Options
    // copy these defaults when they are added, so this must come before the first add_option;
    // --fault and --live override it to keep every occurrence.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // A CLI11 validator returns an empty string for "valid" and the message otherwise. Without
    // this check, --port "" would look the same as no --port at all in the tests below, which go
    // by whether the string is empty.
    const auto nonEmpty = CLI::Validator(
        [](std::string &value) { return value.empty() ? std::string("must not be empty") : std::string(); },
        "NONEMPTY", "NONEMPTY");

    // LINK is optional, so an empty o.link does not mean that --pty is absent. Whether it was
    // given is read from count() after the parse and kept in o.pty.
    CLI::Option *pty = app.add_option("--pty", o.link,
                                      "create a pty pair, serve its master side and print the slave's path (give "
                                      "that to the client as its port); with LINK, also make LINK a symlink to it"
                                      CNETSIM_LINUX_ONLY)
                           ->expected(0, 1)
                           ->type_name("[LINK]");
    CLI::Option *port = app.add_option("--port", o.port,
                                       kLinuxOnlyLeftOut ? "serve a COM port (COM1, \\\\.\\COM12)"
                                                         : "serve a real serial device instead")
                             ->check(nonEmpty)
                             ->type_name("DEVICE");
    CLI::Option *tcp = app.add_option("--tcp", o.tcp,
                                      "listen on [ADDR:]PORT (default address 127.0.0.1) like a serial device server: "
                                      "one client at a time" CNETSIM_LINUX_ONLY)
                           ->type_name("[ADDR:]PORT");
    app.add_flag("--tcp-wait", o.tcpWait, "with --tcp: a second client waits for the first to go (default: refused)");
    // These reject any two of the three at parse time. They cannot notice that none was given,
    // which is left to the count after the parse.
    pty->excludes(port);
    tcp->excludes(pty);
    tcp->excludes(port);
    app.add_flag("--echo", o.echo, "repeat every request before answering, as an RS-485 adapter that hears itself");
    app.add_option("--echo-damage", o.echoDamageEvery, "with --echo: change a byte of every Nth echo (a collision)")
        ->check(CLI::Range(1, 1000000));
    app.add_flag("--rs485", o.rs485.enabled,
                 kLinuxOnlyLeftOut ? "with --port: RS-485, RTS switched around each answer (RTS_CONTROL_TOGGLE)"
                                   : "with --port: the kernel's RS-485 mode (transmitter on RTS)");
    app.add_option("--baud", o.line.baud, "line speed (default 9600); paces the answers on a pty")
        ->check(CLI::Range(1, 4000000));
    app.add_option("--parity", parity, "none (default), even or odd")
        ->check(CLI::IsMember({"none", "even", "odd", "n", "e", "o"}, CLI::ignore_case));
    app.add_option("--data-bits", o.line.dataBits, "7 or 8 (default)")->check(CLI::IsMember({7, 8}));
    app.add_option("--stop-bits", o.line.stopBits, "1 (default) or 2")->check(CLI::IsMember({1, 2}));
    app.add_option("--station", stations, "stations to answer, such as 1,2,5 or 1-4 (default 1); each has its own memory")
        ->type_name("LIST");
    app.add_option("--turnaround", o.turnaroundMs, "wait in ms before answering (default 5)")
        ->check(CLI::Range(0, 60000));
    app.add_flag("--no-pace", noPace, "answer at once, without character times or turnaround");
    app.add_option("--state", o.stateFile,
                   "load the memory from FILE at start; save it before the answer to every write, and on exit"
                   CNETSIM_LINUX_ONLY)
        ->check(nonEmpty)
        ->type_name("FILE");
    app.add_option("--fault", faults,
                   "inject faults, repeatable: KIND:every=N, KIND:from=N or KIND:rate=P (0 to 1), optionally ,ms=N "
                   "for delay and split; KIND: no-answer, delay, nak, bad-bcc, bad-digit, garbage, split, "
                   "truncated, late")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("RULE");
    app.add_option("--live", live,
                   "a word that changes on its own, repeatable: [STATION:]ADDRESS=WAVE:LOW..HIGH/PERIOD[,seed=N]; "
                   "WAVE: ramp, sine, walk or counter; PERIOD such as 500ms, 10s, 2min (a write to it is refused)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("RULE");
    app.add_option("--save-interval", o.saveIntervalMs,
                   "with --state: save at most every MS ms instead of before each write's answer (faster; a "
                   "write acknowledged less than MS ago can be lost if cnetsim is killed)")
        ->check(CLI::Range(1, 3600000));
    app.add_option("--seed", o.seed, "seed of the random fault rules and of the walks (default 1)");
    app.add_flag("--trace", o.trace, "print every frame received and sent");
    app.add_option("--capture", o.captureFile,
                   "write every frame received and sent, with its time, to FILE, a pcap file (Wireshark, with the "
                   "cnet dissector)")
        ->check(nonEmpty)
        ->type_name("FILE");
    app.add_option("--replay", o.replayFile,
                   "play the PLC side of a capture: each request that matches the next recorded one gets the "
                   "recorded answer after the recorded delay; departures are reported on stderr")
        ->check(nonEmpty)
        ->type_name("FILE");
    app.add_option("--replay-speed", o.replaySpeed, "with --replay: divide the recorded delays by X (default 1)")
        ->check(CLI::Range(0.01, 100.0))
        ->type_name("X");
    // Stays text until the parse is over, then becomes o.replayRefuse.
    std::string unexpected = "sim";
    app.add_option("--replay-unexpected", unexpected,
                   "with --replay: a request the recording does not hold is answered as the simulator would "
                   "(sim, the default) or refused with NAK error code 0009 (refuse)")
        ->check(CLI::IsMember({"sim", "refuse"}));

    try {
        app.parse(argc, argv);
        o.pty = pty->count() > 0;
        // Each term is 0 or 1, so the sum is the number of line kinds chosen: no option gives 0
        // and is refused here, --pty alone gives 1 and passes.
        if (static_cast<int>(o.pty) + static_cast<int>(!o.port.empty()) + static_cast<int>(tcp->count() > 0) != 1) {
            throw base::UsageError("give exactly one of --pty, --port and --tcp");
        }
        if (o.rs485.enabled && o.port.empty()) throw base::UsageError("--rs485 is for --port (a serial device)");
        // The constant is false in the Linux build, so this never fires there. The message names
        // one option even if several were given: --pty first, then --tcp, then --state.
        if (kLinuxOnlyLeftOut && (o.pty || tcp->count() > 0 || !o.stateFile.empty())) {
            throw base::UsageError(std::string(o.pty ? "--pty" : tcp->count() > 0 ? "--tcp" : "--state") +
                                   " is not available in the Windows build: serve a COM port with --port COMn "
                                   "(for a pty, run the Linux cnetsim)");
        }
        o.pace = !noPace;
        o.replayRefuse = unexpected == "refuse";
        // Tests how often the options were given, not their values: an explicit --replay-speed 1
        // equals the default and could not be told apart otherwise.
        if (o.replayFile.empty() && (app.get_option("--replay-speed")->count() > 0 ||
                                     app.get_option("--replay-unexpected")->count() > 0)) {
            throw base::UsageError("--replay-speed and --replay-unexpected are for --replay");
        }
        // The conversions run inside the try block so that a UsageError from them ends like a
        // parse error, with the hint to --help and exit code 2.
        o.stations = base::ParseStations(stations);
        // The parser returns false and leaves the reason in error; the option's name is put in
        // front because the reason alone would not say which option it belongs to. The first bad
        // rule ends the program.
        for (const std::string &text : faults) {
            sim::FaultRule rule;
            std::string error;
            if (!sim::ParseFaultRule(text, rule, error)) throw base::UsageError("--fault: " + error);
            o.faults.push_back(rule);
        }
        for (const std::string &text : live) {
            sim::LiveRule rule;
            std::string error;
            if (!sim::ParseLiveRule(text, rule, error)) throw base::UsageError("--live: " + error);
            o.live.push_back(rule);
        }
        // Reads the numbers CLI11 stored in o.line and then replaces the whole struct with the
        // result, so nothing may be set in o.line before this that has to survive.
        o.line = host::ParseLineOptions(o.line.baud, parity, o.line.dataBits, o.line.stopBits);
        o.lineOptionsGiven = app.get_option("--parity")->count() + app.get_option("--data-bits")->count() +
                                 app.get_option("--stop-bits")->count() >
                             0;
    } catch (const CLI::Success &e) {
        // --help and --version arrive here as exceptions: app.exit prints their text and returns
        // 0. CLI::Success derives from CLI::ParseError, so this handler must stay ahead of the
        // next one or both would end with code 2.
        std::exit(app.exit(e));
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "cnetsim: %s (see cnetsim --help)\n", e.what());
        std::exit(2);
    } catch (const base::UsageError &e) {
        std::fprintf(stderr, "cnetsim: %s (see cnetsim --help)\n", e.what());
        std::exit(2);
    }
    return o;
}

// One session on an open line. Bytes are collected into request frames, and each frame is answered
// from the recording or by the simulator before the next byte is read, so there is no overlap and
// no locking. It owns neither the line, the simulator, the capture nor the replay; the caller must
// keep them alive, and the last two are null when not asked for. After Run, the caller still has
// to call FlushCapture and SaveIfDue(true), and Report the replay's remaining departures before it
// reads departed().
class Server {
public:
    Server(const Options &options, host::Line &line, sim::Simulator &simulator, std::string lineName,
           host::CaptureWriter *capture, sim::Replay *replay)
        : options_(options),
          line_(line),
          simulator_(simulator),
          trace_(stdout),
          pacing_{options.pace, options.turnaroundMs, std::chrono::microseconds(host::CharacterMicros(options.line))},
          lineName_(std::move(lineName)),
          capture_(capture),
          replay_(replay),
          // The live rules belong in the state file too.
          dirty_(!simulator.live().empty()) {}

    // Serves until a stop signal; false when the line failed.
    bool Run() {
        // Lives outside the loop because a frame is built up over many single-byte reads, with
        // idle passes possibly in between.
        sim::RequestStream stream;
        while (!gStop) {
            uint8_t byte;
            // Negative means the line failed, 0 that nothing came within the wait, anything else
            // that byte was filled. The bounded wait lets the loop look at gStop and do its idle
            // work on a silent line.
            const int got = line_.ReadByte(byte, 200);
            if (got < 0) {
                std::fprintf(stderr, "cnetsim: %s failed or was disconnected\n", line_.Describe().c_str());
                return false;
            }
            if (got == 0) {
                // Silence ends a partial request, so its bytes go into the capture as they are
                // instead of being joined to whatever comes next.
                Capture(requestCut_, host::CaptureDirection::kToPlc);
                // Catches up on a save that the interval put off. With an interval of 1000 ms, a
                // write 300 ms after the last save is not saved while it is answered; if no other
                // request follows, an idle pass after the 1000 ms does it.
                SaveIfDue(false);
                continue;
            }
            // Recorded delays are counted from this moment, so it is set before the frame can
            // complete and be answered further down in the same pass.
            if (byte == protocol::kEnq) requestStart_ = Clock::now();
            // Done before the answer is made, so that a request the cutter completes with this
            // byte is written to the file ahead of its answer.
            if (capture_ != nullptr) {
                std::vector<host::CutPiece> pieces;
                requestCut_.Feed({&byte, 1}, std::chrono::system_clock::now(), pieces);
                Write(pieces, host::CaptureDirection::kToPlc);
            }
            if (auto frame = stream.Feed(byte)) Answer(*frame);
        }
        return true;
    }

    // Saves what changed: now, or when the save interval has passed. A
    // failure is reported once until a save succeeds again; the next write
    // tries again.
    void SaveIfDue(bool now) {
        // Without a state file dirty_ may be set and stay set; it then has no effect.
        if (options_.stateFile.empty() || !dirty_) return;
        // With an interval of 0 the elapsed time is never below the limit, so a pending change is
        // saved on any call. The steady clock keeps changes of the system time out of this.
        if (!now && Clock::now() - lastSave_ < std::chrono::milliseconds(options_.saveIntervalMs)) return;
        try {
            cnetsim::SaveStateFile(options_.stateFile, simulator_);
            dirty_ = false;
            lastSave_ = Clock::now();
            if (saveFailed_) std::fprintf(stderr, "cnetsim: state file %s saved again\n", options_.stateFile.c_str());
            saveFailed_ = false;
        } catch (const std::exception &e) {
            if (!saveFailed_) std::fprintf(stderr, "cnetsim: %s\n", e.what());
            saveFailed_ = true;
            // A failure also restarts the interval, so retries come no faster than saves would.
            // dirty_ stays true, which is what makes a later call try again.
            lastSave_ = Clock::now();
        }
    }
    // Whether the last save did not succeed (what is on disk is behind).
    bool saveFailed() const { return !options_.stateFile.empty() && (saveFailed_ || dirty_); }
    // Raised only by Report, so it is final only after the departures from the replay's Finish
    // have been reported too.
    bool departed() const { return departed_; }
    bool captureFailed() const { return captureFailed_; }
    // Tells the departures, as the session went, on stderr.
    void Report(const std::vector<sim::Departure> &departures) {
        for (const sim::Departure &d : departures) {
            departed_ = true;
            const auto frame = [](const std::vector<uint8_t> &bytes) {
                return host::NameControlCharacters(bytes) + " (" + client::DescribeFrame(client::DecodeFrame(bytes)) +
                       ")";
            };
            // A single request reads "request 4" (first and last both 4), a run of them "requests
            // 4 to 6".
            const auto requests = [](const sim::Departure &d) {
                return d.first == d.last ? "request " + std::to_string(d.first)
                                         : "requests " + std::to_string(d.first) + " to " + std::to_string(d.last);
            };
            switch (d.kind) {
                // A first of 0 marks a request that came after the end of the recording: there is
                // no expected frame to show, so that part of the message is left empty. Otherwise
                // the message sets the received frame against the recorded one.
                case sim::Departure::Kind::kUnexpected:
                    std::fprintf(stderr, "cnetsim: replay: departed: unexpected request %s%s%s; %s\n",
                                 frame(d.got).c_str(),
                                 d.first == 0 ? ", after the last recorded request" : ", where the recording has ",
                                 d.first == 0 ? "" : (requests(d) + " " + frame(d.expected)).c_str(),
                                 options_.replayRefuse ? "refused (NAK 0009)" : "answered as the simulator would");
                    break;
                case sim::Departure::Kind::kSkipped:
                    std::fprintf(stderr, "cnetsim: replay: departed: %s of the recording not made (the first: %s)\n",
                                 requests(d).c_str(), frame(d.expected).c_str());
                    break;
                case sim::Departure::Kind::kUnfinished:
                    std::fprintf(stderr, "cnetsim: replay: departed: the session ended before %s of the recording "
                                 "(the first: %s)\n", requests(d).c_str(), frame(d.expected).c_str());
                    break;
            }
        }
    }
    // What is still in progress goes into the capture.
    void FlushCapture() {
        // The request side goes first. This is for bytes still held when the loop ended in the
        // middle of a frame; it must run while the capture writer exists.
        Capture(requestCut_, host::CaptureDirection::kToPlc);
        Capture(answerCut_, host::CaptureDirection::kFromPlc);
    }

private:
    // Handles one complete request in a fixed order: trace, echo, then the recording if there is
    // one, and the simulator only if the recording did not settle it.
    void Answer(const std::vector<uint8_t> &frame) {
        if (options_.trace) {
            trace_.Add(host::Direction::kReceived, frame, std::chrono::system_clock::now());
            trace_.Flush();
        }
        if (options_.echo) {
            // The adapter hears the request as it goes out.
            std::vector<uint8_t> echo = frame;
            // The counter goes up before the test, so with N = 3 the 3rd, 6th and 9th echoes are
            // damaged. Only the lowest bit of the middle byte is flipped: in a 10-byte frame that
            // is the byte at index 5. With N = 0 the division is never reached.
            if (options_.echoDamageEvery > 0 && ++echoes_ % options_.echoDamageEvery == 0) echo[echo.size() / 2] ^= 0x01;
            // Goes through Send and not SendAnswer, so the echo appears neither in the trace nor
            // in the capture.
            Send(echo);
        }
        // A request settled here never reaches the simulator, so a write answered from the
        // recording does not change the simulated memory and marks nothing for saving.
        if (replay_ != nullptr && AnswerFromRecording(frame)) return;
        const sim::Reply reply = simulator_.Respond(frame);
        // The size test guards the index. Any such request marks the memory as changed, whatever
        // the reply says, so a refused write can cause a save as well. This has to follow Respond,
        // which is what changes the memory.
        if (frame.size() > 3 && frame[3] == 'w') {
            dirty_ = true;
            // What is acknowledged is on disk first, unless an interval was asked for.
            if (options_.saveIntervalMs == 0) SaveIfDue(true);
        }
        // Nothing is to be sent. A change that waits for the interval is left to the next idle
        // pass.
        if (reply.empty()) return;
        // Sending goes through the callback so that the trace and the capture record the bytes as
        // they actually leave, piece by piece if the reply is sent in pieces.
        sim::SendReply(reply, pacing_, Stopped, [this](const std::vector<uint8_t> &bytes) { SendAnswer(bytes); });
        if (options_.trace) trace_.Flush();
        // Ends the record, so the next answer does not continue this one in the capture.
        Capture(answerCut_, host::CaptureDirection::kFromPlc);
        SaveIfDue(false);
    }

    // With --replay: true when the request was answered from the recording
    // (or refused); false leaves it to the simulator.
    bool AnswerFromRecording(const std::vector<uint8_t> &frame) {
        std::vector<sim::Departure> departures;
        const sim::ReplayExchange *exchange = replay_->Take(frame, departures);
        // Reported before the result is looked at, so a departure is told whichever branch
        // follows.
        Report(departures);
        if (exchange == nullptr) {
            if (!options_.replayRefuse) return false;
            const sim::ParsedRequest parsed = sim::ParseRequest(frame);
            // Without a station there is no address to put into a NAK. The request stays
            // unanswered, but true is still returned so that the simulator does not answer it
            // instead.
            if (!parsed.station) return true;
            // This path does not go through sim::SendReply, so the turnaround is waited for here.
            if (options_.pace) SleepFor(std::chrono::milliseconds(options_.turnaroundMs));
            SendAnswer(sim::NakAnswer(*parsed.station, parsed.command, sim::ErrorCode::kNotRecorded));
        } else {
            for (const sim::ReplayAnswer &answer : exchange->answers) {
                // A recorded delay of 40 ms at speed 2 is due 20 ms after the ENQ, at speed 0.5
                // after 80 ms. Each answer is timed from the ENQ and not from the answer before
                // it, so the time spent receiving and sending does not add up. The cast is needed
                // because dividing by a double gives a floating-point duration.
                const auto due = requestStart_ + std::chrono::duration_cast<Clock::duration>(
                                                     answer.delay / options_.replaySpeed);
                SleepFor(due - Clock::now());
                // The sleep may have been cut short by a stop signal; without this test the answer
                // would go out before it is due.
                if (gStop != 0) break;
                // Bytes that came after a gap in the recording (a cut-off answer and its rest) are
                // separate records there, and go out as separately here.
                Capture(answerCut_, host::CaptureDirection::kFromPlc);
                SendAnswer(answer.bytes);
            }
        }
        if (options_.trace) trace_.Flush();
        Capture(answerCut_, host::CaptureDirection::kFromPlc);
        return true;
    }

    void SendAnswer(const std::vector<uint8_t> &bytes) {
        // Taken once, before sending, since pacing can stretch the sending. The trace and the
        // capture thus show the same time, that of the answer's start.
        const auto now = std::chrono::system_clock::now();
        if (options_.trace) trace_.Add(host::Direction::kSent, bytes, now);
        if (capture_ != nullptr) {
            std::vector<host::CutPiece> pieces;
            answerCut_.Feed(bytes, now, pieces);
            Write(pieces, host::CaptureDirection::kFromPlc);
        }
        Send(bytes);
    }

    // Ends what the cutter holds and writes the pieces.
    void Capture(host::FrameCutter &cutter, host::CaptureDirection direction) {
        // Makes the call harmless without a capture or with nothing held, so callers need not test
        // for either.
        if (capture_ == nullptr || cutter.empty()) return;
        std::vector<host::CutPiece> pieces;
        cutter.Flush(pieces);
        Write(pieces, direction);
    }
    // Needs a capture writer: callers check capture_ first. The bytes are moved out of the pieces,
    // which are not to be used afterwards.
    void Write(std::vector<host::CutPiece> &pieces, host::CaptureDirection direction) {
        for (host::CutPiece &piece : pieces) {
            if (captureFailed_) return;
            try {
                capture_->Write({piece.first, direction, piece.kind, lineName_, std::move(piece.bytes)});
            } catch (const host::CaptureError &e) {
                std::fprintf(stderr, "cnetsim: %s; the capture ends here\n", e.what());
                // Ends the capture but not the session: later pieces are dropped here, answering
                // goes on, and the exit code becomes 1.
                captureFailed_ = true;
            }
        }
    }

    // The one way out to the line, for echoes and answers alike, so both keep the same character
    // pace and both stop early on a signal.
    void Send(const std::vector<uint8_t> &bytes) { sim::SendPaced(line_, bytes, pacing_, Stopped); }

    const Options &options_;
    host::Line &line_;
    sim::Simulator &simulator_;
    host::FrameTrace trace_;
    sim::LineServerOptions pacing_;  // the turnaround and the characters' pace
    std::string lineName_;
    host::CaptureWriter *capture_;
    sim::Replay *replay_;
    // One cutter for each direction, so that bytes of a request and of an answer are never cut
    // into one record.
    host::FrameCutter requestCut_, answerCut_;
    Clock::time_point requestStart_{};  // when the latest request's ENQ came
    bool departed_ = false;
    bool captureFailed_ = false;
    // True while the memory or the live rules may differ from the state file; cleared only by a
    // successful save.
    bool dirty_;
    bool saveFailed_ = false;
    // Counts only while echo damage is switched on.
    int echoes_ = 0;
    Clock::time_point lastSave_{};
};

void PrintCounts(const sim::Simulator &simulator) {
    const sim::SimulatorStats &s = simulator.stats();
    std::printf("cnetsim: %llu frames: %llu answered, %llu refused (NAK), %llu not for us\n",
                static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.accepted),
                static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.ignored));
    // Kinds that were never injected are left out, so a run without faults prints just the line
    // above.
    for (size_t k = 0; k < sim::kFaultKinds; ++k) {
        const auto kind = static_cast<sim::FaultKind>(k);
        if (const uint64_t n = simulator.faults().Count(kind); n > 0) {
            // FaultName's result is copied into a std::string to give printf a terminated string.
            std::printf("cnetsim: injected %-10s %llu\n", std::string(sim::FaultName(kind)).c_str(),
                        static_cast<unsigned long long>(n));
        }
    }
}

// Builds the simulator, the replay, the capture and the line, serves, then reports. Everything
// Server refers to is a local declared before it and therefore outlives it. Errors not caught here
// go to main, which turns them into exit codes.
int Run(const Options &options) {
    sim::Simulator simulator(options.seed);
    for (uint8_t station : options.stations) simulator.AddStation(station);
    for (const sim::FaultRule &rule : options.faults) simulator.faults().Add(rule);
    if (!options.stateFile.empty()) cnetsim::LoadStateFile(options.stateFile, simulator);
    // After the state file's: a rule given here replaces one for the same word.
    for (const sim::LiveRule &rule : options.live) simulator.live().Add(rule);
    std::unique_ptr<sim::Replay> replay;
    if (!options.replayFile.empty()) {
        try {
            replay = std::make_unique<sim::Replay>(host::ReadCaptureFile(options.replayFile), options.replayFile);
        } catch (const std::runtime_error &e) {  // CaptureError, ReplayError
            // Caught here, and not left to main, so that the message names the option. The exit
            // code is the same.
            std::fprintf(stderr, "cnetsim: --replay: %s\n", e.what());
            return 1;
        }
        // The simulator answers what the recording does not hold, for the stations it names.
        for (uint8_t station : replay->Stations()) simulator.AddStation(station);
    }
    std::unique_ptr<host::CaptureWriter> capture;
    // Created before the line is opened, so a capture file that cannot be created ends the run
    // before any client is served.
    if (!options.captureFile.empty()) capture = host::CaptureWriter::Create(options.captureFile);

    std::unique_ptr<host::Line> line;
    std::string where;
    // Always false in the Linux build. It also starts the if chain, so the pty and TCP branches
    // can be compiled out between it and the final else.
    if (kLinuxOnlyLeftOut && options.port.empty()) {
        throw std::runtime_error("only --port is available in the Windows build");
#ifndef _WIN32
    } else if (options.pty) {
        if (options.lineOptionsGiven) {
            std::fprintf(stderr,
                         "cnetsim: a pty carries no parity, data bits or stop bits: those settings are not applied "
                         "(the baud rate still paces the answers)\n");
        }
        auto pty = host::PtyLine::Create(options.link);
        where = pty->slavePath() + (options.link.empty() ? "" : " (link " + options.link + ")");
        // The path had to be read first: the move leaves pty null.
        line = std::move(pty);
    } else if (!options.tcp.empty()) {
        // The second argument says whether to refuse a further client, hence the negation of
        // --tcp-wait.
        auto server = host::TcpServerLine::Listen(options.tcp, !options.tcpWait);
        where = "tcp " + server->address();
        line = std::move(server);
#endif
    } else {
        line = host::OpenLine(options.port, options.line, options.rs485).port;
        where = options.port;
    }
    std::string stations;
    for (uint8_t s : options.stations) stations += (stations.empty() ? "" : ",") + std::to_string(s);
    std::printf("cnetsim: station %s on %s, %d baud\n", stations.c_str(), where.c_str(), options.line.baud);
    // When stdout is a pipe it is buffered in full, and a script waiting for the slave's path or
    // the TCP address would otherwise see nothing until the buffer fills or the program ends.
    std::fflush(stdout);

    Server server(options, *line, simulator, options.port.empty() ? where : options.port, capture.get(), replay.get());
    const bool ok = server.Run();
    // These steps run after a line failure as well as after a stop signal, so the capture and the
    // state file are completed either way.
    server.FlushCapture();
    server.SaveIfDue(true);
    PrintCounts(simulator);
    if (replay) {
        // Finish yields the recorded requests that were never made. It has to be reported before
        // departed() is read, both for the next message and for the exit code.
        server.Report(replay->Finish());
        std::printf("cnetsim: replay: %zu of %zu recorded requests made%s\n", replay->next(),
                    replay->exchanges().size(), server.departed() ? ", the session departed from the recording" : "");
    }
    // Failures are tested before departures: a session that departed from the recording and also
    // could not save its state exits with 1, not 3.
    if (server.saveFailed()) {
        std::fprintf(stderr, "cnetsim: the last changes could not be saved to %s\n", options.stateFile.c_str());
        return 1;
    }
    if (!ok || server.captureFailed()) return 1;
    return server.departed() ? kExitDeparted : 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Installed before the command line is parsed, so a signal during the setup is already noted
    // and the serving loop ends at its first test.
    base::SetFlagOnStopRequest(gStop);  // a wait returns at once
    // On POSIX, writing to a connection whose other end is gone raises SIGPIPE, which by default
    // ends the process, before the final save and the counts.
    base::IgnoreBrokenPipes();
    try {
        // The temporary Options lives until Run has returned, which is what the reference kept in
        // Server relies on.
        return Run(ParseOptions(argc, argv));
    } catch (const base::UsageError &e) {
        std::fprintf(stderr, "cnetsim: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cnetsim: %s\n", e.what());
        return 1;
    }
}
