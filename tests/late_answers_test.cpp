// A PLC that answers every request a fixed time after it, from half the
// timeout to ten times it, over a real pty and loopback TCP, in both
// reception modes: reads and writes of several frames either give the
// PLC's own values and leave what they report written, or fail clearly.
// An answer that comes late is never taken for another frame's.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/driver_library.h"
#include "host/serial_host.h"
#include "host/serial_port.h"
#include "host/tcp_port.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_plc.h"
#include "tests/support/word_model.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cnet::test::PlcTiming;
using cnet::test::ScriptedPlc;

constexpr int kTimeoutMs = 100;
constexpr int kWords = 400;
const char kEarly[] = R"({"CommFunction":{"FrameEndDetect":1}})";

uint16_t Initial(int address) { return static_cast<uint16_t>(0x1000 + address * 13); }

// The driver on the serial host, over whatever line the PLC serves.
class Line {
public:
    Line(const std::string &port, const char *document) : library_(cnet::host::DriverLibrary::Load(CNET_DRIVER_PATH)) {
        document_ = document;
        if (cnet::host::TcpPort::Names(port)) {
            port_ = cnet::host::TcpPort::Open(port, 115200);
        } else {
            port_ = cnet::host::SerialPort::Open(port, {});
        }
        host_ = std::make_unique<cnet::host::SerialHost>(*port_);
        CommDevice &d = host_->device();
        d.baudRate = 115200;
        d.responseTimeout = kTimeoutMs;
        d.retryCount = 3;
        d.configText = reinterpret_cast<const uint8_t *>(document_.data());
        d.configLength = static_cast<int32_t>(document_.size());
        if (library_->api().InitDevice(&d) != DRV_OK) throw std::runtime_error("InitDevice failed");
    }
    ~Line() { library_->api().ExitDevice(&host_->device()); }

    int32_t Words(bool write, int address, Bytes &data) {
        RegInfo r{1, CNET_AREA_D, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()), address, 0, data.data(),
                  static_cast<int32_t>(data.size())};
        host_->BeginRequest();
        return write ? library_->api().WriteDevice(&host_->device(), &r) : library_->api().ReadDevice(&host_->device(), &r);
    }
    int32_t WriteBits(int address, int offset, int count, Bytes &bits) {
        RegInfo r{1, CNET_AREA_D, CNET_ACCESS_BIT, static_cast<uint16_t>(count), address, offset, bits.data(),
                  static_cast<int32_t>(bits.size())};
        host_->BeginRequest();
        return library_->api().WriteDevice(&host_->device(), &r);
    }
    cnet::host::SerialHost &host() { return *host_; }

private:
    std::unique_ptr<cnet::host::DriverLibrary> library_;
    std::string document_;
    std::unique_ptr<cnet::host::LinePort> port_;
    std::unique_ptr<cnet::host::SerialHost> host_;
};

// What the PLC holds as far as the results tell: a failed write may have
// been carried out in part, so its words are unknown until written again.
class Model {
public:
    Model() {
        for (int a = 0; a < kWords; ++a) words_[a] = Initial(a);
    }
    std::optional<uint16_t> &at(int address) { return words_[address]; }
    const std::map<int, std::optional<uint16_t>> &words() const { return words_; }

private:
    std::map<int, std::optional<uint16_t>> words_;
};

struct Tally {
    int ok = 0, failed = 0, wrong = 0;
};

void ReadAndCheck(Line &line, Model &model, int address, int words, Tally &tally) {
    Bytes data(2 * words);
    if (line.Words(false, address, data) != DRV_OK) {
        ++tally.failed;
        return;
    }
    ++tally.ok;
    for (int w = 0; w < words; ++w) {
        const auto &known = model.at(address + w);
        const uint16_t got = static_cast<uint16_t>(data[2 * w] << 8 | data[2 * w + 1]);
        if (known && *known != got) {
            ++tally.wrong;
            ADD_FAILURE() << "D" << address + w << ": read " << got << ", the PLC holds " << *known;
            return;
        }
    }
}

void WriteWords(Line &line, Model &model, int address, int words, uint16_t seed, Tally &tally) {
    Bytes data(2 * words);
    for (int w = 0; w < words; ++w) {
        data[2 * w] = static_cast<uint8_t>((seed + w) >> 8);
        data[2 * w + 1] = static_cast<uint8_t>(seed + w);
    }
    const bool ok = line.Words(true, address, data) == DRV_OK;
    for (int w = 0; w < words; ++w) {
        if (ok) model.at(address + w) = static_cast<uint16_t>(seed + w);
        else model.at(address + w).reset();
    }
    ok ? ++tally.ok : ++tally.failed;
}

void WriteBits(Line &line, Model &model, int address, int offset, int count, Tally &tally) {
    Bytes bits((count + 7) / 8, 0xA5);
    const bool ok = line.WriteBits(address, offset, count, bits) == DRV_OK;
    cnet::test::ApplyBitWrite([&](int a) -> std::optional<uint16_t> & { return model.at(a); }, address, offset,
                              count, bits, ok);
    ok ? ++tally.ok : ++tally.failed;
}

// Reads and writes of one and of two frames, over and again.
Tally RunOperations(Line &line, Model &model) {
    Tally tally;
    WriteWords(line, model, 0, 118, 0x2000, tally);  // two frames of 59 words
    ReadAndCheck(line, model, 0, 120, tally);        // two frames of 60 words
    WriteBits(line, model, 200, 5, 20, tally);        // a word read, then a word write
    ReadAndCheck(line, model, 150, 120, tally);
    WriteWords(line, model, 300, 1, 0x3000, tally);
    ReadAndCheck(line, model, 290, 20, tally);
    ReadAndCheck(line, model, 0, 120, tally);
    return tally;
}

int Mismatches(ScriptedPlc &plc, const Model &model) {
    int mismatches = 0;
    plc.WithMemory([&](cnet::sim::PlcMemory &memory) {
        for (const auto &[address, known] : model.words()) {
            if (known && memory.Word('D', address) != *known) {
                ++mismatches;
                ADD_FAILURE() << "D" << address << " holds " << memory.Word('D', address)
                              << ", a write reported done put " << *known;
            }
        }
    });
    return mismatches;
}

struct LateCase {
    double delayFactor;  // of the timeout
    bool early;
    ScriptedPlc::Link link;
};

class LateAnswers : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateAnswers, EveryResultIsRightOrAClearFailure) {
    const LateCase &c = GetParam();
    ScriptedPlc plc(c.link, {.delayMs = c.delayFactor * kTimeoutMs});
    plc.WithMemory([](cnet::sim::PlcMemory &memory) {
        for (int a = 0; a < kWords; ++a) memory.SetWord('D', a, Initial(a));
    });
    Model model;
    Line line(plc.port(), c.early ? kEarly : "{}");
    const Tally tally = RunOperations(line, model);
    std::printf("delay %4.1f x timeout  %-7s %-3s  ok %d  failed %d  late answers %llu  owed waits %llu\n",
                c.delayFactor, c.early ? "early" : "default", c.link == ScriptedPlc::Link::kPty ? "pty" : "tcp",
                tally.ok, tally.failed, static_cast<unsigned long long>(line.host().lateAnswers()),
                static_cast<unsigned long long>(line.host().owedWaits()));
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(Mismatches(plc, model), 0);
    if (c.delayFactor < 1) {
        EXPECT_EQ(tally.failed, 0) << "a PLC that answers within the timeout";
    } else {
        EXPECT_GT(line.host().lateAnswers(), 0u) << "late answers are seen as late";
    }
}

std::vector<LateCase> Cases() {
    std::vector<LateCase> cases;
    for (auto link : {ScriptedPlc::Link::kPty, ScriptedPlc::Link::kTcp}) {
        for (bool early : {false, true}) {
            for (double factor : {0.5, 1.2, 2.3, 4.5, 10.0}) cases.push_back({factor, early, link});
        }
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<LateCase> &info) {
    const LateCase &c = info.param;
    return std::string(c.link == ScriptedPlc::Link::kPty ? "pty_" : "tcp_") + (c.early ? "early_" : "default_") +
           std::to_string(static_cast<int>(c.delayFactor * 10)) + "_tenths";
}

INSTANTIATE_TEST_SUITE_P(DelayModeAndLine, LateAnswers, ::testing::ValuesIn(Cases()), CaseName);

// A PLC that answers late and stops answering from its third request on:
// the write of two frames fails, and only the first frame's words changed.
TEST(LateAnswersWrite, AWriteWhoseSecondFrameWasNeverCarriedOutFails) {
    for (const char *document : {"{}", kEarly}) {
        ScriptedPlc plc(ScriptedPlc::Link::kPty, {.delayMs = 2.3 * kTimeoutMs, .answerLimit = 2});
        Line line(plc.port(), document);
        Bytes data(2 * 118, 0x77);
        EXPECT_NE(line.Words(true, 0, data), DRV_OK) << document;
        plc.WithMemory([&](cnet::sim::PlcMemory &memory) {
            EXPECT_EQ(memory.Word('D', 0), 0x7777) << document;
            EXPECT_EQ(memory.Word('D', 58), 0x7777) << document;
        });
    }
}

// A PLC that sends one answer in ten twice, 30 ms apart, polled back to
// back: the default reception mode waits out the character wait after each
// answer, so the copy never passes for the next answer.
TEST(DuplicateAnswers, TheDefaultModeTakesNoCopyForTheNextAnswer) {
    ScriptedPlc plc(ScriptedPlc::Link::kPty, {.delayMs = 2, .duplicateEvery = 10, .duplicateGapMs = 30});
    plc.WithMemory([](cnet::sim::PlcMemory &memory) {
        for (int a = 0; a < kWords; ++a) memory.SetWord('D', a, Initial(a));
    });
    Line line(plc.port(), "{}");
    Model model;
    Tally tally;
    for (int round = 0; round < 40; ++round) ReadAndCheck(line, model, (round * 37) % 300, 30, tally);
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_GT(tally.ok, 30);
}

// cnetctl says that the station answers late, with the figure and what to
// do; whatever values it prints are the PLC's own.
TEST(LateAnswersDiagnosis, CnetctlNamesTheDelayAndTheTimeoutToSet) {
    ScriptedPlc plc(ScriptedPlc::Link::kPty, {.delayMs = 225});
    plc.WithMemory([](cnet::sim::PlcMemory &memory) {
        for (int a = 0; a < kWords; ++a) memory.SetWord('D', a, Initial(a));
    });
    cnet::test::ChildProcess ctl({CNETCTL_PATH, "read", "D0", "120", "--port", plc.port(), "--timeout", "100"});
    const std::string out = ctl.RestOfOutput();
    const int code = ctl.Wait();
    EXPECT_NE(out.find("station 1 answers late: 2"), std::string::npos) << out;
    // Three times the slowest answer, rounded up to whole hundreds.
    const std::string advice = "the timeout is 100 ms; raise --timeout to ";
    const size_t at = out.find(advice);
    ASSERT_NE(at, std::string::npos) << out;
    const int suggested = std::stoi(out.substr(at + advice.size()));
    EXPECT_GE(suggested, 3 * 225) << out;
    EXPECT_EQ(suggested % 100, 0) << out;
    EXPECT_LE(suggested, 1000) << out;
    int rows = 0;
    for (int a = 0; a < 120; ++a) {
        char row[64];
        std::snprintf(row, sizeof row, "\nD%-7d %-6d 0x%04X\n", a, Initial(a), Initial(a));
        rows += out.find(row) != std::string::npos;
    }
    EXPECT_EQ(rows, code == 0 ? 120 : 0) << out;
}

}  // namespace

// A program that gave up on a late answer and closed the line, followed at
// once by another on the same line (cnetctl run twice in a row): the late
// answer still on its way must not pass for the second program's. The
// first waits for the line to fall silent before it lets the line go.
TEST(LateAnswersHandOver, TheNextOwnerOfTheLineNeverTakesTheLastOnesAnswer) {
    ScriptedPlc plc(ScriptedPlc::Link::kPty, {.delayMs = 4.5 * kTimeoutMs});
    plc.WithMemory([](cnet::sim::PlcMemory &memory) {
        for (int a = 0; a < kWords; ++a) memory.SetWord('D', a, Initial(a));
    });
    Model model;
    Tally tally;
    for (int round = 0; round < 3; ++round) {
        {
            Line first(plc.port(), "{}");
            ReadAndCheck(first, model, 0, 1, tally);
        }
        Line second(plc.port(), "{}");
        ReadAndCheck(second, model, 100 + round, 1, tally);
    }
    EXPECT_EQ(tally.wrong, 0);
}
