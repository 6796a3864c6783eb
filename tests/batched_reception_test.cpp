// The host takes an answer in one wake-up rather than one per byte; what
// the driver receives and how it judges it must not change. Each case runs
// the same requests against the same cnetsim twice, batched and byte-wise
// (the reference), and compares the results, the values read and the bytes
// the driver received, attempt by attempt: answers shorter than predicted
// (a NAK), longer (a second copy right behind), split by a pause shorter
// and longer than the character wait, cut short, and TCP answers in one
// segment and in one segment per byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/driver_library.h"
#include "host/serial_host.h"
#include "host/serial_port.h"
#include "host/tcp_port.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/scripted_plc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cnet::host::LineEventKind;

const char kEarly[] = R"({"CommFunction":{"FrameEndDetect":1}})";

// What one run of requests gave: per request its result and data, and the
// bytes the driver received, with a mark where each attempt began.
struct Outcome {
    std::vector<int32_t> results;
    std::vector<Bytes> values;
    std::vector<std::string> received;
};

std::string Named(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "<" + std::to_string(c) + ">";
    return out;
}

Outcome RunRequests(cnet::host::LinePort &port, bool batched, const char *document, int words, int requests) {
    auto library = cnet::host::DriverLibrary::Load(CNET_DRIVER_PATH);
    cnet::host::SerialHost host(port);
    host.SetBatching(batched);
    host.SetRecovery(60);
    CommDevice &device = host.device();
    device.configText = reinterpret_cast<const uint8_t *>(document);
    device.configLength = static_cast<int32_t>(std::char_traits<char>::length(document));
    device.responseTimeout = 150;
    device.retryCount = 2;
    Outcome outcome;
    host.SetLineHook([&](const cnet::host::LineEvent &event) {
        if (event.kind == LineEventKind::kFrameSent) outcome.received.emplace_back();
        if (event.kind == LineEventKind::kReceived && !outcome.received.empty()) {
            outcome.received.back().append(event.bytes.begin(), event.bytes.end());
        }
    });
    EXPECT_EQ(library->api().InitDevice(&device), DRV_OK);
    for (int i = 0; i < requests; ++i) {
        Bytes data(2 * static_cast<size_t>(words), 0xEE);
        RegInfo r{1, CNET_AREA_D, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()),
                  0, 0,           data.data(),      static_cast<int32_t>(data.size())};
        host.BeginRequest();
        outcome.results.push_back(library->api().ReadDevice(&device, &r));
        outcome.values.push_back(data);
    }
    library->api().ExitDevice(&device);
    return outcome;
}

struct Case {
    const char *name;
    std::vector<std::string> options;  // cnetsim's, beyond the line
    bool tcp;
    bool early;
    int words;
};

class BatchedReception : public ::testing::TestWithParam<Case> {};

// cnetsim started afresh for each run, so that both runs meet the same faults.
Outcome RunAgainstCnetsim(const Case &c, bool batched) {
    std::vector<std::string> args{CNETSIM_PATH, "--baud", "115200", "--turnaround", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::unique_ptr<cnet::host::LinePort> port;
    std::unique_ptr<cnet::test::ChildProcess> sim;
    if (c.tcp) {
        const int number = cnet::test::FreePort();
        args.insert(args.end(), {"--tcp", "127.0.0.1:" + std::to_string(number)});
        sim = std::make_unique<cnet::test::ChildProcess>(args);
        EXPECT_FALSE(sim->ReadUntil(" on tcp ", std::chrono::seconds(30)).empty());
        port = cnet::host::TcpPort::Open("tcp://127.0.0.1:" + std::to_string(number), 115200);
    } else {
        args.push_back("--pty");
        sim = std::make_unique<cnet::test::ChildProcess>(args);
        const std::string banner = sim->ReadUntil(" on /dev/", std::chrono::seconds(30));
        const size_t at = banner.find(" on ");
        EXPECT_NE(at, std::string::npos);
        port = cnet::host::SerialPort::Open(banner.substr(at + 4, banner.find_first_of(" ,", at + 4) - (at + 4)),
                                            {115200});
    }
    return RunRequests(*port, batched, c.early ? kEarly : "{}", c.words, 4);
}

TEST_P(BatchedReception, ReceivesAndJudgesAsByteWise) {
    const Case &c = GetParam();
    const Outcome reference = RunAgainstCnetsim(c, false);
    const Outcome batched = RunAgainstCnetsim(c, true);
    EXPECT_EQ(batched.results, reference.results);
    EXPECT_EQ(batched.values, reference.values);
    ASSERT_EQ(batched.received.size(), reference.received.size());
    for (size_t i = 0; i < reference.received.size(); ++i) {
        EXPECT_EQ(Named(batched.received[i]), Named(reference.received[i])) << "attempt " << i;
    }
}

const Case kCases[] = {
    {"whole_pty", {}, false, false, 60},
    {"whole_pty_early", {}, false, true, 60},
    {"nak_pty", {"--fault", "nak:every=2"}, false, false, 60},
    {"nak_pty_early", {"--fault", "nak:every=2"}, false, true, 1},
    {"short_pause_pty", {"--fault", "split:every=1,ms=5"}, false, false, 60},
    {"long_pause_pty", {"--fault", "split:every=2,ms=45"}, false, false, 20},
    {"long_pause_pty_early", {"--fault", "split:every=2,ms=45"}, false, true, 20},
    {"truncated_pty", {"--fault", "truncated:every=2"}, false, false, 30},
    {"garbage_pty", {"--fault", "garbage:every=2"}, false, false, 10},
    {"one_segment_tcp", {"--no-pace"}, true, false, 60},
    {"one_segment_tcp_early", {"--no-pace"}, true, true, 60},
    {"segment_per_byte_tcp", {}, true, false, 60},
    {"segment_per_byte_tcp_early", {}, true, true, 60},
    {"long_pause_tcp", {"--fault", "split:every=2,ms=45"}, true, false, 20},
    {"nak_tcp", {"--no-pace", "--fault", "nak:every=2"}, true, true, 60},
};

INSTANTIATE_TEST_SUITE_P(Answers, BatchedReception, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A second copy of the answer right behind it: the run is received whole
// and refused by default, batched as byte-wise.
TEST(BatchedReceptionLonger, ACopyRightBehindTheAnswer) {
    for (const auto link : {cnet::test::ScriptedPlc::Link::kPty, cnet::test::ScriptedPlc::Link::kTcp}) {
        std::vector<Outcome> outcomes;
        for (bool batched : {false, true}) {
            cnet::test::ScriptedPlc plc(link, {.delayMs = 2, .duplicateEvery = 1, .duplicateGapMs = 3});
            std::unique_ptr<cnet::host::LinePort> port;
            if (link == cnet::test::ScriptedPlc::Link::kTcp) {
                port = cnet::host::TcpPort::Open(plc.port(), 115200);
            } else {
                port = cnet::host::SerialPort::Open(plc.port(), {115200});
            }
            outcomes.push_back(RunRequests(*port, batched, "{}", 4, 3));
        }
        EXPECT_EQ(outcomes[1].results, outcomes[0].results);
        EXPECT_EQ(outcomes[1].values, outcomes[0].values);
        for (int32_t result : outcomes[1].results) EXPECT_NE(result, DRV_OK);
    }
}

}  // namespace
