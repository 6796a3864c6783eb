// End to end over a real pty: the driver, loaded as a panel runtime loads
// it, talks through the serial host to cnetsim on the other end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/driver_library.h"
#include "host/frame_trace.h"
#include "host/pty.h"
#include "host/serial_host.h"
#include "host/serial_port.h"
#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/serial_device.h"

namespace {

using namespace std::chrono_literals;
using cnet::host::DriverLibrary;
using cnet::host::SerialHost;
using cnet::host::SerialPort;
using cnet::test::ChildProcess;
using Bytes = std::vector<uint8_t>;

std::string TempPath(const std::string &name) {
    return (std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))).string();
}

// cnetsim on a pty, started with the given options.
class Simulator : public cnet::test::CnetsimProcess {
public:
    explicit Simulator(const std::vector<std::string> &options) : CnetsimProcess(CNETSIM_PATH, options) {}
};

// A device on the serial host, through the loaded library.
class Device : public cnet::test::SerialDevice {
public:
    explicit Device(const std::string &path) : SerialDevice(CNET_DRIVER_PATH, path) {}
};

TEST(SerialLine, WordsAndBitsRoundTrip) {
    Simulator sim({"--baud", "115200", "--turnaround", "1"});
    ASSERT_FALSE(sim.path().empty());
    Device dev(sim.path());

    Bytes words(260);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(dev.Write(CNET_AREA_D, 100, words), DRV_OK);
    Bytes back(260);
    ASSERT_EQ(dev.Read(CNET_AREA_D, 100, back), DRV_OK);
    EXPECT_EQ(back, words);

    Bytes bit{1};
    ASSERT_EQ(dev.Write(CNET_AREA_T_CONTACT, 5, bit, CNET_ACCESS_BIT, 0, 1), DRV_OK);
    Bytes bitBack{0};
    ASSERT_EQ(dev.Read(CNET_AREA_T_CONTACT, 5, bitBack, CNET_ACCESS_BIT, 0, 1), DRV_OK);
    EXPECT_EQ(bitBack[0], 1);

    Bytes bits{0x05};  // bits 3 and 5 of M10 set, 4 cleared
    ASSERT_EQ(dev.Write(CNET_AREA_M, 10, bits, CNET_ACCESS_BIT, 3, 3), DRV_OK);
    Bytes word(2);
    ASSERT_EQ(dev.Read(CNET_AREA_M, 10, word), DRV_OK);
    EXPECT_EQ(word, (Bytes{0x00, 0x28}));
}

TEST(SerialLine, TraceShowsTheFrames) {
    Simulator sim({"--no-pace"});
    Device dev(sim.path());
    const std::string tracePath = TempPath("cnet-trace");
    std::FILE *out = std::fopen(tracePath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    {
        cnet::host::FrameTrace trace(out);
        dev.host().SetTrace(trace.Hook());
        Bytes data(4);
        ASSERT_EQ(dev.Read(CNET_AREA_D, 1234, data), DRV_OK);
        dev.host().SetTrace({});
    }
    std::fclose(out);
    std::ifstream in(tracePath);
    std::string sent, received;
    std::getline(in, sent);
    std::getline(in, received);
    std::filesystem::remove(tracePath);
    EXPECT_NE(sent.find("-> <ENQ>01rSB08%DW0123402<EOT>F5"), std::string::npos) << sent;
    EXPECT_NE(received.find("<- <ACK>01rSB010400000000<ETX>"), std::string::npos) << received;
}

TEST(SerialLine, ClientsMayCloseAndReopenThePty) {
    Simulator sim({"--no-pace"});
    for (int round = 0; round < 3; ++round) {
        Device dev(sim.path());
        Bytes word{0x00, static_cast<uint8_t>(round)};
        ASSERT_EQ(dev.Write(CNET_AREA_D, 7, word), DRV_OK) << round;
        Bytes back(2);
        ASSERT_EQ(dev.Read(CNET_AREA_D, 7, back), DRV_OK) << round;
        EXPECT_EQ(back, word);
    }
}

TEST(SerialLine, SilenceEndsWithinTheWait) {
    Simulator sim({"--no-pace"});
    Device dev(sim.path());
    dev.device().responseTimeout = 200;
    dev.device().retryCount = 1;
    Bytes data(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.Read(CNET_AREA_D, 0, data, CNET_ACCESS_WORD, 0, 0, /*station=*/9), DRV_ERR_NO_RESPONSE);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1500ms);
}

TEST(SerialLine, LateAnswerIsDiscardedByTheNextRequest) {
    // The second request is answered after 600 ms, long after the driver gave up.
    Simulator sim({"--no-pace", "--fault", "delay:every=2,ms=600"});
    Device dev(sim.path());
    dev.device().responseTimeout = 150;
    dev.device().retryCount = 1;
    Bytes words{0x11, 0x11, 0x22, 0x22};
    ASSERT_EQ(dev.Write(CNET_AREA_D, 0, words), DRV_OK);  // request 1
    Bytes first(2);
    EXPECT_EQ(dev.Read(CNET_AREA_D, 0, first), DRV_ERR_NO_RESPONSE);  // request 2
    std::this_thread::sleep_for(900ms);  // its answer arrives and waits in the port
    Bytes second(2);
    ASSERT_EQ(dev.Read(CNET_AREA_D, 1, second), DRV_OK);  // request 3
    EXPECT_EQ(second, (Bytes{0x22, 0x22}));
}

TEST(SerialLine, HangUpIsAPortFailureNotAHang) {
    auto sim = std::make_unique<Simulator>(std::vector<std::string>{"--no-pace"});
    Device dev(sim->path());
    Bytes data(2);
    ASSERT_EQ(dev.Read(CNET_AREA_D, 0, data), DRV_OK);
    sim->process().Signal(SIGKILL);
    sim->process().Wait();
    dev.device().responseTimeout = 2000;
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = dev.Read(CNET_AREA_D, 0, data);
    EXPECT_TRUE(result == DRV_ERR_SEND || result == DRV_ERR_RESPONSE) << std::hex << result;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// cnetsim killed and started again on the same link: the host opens the
// link again before a later request, and the line works without a restart.
TEST(SerialLine, HungUpPortIsOpenedAgain) {
    const std::string link = TempPath("cnet-relink");
    auto sim = std::make_unique<Simulator>(std::vector<std::string>{"--no-pace", "--pty", link});
    ASSERT_FALSE(sim->path().empty());
    Device dev(link);
    dev.device().responseTimeout = 200;
    Bytes data{0x12, 0x34};
    ASSERT_EQ(dev.Write(CNET_AREA_D, 0, data), DRV_OK);
    sim->process().Signal(SIGKILL);
    sim->process().Wait();
    EXPECT_NE(dev.Read(CNET_AREA_D, 0, data), DRV_OK);

    sim = std::make_unique<Simulator>(std::vector<std::string>{"--no-pace", "--pty", link});
    int32_t result = DRV_ERR_SEND;
    for (int round = 0; round < 40 && result != DRV_OK; ++round) {  // the backoff is at most 5 s
        std::this_thread::sleep_for(200ms);
        result = dev.Read(CNET_AREA_D, 0, data);
    }
    EXPECT_EQ(result, DRV_OK);
    EXPECT_EQ(data, (Bytes{0x00, 0x00}));  // the new cnetsim's memory
    EXPECT_GE(dev.host().reopens(), 1u);
    sim.reset();
    std::filesystem::remove(link);
}

// Every answer 600 ms late against a 500 ms timeout: a 120-word read fails
// clearly; each late answer is waited out, never taken for the next one's.
TEST(SerialLine, AnswersLaterThanTheTimeoutFailTheRead) {
    Simulator sim({"--no-pace", "--fault", "delay:every=1,ms=600"});
    Device dev(sim.path());
    dev.device().responseTimeout = 500;
    dev.device().retryCount = 2;
    Bytes data(240, 0xEE);
    EXPECT_EQ(dev.Read(CNET_AREA_D, 0, data), DRV_ERR_NO_RESPONSE);
    EXPECT_GE(dev.host().recoveries(), 1u);
}

// The host never ends a wait before the time it was given.
TEST(SerialLine, WaitsAreNeverShorterThanAsked) {
    Simulator sim({"--no-pace"});
    auto port = SerialPort::Open(sim.path(), {});
    for (int wait : {1, 2, 3, 7}) {
        for (int n = 0; n < 5; ++n) {
            uint8_t byte;
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(port->ReadByte(byte, wait), 0);
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wait));
        }
    }
}

TEST(SerialLine, SecondOpenerIsRefused) {
    Simulator sim({"--no-pace"});
    auto first = SerialPort::Open(sim.path(), {});
    try {
        SerialPort::Open(sim.path(), {});
        FAIL() << "a second open succeeded";
    } catch (const cnet::host::HostError &e) {
        EXPECT_NE(std::string(e.what()).find("port busy: " + sim.path()), std::string::npos) << e.what();
    }
    first.reset();
    EXPECT_NO_THROW(SerialPort::Open(sim.path(), {}));
}

// A port that failed while its device node stayed (here: bytes the other
// end never takes) opens again on the same node: the old descriptor's lock
// is this program's own, not another's. Afterwards the port is held again.
TEST(SerialLine, FailedPortReopensOnTheSameNode) {
    cnet::host::LineSettings fast;
    fast.baud = 2000000;
    auto pty = cnet::host::PtyLine::Create("");  // its master is never read
    auto port = SerialPort::Open(pty->slavePath(), fast);
    const std::vector<uint8_t> flood(256 * 1024, 0x55);
    ASSERT_FALSE(port->WriteAll(flood));
    ASSERT_TRUE(port->failed());
    EXPECT_NE(port->failureCause().find("did not take the bytes in time"), std::string::npos) << port->failureCause();

    ASSERT_TRUE(port->Reopen());
    EXPECT_FALSE(port->failed());
    EXPECT_THROW(SerialPort::Open(pty->slavePath(), fast), cnet::host::HostError);  // held again
    port.reset();
    EXPECT_NO_THROW(SerialPort::Open(pty->slavePath(), fast));
}

TEST(SerialLine, RefusedSettingsAndMissingPortsAreClearErrors) {
    cnet::host::LineSettings odd;
    odd.baud = 12345;
    EXPECT_THROW(SerialPort::Open("/dev/null", odd), cnet::host::HostError);
    try {
        SerialPort::Open("/nonexistent/ttyUSB9", {});
        FAIL();
    } catch (const cnet::host::HostError &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/ttyUSB9"), std::string::npos);
    }
    try {
        SerialPort::Open("/dev/null", {});
        FAIL();
    } catch (const cnet::host::HostError &e) {
        EXPECT_NE(std::string(e.what()).find("not a serial port"), std::string::npos) << e.what();
    }
}

TEST(SerialLine, SnapshotSurvivesARestart) {
    const std::string state = TempPath("cnet-state") + ".json";
    {
        Simulator sim({"--no-pace", "--state", state});
        Device dev(sim.path());
        Bytes words{0x04, 0xD2};
        ASSERT_EQ(dev.Write(CNET_AREA_D, 50, words), DRV_OK);
        Bytes bit{1};
        ASSERT_EQ(dev.Write(CNET_AREA_C_CONTACT, 7, bit, CNET_ACCESS_BIT, 0, 1), DRV_OK);
        EXPECT_NE(sim.Stop().find("answered"), std::string::npos);
    }
    {
        Simulator sim({"--no-pace", "--state", state});
        Device dev(sim.path());
        Bytes words(2), bit{0};
        ASSERT_EQ(dev.Read(CNET_AREA_D, 50, words), DRV_OK);
        EXPECT_EQ(words, (Bytes{0x04, 0xD2}));
        ASSERT_EQ(dev.Read(CNET_AREA_C_CONTACT, 7, bit, CNET_ACCESS_BIT, 0, 1), DRV_OK);
        EXPECT_EQ(bit[0], 1);
    }
    // A snapshot that cannot be read is refused, naming the file, and kept.
    { std::ofstream(state) << R"({"stations":{"1":{"DW":{"50":70000}}}})"; }
    std::string output;
    EXPECT_EQ(cnet::test::RunProgram({CNETSIM_PATH, "--pty", "--state", state}, output), 1);
    EXPECT_NE(output.find(state), std::string::npos) << output;
    std::ifstream kept(state);
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"stations":{"1":{"DW":{"50":70000}}}})");
    std::filesystem::remove(state);
}

TEST(DriverLoader, RefusesALibraryWithoutTheExports) {
    try {
        DriverLibrary::Load(NOT_A_DRIVER_PATH);
        FAIL();
    } catch (const cnet::host::HostError &e) {
        EXPECT_NE(std::string(e.what()).find("lacks the export InitDevice"), std::string::npos) << e.what();
    }
    EXPECT_THROW(DriverLibrary::Load("/nonexistent/libcnetdriver.so"), cnet::host::HostError);
}

}  // namespace
