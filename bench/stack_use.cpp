// The thread stack each export needs, measured: the call runs on a thread
// whose stack is painted with a pattern beforehand, and the deepest byte
// that no longer holds the pattern marks its use. The host here answers from
// canned frames and uses next to no stack of its own; a thread that only
// returns gives the baseline that is taken off.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <cnet_driver.h>

namespace {

constexpr size_t kStackBytes = 512 * 1024;
constexpr unsigned char kPaint = 0xA5;

// Answers every frame with the one canned answer for its command.
struct CannedHost {
    CommDevice device{};  // first: the callbacks find the host from it
    Uart uart{};
    std::string answer;
    size_t played = 0;
};

std::string WithCheck(std::string text) {
    unsigned sum = 0;
    for (char c : text) sum += static_cast<unsigned char>(c);
    char bcc[3];
    std::snprintf(bcc, sizeof bcc, "%02X", sum & 0xFF);
    return text + bcc;
}

int32_t Send(CommDevice *device, const uint8_t *data, int32_t length) {
    auto &host = *reinterpret_cast<CannedHost *>(device);
    if (data == nullptr) return 0;
    host.played = 0;
    if (data[3] == 'w') {
        host.answer = WithCheck("\x06" "01wSB\x03");
    } else {
        const int words = std::stoi(std::string(reinterpret_cast<const char *>(data) + 16, 2), nullptr, 16);
        char head[16];
        std::snprintf(head, sizeof head, "\x06" "01rSB01%02X", 2 * words);
        host.answer = WithCheck(head + std::string(4 * words, '5') + "\x03");
    }
    return length;
}

int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t) {
    auto &host = *reinterpret_cast<CannedHost *>(device);
    if (host.played == host.answer.size()) return 0;
    buffer[0] = static_cast<uint8_t>(host.answer[host.played++]);
    return 1;
}

void SetTimeParam(CommDevice *, int32_t, int32_t, int32_t, int32_t, int32_t) {}

// Bytes of stack the call used, as the painted stack shows it.
size_t StackUse(const std::function<void()> &call) {
    std::vector<unsigned char> stack(kStackBytes, kPaint);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack.data(), stack.size());
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    pthread_create(&thread, &attributes, body, const_cast<std::function<void()> *>(&call));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    size_t untouched = 0;  // the stack grows down from the end
    while (untouched < stack.size() && stack[untouched] == kPaint) ++untouched;
    return stack.size() - untouched;
}

}  // namespace

int main() {
    CannedHost host;
    host.device.uart = &host.uart;
    host.device.baudRate = 9600;
    host.device.retryCount = 3;
    host.uart.Send = Send;
    host.uart.Recv = Recv;
    host.uart.SetTimeParam = SetTimeParam;
    static const char kDocument[] = "{}";
    host.device.configText = reinterpret_cast<const uint8_t *>(kDocument);
    host.device.configLength = 2;
    if (InitDevice(&host.device) != DRV_OK) return 1;

    std::vector<uint8_t> data(240, 0x5A);
    RegInfo words{1, CNET_AREA_D, CNET_ACCESS_WORD, 240, 0, 0, data.data(), 240};
    RegInfo bits{1, CNET_AREA_D, CNET_ACCESS_BIT, 600, 0, 5, data.data(), 75};
    int32_t result = DRV_OK;
    const size_t baseline = StackUse([] {});
    const struct {
        const char *name;
        std::function<void()> call;
    } calls[] = {
        {"InitDevice", [&] { ExitDevice(&host.device); result |= InitDevice(&host.device); }},
        {"word read (240 bytes)", [&] { result |= ReadDevice(&host.device, &words); }},
        {"word write (240 bytes)", [&] { result |= WriteDevice(&host.device, &words); }},
        {"bit read (600 bits)", [&] { result |= ReadDevice(&host.device, &bits); }},
        {"bit write (600 bits)", [&] { result |= WriteDevice(&host.device, &bits); }},
    };
    std::printf("%-24s %s\n", "call", "stack bytes");
    for (const auto &c : calls) std::printf("%-24s %zu\n", c.name, StackUse(c.call) - baseline);
    ExitDevice(&host.device);
    if (result != DRV_OK) {
        std::fprintf(stderr, "a call failed: %d\n", result);
        return 1;
    }
    return 0;
}
