// InitDevice when memory runs out: the k-th allocation of the process fails,
// for every k that InitDevice makes, through the loaded library. The
// program replaces malloc, calloc, realloc and free; the library's calls
// (its own and the JSON parser's) reach them through the dynamic linker.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <cnet_driver.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {

// While armed, allocation number failAt fails; calls and the balance of
// allocations against frees are counted.
struct Counter {
    bool armed = false;
    long failAt = 0;
    long calls = 0;
    long live = 0;
} g_counter;

bool FailThisOne() {
    if (!g_counter.armed) return false;
    return ++g_counter.calls == g_counter.failAt;
}

void Took(void *p) {
    if (g_counter.armed && p != nullptr) ++g_counter.live;
}

}  // namespace

extern "C" {
void *malloc(size_t size) {
    if (FailThisOne()) return nullptr;
    void *p = __libc_malloc(size);
    Took(p);
    return p;
}
void *calloc(size_t count, size_t size) {
    if (FailThisOne()) return nullptr;
    void *p = __libc_calloc(count, size);
    Took(p);
    return p;
}
void *realloc(void *old, size_t size) {
    if (FailThisOne()) return nullptr;
    void *p = __libc_realloc(old, size);
    if (old == nullptr) Took(p);
    return p;
}
void free(void *p) {
    if (g_counter.armed && p != nullptr) --g_counter.live;
    __libc_free(p);
}
}

namespace {

using DeviceFn = int32_t (*)(CommDevice *);

// Every section and key, and enough nesting and text that the parser grows
// its stacks and takes more than one chunk.
std::string Document() {
    std::string doc = R"({"CommFunction":{"CanMultiRegWrite":1,"AddrBases":2,"CodeParity":3,)"
                      R"("ParityDataCharOrder":4},"HighLowByte":{"SixteenInteger":1,"SixteenChars":2,)"
                      R"("ThirtytwoInteger":3,"ThirtytwoChars":4,"SixtyfourInteger":5,"SixtyfourChars":6},)"
                      R"("SerialLocal":{"LocalStaNo":7},"NetLocal":{"IP":"192.168.10.20","Port":2004},)"
                      R"("Padding":[)";
    for (int i = 0; i < 300; ++i) doc += R"({"n":[[[[1,2,3]]]],"s":"a string long enough to copy"},)";
    doc += "0]}";
    return doc;
}

TEST(AllocationFailure, EveryFailedAllocationLeavesTheDeviceUninitialised) {
    void *library = dlopen(CNET_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<DeviceFn>(dlsym(library, "InitDevice"));
    auto exit = reinterpret_cast<DeviceFn>(dlsym(library, "ExitDevice"));
    ASSERT_TRUE(init && exit);

    const std::string document = Document();
    CommDevice device{};
    device.configText = reinterpret_cast<const uint8_t *>(document.data());
    device.configLength = static_cast<int32_t>(document.size());

    // A clean run counts the allocations to fail.
    g_counter = Counter{true, 0, 0, 0};
    ASSERT_EQ(init(&device), DRV_OK);
    const long allocations = g_counter.calls;
    g_counter.armed = false;
    ASSERT_EQ(exit(&device), DRV_OK);
    ASSERT_GT(allocations, 6);  // context, buffers, settings, image, copy, parse

    for (long k = 1; k <= allocations; ++k) {
        g_counter = Counter{true, k, 0, 0};
        const int32_t result = init(&device);
        g_counter.armed = false;
        ASSERT_EQ(result, DRV_ERR_NULL) << "allocation " << k << " of " << allocations;
        EXPECT_EQ(device.driverContext, nullptr) << k;
        EXPECT_EQ(g_counter.live, 0) << "allocation " << k << ": memory still held";
    }

    // Memory back: the same record initialises as usual.
    ASSERT_EQ(init(&device), DRV_OK);
    EXPECT_NE(device.driverContext, nullptr);
    EXPECT_EQ(exit(&device), DRV_OK);
    dlclose(library);
}

}  // namespace
