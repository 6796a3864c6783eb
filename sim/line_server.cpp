/*
 * Cuts request frames from the bytes of a line and plays the simulator's replies back with their
 * pauses. Run feeds a stream byte by byte, and a completed frame goes to Answer, which obtains the
 * reply and passes it through SendReply and SendPaced. Both wait through SleepUnlessStopped, so
 * setting the stop flag cuts a pause short.
 */
#include "sim/line_server.h"

#include <algorithm>
#include <thread>

#include "sim/request_stream.h"

namespace cnet::sim {

using Clock = std::chrono::steady_clock;

void SleepUnlessStopped(Clock::duration duration, const StopCheck &stopped) {
    const auto end = Clock::now() + duration;
    while (!stopped()) {
        const auto now = Clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
}

void SendPaced(host::Line &line, std::span<const uint8_t> bytes, const LineServerOptions &options,
               const StopCheck &stopped) {
    if (!options.pace) {
        line.WriteAll(bytes);
        return;
    }
    // Each due time builds on the one before, not on the end of the write, so oversleeping does
    // not add up: at 1042 us the tenth byte is due 9378 us after the first. After a stop the rest
    // of the segment goes out without pauses.
    auto next = Clock::now();
    for (const uint8_t &b : bytes) {
        SleepUnlessStopped(next - Clock::now(), stopped);
        line.WriteAll({&b, 1});
        next += options.characterTime;
    }
}

void SendReply(const Reply &reply, const LineServerOptions &options, const StopCheck &stopped,
               const std::function<void(const std::vector<uint8_t> &)> &send) {
    if (reply.empty()) return;
    if (options.pace) SleepUnlessStopped(std::chrono::milliseconds(options.turnaroundMs), stopped);
    for (const Segment &segment : reply.segments) {
        SleepUnlessStopped(std::chrono::milliseconds(segment.delayMs), stopped);
        if (stopped()) break;
        send(segment.bytes);
    }
}

bool LineServer::Run(const std::atomic<bool> &stop) {
    const StopCheck stopped = [&stop] { return stop.load(); };
    RequestStream stream;
    while (!stop.load()) {
        uint8_t byte;
        const int got = line_.ReadByte(byte, 50);
        if (got < 0) return false;
        if (got == 0) continue;
        if (auto frame = stream.Feed(byte)) Answer(*frame, stopped);
    }
    return true;
}

void LineServer::Answer(const std::vector<uint8_t> &frame, const StopCheck &stopped) {
    Reply reply;
    {
        // Held for this block only: sending can take many character times, and the owner may use
        // the memory meanwhile.
        const std::lock_guard<std::mutex> lock(memory_);
        reply = simulator_.Respond(frame);
    }
    SendReply(reply, options_, stopped,
              [&](const std::vector<uint8_t> &bytes) { SendPaced(line_, bytes, options_, stopped); });
}

}  // namespace cnet::sim
