// InitDevice and ExitDevice sequences, allocation failure, and the
// capability exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <cnet_driver.h>
#include "core/driver_context.h"
#include "driver/lifecycle.h"

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void UseDocument(const std::string &text) {
        document_ = text;
        device_.configText = reinterpret_cast<const uint8_t *>(document_.data());
        device_.configLength = static_cast<int32_t>(document_.size());
    }
    void TearDown() override { ExitDevice(&device_); }

    CommDevice device_{};
    std::string document_;
};

TEST_F(Lifecycle, FreshContextIsZeroed) {
    UseDocument("{}");
    ASSERT_EQ(InitDevice(&device_), DRV_OK);
    const DriverContext &c = *device_.driverContext;
    for (size_t i = 0; i < cnet::core::kFrameBufferSize; ++i) {
        ASSERT_EQ(c.txBuffer[i], 0);
        ASSERT_EQ(c.rxBuffer[i], 0);
    }
    EXPECT_EQ(c.txLength, 0);
    EXPECT_EQ(c.rxLength, 0);
    EXPECT_EQ(c.operation, 0);
    EXPECT_EQ(c.attempt, 0);
    EXPECT_EQ(c.request, nullptr);
    EXPECT_EQ(c.settings->sixteenInteger, 2);
}

TEST_F(Lifecycle, SecondInitOnReadyRecordReadsNothing) {
    UseDocument(R"({"HighLowByte":{"SixteenInteger":1}})");
    ASSERT_EQ(InitDevice(&device_), DRV_OK);
    DriverContext *first = device_.driverContext;
    UseDocument("not json");
    EXPECT_EQ(InitDevice(&device_), DRV_OK);
    EXPECT_EQ(device_.driverContext, first);
    EXPECT_EQ(first->settings->sixteenInteger, 0);
}

TEST_F(Lifecycle, ExitThenInitReadsTheDocumentAgain) {
    UseDocument(R"({"HighLowByte":{"SixteenInteger":1}})");
    ASSERT_EQ(InitDevice(&device_), DRV_OK);
    EXPECT_EQ(ExitDevice(&device_), DRV_OK);
    EXPECT_EQ(device_.driverContext, nullptr);
    EXPECT_EQ(ExitDevice(&device_), DRV_OK);  // nothing left to release
    UseDocument("{}");
    ASSERT_EQ(InitDevice(&device_), DRV_OK);
    EXPECT_EQ(device_.driverContext->settings->sixteenInteger, 2);
}

TEST_F(Lifecycle, FailedConfigurationIsReadAgainUntilItSucceeds) {
    UseDocument("{broken");
    EXPECT_EQ(InitDevice(&device_), DRV_ERR_CONFIG);
    DriverContext *context = device_.driverContext;
    ASSERT_NE(context, nullptr);  // attached, so a host ignoring the code goes on
    EXPECT_EQ(context->settings->sixteenInteger, 0);

    EXPECT_EQ(InitDevice(&device_), DRV_ERR_CONFIG);  // still unreadable
    EXPECT_EQ(device_.driverContext, context);

    UseDocument(R"({"HighLowByte":{"SixteenInteger":1},"NetLocal":{"Port":9}})");
    EXPECT_EQ(InitDevice(&device_), DRV_OK);
    EXPECT_EQ(device_.driverContext, context);
    EXPECT_EQ(context->settings->sixteenInteger, 0);
    EXPECT_EQ(context->settings->port, 9);

    UseDocument("{}");  // now Ready: left alone
    EXPECT_EQ(InitDevice(&device_), DRV_OK);
    EXPECT_EQ(context->settings->sixteenInteger, 0);
}

TEST_F(Lifecycle, NullRecords) {
    EXPECT_EQ(InitDevice(nullptr), DRV_ERR_NULL);
    EXPECT_EQ(ExitDevice(nullptr), DRV_ERR_NULL);
    EXPECT_EQ(ExitDevice(&device_), DRV_OK);  // never initialised
}

// Fails the n-th allocation and counts what is still held.
int g_failAt = 0;
int g_calls = 0;
int g_live = 0;
void *FailingCalloc(size_t count, size_t size) {
    if (++g_calls == g_failAt) return nullptr;
    ++g_live;
    return std::calloc(count, size);
}

TEST_F(Lifecycle, AllocationFailureLeavesNothingAttached) {
    UseDocument("{}");
    for (int failAt = 1; failAt <= 5; ++failAt) {
        g_failAt = failAt;
        g_calls = 0;
        g_live = 0;
        EXPECT_EQ(cnet::driver::InitDeviceWith(&device_, FailingCalloc), DRV_ERR_NULL) << failAt;
        EXPECT_EQ(device_.driverContext, nullptr) << failAt;
    }
    g_failAt = 0;
    EXPECT_EQ(cnet::driver::InitDeviceWith(&device_, FailingCalloc), DRV_OK);
}

struct RegInfoCase {
    uint16_t regType;
    int16_t accessKind;
    uint16_t count;
    int16_t expectedKind;
    uint16_t expectedCount;
};

TEST(GetRegInfo, ClassifiesRequests) {
    const RegInfoCase cases[] = {
        {4, 4, 2, 1, 16},                     // contacts: bytes become bits
        {5, 4, 8192, 1, 0},                   // the product kept to 16 bits
        {5, 0, 3, 1, 24},   {6, 1, 7, 1, 7},  // bit access already: unchanged
        {4, 1, 7, 1, 7},    {6, 2, 9, 4, 9},  // word areas: word access, count kept
        {11, 7, 9, 4, 9},                     // out of range is refused later, by the frame
        {0, 1, 5, 1, 5},
    };
    int host = 0;
    for (const auto &c : cases) {
        RegInfo r{};
        r.regType = c.regType;
        r.accessKind = c.accessKind;
        r.count = c.count;
        EXPECT_EQ(GetRegInfo(&host, &r), DRV_OK);
        EXPECT_EQ(r.accessKind, c.expectedKind) << c.regType << "/" << c.accessKind;
        EXPECT_EQ(r.count, c.expectedCount) << c.regType << "/" << c.accessKind;
    }
    RegInfo r{};
    EXPECT_EQ(GetRegInfo(nullptr, &r), DRV_ERR_NULL);
    EXPECT_EQ(GetRegInfo(&host, nullptr), DRV_ERR_NULL);
}

}  // namespace
