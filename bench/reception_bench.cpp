// Reception on real lines: cnetsim on a pty and on loopback TCP, the driver
// loaded as a panel runtime loads it, the serial host in between. Each case
// runs batched (the host's way) and byte-wise (the reference: one wait per
// byte, whole-millisecond waits) in the same run:
//
//   build/bin/cnet_reception_bench --benchmark_counters_tabular=true
//
// Counters per read: system calls made during reception (from the driver's
// first wait to its result) and in the whole call, the time from request to
// result, and the bounds it is held against: the wire time of request,
// answer and turnaround (wire_ms), and what cnetsim paces (paced_ms: the
// turnaround and the answer; a pty or a socket carries the request at
// once), plus the wait the driver asks for after the answer (two
// characters behind it in early mode, the character wait by default).
// excess_ms is the time beyond paced_ms plus that wait.
//
// System calls are counted by a shim: the program's own definitions of the
// calls the host makes, which go to the kernel through syscall(2).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "host/driver_library.h"
#include "host/serial_host.h"
#include "host/serial_port.h"
#include "host/tcp_port.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace {
std::atomic<uint64_t> gCalls{0};
}  // namespace

// ---- The counting shim ----------------------------------------------------

extern "C" {
ssize_t read(int fd, void *buffer, size_t count) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_read, fd, buffer, count);
}
ssize_t write(int fd, const void *buffer, size_t count) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_write, fd, buffer, count);
}
ssize_t recv(int fd, void *buffer, size_t count, int flags) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_recvfrom, fd, buffer, count, flags, nullptr, nullptr);
}
int poll(struct pollfd *fds, nfds_t n, int timeoutMs) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    timespec t{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000L};
    return static_cast<int>(syscall(SYS_ppoll, fds, n, timeoutMs < 0 ? nullptr : &t, nullptr, 8));
}
int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    timespec t{};
    if (timeout != nullptr) t = *timeout;  // the kernel writes back what was left
    return static_cast<int>(syscall(SYS_ppoll, fds, n, timeout != nullptr ? &t : nullptr, mask, 8));
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *left) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    // The call returns the error rather than setting errno.
    return syscall(SYS_clock_nanosleep, clock, flags, request, left) == 0 ? 0 : errno;
}
int ioctl(int fd, unsigned long request, ...) noexcept {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}
int tcflush(int fd, int queue) noexcept {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_ioctl, fd, TCFLSH, queue));
}
}

namespace {

using Clock = std::chrono::steady_clock;
using cnet::host::SerialHost;
using cnet::test::ChildProcess;

const char kDefault[] = "{}";
const char kEarly[] = R"({"CommFunction":{"FrameEndDetect":1}})";
constexpr int32_t kLineBaud = 115200;
constexpr int kTurnaroundMs = 1;

enum class LineKind { kPty, kTcpPaced, kTcpAtOnce };

// cnetsim and the line to it.
struct Line {
    std::unique_ptr<ChildProcess> sim;
    std::unique_ptr<cnet::host::LinePort> port;
};

std::unique_ptr<Line> Open(LineKind kind, int32_t kBaud) {
    auto line = std::make_unique<Line>();
    std::vector<std::string> args{CNETSIM_PATH, "--baud", std::to_string(kBaud), "--turnaround",
                                  std::to_string(kTurnaroundMs)};
    if (kind == LineKind::kTcpAtOnce) args.push_back("--no-pace");
    if (kind == LineKind::kPty) {
        args.push_back("--pty");
        line->sim = std::make_unique<ChildProcess>(args);
        const std::string banner = line->sim->ReadUntil(" on /dev/", std::chrono::seconds(5));
        const size_t at = banner.find(" on ");
        if (at == std::string::npos) return nullptr;
        const std::string path = banner.substr(at + 4, banner.find_first_of(" ,", at + 4) - (at + 4));
        line->port = cnet::host::SerialPort::Open(path, {kBaud});
    } else {
        const int port = cnet::test::FreePort();
        args.insert(args.end(), {"--tcp", "127.0.0.1:" + std::to_string(port)});
        line->sim = std::make_unique<ChildProcess>(args);
        if (line->sim->ReadUntil(" on tcp ", std::chrono::seconds(5)).empty()) return nullptr;
        line->port = cnet::host::TcpPort::Open("tcp://127.0.0.1:" + std::to_string(port), kBaud);
    }
    return line;
}

// Reads `words` words from D0 again and again.
void Reception(benchmark::State &state, LineKind kind) {
    const auto words = static_cast<int>(state.range(0));
    const bool early = state.range(1) == 1;
    const bool batched = state.range(2) == 1;
    const auto kBaud = static_cast<int32_t>(state.range(3));

    auto line = Open(kind, kBaud);
    if (!line) {
        state.SkipWithError("cnetsim did not start");
        return;
    }
    auto library = cnet::host::DriverLibrary::Load(CNET_DRIVER_PATH);
    SerialHost host(*line->port);
    host.SetBatching(batched);
    const char *document = early ? kEarly : kDefault;
    CommDevice &device = host.device();
    device.configText = reinterpret_cast<const uint8_t *>(document);
    device.configLength = static_cast<int32_t>(std::char_traits<char>::length(document));
    device.responseTimeout = 500;
    device.retryCount = 1;
    if (library->api().InitDevice(&device) != DRV_OK) {
        state.SkipWithError("InitDevice failed");
        return;
    }
    // The reception starts with the driver's first wait.
    uint64_t atFirstWait = 0;
    bool waiting = false;
    host.SetLineHook([&](const cnet::host::LineEvent &event) {
        if (event.kind == cnet::host::LineEventKind::kWaitSet && !waiting) {
            waiting = true;
            atFirstWait = gCalls.load(std::memory_order_relaxed);
        }
    });

    std::vector<uint8_t> data(2 * static_cast<size_t>(words));
    RegInfo request{1, CNET_AREA_D, CNET_ACCESS_WORD, static_cast<uint16_t>(data.size()),
                    0, 0,           data.data(),      static_cast<int32_t>(data.size())};
    uint64_t receptionCalls = 0, allCalls = 0;
    double ms = 0;
    int64_t reads = 0;
    for (auto _ : state) {
        waiting = false;
        const uint64_t before = gCalls.load(std::memory_order_relaxed);
        const auto start = Clock::now();
        const int32_t result = library->api().ReadDevice(&device, &request);
        const auto took = Clock::now() - start;
        const uint64_t after = gCalls.load(std::memory_order_relaxed);
        if (result != DRV_OK) {
            state.SkipWithError("read failed");
            break;
        }
        receptionCalls += after - atFirstWait;
        allCalls += after - before;
        ms += std::chrono::duration<double, std::milli>(took).count();
        ++reads;
    }
    library->api().ExitDevice(&device);
    if (reads == 0) return;

    const double n = static_cast<double>(reads);
    const double character = 10.0 / kBaud * 1000;  // ms, 8N1
    const double answer = (13 + 4 * words) * character;
    const bool paced = kind != LineKind::kTcpAtOnce;
    const double charWait = (kBaud + 99999) / kBaud + 20;  // what the driver waits after an answer by default
    const double look = early ? 22000.0 / kBaud : charWait;
    const double pacedMs = paced ? kTurnaroundMs + answer : 0;
    state.counters["syscalls_recv"] = static_cast<double>(receptionCalls) / n;
    state.counters["syscalls_call"] = static_cast<double>(allCalls) / n;
    state.counters["ms"] = ms / n;
    state.counters["wire_ms"] = paced ? 21 * character + answer + kTurnaroundMs : 0;
    state.counters["paced_ms"] = pacedMs;
    state.counters["after_ms"] = look;
    state.counters["excess_ms"] = ms / n - pacedMs - look;
}

void BM_PtyRead(benchmark::State &state) { Reception(state, LineKind::kPty); }
void BM_TcpPacedRead(benchmark::State &state) { Reception(state, LineKind::kTcpPaced); }
void BM_TcpAtOnceRead(benchmark::State &state) { Reception(state, LineKind::kTcpAtOnce); }

void Cases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"words", "early", "batched", "baud"});
    for (int64_t words : {1, 60}) {
        for (int64_t early : {0, 1}) {
            for (int64_t batched : {0, 1}) b->Args({words, early, batched, kLineBaud});
        }
    }
    b->Iterations(20)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PtyRead)->Apply(Cases);
BENCHMARK(BM_TcpPacedRead)->Apply(Cases);
BENCHMARK(BM_TcpAtOnceRead)
    ->ArgNames({"words", "early", "batched", "baud"})
    ->ArgsProduct({{1, 60}, {0, 1}, {0, 1}, {kLineBaud, 921600}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
