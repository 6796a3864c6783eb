// Loads libcnetdriver.so with dlopen and drives it only through the nine
// pointers that dlsym finds, as a panel runtime does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "driver/cnet_driver.h"

namespace {

using DeviceFn = int32_t (*)(CommDevice *);
using RequestFn = int32_t (*)(CommDevice *, RegInfo *);
using AttributeFn = int32_t (*)(DeviceAttribute *);
using RegInfoFn = int32_t (*)(void *, RegInfo *);
using IdleFn = int32_t (*)();

class LoadedDriver : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(CNET_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }
    template <typename Fn>
    Fn Find(const char *name) {
        void *symbol = dlsym(handle_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }
    void *handle_ = nullptr;
};

TEST_F(LoadedDriver, FindsAllNineExports) {
    for (const char *name : {"InitDevice", "ExitDevice", "ReadDevice", "WriteDevice", "GetAttribute",
                             "GetRegInfo", "ReadDeviceEx", "WriteDeviceEx", "RecvCB"}) {
        EXPECT_NE(dlsym(handle_, name), nullptr) << name;
    }
    // Internal steps stay hidden.
    EXPECT_EQ(dlsym(handle_, "ParseConfigDocument"), nullptr);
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
