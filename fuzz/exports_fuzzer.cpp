// ReadDevice and WriteDevice against a host whose every answer comes from
// the input: several requests per input on one device, the record's limits
// and timing over their full ranges, the order code, missing callbacks, and
// each Send and Recv result. Answers start from the simulator's proper reply
// to the frame, so the fuzzer gets past the checks, and are then cut,
// damaged, replaced, or held back so that they arrive late, during a later
// attempt or request, as on a real line.
//
// Checked: every result is a listed code; host traffic stays bounded; the
// caller's request is never written; a failed read leaves the bytes of the
// frames it did not accept untouched; and while no late answer was in play,
// every successful read and write is true to the simulator's memory, which
// holds distinct values.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <cnet_driver.h>
#include "core/driver_context.h"
#include "core/result_codes.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "sim/simulator.h"
#include "tests/support/plc_check.h"

namespace {

using cnet::fuzz::FuzzInput;

constexpr int kStations = 4;
constexpr int kMaxCalls = 4;

uint16_t Pattern(char letter, int32_t address) { return static_cast<uint16_t>(address * 40503u + letter * 977u + 1); }

// One simulator for the whole process: building one per input zero-fills
// the memory of every station. What an input writes is put back after it.
cnet::sim::Simulator &SharedSimulator() {
    static cnet::sim::Simulator *simulator = [] {
        auto *s = new cnet::sim::Simulator();
        for (int station = 0; station < kStations; ++station) {
            cnet::sim::PlcMemory &m = s->AddStation(static_cast<uint8_t>(station));
            for (char area : cnet::sim::PlcMemory::kWordAreas) {
                for (int32_t a = 0; a < cnet::sim::PlcMemory::kAddresses; ++a) m.SetWord(area, a, Pattern(area, a));
            }
            for (char area : cnet::sim::PlcMemory::kContactAreas) {
                for (int32_t a = 0; a < cnet::sim::PlcMemory::kAddresses; ++a) m.SetContact(area, a, Pattern(area, a) & 1);
            }
        }
        return s;
    }();
    return *simulator;
}

// The addresses a write may have changed, to be put back afterwards.
struct Touched {
    uint8_t station;
    char letter;
    bool contact;
    int32_t first, last;
};

struct FuzzHost {
    CommDevice device;  // first: the callbacks find the host from the record
    FuzzInput *input = nullptr;
    cnet::sim::Simulator *simulator = nullptr;
    std::vector<uint8_t> answer;  // what this reception plays
    // The simulator's reply and the next answer, whose storage is used
    // again for every frame of the input.
    cnet::sim::Reply oracle;
    std::vector<uint8_t> next;
    std::vector<uint8_t> before;  // the caller's buffer as it was before the call
    size_t played = 0;
    std::vector<std::vector<uint8_t>> late;  // answers held back for a later reception, oldest first
    bool lateInPlay = false;                // a held-back answer was played during this call
    int recvInReception = 0;
    // Per call:
    int sends = 0;
    int prepares = 0;
    int preparesSinceFrame = 0;
    uint8_t lastFrame[256];
    size_t lastFrameLength = 0;
    int distinctFrames = 0;
};

// The simulator's answer to a frame, into `into`. Neither the reply nor
// the answer allocates once their storage is large enough: under ASan an
// allocation per frame cost a sixth of the time.
CNET_FUZZ_UNTRACED void ProperAnswer(cnet::sim::Simulator &simulator, std::span<const uint8_t> frame,
                                     cnet::sim::Reply &reply, std::vector<uint8_t> &into) {
    // No live values: the time the simulator would follow them by is not read.
    simulator.RespondInto(frame, 0.0, reply);
    size_t size = 0;
    for (const cnet::sim::Segment &segment : reply.segments) size += segment.bytes.size();
    into.resize(size);
    size = 0;
    for (const cnet::sim::Segment &segment : reply.segments) {
        if (segment.bytes.empty()) continue;
        std::memcpy(into.data() + size, segment.bytes.data(), segment.bytes.size());
        size += segment.bytes.size();
    }
}

CNET_FUZZ_UNTRACED bool SameBytes(std::span<const uint8_t> a, const uint8_t *b, size_t length) {
    return a.size() == length && std::memcmp(a.data(), b, length) == 0;
}

FuzzHost &Of(CommDevice *device) { return *reinterpret_cast<FuzzHost *>(device); }

int32_t Send(CommDevice *device, const uint8_t *data, int32_t length) {
    FuzzHost &host = Of(device);
    ++host.sends;
    FuzzInput &in = *host.input;
    if (data == nullptr) {
        FUZZ_CHECK(length == 0);
        ++host.prepares;
        ++host.preparesSinceFrame;
        host.answer.clear();
        host.played = 0;
        host.recvInReception = 0;
        // A late answer may still be on its way: now and then it is not flushed.
        if (!host.late.empty() && in.Take<uint8_t>() < 200) host.late.clear();
        const uint8_t mode = in.Take<uint8_t>();
        return mode < 250 ? 0 : static_cast<int32_t>(mode) - 249;  // now and then refuse the attempt
    }
    FUZZ_CHECK(length > 0 && length <= 256);
    // No copies of the frame or of the simulator's answer: ASan records a
    // stack for every allocation, which cost a tenth of the time.
    const std::span<const uint8_t> frame(data, static_cast<size_t>(length));
    if (!SameBytes(frame, host.lastFrame, host.lastFrameLength)) ++host.distinctFrames;
    std::memcpy(host.lastFrame, frame.data(), frame.size());
    host.lastFrameLength = frame.size();
    host.preparesSinceFrame = 0;
    std::vector<uint8_t> &reply = host.next;
    reply.clear();
    const auto proper = [&] { ProperAnswer(*host.simulator, frame, host.oracle, reply); };
    const uint8_t mode = in.Take<uint8_t>();
    if (mode < 150) {
        proper();
    } else if (mode < 180) {
        proper();
        if (!reply.empty()) reply[in.Take<uint8_t>() % reply.size()] ^= in.Take<uint8_t>() | 1;
    } else if (mode < 195) {
        proper();
        reply.resize(in.Take<uint8_t>() % (reply.size() + 1));
    } else if (mode < 215) {
        // Carried out, but answered late: during a later reception.
        proper();
        host.late.push_back(reply);
        reply.clear();
    } else if (mode < 235) {
        const auto bytes = in.Bytes(300);
        reply.assign(bytes.begin(), bytes.end());
    } else if (mode < 245) {
        reply.assign(300, in.Take<uint8_t>());  // longer than any buffer
    }
    // What this reception plays: a late answer first, when one arrives now.
    if (!host.late.empty() && (mode >= 215 ? in.Bool() : in.Take<uint8_t>() < 96)) {
        std::vector<uint8_t> played = std::move(host.late.front());
        host.late.erase(host.late.begin());
        host.lateInPlay = true;
        played.insert(played.end(), reply.begin(), reply.end());
        reply.swap(played);
    }
    host.answer.swap(reply);
    const uint8_t result = in.Take<uint8_t>();
    if (result == 255) return -1;
    if (result == 254) return length - 1;
    return length;
}

// The host's bookkeeping below (Recv, Log, the buffers' fill and compare,
// the simulator put back) runs per byte: the fuzzer learns nothing from its
// comparisons, which cost a tenth of the time traced. The driver's answer to
// each choice (a failed Recv, a second byte) has its own coverage.
CNET_FUZZ_UNTRACED int32_t Recv(CommDevice *device, uint8_t *buffer, int32_t length) {
    FuzzHost &host = Of(device);
    FUZZ_CHECK(length == 1);
    // One reception never asks for more than the 256 bytes and a few calls
    // that find nothing or look behind a complete answer.
    FUZZ_CHECK(++host.recvInReception <= 260);
    if (host.played < host.answer.size()) {
        buffer[0] = host.answer[host.played++];
        const uint8_t misbehave = host.input->Take<uint8_t>();
        if (misbehave == 255) return -1;
        if (misbehave == 254) return 2;  // more than asked for: must be a failure
        return 1;
    }
    return 0;
}

void SetTimeParam(CommDevice *, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void Delay(uint32_t) {}
CNET_FUZZ_UNTRACED void Log(int32_t level, int32_t a, int32_t b, const char *format, ...) {
    FUZZ_CHECK(level == 3 && a == 0 && b == 0 && format != nullptr);
}

bool IsResultCode(int32_t code) { return cnet::core::FindResultCode(code) != nullptr; }

bool IsContactArea(uint16_t regType) { return regType == CNET_AREA_T_CONTACT || regType == CNET_AREA_C_CONTACT; }

Touched TouchedBy(const RegInfo &r) {
    const char letter = cnet::test::WordAreaLetter(r.regType);
    const int64_t first = r.address;
    int64_t last = first;
    if (r.accessKind != CNET_ACCESS_BIT) {
        last = first + r.count / 2 + 1;
    } else if (IsContactArea(r.regType)) {
        last = first + r.count + 1;  // frames name addresses up to count bits on
    } else {
        last = first + (int64_t{r.bitOffset < 0 ? 0 : r.bitOffset} + r.count) / 16 + 2;
    }
    const auto clip = [](int64_t a) { return static_cast<int32_t>(std::clamp<int64_t>(a, 0, 9999)); };
    return {static_cast<uint8_t>(r.station), letter, r.accessKind == CNET_ACCESS_BIT && IsContactArea(r.regType),
            clip(first), clip(last)};
}

CNET_FUZZ_UNTRACED void Restore(cnet::sim::Simulator &simulator, const std::vector<Touched> &touched) {
    for (const Touched &t : touched) {
        cnet::sim::PlcMemory *m = simulator.Station(t.station);
        if (m == nullptr) continue;
        {
            for (int32_t a = t.first; a <= t.last; ++a) {
                if (t.contact) {
                    m->SetContact(t.letter, a, Pattern(t.letter, a) & 1);
                } else if (cnet::sim::PlcMemory::IsWordArea(t.letter)) {
                    m->SetWord(t.letter, a, Pattern(t.letter, a));
                }
            }
        }
    }
}

CNET_FUZZ_UNTRACED void Fill(FuzzInput &in, uint8_t *buffer, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(in.Take<uint8_t>() ^ 0xA5 ^ i);
}

// Whether bytes [from, size) of `now` are still those of `before`.
CNET_FUZZ_UNTRACED bool UntouchedFrom(size_t from, const uint8_t *now, const std::vector<uint8_t> &before) {
    return from >= before.size() || std::memcmp(now + from, before.data() + from, before.size() - from) == 0;
}

// Attempts a frame gets by the device's retryCount.
int AttemptsPerFrame(int32_t retryCount) { return retryCount <= 0 ? (retryCount == 0 ? 1 : 0) : std::min(retryCount, 255); }

void OneCall(FuzzInput &in, FuzzHost &host, CommDevice &device, int orderCode, std::vector<Touched> &touched) {
    RegInfo request{};
    request.station = in.Bool() ? static_cast<int16_t>(in.Range(0, kStations)) : in.Take<int16_t>();
    request.regType = static_cast<uint16_t>(in.Range(0, 12));
    request.accessKind = static_cast<int16_t>(in.Range(0, 5));
    // Mostly one or two frames; now and then several, and rarely the full
    // 16-bit range: its hundreds of frames cost as much as a thousand
    // ordinary inputs, so at one call in a few hundred it took most of the
    // fuzzer's time. Its ends (the largest requests, the image limits)
    // stay one byte away.
    const uint8_t reach = in.Take<uint8_t>();
    const bool fullRange = reach == 0 && in.Take<uint8_t>() < 16;
    request.count = fullRange ? in.Take<uint16_t>() : in.Take<uint16_t>() % (reach < 64 ? 600u : 64u);
    request.address = in.Bool() ? static_cast<int32_t>(in.Range(-20, 10020)) : in.Take<int32_t>();
    // A full-range offset makes the word image up to 64 KiB, hundreds of
    // frames read and written back: rarely.
    request.bitOffset = in.Take<uint8_t>() == 0 ? in.Take<int32_t>() : static_cast<int32_t>(in.Range(-40, 40));
    request.dataSize = in.Bool() ? 1 : in.Take<int32_t>();
    const bool write = in.Bool();

    // Exactly as large as the request says, so any overrun is caught.
    const size_t bytes = request.accessKind == CNET_ACCESS_BIT ? (request.count + 7u) / 8u : request.count;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
    Fill(in, buffer.get(), bytes);
    std::vector<uint8_t> &before = host.before;  // its storage serves every call of the input
    before.assign(buffer.get(), buffer.get() + bytes);
    request.data = buffer.get();
    const RegInfo asked = request;
    if (write) touched.push_back(TouchedBy(request));

    host.sends = host.prepares = host.preparesSinceFrame = host.distinctFrames = 0;
    host.lastFrameLength = 0;
    host.lateInPlay = !host.late.empty();  // an answer is still on its way
    const int32_t result = write ? WriteDevice(&device, &request) : ReadDevice(&device, &request);
    FUZZ_CHECK(IsResultCode(result));
    FUZZ_CHECK(std::memcmp(&asked, &request, sizeof request) == 0);  // the caller's request is never written
    // Bounded host traffic: each frame gets its attempts of two Sends each.
    const int perFrame = AttemptsPerFrame(device.retryCount);
    FUZZ_CHECK(host.sends <= 2 * perFrame * (host.distinctFrames + 2));
    if (result != DRV_ERR_NULL && result != DRV_ERR_LENGTH) {
        FUZZ_CHECK(device.maxReadWords >= 1 && device.maxReadWords <= 120);
        FUZZ_CHECK(device.maxWriteWords >= 1 && device.maxWriteWords <= 118);
    }

    const bool wordImage = request.accessKind == CNET_ACCESS_BIT && !IsContactArea(request.regType);
    if (write) {
        FUZZ_CHECK(UntouchedFrom(0, buffer.get(), before));  // a write never touches the buffer
    } else if (result != DRV_OK) {
        size_t untouchedFrom = 0;
        if (!wordImage && request.accessKind != CNET_ACCESS_BIT) {
            // Frames before the one that failed were accepted and stored.
            // The failing frame was sent unless every attempt at it was
            // refused before its frame went out.
            const bool exchangeFailed = result == DRV_ERR_SEND || result == DRV_ERR_SEND_COUNT ||
                                        result == DRV_ERR_RESPONSE || result == DRV_ERR_NO_RESPONSE ||
                                        result == DRV_ERR_RETRY;
            const auto sent = static_cast<size_t>(host.distinctFrames);
            const bool failingFrameUnsent = host.preparesSinceFrame >= perFrame && perFrame > 0;
            const size_t accepted = exchangeFailed && sent > 0 && !failingFrameUnsent ? sent - 1 : sent;
            const size_t frameBytes = std::min<size_t>(2 * static_cast<size_t>(device.maxReadWords), 120);
            untouchedFrom = std::min(bytes, accepted * frameBytes);
        } else if (request.accessKind == CNET_ACCESS_BIT && !wordImage) {
            untouchedFrom = 0;
        }
        FUZZ_CHECK(UntouchedFrom(untouchedFrom, buffer.get(), before));
    }

    // True to the PLC, as long as no answer of another request could have
    // been taken (an answer that names the same station and command cannot
    // be told from this request's own).
    if (result == DRV_OK && !host.lateInPlay && bytes > 0) {
        const cnet::sim::PlcMemory *memory = host.simulator->Station(static_cast<uint8_t>(request.station));
        // A contact write frame carries one value, for the contact it names:
        // the first of the run is the one to compare.
        if (memory != nullptr && request.station >= 0 && request.station < kStations && request.regType <= 10) {
            FUZZ_CHECK(cnet::test::MatchesPlc(request, *memory, orderCode));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    cnet::sim::Simulator &simulator = SharedSimulator();

    Uart uart{};
    uart.Send = in.Take<uint8_t>() == 255 ? nullptr : &Send;
    uart.Recv = in.Take<uint8_t>() == 255 ? nullptr : &Recv;
    uart.SetTimeParam = in.Bool() ? &SetTimeParam : nullptr;
    uart.Delay = &Delay;
    uart.Log = in.Bool() ? &Log : nullptr;

    // One device per document, initialised once: the lifecycle has a target
    // of its own, and a fresh context per input would cost more than the calls.
    const bool kept = in.Bool();
    const bool early = in.Bool();
    static FuzzHost *hosts[4] = {};
    FuzzHost *&slot = hosts[(kept ? 1 : 0) + (early ? 2 : 0)];
    if (slot == nullptr) {
        slot = new FuzzHost();
        static std::string documents[4];
        std::string &document = documents[(kept ? 1 : 0) + (early ? 2 : 0)];
        document = std::string(R"({"HighLowByte":{"SixteenInteger":)") + (kept ? "1" : "0") +
                   R"(},"CommFunction":{"FrameEndDetect":)" + (early ? "1" : "0") + "}}";
        slot->device.configText = reinterpret_cast<const uint8_t *>(document.data());
        slot->device.configLength = static_cast<int32_t>(document.size());
        FUZZ_CHECK(InitDevice(&slot->device) == DRV_OK);
    }
    FuzzHost *host = slot;
    host->input = &in;
    host->simulator = &simulator;
    host->played = 0;
    CommDevice &device = host->device;
    device.uart = &uart;

    device.baudRate = in.Take<int32_t>();
    device.charTimeout = in.Take<int32_t>();
    device.responseTimeout = in.Take<int32_t>();
    device.sendDelay = in.Take<uint32_t>();
    // Full range now and then: up to 255 attempts at every frame of a
    // failing line cost as much as a hundred ordinary inputs.
    device.retryCount = in.Take<uint8_t>() < 8 ? in.Take<int32_t>() : static_cast<int32_t>(in.Range(-2, 6));
    device.maxReadWords = in.Take<int32_t>();
    device.maxWriteWords = in.Take<int32_t>();

    std::vector<Touched> touched;
    const int calls = 1 + static_cast<int>(in.Take<uint8_t>() % kMaxCalls);
    for (int call = 0; call < calls; ++call) OneCall(in, *host, device, kept ? 0 : 2, touched);
    device.uart = nullptr;  // the table lives on this stack frame
    // The driver's "last attempt failed" mark must not carry into the next
    // input: a second InitDevice keeps the context, so it is cleared here.
    device.driverContext->receiveToSilence = false;
    Restore(simulator, touched);
    // What the host holds goes with the input: an input whose allocations
    // outlive it has libFuzzer run it again and scan the heap for leaks,
    // which cost a third of the time.
    std::vector<std::vector<uint8_t>>().swap(host->late);
    std::vector<uint8_t>().swap(host->answer);
    std::vector<uint8_t>().swap(host->next);
    std::vector<uint8_t>().swap(host->before);
    cnet::sim::Reply().segments.swap(host->oracle.segments);
    return 0;
}
