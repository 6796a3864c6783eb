// The host's reception from a TCP device server that sends anything, in
// any pieces: the real driver (its exports, linked in) over SerialHost and
// TcpPort, connected on the loopback interface to a device server played by
// a thread of this program. The input decides the server's every byte, how
// they are cut into segments, the pauses between them (a few milliseconds
// at most), when the server waits for the driver's next frame, and when it
// drops the connection (the host then connects again); the server's
// segments may also be the proper answer to the frame it last received,
// whole, damaged in one byte, or in lower case.
//
// Checked, against a model of the bytes the server sent on each
// connection:
// - a read that succeeds holds exactly the data of some well-formed answer
//   to its request (ACK, the request's station, "rSB", its count, ETX and a
//   matching check) found in what the server sent; a write that succeeds
//   has a well-formed acknowledgement there. Any other stream ends in a
//   failure code, never in a success with other values;
// - nothing past the request's data is written;
// - every call returns within the bound its waits set: its attempts times
//   the first-byte wait, a full buffer of character waits, the quiet wait
//   and the wait for owed answers, with a wide margin for the sanitizers;
// - a server that answers a lone read with its proper answer in one piece
//   gets it read.
//
// Input: flags, the record's timing, the words the server answers with, up
// to three requests, then the server's segments.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cnet_driver.h>
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "host/host_error.h"
#include "host/serial_host.h"
#include "host/tcp_port.h"

namespace {

using cnet::fuzz::FuzzInput;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kEnq = 0x05, kEot = 0x04, kAck = 0x06, kEtx = 0x03;
constexpr int kValues = 20;
constexpr int kMaxRequests = 3;
constexpr int kMaxSegments = 16;
constexpr int kMaxPauseMs = 4;
// How long the server waits for a frame before it goes on regardless.
constexpr int kFrameWaitMs = 15;
constexpr int kRecoveryMaxMs = 8;

enum class Kind : uint8_t { kRaw, kAnswer, kDamaged, kLowerCase };

struct Segment {
    bool waitForFrame = false;
    bool close = false;  // the server drops the connection after this segment
    int frameWaitMs = kFrameWaitMs;
    int pauseMs = 0;     // before the segment
    Kind kind = Kind::kRaw;
    Bytes raw;
    uint8_t at = 0, value = 0;  // the damage
};

struct Request {
    bool write = false;
    int32_t address = 0;
    uint16_t count = 0;  // bytes, even
};

char Hex(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }
void PutHex(Bytes &out, uint8_t v) {
    out.push_back(static_cast<uint8_t>(Hex(v >> 4)));
    out.push_back(static_cast<uint8_t>(Hex(v)));
}
int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;  // a character that is no hex digit reads as 0
}
uint8_t HexByte(const uint8_t *p) { return static_cast<uint8_t>(HexValue(p[0]) * 16 + HexValue(p[1])); }
uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// The proper answer to a request frame (ENQ station command ... EOT), from
// the server's words; empty when the frame is none the server knows.
Bytes ProperAnswer(const Bytes &frame, const uint16_t *values) {
    // ENQ ss c SB ...: the answer carries the frame's station digits as sent.
    if (frame.size() < 8) return {};
    const uint8_t command = frame[3];
    if (frame[4] != 'S' || frame[5] != 'B') return {};
    Bytes answer{kAck, frame[1], frame[2], command, 'S', 'B'};
    if (command == 'r') {
        const uint8_t words = HexByte(&frame[frame.size() - 3]);  // the two digits before EOT
        answer.push_back('0');
        answer.push_back('1');
        PutHex(answer, static_cast<uint8_t>(2 * words));
        for (int k = 0; k < words; ++k) {
            const uint16_t v = values[k % kValues];
            PutHex(answer, static_cast<uint8_t>(v >> 8));
            PutHex(answer, static_cast<uint8_t>(v));
        }
    } else if (command != 'w') {
        return {};
    }
    answer.push_back(kEtx);
    unsigned sum = 0;
    for (uint8_t b : answer) sum += b;
    PutHex(answer, static_cast<uint8_t>(sum));
    return answer;
}

// The data of every well-formed answer to `request` at `station` that lies
// within one connection's bytes (any run of them, as reception may start
// and end anywhere); for a write, one empty entry per acknowledgement.
std::vector<Bytes> WellFormedAnswers(const std::vector<Bytes> &connections, uint8_t station, const Request &request) {
    std::vector<Bytes> found;
    for (const Bytes &s : connections) {
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != kAck) continue;
            for (size_t etx = i + 1; etx + 2 < s.size() && etx - i + 3 <= 256; ++etx) {
                if (s[etx] != kEtx) continue;
                const uint8_t *a = &s[i];
                const size_t e = etx - i;  // the ETX's place in the answer
                unsigned sum = 0;
                for (size_t k = 0; k <= e; ++k) sum += a[k];
                if (static_cast<uint8_t>(sum) != HexByte(a + e + 1)) continue;
                // The header up to the ETX: station digits by value, then
                // the command and "sb" in either case.
                const uint8_t expected[6] = {0, static_cast<uint8_t>(station >> 4), static_cast<uint8_t>(station & 0xF),
                                             static_cast<uint8_t>(request.write ? 'w' : 'r'), 's', 'b'};
                bool header = true;
                for (size_t k = 1; k < std::min<size_t>(e, 6); ++k) {
                    const uint8_t seen = k < 3 ? static_cast<uint8_t>(HexValue(a[k])) : Lower(a[k]);
                    header = header && seen == expected[k];
                }
                if (!header) continue;
                if (request.write) {
                    found.emplace_back();
                    continue;
                }
                if (e < 10 || HexByte(a + 8) != request.count || 10 + 2 * size_t{request.count} > e) continue;
                Bytes data(request.count);
                for (size_t k = 0; k < data.size(); ++k) data[k] = HexByte(a + 10 + 2 * k);
                found.push_back(std::move(data));
            }
        }
    }
    return found;
}

// A listening socket on the loopback interface, on a port of its own.
int ListenOnLoopback(std::string &name) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    FUZZ_CHECK(::listen(fd, 8) == 0);
    socklen_t length = sizeof address;
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    name = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    return fd;
}

// The device server: plays the segments on the connections it accepts,
// and keeps what it sent per connection. Each input has its own listening
// socket, so that no connection of an earlier input's host is taken.
class DeviceServer {
public:
    DeviceServer(std::vector<Segment> segments, const uint16_t *values)
        : segments_(std::move(segments)), values_(values), listener_(ListenOnLoopback(name_)), thread_([this] { Run(); }) {}
    ~DeviceServer() { Finish(); }
    const std::string &name() const { return name_; }
    // Ends the server: what it sent is all there is.
    void Finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (listener_ >= 0) ::close(listener_);
        fd_ = listener_ = -1;
    }
    // After Finish.
    const std::vector<Bytes> &sent() const { return sent_; }

private:
    bool Accept() {
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (!stop_ && Clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 5) == 1) {
                fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd_ >= 0) {
                    sent_.emplace_back();
                    return true;
                }
            }
        }
        return false;
    }
    // Takes in what the host sent for up to `ms` (0: what is there now),
    // noting its frames; returns early once a frame beyond `frames` is in.
    void Listen(int ms, size_t frames) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            uint8_t in[256];
            for (;;) {
                const ssize_t n = ::recv(fd_, in, sizeof in, MSG_DONTWAIT);
                if (n <= 0) break;
                for (ssize_t k = 0; k < n; ++k) {
                    if (in[k] == kEnq) partial_.clear();
                    partial_.push_back(in[k]);
                    if (in[k] == kEot && !partial_.empty() && partial_[0] == kEnq) {
                        lastFrame_ = partial_;
                        ++frames_;
                    }
                }
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (stop_ || left <= 0 || frames_ > frames) return;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 5)));
        }
    }
    void Run() {
        if (!Accept()) return;
        size_t used = 0;  // frames that a wait has seen
        for (const Segment &segment : segments_) {
            if (stop_) return;
            if (segment.waitForFrame) {
                Listen(segment.frameWaitMs, used);
                used = frames_;
            }
            if (segment.pauseMs > 0) Listen(segment.pauseMs, SIZE_MAX);
            Bytes bytes;
            if (segment.kind == Kind::kRaw) {
                bytes = segment.raw;
            } else {
                Listen(0, SIZE_MAX);
                bytes = ProperAnswer(lastFrame_, values_);
                if (!bytes.empty() && segment.kind == Kind::kDamaged) bytes[segment.at % bytes.size()] = segment.value;
                if (!bytes.empty() && segment.kind == Kind::kLowerCase) {
                    // Its letters in lower case, its check over them as sent.
                    bytes.resize(bytes.size() - 2);
                    unsigned sum = 0;
                    for (uint8_t &b : bytes) sum += b = Lower(b);
                    PutHex(bytes, static_cast<uint8_t>(sum));
                }
            }
            if (!bytes.empty()) {
                const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent_.back().insert(sent_.back().end(), bytes.begin(), bytes.begin() + n);
            }
            if (segment.close) {
                ::close(fd_);
                fd_ = -1;
                partial_.clear();
                lastFrame_.clear();
                if (!Accept()) return;
            }
        }
        while (!stop_) Listen(5, SIZE_MAX);
    }

    std::vector<Segment> segments_;
    const uint16_t *values_;
    std::string name_;
    int listener_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    Bytes partial_, lastFrame_;
    size_t frames_ = 0;
    std::vector<Bytes> sent_;
    std::thread thread_;  // last: starts once the rest is set
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.Take<uint8_t>();
    const bool clean = (flags & 1) != 0;  // one read, answered properly in one piece
    const bool frameEnd = (flags & 2) != 0;
    const int16_t station = in.Take<int16_t>();
    const int responseTimeout = clean ? 500 : static_cast<int>(in.Range(1, 4));
    const int charTimeout = clean ? 50 : static_cast<int>(in.Range(2, 3));
    const int retryCount = static_cast<int>(in.Range(0, 2));
    const int recoveryMs = static_cast<int>(in.Range(0, 3));
    uint16_t values[kValues];
    for (uint16_t &v : values) v = in.Take<uint16_t>();

    std::vector<Request> requests(clean ? 1 : static_cast<size_t>(in.Range(1, kMaxRequests)));
    for (Request &r : requests) {
        r.write = !clean && in.Bool();
        r.address = static_cast<int32_t>(in.Range(0, 9999));
        r.count = static_cast<uint16_t>(2 * in.Range(1, kValues));
    }
    std::vector<Segment> segments;
    if (clean) {
        Segment answer;
        answer.waitForFrame = true;
        answer.frameWaitMs = 2000;
        answer.kind = Kind::kAnswer;
        segments.push_back(answer);
    } else {
        while (!in.empty() && segments.size() < kMaxSegments) {
            Segment s;
            const uint8_t how = in.Take<uint8_t>();
            s.waitForFrame = (how & 1) != 0;
            s.close = (how & 0xF0) == 0xF0;
            s.kind = static_cast<Kind>((how >> 1) & 3);
            s.pauseMs = static_cast<int>(in.Range(0, kMaxPauseMs));
            if (s.kind == Kind::kRaw) {
                const auto raw = in.Bytes(64);
                s.raw.assign(raw.begin(), raw.end());
            } else if (s.kind == Kind::kDamaged) {
                s.at = in.Take<uint8_t>();
                s.value = in.Take<uint8_t>();
            }
            segments.push_back(std::move(s));
        }
    }

    DeviceServer server(segments, values);
    std::unique_ptr<cnet::host::TcpPort> port;
    try {
        port = cnet::host::TcpPort::Open(server.name(), 115200);
    } catch (const cnet::host::HostError &) {
        FUZZ_CHECK(!"the loopback server cannot be reached");
    }
    std::vector<int32_t> results;
    std::vector<Bytes> buffers;
    std::vector<int64_t> tookMs;
    const auto begin = Clock::now();
    {
        cnet::host::SerialHost host(*port);
        host.SetRecovery(recoveryMs, kRecoveryMaxMs);
        host.SetLogSink([](std::string_view) {});
        CommDevice &device = host.device();
        const std::string document = frameEnd ? R"({"CommFunction":{"FrameEndDetect":1}})" : "{}";
        device.configText = reinterpret_cast<const uint8_t *>(document.data());
        device.configLength = static_cast<int32_t>(document.size());
        device.baudRate = 115200;
        device.responseTimeout = responseTimeout;
        device.charTimeout = charTimeout;
        device.retryCount = retryCount;
        device.maxReadWords = 120;
        device.maxWriteWords = 118;
        FUZZ_CHECK(InitDevice(&device) == DRV_OK);
        // The waits the driver sets (the first-byte wait at least the
        // character wait), a full buffer of character waits, the quiet wait
        // and the wait for owed answers (ten first-byte waits at most).
        const int64_t firstByte = std::max(responseTimeout, charTimeout);
        const int64_t perAttempt = firstByte + 256 * int64_t{charTimeout} + kRecoveryMaxMs +
                                   std::max<int64_t>(kRecoveryMaxMs, 10 * firstByte + recoveryMs) + 100;
        const int64_t bound = std::max(retryCount, 1) * perAttempt + 2000;
        for (const Request &r : requests) {
            Bytes buffer(r.count + 8u, 0xEE);
            if (r.write) {
                for (size_t k = 0; k < r.count; ++k) buffer[k] = static_cast<uint8_t>(k * 37 + 1);
            }
            RegInfo info{station, CNET_AREA_D, CNET_ACCESS_WORD, r.count, r.address, 0, buffer.data(),
                         static_cast<int32_t>(r.count)};
            host.BeginRequest();
            const auto start = Clock::now();
            results.push_back(r.write ? WriteDevice(&device, &info) : ReadDevice(&device, &info));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            FUZZ_CHECK(took <= bound);
            tookMs.push_back(took);
            for (size_t k = r.count; k < buffer.size(); ++k) FUZZ_CHECK(buffer[k] == 0xEE);
            buffers.push_back(std::move(buffer));
        }
        ExitDevice(&device);
    }
    server.Finish();
    if (std::getenv("CNET_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "input: %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
    }

    // CNET_FUZZ_TRACE=1: each request's outcome, for working on a seed.
    static const bool trace = std::getenv("CNET_FUZZ_TRACE") != nullptr;
    if (trace) {
        for (size_t i = 0; i < requests.size(); ++i) {
            std::fprintf(stderr, "request %zu (%s %u bytes): %d in %lld ms\n", i, requests[i].write ? "write" : "read",
                         requests[i].count, results[i], static_cast<long long>(tookMs[i]));
        }
        for (const Bytes &c : server.sent()) std::fprintf(stderr, "connection: %zu bytes sent\n", c.size());
    }
    const uint8_t wire = static_cast<uint8_t>(station);
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request &r = requests[i];
        if (results[i] != DRV_OK) continue;
        const std::vector<Bytes> answers = WellFormedAnswers(server.sent(), wire, r);
        if (r.write) {
            FUZZ_CHECK(!answers.empty());
            continue;
        }
        const Bytes data(buffers[i].begin(), buffers[i].begin() + r.count);
        FUZZ_CHECK(std::find(answers.begin(), answers.end(), data) != answers.end());
    }
    if (clean) {
        FUZZ_CHECK(results[0] == DRV_OK);
        for (size_t k = 0; k < requests[0].count; ++k) {
            const uint16_t v = values[(k / 2) % kValues];
            FUZZ_CHECK(buffers[0][k] == static_cast<uint8_t>(k % 2 == 0 ? v >> 8 : v));
        }
    }
    return 0;
}
