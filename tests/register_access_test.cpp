// ReadDevice and WriteDevice end to end: the real exports, through a host,
// against the PLC simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cnet_driver.h>
#include "core/driver_context.h"
#include "sim/memory_host.h"
#include "sim/simulator.h"
#include "tests/support/device_setup.h"
#include "tests/support/recording_host.h"

namespace {

using cnet::sim::FaultKind;
using cnet::sim::FaultRule;
using cnet::sim::FaultTrigger;
using cnet::test::CallKind;
using Bytes = std::vector<uint8_t>;

constexpr char kSwapped[] = "{}";                                    // order code 2
constexpr char kKept[] = R"({"HighLowByte":{"SixteenInteger":1}})";  // order code 0

// The driver on a recording host whose line is the simulator, station 1.
class Access : public ::testing::Test {
protected:
    void SetUp() override {
        host_.SetResponder([this](const Bytes &frame) { return sim_.Respond(frame).Bytes(); });
        Init(kSwapped);
    }
    void TearDown() override { ExitDevice(&device()); }

    void Init(const char *document) {
        ExitDevice(&device());
        ASSERT_EQ(cnet::test::InitWithDocument(device(), document), DRV_OK);
    }
    CommDevice &device() { return host_.device(); }
    cnet::sim::PlcMemory &plc() { return memory_; }

    static RegInfo Words(uint16_t regType, int32_t address, Bytes &data) {
        return RegInfo{1,       regType, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()),
                       address, 0,       data.data(),      static_cast<int32_t>(data.size())};
    }
    static RegInfo Bits(uint16_t regType, int32_t address, int32_t bitOffset, uint16_t count, Bytes &data) {
        return RegInfo{1,       regType,   CNET_ACCESS_BIT, count,
                       address, bitOffset, data.data(),     static_cast<int32_t>(data.size())};
    }
    // Data bytes of the word-write frames sent, in order.
    Bytes WrittenBytes() const {
        Bytes bytes;
        for (const std::string &frame : host_.Frames()) {
            if (frame.substr(3, 3) != "wSB") continue;
            for (size_t at = 17; at + 2 < frame.size() - 1; at += 2) {
                bytes.push_back(static_cast<uint8_t>(std::stoi(frame.substr(at, 2), nullptr, 16)));
            }
        }
        return bytes;
    }
    int FramesOf(const std::string &command) const {
        int n = 0;
        for (const std::string &frame : host_.Frames()) n += frame.substr(3, 3) == command;
        return n;
    }

    cnet::sim::Simulator sim_;
    cnet::sim::PlcMemory &memory_ = sim_.AddStation(1);
    cnet::test::RecordingHost host_;
};

TEST_F(Access, WordsOfEveryAreaRoundTripAcrossFrames) {
    const struct {
        uint16_t regType;
        char letter;
    } areas[] = {{0, 'P'}, {1, 'M'}, {2, 'L'}, {3, 'F'}, {4, 'T'}, {5, 'C'},
                 {6, 'D'}, {7, 'T'}, {8, 'C'}, {9, 'S'}, {10, 'K'}};
    for (const auto &[readWords, writeWords] : {std::pair{120, 118}, std::pair{7, 5}}) {
        for (const auto &area : areas) {
            device().maxReadWords = readWords;
            device().maxWriteWords = writeWords;
            Bytes out(300);
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + area.regType);
            RegInfo write = Words(area.regType, 9000, out);
            ASSERT_EQ(WriteDevice(&device(), &write), DRV_OK) << area.letter;
            // Words go high byte first: the buffer's bytes in wire order.
            EXPECT_EQ(plc().Word(area.letter, 9000), out[0] << 8 | out[1]) << area.letter;
            EXPECT_EQ(plc().Word(area.letter, 9149), out[298] << 8 | out[299]) << area.letter;

            Bytes in(300, 0xEE);
            RegInfo read = Words(area.regType, 9000, in);
            ASSERT_EQ(ReadDevice(&device(), &read), DRV_OK) << area.letter;
            EXPECT_EQ(in, out) << area.letter;
        }
    }
    // 300 bytes: 3 frames each way with the default limits, 22 and 30 with the small ones.
    EXPECT_EQ(FramesOf("rSB"), 11 * (3 + 22));
    EXPECT_EQ(FramesOf("wSB"), 11 * (3 + 30));
}

TEST_F(Access, WordDataIsNeverReordered) {
    plc().SetWord('D', 10, 0x1234);
    Bytes in(2);
    RegInfo read = Words(CNET_AREA_D, 10, in);
    ASSERT_EQ(ReadDevice(&device(), &read), DRV_OK);  // order code 2 plays no part
    EXPECT_EQ(in, (Bytes{0x12, 0x34}));
}

TEST_F(Access, ContactBits) {
    plc().SetContact('T', 5, true);
    Bytes bit{0x00};
    RegInfo read = Bits(CNET_AREA_T_CONTACT, 5, 0, 1, bit);
    ASSERT_EQ(ReadDevice(&device(), &read), DRV_OK);
    EXPECT_EQ(bit[0], 0x01);

    Bytes value{0x80};  // any bit set writes 1
    RegInfo write = Bits(CNET_AREA_C_CONTACT, 9999, 0, 1, value);
    ASSERT_EQ(WriteDevice(&device(), &write), DRV_OK);
    EXPECT_TRUE(plc().Contact('C', 9999));
    value[0] = 0;
    ASSERT_EQ(WriteDevice(&device(), &write), DRV_OK);
    EXPECT_FALSE(plc().Contact('C', 9999));
    EXPECT_EQ(FramesOf("wSS"), 2);
    EXPECT_EQ(FramesOf("rSB") + FramesOf("wSB"), 0);  // contacts need no word image
}

// Contact frames are 23 bytes whatever their count: a write frame carries
// one value for 8 x frame size contacts, as many as twice maxWriteWords
// bytes give, and names only its first contact.
TEST_F(Access, ContactWritesFollowTheFramePlan) {
    const struct {
        uint16_t count;
        int32_t address;
        std::vector<std::string> names;  // the contact field of each frame sent
    } cases[] = {
        {945, 0, {"TX00000"}},
        {2000, 0, {"TX00000", "TX01888"}},
        {8, 9993, {"TX09993"}},  // one frame naming a valid address
        {2000, 8111, {"TX08111", "TX09999"}},
        {2000, 8112, {}},  // the second frame would name 10000: nothing is sent
    };
    for (const auto &c : cases) {
        host_.Reset();
        Bytes data((c.count + 7) / 8, 0x01);
        RegInfo write = Bits(CNET_AREA_T_CONTACT, c.address, 0, c.count, data);
        EXPECT_EQ(WriteDevice(&device(), &write), c.names.empty() ? DRV_ERR_LENGTH : DRV_OK) << c.count;
        std::vector<std::string> names;
        for (const std::string &frame : host_.Frames()) names.push_back(frame.substr(11, 7));
        EXPECT_EQ(names, c.names) << c.count << " at " << c.address;
    }
}

// The frame's own checks come first (count, area, operation), the address
// last; a word run past 9999 is refused before anything is sent.
TEST_F(Access, AddressCheckComesAfterTheFrameChecks) {
    const struct {
        const char *name;
        uint16_t regType;
        int16_t accessKind;
        uint16_t count;
        int32_t address;
        int32_t read, write;
        int32_t retryCount = 1;
    } cases[] = {
        {"area 11 at 10000", 11, CNET_ACCESS_WORD, 2, 10000, DRV_ERR_REG_TYPE, DRV_ERR_REG_TYPE},
        {"odd count at 10000", CNET_AREA_D, CNET_ACCESS_WORD, 3, 10000, DRV_ERR_LENGTH, DRV_ERR_LENGTH},
        {"word run to 9999", CNET_AREA_D, CNET_ACCESS_WORD, 20, 9990, DRV_OK, DRV_OK},
        {"word run past 9999", CNET_AREA_D, CNET_ACCESS_WORD, 22, 9990, DRV_ERR_LENGTH, DRV_ERR_LENGTH},
        {"long word run past 9999", CNET_AREA_D, CNET_ACCESS_WORD, 400, 9900, DRV_ERR_LENGTH,
         DRV_ERR_LENGTH},
        {"contact 10000", CNET_AREA_C_CONTACT, CNET_ACCESS_BIT, 1, 10000, DRV_ERR_LENGTH, DRV_ERR_LENGTH},
        {"negative contact", CNET_AREA_C_CONTACT, CNET_ACCESS_BIT, 1, -1, DRV_ERR_LENGTH, DRV_ERR_LENGTH},
        // The attempt limit comes before the address check; the frame's own
        // address check (first frame at 10000) before the attempt limit.
        {"no attempts for a run past 9999", CNET_AREA_D, CNET_ACCESS_WORD, 22, 9990, DRV_ERR_RETRY,
         DRV_ERR_RETRY, -1},
        {"no attempts for a first word at 10000", CNET_AREA_D, CNET_ACCESS_WORD, 2, 10000, DRV_ERR_LENGTH,
         DRV_ERR_LENGTH, -1},
    };
    for (const auto &c : cases) {
        Bytes data(c.count, 0);
        RegInfo request{1, c.regType, c.accessKind, c.count, c.address, 0, data.data(), c.count};
        device().retryCount = c.retryCount;
        host_.Reset();
        EXPECT_EQ(ReadDevice(&device(), &request), c.read) << c.name;
        EXPECT_EQ(WriteDevice(&device(), &request), c.write) << c.name;
        if (c.read != DRV_OK) {
            EXPECT_EQ(host_.Count(CallKind::kSend), 0) << c.name;
        }
    }
}

struct BitReadCase {
    const char *name;
    const char *document;
    int32_t bitOffset;
    uint16_t count;
    uint8_t before;
    uint8_t after;
};

TEST_F(Access, BitsOfWordsRead) {
    const BitReadCase cases[] = {
        {"offset 3, swapped", kSwapped, 3, 5, 0x00, 0x06},
        {"outside the run kept", kSwapped, 3, 5, 0xFF, 0xE6},
        {"offset 3, kept order", kKept, 3, 5, 0x00, 0x02},
        {"offset 20 reads the first word", kSwapped, 20, 4, 0x00, 0x03},
        {"offset -3", kSwapped, -3, 8, 0x00, 0xA0},
        {"offset 35 is 3 within the word", kSwapped, 35, 5, 0x00, 0x06},
    };
    plc().SetWord('D', 100, 0x1234);
    plc().SetWord('D', 101, 0xFFFF);
    for (const auto &c : cases) {
        Init(c.document);
        Bytes data{c.before};
        RegInfo read = Bits(CNET_AREA_D, 100, c.bitOffset, c.count, data);
        ASSERT_EQ(ReadDevice(&device(), &read), DRV_OK) << c.name;
        EXPECT_EQ(data[0], c.after) << c.name;
        EXPECT_EQ(device().driverContext->request, &read) << c.name;
    }
}

TEST_F(Access, BitReadOfLongRunsAndEmptyImages) {
    Bytes data(24, 0x5A);
    RegInfo none = Bits(CNET_AREA_M, 0, 0, 0, data);
    EXPECT_EQ(ReadDevice(&device(), &none), DRV_ERR_ORDER);
    EXPECT_EQ(host_.Frames().size(), 0u);

    RegInfo oneWord = Bits(CNET_AREA_M, 0, 5, 0, data);
    EXPECT_EQ(ReadDevice(&device(), &oneWord), DRV_OK);
    EXPECT_EQ(host_.Frames(), (std::vector<std::string>{cnet::test::RequestFrame("<ENQ>01rSB08%MW0000001")}));
    EXPECT_EQ(data[0], 0x5A);

    for (int i = 0; i < 12; ++i) plc().SetWord('M', i, static_cast<uint16_t>(0x0101 * (i + 1)));
    host_.Reset();
    RegInfo run = Bits(CNET_AREA_M, 0, 0, 185, data);
    ASSERT_EQ(ReadDevice(&device(), &run), DRV_OK);
    EXPECT_EQ(host_.Frames().size(), 1u);  // 24 bytes in one frame
    EXPECT_EQ(data[0], 0x01);
    EXPECT_EQ(data[22], 0x0C);
    EXPECT_EQ(data[23], 0x5A & ~0x01);  // bit 184 (0 in the PLC) written, the rest kept

    host_.Reset();
    device().maxReadWords = 10;
    ASSERT_EQ(ReadDevice(&device(), &run), DRV_OK);
    const auto frames = host_.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(12, 6), "00000A");
    EXPECT_EQ(frames[1].substr(12, 6), "001002");
}

// Where the words that the offset selects cannot hold the whole run (an
// offset of -16 or less, or one so large that the image length wraps), the
// missing bits would read as 0 or never be written: refused, unsent. The
// word request's own frame checks and the attempt limit come first, as for
// any other word request; the context's request is the caller's again.
TEST_F(Access, BitRunsTheWordsCannotHoldAreRefused) {
    const struct {
        const char *name;
        uint16_t regType;
        int32_t bitOffset;
        int32_t count;
        int32_t retryCount;
        int32_t result;  // read and write alike
    } cases[] = {
        {"offset -20", CNET_AREA_D, -20, 40, 1, DRV_ERR_LENGTH},
        {"offset -33", CNET_AREA_D, -33, 257, 1, DRV_ERR_LENGTH},
        {"offset whose length wraps", CNET_AREA_D, (1 << 19) - 8, 16, 1, DRV_ERR_LENGTH},
        {"offset -16", CNET_AREA_D, -16, 17, 3, DRV_ERR_LENGTH},
        // The word request has count 2 and regType 11: the builder refuses the area.
        {"area 11 before the run", 11, -16, 17, 1, DRV_ERR_REG_TYPE},
        {"no attempts allowed before the run", CNET_AREA_D, -16, 17, -1, DRV_ERR_RETRY},
    };
    for (const auto &c : cases) {
        device().retryCount = c.retryCount;
        host_.Reset();
        Bytes data((c.count + 7) / 8, 0x5A);
        RegInfo bits = Bits(c.regType, 100, c.bitOffset, static_cast<uint16_t>(c.count), data);
        EXPECT_EQ(ReadDevice(&device(), &bits), c.result) << c.name;
        EXPECT_EQ(device().driverContext->request, &bits) << c.name;
        EXPECT_EQ(WriteDevice(&device(), &bits), c.result) << c.name;
        EXPECT_EQ(device().driverContext->request, &bits) << c.name;
        EXPECT_EQ(host_.Count(CallKind::kSend), 0) << c.name;
        EXPECT_EQ(host_.Count(CallKind::kDelay), 0) << c.name;
        EXPECT_EQ(device().driverContext->attempt, 0) << c.name;
        EXPECT_EQ(data, Bytes((c.count + 7) / 8, 0x5A)) << c.name;
    }
    device().retryCount = 1;
    // Offsets from -15 on are served: the words cover the run.
    plc().SetWord('D', 100, 0x1234);
    Bytes data{0x00};
    RegInfo read = Bits(CNET_AREA_D, 100, -15, 20, data);
    data.resize(3);
    read.data = data.data();
    EXPECT_EQ(ReadDevice(&device(), &read), DRV_OK);
}

struct BitWriteCase {
    const char *name;
    const char *document;
    int32_t bitOffset;
    uint16_t count;
    uint8_t data;
    Bytes plcBytes;  // the words in wire order before
    Bytes written;   // the data bytes of the write frame
};

TEST_F(Access, BitsOfWordsWrittenByReadModifyWrite) {
    const BitWriteCase cases[] = {
        {"offset 3, swapped", kSwapped, 3, 2, 0x03, {0x12, 0x34}, {0x12, 0x3C}},
        {"offset 3, kept order", kKept, 3, 2, 0x03, {0x12, 0x34}, {0x1A, 0x34}},
        {"clearing bits", kSwapped, 4, 2, 0x00, {0x12, 0x34}, {0x12, 0x04}},
        {"offset 14 across two words, swapped",
         kSwapped,
         14,
         4,
         0x0F,
         {0, 0, 0, 0},
         {0xC0, 0x00, 0x00, 0x03}},
        {"offset 14 across two words, kept", kKept, 14, 4, 0x0F, {0, 0, 0, 0}, {0x00, 0xC0, 0x03, 0x00}},
        {"count 0 writes the word back", kSwapped, 5, 0, 0xFF, {0xAB, 0xCD}, {0xAB, 0xCD}},
        {"offset -3 skips positions below 0", kSwapped, -3, 8, 0xFF, {0x00, 0x00}, {0x00, 0x1F}},
    };
    for (const auto &c : cases) {
        Init(c.document);
        host_.Reset();
        for (size_t w = 0; w < c.plcBytes.size() / 2; ++w) {
            plc().SetWord('D', 200 + static_cast<int32_t>(w),
                          static_cast<uint16_t>(c.plcBytes[2 * w] << 8 | c.plcBytes[2 * w + 1]));
        }
        Bytes data{c.data};
        RegInfo write = Bits(CNET_AREA_D, 200, c.bitOffset, c.count, data);
        ASSERT_EQ(WriteDevice(&device(), &write), DRV_OK) << c.name;
        EXPECT_EQ(WrittenBytes(), c.written) << c.name;
        EXPECT_EQ(plc().Word('D', 200), c.written[0] << 8 | c.written[1]) << c.name;
        EXPECT_EQ(data[0], c.data) << c.name;
    }
}

TEST_F(Access, BitWriteFrameSizesAndFailures) {
    Bytes data(24, 0xFF);
    RegInfo none = Bits(CNET_AREA_D, 0, 0, 0, data);
    EXPECT_EQ(WriteDevice(&device(), &none), DRV_ERR_ORDER);
    EXPECT_EQ(host_.Frames().size(), 0u);

    device().maxReadWords = 10;
    device().maxWriteWords = 5;
    RegInfo run = Bits(CNET_AREA_D, 0, 0, 185, data);
    ASSERT_EQ(WriteDevice(&device(), &run), DRV_OK);
    EXPECT_EQ(FramesOf("rSB"), 2);
    EXPECT_EQ(FramesOf("wSB"), 3);
    EXPECT_EQ(plc().Word('D', 11), 0x01FF);  // bits 176 to 184: the low byte, then bit 0 of the high byte
    EXPECT_EQ(plc().Word('D', 12), 0x0000);

    // A read that fails sends no write.
    host_.Reset();
    device().retryCount = 2;
    host_.SetResponder([](const Bytes &) { return Bytes{}; });
    EXPECT_EQ(WriteDevice(&device(), &run), DRV_ERR_NO_RESPONSE);
    EXPECT_EQ(FramesOf("rSB"), 2);
    EXPECT_EQ(FramesOf("wSB"), 0);
    EXPECT_EQ(device().driverContext->request, &run);
}

TEST_F(Access, ChecksComeFirstThenTheLimitsAreCorrected) {
    Bytes data(2);
    RegInfo request = Words(CNET_AREA_D, 0, data);
    device().maxReadWords = 0;
    device().maxWriteWords = -5;

    EXPECT_EQ(ReadDevice(nullptr, &request), DRV_ERR_NULL);
    EXPECT_EQ(WriteDevice(&device(), nullptr), DRV_ERR_NULL);
    RegInfo noData = request;
    noData.data = nullptr;
    noData.dataSize = 0;
    EXPECT_EQ(ReadDevice(&device(), &noData), DRV_ERR_NULL);
    RegInfo noSize = request;
    noSize.dataSize = 0;
    EXPECT_EQ(WriteDevice(&device(), &noSize), DRV_ERR_LENGTH);
    EXPECT_EQ(device().maxReadWords, 0);  // not corrected by a refused call
    EXPECT_EQ(device().maxWriteWords, -5);

    RegInfo badArea = request;
    badArea.regType = 11;
    EXPECT_EQ(ReadDevice(&device(), &badArea), DRV_ERR_REG_TYPE);
    EXPECT_EQ(device().maxReadWords, 120);
    EXPECT_EQ(device().maxWriteWords, 118);
    device().maxReadWords = 121;
    device().maxWriteWords = 119;
    EXPECT_EQ(WriteDevice(&device(), &request), DRV_OK);
    EXPECT_EQ(device().maxReadWords, 120);
    EXPECT_EQ(device().maxWriteWords, 118);
    EXPECT_EQ(host_.Count(CallKind::kSend), 2);  // only the last call reached the line
}

TEST_F(Access, UninitialisedDeviceSendsNothing) {
    Bytes data(2);
    RegInfo request = Words(CNET_AREA_D, 0, data);
    ExitDevice(&device());
    EXPECT_EQ(ReadDevice(&device(), &request), DRV_ERR_NULL);
    EXPECT_EQ(WriteDevice(&device(), &request), DRV_ERR_NULL);
    RegInfo bits = Bits(CNET_AREA_D, 0, 3, 4, data);
    EXPECT_EQ(WriteDevice(&device(), &bits), DRV_ERR_NULL);
    EXPECT_EQ(host_.Count(CallKind::kSend), 0);
}

TEST_F(Access, HostStretchesComeBackUntouched) {
    std::memset(device().reserved0, 0x11, sizeof device().reserved0);
    std::memset(device().reserved1, 0x22, sizeof device().reserved1);
    std::memset(device().reserved2, 0x33, sizeof device().reserved2);
    Bytes data(4);
    RegInfo words = Words(CNET_AREA_D, 0, data);
    RegInfo bits = Bits(CNET_AREA_D, 0, 3, 9, data);
    EXPECT_EQ(ReadDevice(&device(), &words), DRV_OK);
    EXPECT_EQ(WriteDevice(&device(), &bits), DRV_OK);
    EXPECT_EQ(InitDevice(&device()), DRV_OK);
    for (uint8_t b : device().reserved0) EXPECT_EQ(b, 0x11);
    for (uint8_t b : device().reserved1) EXPECT_EQ(b, 0x22);
    for (uint8_t b : device().reserved2) EXPECT_EQ(b, 0x33);
}

// Against the in-memory host: faults injected on every third request are
// recovered by retries; faults on every request surface as codes.
struct FaultCase {
    FaultKind kind;
    int32_t everyRequest;  // result when the fault hits every request
};

TEST(AccessUnderFaults, RetriesRecoverAndCodesSurface) {
    const FaultCase cases[] = {
        {FaultKind::kNoAnswer, DRV_ERR_NO_RESPONSE}, {FaultKind::kDelay, DRV_ERR_NO_RESPONSE},
        {FaultKind::kNak, DRV_ERR_RESPONSE},         {FaultKind::kBadBcc, DRV_ERR_RESPONSE},
        {FaultKind::kBadDigit, DRV_ERR_RESPONSE},    {FaultKind::kGarbageBefore, DRV_ERR_RESPONSE},
        {FaultKind::kSplit, DRV_ERR_RESPONSE},       {FaultKind::kTruncated, DRV_ERR_RESPONSE},
        {FaultKind::kLate, DRV_ERR_RESPONSE},
    };
    for (const auto &c : cases) {
        const std::string name(cnet::sim::FaultName(c.kind));
        for (const bool always : {false, true}) {
            // Answers carry no address: a PLC whose every answer comes one
            // request late cannot be told from a punctual one.
            if (always && c.kind == FaultKind::kLate) continue;
            cnet::sim::Simulator sim;
            auto &memory = sim.AddStation(3);
            for (int i = 0; i < 180; ++i) memory.SetWord('D', i, static_cast<uint16_t>(i * 0x0101));
            // Delays and pauses outlast the waits the driver sets.
            sim.faults().Add({c.kind, always ? FaultTrigger::kFromRequest : FaultTrigger::kEveryNth,
                              always ? 1u : 3u, 0, 5000});
            cnet::sim::MemoryHost host(sim);
            CommDevice &device = host.device();
            device.retryCount = 3;
            device.responseTimeout = 100;
            ASSERT_EQ(cnet::test::InitWithDocument(device, "{}"), DRV_OK);

            Bytes data(360, 0xEE);  // three frames: the third meets the fault
            RegInfo read{3, CNET_AREA_D, CNET_ACCESS_WORD, 360, 0, 0, data.data(), 360};
            const int32_t result = ReadDevice(&device, &read);
            if (always) {
                EXPECT_EQ(result, c.everyRequest) << name;
                EXPECT_EQ(data[0], 0xEE) << name;
                EXPECT_EQ(sim.faults().Count(c.kind), 3u) << name;
            } else {
                // A late answer spoils only the attempt it lands in.
                EXPECT_EQ(result, DRV_OK) << name;
                EXPECT_EQ(data[359], 179) << name;
                EXPECT_GE(sim.faults().Count(c.kind), 1u) << name;
            }
            ExitDevice(&device);
        }
    }
}

TEST_F(Access, FrameEndDetectFromTheDocument) {
    Bytes data(4);
    RegInfo read = Words(CNET_AREA_D, 0, data);
    for (const auto &[document, early] :
         {std::pair{R"({"CommFunction":{"FrameEndDetect":1}})", true}, std::pair{"{}", false}}) {
        Init(document);
        host_.Reset();
        ASSERT_EQ(ReadDevice(&device(), &read), DRV_OK);
        std::vector<int32_t> waits;
        for (const auto &call : host_.calls()) {
            if (call.kind == CallKind::kSetTimeParam) waits.push_back(call.value);
        }
        // The first-byte and character waits, then the brief look behind a
        // complete answer in early mode.
        ASSERT_EQ(waits.size(), early ? 3u : 2u) << document;
        if (early) {
            EXPECT_LT(waits[2], waits[1]);
        }
    }
}

TEST(AccessSideBySide, TwoDevicesKeepTheirOwnSettings) {
    cnet::sim::Simulator sim;
    sim.AddStation(1).SetWord('D', 0, 0x1234);
    sim.AddStation(2).SetWord('D', 0, 0x1234);
    cnet::sim::MemoryHost first(sim), second(sim);
    const char *documents[] = {kSwapped, kKept};
    CommDevice *devices[] = {&first.device(), &second.device()};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(cnet::test::InitWithDocument(*devices[i], documents[i]), DRV_OK);
    }
    devices[1]->maxReadWords = 1;
    uint8_t a = 0, b = 0;
    RegInfo readA{1, CNET_AREA_D, CNET_ACCESS_BIT, 5, 0, 3, &a, 1};
    RegInfo readB{2, CNET_AREA_D, CNET_ACCESS_BIT, 5, 0, 3, &b, 1};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ReadDevice(devices[0], &readA), DRV_OK);
        ASSERT_EQ(ReadDevice(devices[1], &readB), DRV_OK);
    }
    EXPECT_EQ(a, 0x06);
    EXPECT_EQ(b, 0x02);
    EXPECT_EQ(devices[0]->maxReadWords, 120);
    EXPECT_EQ(devices[1]->maxReadWords, 1);
    for (CommDevice *device : devices) ExitDevice(device);
}

}  // namespace
