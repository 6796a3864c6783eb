#include "sim/line_server.h"

#include <algorithm>
#include <thread>

#include "sim/request_stream.h"

namespace cnet::sim {

using Clock = std::chrono::steady_clock;

bool LineServer::Run(const std::atomic<bool> &stop) {
    RequestStream stream;
    while (!stop.load()) {
        uint8_t byte;
        const int got = line_.ReadByte(byte, 50);
        if (got < 0) return false;
        if (got == 0) continue;
        if (auto frame = stream.Feed(byte)) Answer(*frame, stop);
    }
    return true;
}

void LineServer::Answer(const std::vector<uint8_t> &frame, const std::atomic<bool> &stop) {
    Reply reply;
    {
        const std::lock_guard<std::mutex> lock(memory_);
        reply = simulator_.Respond(frame);
    }
    if (reply.empty()) return;
    if (options_.pace) SleepFor(std::chrono::milliseconds(options_.turnaroundMs), stop);
    for (const Segment &segment : reply.segments) {
        SleepFor(std::chrono::milliseconds(segment.delayMs), stop);
        if (stop.load()) break;
        Send(segment.bytes, stop);
    }
}

// A pty takes bytes as fast as they come: they go out at the line's pace.
void LineServer::Send(std::span<const uint8_t> bytes, const std::atomic<bool> &stop) {
    if (!options_.pace) {
        line_.WriteAll(bytes);
        return;
    }
    auto next = Clock::now();
    for (const uint8_t &b : bytes) {
        SleepFor(next - Clock::now(), stop);
        line_.WriteAll({&b, 1});
        next += options_.characterTime;
    }
}

void LineServer::SleepFor(Clock::duration duration, const std::atomic<bool> &stop) {
    const auto end = Clock::now() + duration;
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
}

}  // namespace cnet::sim
