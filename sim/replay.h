// The PLC side of a capture, played again: each request that matches the
// next recorded request gets the recorded answer (and whatever else came
// back after it: stray bytes, a second answer) after the recorded delay.
// What the session does that the recording did not is told as departures.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/capture_file.h"

namespace cnet::sim {

struct ReplayAnswer {
    std::chrono::microseconds delay{0};  // after the request's first byte
    host::CaptureKind kind = host::CaptureKind::kFrame;
    std::vector<uint8_t> bytes;
};

struct ReplayExchange {
    size_t number = 0;  // of the request among the recorded requests, from 1
    size_t record = 0;  // of its record in the file, from 1
    std::vector<uint8_t> request;
    std::vector<ReplayAnswer> answers;  // none: the recording had no answer to it
};

struct Departure {
    enum class Kind {
        kUnexpected,  // a request that is not the next recorded one, nor any later one
        kSkipped,     // recorded requests that the session did not make (it went on with a later one)
        kUnfinished,  // the session ended before these recorded requests
    };
    Kind kind = Kind::kUnexpected;
    size_t first = 0, last = 0;  // the recorded requests concerned, from 1 (kUnexpected: the one expected; 0 none)
    std::vector<uint8_t> got;    // kUnexpected: the request that came
    std::vector<uint8_t> expected;  // the first recorded request concerned, if any
};

class ReplayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Replay {
public:
    // Throws ReplayError for records that cannot be played: none with a
    // request, or a frame that is not this protocol's (a request that does
    // not start with ENQ, an answer that starts with neither ACK nor NAK).
    // `name` stands for the file in messages.
    Replay(const std::vector<host::CaptureRecord> &records, const std::string &name);

    // The recorded exchange for a request that came: the next one, or a
    // later one with the same request (the recorded requests in between
    // are departures). Null when no recorded request is left that matches.
    const ReplayExchange *Take(std::span<const uint8_t> request, std::vector<Departure> &departures);
    // At the end of the session: the recorded requests never made.
    std::vector<Departure> Finish() const;

    const std::vector<ReplayExchange> &exchanges() const { return exchanges_; }
    size_t next() const { return next_; }  // index of the next recorded exchange
    // The stations the recorded requests name.
    std::vector<uint8_t> Stations() const;

private:
    std::vector<ReplayExchange> exchanges_;
    size_t next_ = 0;
};

}  // namespace cnet::sim
