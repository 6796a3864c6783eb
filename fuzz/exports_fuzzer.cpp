// ReadDevice and WriteDevice against a host whose every answer comes from
// the input: the request, the record's limits and timing, the order code,
// and each Send and Recv result. Answers start from the simulator's proper
// reply to the frame, so the fuzzer gets past the checks, and are then cut,
// damaged or replaced as the input says.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/cnet_driver.h"
#include "driver/driver_context.h"
#include "driver/result_codes.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "sim/simulator.h"

namespace {

using cnet::fuzz::FuzzInput;

struct FuzzHost {
    CommDevice device;  // first: the callbacks find the host from the record
    FuzzInput *input;
    cnet::sim::Simulator *simulator;
    std::vector<uint8_t> answer;
    size_t played = 0;
    int recvInReception = 0;
    int sends = 0;
    std::vector<uint8_t> lastFrame;
    int distinctFrames = 0;
};

FuzzHost &Of(CommDevice *device) { return *reinterpret_cast<FuzzHost *>(device); }

int32_t Send(CommDevice *device, const uint8_t *data, int32_t length) {
    FuzzHost &host = Of(device);
    ++host.sends;
    FuzzInput &in = *host.input;
    if (data == nullptr) {
        FUZZ_CHECK(length == 0);
        host.answer.clear();
        host.played = 0;
        host.recvInReception = 0;
        const uint8_t mode = in.Take<uint8_t>();
        return mode < 250 ? 0 : static_cast<int32_t>(mode) - 249;  // now and then refuse the attempt
    }
    FUZZ_CHECK(length > 0 && length <= 256);
    const std::vector<uint8_t> frame(data, data + length);
    if (frame != host.lastFrame) ++host.distinctFrames;
    host.lastFrame = frame;

    const uint8_t mode = in.Take<uint8_t>();
    if (mode < 160) {
        host.answer = host.simulator->Respond(frame).Bytes();
    } else if (mode < 200) {
        host.answer = host.simulator->Respond(frame).Bytes();
        if (!host.answer.empty())
            host.answer[in.Take<uint8_t>() % host.answer.size()] ^= in.Take<uint8_t>() | 1;
    } else if (mode < 220) {
        host.answer = host.simulator->Respond(frame).Bytes();
        host.answer.resize(in.Take<uint8_t>() % (host.answer.size() + 1));
    } else if (mode < 240) {
        const auto bytes = in.Bytes(300);
        host.answer.assign(bytes.begin(), bytes.end());
    } else if (mode < 250) {
        host.answer.assign(300, in.Take<uint8_t>());  // longer than any buffer
    }
    const uint8_t result = in.Take<uint8_t>();
    if (result == 255) return -1;
    if (result == 254) return length - 1;
    return length;
}

int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    FuzzHost &host = Of(device);
    FUZZ_CHECK(length == 1);
    // One reception never asks for more than the 256 bytes and one call that finds nothing.
    FUZZ_CHECK(++host.recvInReception <= 257);
    if (host.played < host.answer.size()) {
        buffer[0] = host.answer[host.played++];
        const uint8_t misbehave = host.input->Take<uint8_t>();
        if (misbehave == 255) return -1;
        if (misbehave == 254) return 2;  // more than asked for: must be a failure
        return 1;
    }
    return 0;
}

void SetTimeParam(CommDevice *device, int32_t, int32_t, int32_t, int32_t, int32_t) {
    Of(device).recvInReception = 0;
}
void Delay(uint32_t) {}
void Log(int32_t level, int32_t a, int32_t b, const char *format, ...) {
    FUZZ_CHECK(level == 3 && a == 0 && b == 0 && format != nullptr);
}

bool IsResultCode(int32_t code) { return cnet::FindResultCode(code) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    cnet::sim::Simulator simulator;
    simulator.AddStation(static_cast<uint8_t>(in.Range(0, 3)));

    Uart uart{};
    uart.Send = &Send;
    uart.Recv = &Recv;
    uart.SetTimeParam = in.Bool() ? &SetTimeParam : nullptr;
    uart.Delay = &Delay;
    uart.Log = in.Bool() ? &Log : nullptr;

    auto host = std::make_unique<FuzzHost>();
    host->input = &in;
    host->simulator = &simulator;
    CommDevice &device = host->device;
    device.uart = &uart;
    const std::string document = std::string(R"({"HighLowByte":{"SixteenInteger":)") +
                                 (in.Bool() ? "1" : "0") + R"(},"CommFunction":{"FrameEndDetect":)" +
                                 (in.Bool() ? "1" : "0") + "}}";
    device.configText = reinterpret_cast<const uint8_t *>(document.data());
    device.configLength = static_cast<int32_t>(document.size());
    FUZZ_CHECK(InitDevice(&device) == DRV_OK);

    device.baudRate = in.Take<int32_t>();
    device.charTimeout = in.Take<int8_t>();
    device.responseTimeout = in.Take<int8_t>();
    device.sendDelay = in.Take<uint8_t>();
    device.retryCount = static_cast<int32_t>(in.Range(-2, 6));
    device.maxReadWords = in.Take<int32_t>();
    device.maxWriteWords = in.Take<int32_t>();

    RegInfo request{};
    request.station = in.Take<int16_t>();
    request.regType = static_cast<uint16_t>(in.Range(0, 12));
    request.accessKind = static_cast<int16_t>(in.Range(0, 5));
    request.count = in.Take<uint16_t>() % (in.Bool() ? 65535u : 600u);
    request.address = in.Bool() ? static_cast<int32_t>(in.Range(-20, 10020)) : in.Take<int32_t>();
    request.bitOffset = in.Bool() ? static_cast<int32_t>(in.Range(-40, 40)) : in.Take<int32_t>();
    request.dataSize = in.Bool() ? 1 : in.Take<int32_t>();
    const bool write = in.Bool();

    // Exactly as large as the request says, so any overrun is caught.
    const size_t bytes = request.accessKind == CNET_ACCESS_BIT ? (request.count + 7u) / 8u : request.count;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(0xA5 ^ i);
    request.data = buffer.get();
    const RegInfo asked = request;

    const int32_t result = write ? WriteDevice(&device, &request) : ReadDevice(&device, &request);
    FUZZ_CHECK(IsResultCode(result));
    // Bounded host traffic: every frame gets at most retryCount (here at
    // most 6) attempts of two Sends each; the frame that failed may never
    // have gone out, when its first Send was refused every time.
    FUZZ_CHECK(host->sends <= 12 * (host->distinctFrames + 1));
    FUZZ_CHECK(std::memcmp(&asked, &request, sizeof request) == 0);  // the caller's request is never written
    if (result != DRV_ERR_NULL && result != DRV_ERR_LENGTH) {
        FUZZ_CHECK(device.maxReadWords >= 1 && device.maxReadWords <= 120);
        FUZZ_CHECK(device.maxWriteWords >= 1 && device.maxWriteWords <= 118);
    }
    if (device.driverContext->request != nullptr && result != DRV_ERR_NULL && result != DRV_ERR_LENGTH) {
        FUZZ_CHECK(device.driverContext->request == &request);
    }

    // The caller's buffer: a write never touches it; a failed read touches
    // only what the frames accepted before the failure carried.
    size_t untouchedFrom = bytes;
    const bool wordImage = request.accessKind == CNET_ACCESS_BIT && request.regType != CNET_AREA_T_CONTACT &&
                           request.regType != CNET_AREA_C_CONTACT;
    if (write) {
        untouchedFrom = 0;
    } else if (result != DRV_OK) {
        if (wordImage || request.accessKind == CNET_ACCESS_BIT) {
            untouchedFrom = wordImage ? 0 : bytes;
        } else {
            // An exchange that failed failed at the last frame sent; a frame
            // the builder refused was never sent, and every frame before it
            // was accepted.
            const bool exchangeFailed = result == DRV_ERR_SEND || result == DRV_ERR_SEND_COUNT ||
                                        result == DRV_ERR_RESPONSE || result == DRV_ERR_NO_RESPONSE ||
                                        result == DRV_ERR_RETRY;
            const size_t perFrame = std::min<size_t>(2 * static_cast<size_t>(device.maxReadWords), 120);
            const auto sent = static_cast<size_t>(host->distinctFrames);
            const size_t accepted = exchangeFailed && sent > 0 ? sent - 1 : sent;
            untouchedFrom = std::min(bytes, accepted * perFrame);
        }
    }
    for (size_t i = untouchedFrom; i < bytes; ++i) FUZZ_CHECK(buffer[i] == static_cast<uint8_t>(0xA5 ^ i));

    FUZZ_CHECK(ExitDevice(&device) == DRV_OK);
    return 0;
}
