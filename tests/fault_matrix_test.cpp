// Every fault kind of cnetsim over a real pty, in both reception modes: two
// stations on one line, reads of 1 to 200 words, word and bit writes. The
// memory starts with distinct values; a model of it checks every value read
// and, at the end, what the PLC holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cnetsim_process.h"
#include "tests/support/serial_device.h"
#include "tests/support/word_model.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int kWords = 400;  // D0 to D399 of each station
constexpr int kOperations = 40;
const char kEarly[] = R"({"CommFunction":{"FrameEndDetect":1}})";

uint16_t Initial(int station, int address) { return static_cast<uint16_t>(station * 20011 + address * 7 + 1); }

std::string TempPath(const std::string &name) {
    return (std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))).string();
}

// The snapshot cnetsim starts from: distinct words in D of stations 1 and 2.
void WriteInitialState(const std::string &path) {
    std::ofstream out(path);
    out << R"({"stations":{)";
    for (int station = 1; station <= 2; ++station) {
        out << (station == 1 ? "" : ",") << '"' << station << R"(":{"DW":{)";
        for (int a = 0; a < kWords; ++a) out << (a == 0 ? "" : ",") << '"' << a << "\":" << Initial(station, a);
        out << "}}";
    }
    out << "}}";
}

// What the PLC holds, as far as it is known: a write that failed may have
// been carried out in part, so its words are unknown until written again.
class Model {
public:
    Model() {
        for (int s = 1; s <= 2; ++s)
            for (int a = 0; a < kWords; ++a) words_[{s, a}] = Initial(s, a);
    }
    std::optional<uint16_t> &at(int station, int address) { return words_[{station, address}]; }

private:
    std::map<std::pair<int, int>, std::optional<uint16_t>> words_;
};

struct Outcome {
    int ok = 0, failed = 0, wrong = 0;
};

// Bit i of a run from bit `offset` of the word at `address` lives in word
// address + (offset + i) / 16, bit (offset + i) % 16.
Outcome RunOperations(cnet::test::SerialDevice &dev, Model &model, uint32_t seed) {
    std::mt19937 random(seed);
    Outcome outcome;
    for (int n = 0; n < kOperations; ++n) {
        const int station = 1 + static_cast<int>(random() % 2);
        const int kind = static_cast<int>(random() % 3);
        if (kind == 0) {  // read 1 to 200 words
            const int words = 1 + static_cast<int>(random() % 200);
            const int address = static_cast<int>(random() % (kWords - words + 1));
            Bytes data(2 * words);
            const int32_t r = dev.Read(CNET_AREA_D, address, data, CNET_ACCESS_WORD, 0, 0, static_cast<int16_t>(station));
            if (r != DRV_OK) {
                ++outcome.failed;
                continue;
            }
            ++outcome.ok;
            for (int w = 0; w < words; ++w) {
                const auto &known = model.at(station, address + w);
                const uint16_t got = static_cast<uint16_t>(data[2 * w] << 8 | data[2 * w + 1]);
                if (known && *known != got) {
                    ++outcome.wrong;
                    ADD_FAILURE() << "station " << station << " D" << address + w << ": read " << got << ", holds "
                                  << *known << " (operation " << n << ")";
                    break;
                }
            }
        } else if (kind == 1) {  // write 1 to 60 words
            const int words = 1 + static_cast<int>(random() % 60);
            const int address = static_cast<int>(random() % (kWords - words + 1));
            Bytes data(2 * words);
            for (auto &b : data) b = static_cast<uint8_t>(random());
            const int32_t r = dev.Write(CNET_AREA_D, address, data, CNET_ACCESS_WORD, 0, 0, static_cast<int16_t>(station));
            for (int w = 0; w < words; ++w) {
                auto &known = model.at(station, address + w);
                if (r == DRV_OK) known = static_cast<uint16_t>(data[2 * w] << 8 | data[2 * w + 1]);
                else known.reset();
            }
            r == DRV_OK ? ++outcome.ok : ++outcome.failed;
        } else {  // write 1 to 20 bits of D
            const int address = static_cast<int>(random() % (kWords - 2));
            const int offset = static_cast<int>(random() % 16);
            const int count = 1 + static_cast<int>(random() % 20);
            Bytes bits((count + 7) / 8);
            for (auto &b : bits) b = static_cast<uint8_t>(random());
            const int32_t r = dev.Write(CNET_AREA_D, address, bits, CNET_ACCESS_BIT, offset,
                                        static_cast<uint16_t>(count), static_cast<int16_t>(station));
            cnet::test::ApplyBitWrite([&](int a) -> std::optional<uint16_t> & { return model.at(station, a); },
                                      address, offset, count, bits, r == DRV_OK);
            r == DRV_OK ? ++outcome.ok : ++outcome.failed;
        }
    }
    return outcome;
}

// Reads everything back from the saved state without faults: the words the
// model knows must be there.
int FinalMismatches(const std::string &state, Model &model) {
    cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--station", "1,2", "--state", state});
    cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path());
    int mismatches = 0;
    for (int station = 1; station <= 2; ++station) {
        Bytes data(2 * kWords);
        EXPECT_EQ(dev.Read(CNET_AREA_D, 0, data, CNET_ACCESS_WORD, 0, 0, static_cast<int16_t>(station)), DRV_OK);
        for (int a = 0; a < kWords; ++a) {
            const auto &known = model.at(station, a);
            if (known && *known != (data[2 * a] << 8 | data[2 * a + 1])) {
                ++mismatches;
                ADD_FAILURE() << "station " << station << " D" << a << " holds " << (data[2 * a] << 8 | data[2 * a + 1])
                              << ", a write reported done put " << *known;
            }
        }
    }
    return mismatches;
}

struct MatrixCase {
    const char *fault;  // cnetsim's --fault rule
    bool early;
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, NoWrongValueAndNoWriteReportedDoneThatDidNotHappen) {
    const MatrixCase &c = GetParam();
    const std::string state = TempPath(std::string("cnet-matrix-") + (c.early ? "e-" : "d-") +
                                       std::to_string(std::hash<std::string>{}(c.fault))) + ".json";
    WriteInitialState(state);
    Model model;
    Outcome outcome;
    {
        cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--baud", "115200", "--turnaround", "1", "--station", "1,2",
                                                      "--state", state, "--seed", "5", "--fault", c.fault});
        ASSERT_FALSE(sim.path().empty());
        cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path(), c.early ? kEarly : "{}");
        dev.device().baudRate = 115200;
        dev.device().responseTimeout = 100;
        dev.device().retryCount = 3;
        outcome = RunOperations(dev, model, 17);
        sim.Stop();
    }
    std::printf("%-28s %-7s ok %3d  failed %3d  wrong %d\n", c.fault, c.early ? "early" : "default", outcome.ok,
                outcome.failed, outcome.wrong);
    EXPECT_EQ(outcome.wrong, 0);
    EXPECT_EQ(FinalMismatches(state, model), 0);
    EXPECT_GT(outcome.ok, 0);
    std::filesystem::remove(state);
}

// Delays and split pauses outlast the response timeout (100 ms) but not
// twice it: the line recovery waits out answers that late.
const MatrixCase kCases[] = {
    {"no-answer:rate=0.2", false},        {"no-answer:rate=0.2", true},
    {"delay:rate=0.2,ms=150", false},     {"delay:rate=0.2,ms=150", true},
    {"nak:rate=0.2", false},              {"nak:rate=0.2", true},
    {"bad-bcc:rate=0.2", false},          {"bad-bcc:rate=0.2", true},
    {"bad-digit:rate=0.2", false},        {"bad-digit:rate=0.2", true},
    {"garbage:rate=0.2", false},          {"garbage:rate=0.2", true},
    {"split:rate=0.2,ms=150", false},     {"split:rate=0.2,ms=150", true},
    {"truncated:rate=0.2", false},        {"truncated:rate=0.2", true},
};
// "delay_rate_0_2_ms_150_early": the rule and the mode, as a test name can hold them.
std::string CaseName(const ::testing::TestParamInfo<MatrixCase> &info) {
    std::string name;
    for (const char *c = info.param.fault; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name + (info.param.early ? "_early" : "_default");
}
INSTANTIATE_TEST_SUITE_P(EveryKind, FaultMatrix, ::testing::ValuesIn(kCases), CaseName);

// A PLC that stalls for a second while it is polled every 20 ms: nothing
// wrong is taken during the stall, and the line is back in step after it.
TEST(FaultMatrixStall, PollingThroughAStallGetsBackInStep) {
    const std::string state = TempPath("cnet-stall") + ".json";
    WriteInitialState(state);
    for (const char *document : {"{}", kEarly}) {
        cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--baud", "115200", "--turnaround", "1", "--station", "1,2",
                                                      "--state", state});
        cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path(), document);
        dev.device().baudRate = 115200;
        dev.device().responseTimeout = 100;
        dev.device().retryCount = 3;
        int wrong = 0, okAfter = 0;
        const auto start = std::chrono::steady_clock::now();
        bool stopped = false, resumed = false;
        for (int round = 0; std::chrono::steady_clock::now() - start < 3s; ++round) {
            const auto t = std::chrono::steady_clock::now() - start;
            if (!stopped && t > 500ms) {
                sim.process().Signal(SIGSTOP);
                stopped = true;
            }
            if (stopped && !resumed && t > 1500ms) {
                sim.process().Signal(SIGCONT);
                resumed = true;
            }
            const int station = 1 + round % 2;
            const int address = (round * 37) % 300;
            Bytes data(2 * 60);
            if (dev.Read(CNET_AREA_D, address, data, CNET_ACCESS_WORD, 0, 0, static_cast<int16_t>(station)) == DRV_OK) {
                for (int w = 0; w < 60; ++w) {
                    wrong += (data[2 * w] << 8 | data[2 * w + 1]) != Initial(station, address + w);
                }
                if (resumed && t > 2000ms) ++okAfter;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(wrong, 0) << document;
        EXPECT_GT(okAfter, 5) << document;
        sim.Stop();
    }
    std::filesystem::remove(state);
}

}  // namespace
