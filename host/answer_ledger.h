// The answers a line still owes. Every frame sent owes one answer; every
// whole answer that comes back pays one off, whenever it comes. A PLC that
// answers later than the driver waits leaves answers owed, and an owed
// answer that arrives while another request is on the line would pass for
// that request's: a read would return another frame's data, a write report
// an acknowledgement that was meant for another frame. So before a frame is
// sent, every owed answer that could be taken for its answer must have come
// in, or the line must have been silent long enough that it cannot come any
// more: the recovery interval after the latest moment the station has shown
// it may answer.
//
// Attempts at the same frame within one request are interchangeable: any of
// their answers is a right answer to that frame, so a retry does not wait
// for its predecessors' answers. Other stations' answers name their station,
// which the answer check tells apart, so they do not hold a frame up either.
//
// Times are milliseconds on a monotonic clock of the caller's choice (the
// serial host's steady clock, the virtual line's clock).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace cnet::host {

// One whole answer (ACK or NAK through the ETX and a matching check) cut out
// of the bytes that arrive on a line; noise between answers is dropped.
struct WholeAnswer {
    std::vector<uint8_t> bytes;
    double firstByteMs = 0;
    std::optional<uint8_t> station;  // none for the short write acknowledgement ACK ETX check
};

class AnswerStream {
public:
    // Takes bytes that arrived at atMs and appends the answers they complete.
    void Feed(std::span<const uint8_t> bytes, double atMs, std::vector<WholeAnswer> &out);
    void Reset();

private:
    std::vector<uint8_t> partial_;
    double startMs_ = 0;
    int checkLeft_ = -1;  // check characters still to come after the ETX; -1 before it
};

// What became of an answer that came in.
struct LedgerEntry {
    enum class Kind {
        kPaid,   // it paid off the frame `sequence`, `latencyMs` after that frame went out
        kExtra,  // nobody owed it: a second copy, or an answer to a frame not sent by this ledger
    };
    Kind kind = Kind::kPaid;
    uint64_t sequence = 0;
    double latencyMs = 0;
    double windowMs = 0;  // how long the frame's reception waited for a first byte
    bool late = false;    // it came after that wait had passed
    bool givenUp = false; // the frame's answer had been given up for lost: the station is slower than it seemed
    std::vector<uint8_t> answer;
    std::optional<uint8_t> station;
};

class AnswerLedger {
public:
    // How long an answer may take when the station has shown nothing yet,
    // in multiples of the frame's first-byte wait.
    static constexpr double kUnknownLatencyFactor = 10;
    // How much later than the slowest answer seen so far the next may come:
    // a PLC that queues requests it cannot serve in time answers later and
    // later, each time by about as much as it falls behind.
    static constexpr double kSlowestMargin = 2;

    // The silence the line must keep beyond the latest moment an answer
    // could come before the answer counts as lost.
    void SetRecoveryMs(double ms) { recoveryMs_ = ms; }

    // A new request begins: frames sent from now on are not interchangeable
    // with earlier ones, even when their bytes are the same.
    void BeginRequest() { ++generation_; }

    // A frame went out at sentMs; its reception waits windowMs for a first
    // byte. Frames that name no station (too short) are not counted.
    void FrameSent(uint64_t sequence, std::span<const uint8_t> frame, double sentMs, double windowMs);

    // Bytes that came off the line at atMs, in order, wherever they were read.
    void Received(std::span<const uint8_t> bytes, double atMs);

    // What came in since the last call.
    std::vector<LedgerEntry> TakeEntries();

    // Until when `frame` must wait for owed answers that could be taken for
    // its answer (nothing: it may go at once). Drops what cannot come any more.
    std::optional<double> BlockedUntil(std::span<const uint8_t> frame, double nowMs);
    // Until when a new request's frame to `station` must wait for the
    // answers that station still owes (nothing: it may go at once).
    std::optional<double> StationBlockedUntil(uint8_t station, double nowMs);
    // Answers owed that could be taken for `frame`'s, as of the last look.
    size_t BlockingCount(std::span<const uint8_t> frame) const;

    // Until when an owed answer of a station that has answered before may
    // still come in, by how late it has shown it answers (nowMs when only
    // stations not heard yet are owed; nothing: none is owed any more).
    // Drops what cannot come any more.
    std::optional<double> HeardOwedUntil(double nowMs);

    size_t owed() const { return owed_.size(); }
    // The slowest answer the station has given so far, in ms after its frame.
    std::optional<double> SlowestMs(uint8_t station) const;

private:
    struct Owed {
        uint64_t sequence;
        uint64_t generation;
        std::vector<uint8_t> frame;
        uint8_t station;
        bool write;
        double sentMs;
        double windowMs;
    };
    double ExpiresMs(const Owed &owed) const;
    void DropExpired(double nowMs);
    bool Blocks(const Owed &owed, std::span<const uint8_t> frame) const;
    void Settle(WholeAnswer &&answer);

    AnswerStream stream_;
    std::vector<WholeAnswer> arrived_;
    std::deque<Owed> owed_;  // oldest first
    std::vector<LedgerEntry> entries_;
    std::map<uint8_t, double> slowestMs_;
    std::map<uint8_t, Owed> lastGivenUp_;  // per station, the latest frame whose answer was given up
    double recoveryMs_ = 0;
    uint64_t generation_ = 0;
};

// The station a request frame names (positions 1 and 2), if it is long enough.
std::optional<uint8_t> FrameStation(std::span<const uint8_t> frame);

}  // namespace cnet::host
