// Loads the built library (libcnetdriver.so with dlopen, cnetdriver.dll with
// LoadLibrary) and drives it only through the nine pointers found by name,
// as a panel runtime does.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

// First: on Windows it brings <windows.h>, whose DRV_OK the driver's header replaces.
#include "tests/support/loaded_library.h"

#include <cnet_driver.h>
#include "sim/memory_host.h"
#include "sim/simulator.h"

namespace {

// The header's types, with its calling convention.
using DeviceFn = CnetInitDeviceFn;
using RequestFn = CnetReadDeviceFn;
using AttributeFn = CnetGetAttributeFn;
using RegInfoFn = CnetGetRegInfoFn;
using IdleFn = CnetReadDeviceExFn;
using AnyFn = void (*)();

class LoadedDriver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library_.loaded()) << CNET_DRIVER_PATH << ": " << library_.error(); }
    template <typename Fn>
    Fn Find(const char *name) {
        Fn symbol = library_.Find<Fn>(name);
        EXPECT_NE(symbol, nullptr) << name;
        return symbol;
    }
    cnet::test::LoadedLibrary library_{CNET_DRIVER_PATH};
};

TEST_F(LoadedDriver, FindsAllNineExports) {
    for (const char *name : {"InitDevice", "ExitDevice", "ReadDevice", "WriteDevice", "GetAttribute",
                             "GetRegInfo", "ReadDeviceEx", "WriteDeviceEx", "RecvCB"}) {
        EXPECT_NE(library_.Find<AnyFn>(name), nullptr) << name;
    }
    // Internal steps stay hidden.
    EXPECT_EQ(library_.Find<AnyFn>("ParseConfigDocument"), nullptr);
}

TEST_F(LoadedDriver, RunsADeviceThroughThePointers) {
    auto init = Find<DeviceFn>("InitDevice");
    auto exit = Find<DeviceFn>("ExitDevice");
    auto read = Find<RequestFn>("ReadDevice");
    auto write = Find<RequestFn>("WriteDevice");
    ASSERT_TRUE(init && exit && read && write);

    static const char kDocument[] = R"({"HighLowByte":{"SixteenInteger":1}})";
    CommDevice device{};
    std::memset(device.reserved1, 0xA5, sizeof device.reserved1);
    device.configText = reinterpret_cast<const uint8_t *>(kDocument);
    device.configLength = static_cast<int32_t>(std::strlen(kDocument));
    device.maxReadWords = 0;
    device.maxWriteWords = 500;

    ASSERT_EQ(init(&device), DRV_OK);
    ASSERT_NE(device.driverContext, nullptr);

    // No host table: the attempt fails cleanly instead of crashing.
    std::array<uint8_t, 4> data{};
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, 4, 100, 0, data.data(), 4};
    EXPECT_EQ(read(&device, &request), DRV_ERR_SEND);
    EXPECT_EQ(write(&device, &request), DRV_ERR_SEND);
    EXPECT_EQ(device.maxReadWords, 120);
    EXPECT_EQ(device.maxWriteWords, 118);
    for (uint8_t b : device.reserved1) EXPECT_EQ(b, 0xA5);

    EXPECT_EQ(exit(&device), DRV_OK);
    EXPECT_EQ(device.driverContext, nullptr);
    EXPECT_EQ(read(&device, &request), DRV_ERR_NULL);
}

// Runs `work` on a thread of its own with a stack of `bytes`.
template <typename Work>
void RunOnStack(size_t bytes, Work work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        (*static_cast<Work *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// A panel runtime's worker thread may have a small stack: bit access to word
// areas keeps its word image in the device's state, not on that stack.
TEST_F(LoadedDriver, BitAccessRunsOnASixtyFourKilobyteStack) {
    auto init = Find<DeviceFn>("InitDevice");
    auto exit = Find<DeviceFn>("ExitDevice");
    auto read = Find<RequestFn>("ReadDevice");
    auto write = Find<RequestFn>("WriteDevice");
    ASSERT_TRUE(init && exit && read && write);

    cnet::sim::Simulator sim;
    cnet::sim::PlcMemory &plc = sim.AddStation(1);
    for (int w = 0; w < 40; ++w) plc.SetWord('D', w, static_cast<uint16_t>(0x1357 * (w + 1)));
    cnet::sim::MemoryHost host(sim);
    static const char kDocument[] = "{}";  // order code 2: bytes of each word swapped
    CommDevice &device = host.device();
    device.configText = reinterpret_cast<const uint8_t *>(kDocument);
    device.configLength = 2;

    // Bits 5 to 604 of the run from D0: written, then read back.
    std::vector<uint8_t> bits(75), back(75, 0);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 37 + 11);
    RegInfo writeBits{1, CNET_AREA_D, CNET_ACCESS_BIT, 600, 0, 5, bits.data(), 75};
    RegInfo readBits{1, CNET_AREA_D, CNET_ACCESS_BIT, 600, 0, 5, back.data(), 75};
    std::array<uint8_t, 4> words{};
    RegInfo readWords{1, CNET_AREA_D, CNET_ACCESS_WORD, 4, 38, 0, words.data(), 4};
    int32_t results[4] = {-2, -2, -2, -2};
    RunOnStack(64 * 1024, [&] {
        results[0] = init(&device);
        results[1] = write(&device, &writeBits);
        results[2] = read(&device, &readBits);
        results[3] = read(&device, &readWords);
        exit(&device);
    });
    for (int32_t r : results) EXPECT_EQ(r, DRV_OK);
    EXPECT_EQ(back, bits);

    // The model: bit k of the run from D0 is bit k % 16 of word k / 16.
    auto wordBit = [&](int k) { return (plc.Word('D', k / 16) >> (k % 16)) & 1; };
    for (int k = 0; k < 640; ++k) {
        const int i = k - 5;
        const int expected = i >= 0 && i < 600 ? (bits[i / 8] >> (i % 8)) & 1
                                               : (0x1357 * (k / 16 + 1) >> (k % 16)) & 1;
        ASSERT_EQ(wordBit(k), expected) << "bit " << k;
    }
    EXPECT_EQ(words[0] << 8 | words[1], plc.Word('D', 38));
    EXPECT_EQ(words[2] << 8 | words[3], 0x1357 * 40 & 0xFFFF);
}

TEST_F(LoadedDriver, CapabilityAndIdleExports) {
    auto attributes = Find<AttributeFn>("GetAttribute");
    auto classify = Find<RegInfoFn>("GetRegInfo");
    ASSERT_TRUE(attributes && classify);

    DeviceAttribute attribute{};
    EXPECT_EQ(attributes(&attribute), DRV_OK);
    EXPECT_EQ(attribute.maxReadWords, 120);
    EXPECT_EQ(attribute.maxWriteWords, 118);
    EXPECT_EQ(attribute.extraAttribute, 16);
    EXPECT_EQ(attributes(nullptr), DRV_ERR_NULL);

    int host = 0;
    RegInfo contacts{0, CNET_AREA_T_CONTACT, CNET_ACCESS_WORD, 2, 0, 0, nullptr, 0};
    EXPECT_EQ(classify(&host, &contacts), DRV_OK);
    EXPECT_EQ(contacts.accessKind, CNET_ACCESS_BIT);
    EXPECT_EQ(contacts.count, 16);

    for (const char *name : {"ReadDeviceEx", "WriteDeviceEx", "RecvCB"}) {
        EXPECT_EQ(Find<IdleFn>(name)(), 0) << name;
    }
}

}  // namespace
