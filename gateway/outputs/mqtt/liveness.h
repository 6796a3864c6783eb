// Whether a connected broker still answers. A broker that is frozen (its
// process stopped, its host hung) keeps the TCP connection open and takes
// what is sent into its socket, but answers nothing: only the silence
// tells. Anything heard from the broker counts; after half a keepalive of
// silence the link asks for an answer (a probe), and after one and a half
// it gives the broker up: a frozen broker is found within 1.5 keepalives
// of its last word, while a live one has a whole keepalive to answer.
#pragma once

#include <chrono>

namespace cnet::gateway::inline mqtt {

class Liveness {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { kNothing, kProbe, kSilent };

    explicit Liveness(std::chrono::seconds keepalive)
        : probeAfter_(std::chrono::duration_cast<Clock::duration>(keepalive) / 2),
          silentAfter_(std::chrono::duration_cast<Clock::duration>(keepalive) * 3 / 2) {}

    // Something came from the broker (the connection's acceptance too).
    void Heard(Clock::time_point now) {
        lastHeard_ = now;
        probing_ = false;
    }
    // What to do now: ask (once per silence), give up, or nothing.
    Step Check(Clock::time_point now) {
        const Clock::duration silence = now - lastHeard_;
        if (silence >= silentAfter_) return Step::kSilent;
        if (silence >= probeAfter_ && !probing_) {
            probing_ = true;
            return Step::kProbe;
        }
        return Step::kNothing;
    }
    Clock::duration silentAfter() const { return silentAfter_; }

private:
    Clock::duration probeAfter_;
    Clock::duration silentAfter_;
    Clock::time_point lastHeard_ = Clock::now();
    bool probing_ = false;
};

}  // namespace cnet::gateway::inline mqtt
