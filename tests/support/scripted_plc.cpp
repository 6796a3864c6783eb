/*
 * Runs a simulated PLC on a thread of its own behind a pty or a loopback TCP port. The constructor
 * opens the line and starts the thread, whose loop sends the answers that have come due and then
 * waits briefly for one more byte, so an answer being held back does not keep it from hearing new
 * requests. The test's thread and the loop share the simulator under a mutex, and the destructor
 * raises the stop flag and joins.
 */
#include "tests/support/scripted_plc.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "host/pty.h"
#include "host/tcp_server.h"
#include "sim/request_stream.h"

namespace cnet::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ScriptedPlc::ScriptedPlc(Link link, const PlcTiming &timing, uint8_t station) : timing_(timing), station_(station) {
    simulator_.AddStation(station);
    if (link == Link::kPty) {
        auto pty = host::PtyLine::Create();
        port_ = pty->slavePath();
        line_ = std::move(pty);
    } else {
        auto server = host::TcpServerLine::Listen("127.0.0.1:0", true);
        port_ = "tcp://" + server->address();
        line_ = std::move(server);
    }
    // Started last, because Serve uses line_ and simulator_ as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
}

ScriptedPlc::~ScriptedPlc() {
    stop_ = true;
    thread_.join();
}

void ScriptedPlc::WithMemory(const std::function<void(sim::PlcMemory &memory)> &use) {
    std::lock_guard lock(mutex_);
    use(*simulator_.Station(station_));
}

void ScriptedPlc::Serve() {
    sim::RequestStream requests;
    std::multimap<Clock::time_point, std::vector<uint8_t>> due;  // answers on their way
    int answered = 0;
    while (!stop_) {
        const auto now = Clock::now();
        while (!due.empty() && due.begin()->first <= now) {
            line_->WriteAll(due.begin()->second);
            due.erase(due.begin());
        }
        // At most 10 ms, so stop_ is soon seen; rounding up turns 0.3 ms left into a wait of 1,
        // not a busy loop of zero waits.
        int waitMs = 10;
        if (!due.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Clock::now());
            waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10));
        }
        uint8_t byte = 0;
        if (line_->ReadByte(byte, waitMs) != 1) continue;
        const auto frame = requests.Feed(byte);
        if (!frame) continue;
        const auto heard = Clock::now();
        ++requests_;
        std::vector<uint8_t> answer;
        {
            std::lock_guard lock(mutex_);
            answer = simulator_.Respond(*frame).Bytes();
        }
        // A request past the limit has still been counted and has gone through the simulator; only
        // its answer is dropped.
        if (answer.empty() || (timing_.answerLimit >= 0 && answered >= timing_.answerLimit)) continue;
        ++answered;
        const auto at = heard + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double, std::milli>(timing_.delayMs));
        // With duplicateEvery 3, answers 3, 6 and 9 go out twice. The copy is queued first,
        // because the move below empties answer.
        if (timing_.duplicateEvery > 0 && answered % timing_.duplicateEvery == 0) {
            due.emplace(at + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double, std::milli>(timing_.duplicateGapMs)),
                        answer);
        }
        due.emplace(at, std::move(answer));
    }
}

}  // namespace cnet::test
