// Capture files: the frames of a line with their times, in a pcap file
// that Wireshark opens (with tools/wireshark/cnet.lua to read the frames).
//
// The file is an ordinary pcap file (libpcap's format, microsecond times)
// of link type LINKTYPE_USER0 (147). Each record is one frame, or one run
// of bytes that was no frame, as a program saw it on the line, after a
// small header:
//
//   offset  size  field
//   0       2     "CN", the mark of a cnet record
//   2       1     version: 1
//   3       1     direction: 0 to the PLC (what the master sent), 1 from
//                 the PLC, 2 not known (heard by a listener, no frame)
//   4       1     kind: 0 frame (from its start byte through its check
//                 characters), 1 leftover (bytes that came right after a
//                 whole frame), 2 stray (bytes that belong to no frame),
//                 3 partial (a frame that began and never ended)
//   5       1     length N of the line's name, 0 to 64
//   6       N     the line's name (its port), text
//   6 + N         the bytes as they went over the line
//
// The record's time is that of its first byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace cnet::host {

inline constexpr int kCaptureLinkType = 147;  // LINKTYPE_USER0, DLT_USER0
inline constexpr uint8_t kCaptureVersion = 1;
inline constexpr size_t kCaptureHeaderSize = 6;
inline constexpr size_t kMaxCaptureName = 64;
// Longer runs of bytes are written as several records.
inline constexpr size_t kMaxCaptureBytes = 4096;

enum class CaptureDirection : uint8_t { kToPlc = 0, kFromPlc = 1, kUnknown = 2 };
enum class CaptureKind : uint8_t { kFrame = 0, kLeftover = 1, kStray = 2, kPartial = 3 };

std::string_view CaptureDirectionName(CaptureDirection direction);  // "to PLC", "from PLC", "unknown"
std::string_view CaptureKindName(CaptureKind kind);                 // "frame", "leftover", "stray", "partial"

struct CaptureRecord {
    std::chrono::system_clock::time_point when;
    CaptureDirection direction = CaptureDirection::kToPlc;
    CaptureKind kind = CaptureKind::kFrame;
    std::string line;
    std::vector<uint8_t> bytes;
};

// A file that cannot be written or read, with the file's name and, for a
// record, its number (from 1) in the message.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes records as they come; each is on disk when Write returns, so that
// a program that is killed leaves a file that opens. Safe to call from
// several threads.
class CaptureWriter {
public:
    // Creates (or truncates) the file; throws CaptureError.
    static std::unique_ptr<CaptureWriter> Create(const std::string &path);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // A name longer than kMaxCaptureName is cut; bytes beyond
    // kMaxCaptureBytes go into further records of the same time and kind.
    // Throws CaptureError when the file cannot be written.
    void Write(const CaptureRecord &record);
    const std::string &path() const { return path_; }
    uint64_t records() const { return records_; }

private:
    CaptureWriter(std::string path, void *pcap, void *dumper) : path_(std::move(path)), pcap_(pcap), dumper_(dumper) {}
    std::string path_;
    void *pcap_;
    void *dumper_;
    std::mutex mutex_;
    uint64_t records_ = 0;
};

// Every record of a capture file; throws CaptureError for a file that is
// no capture of this kind (another link type, not pcap at all), a
// truncated file or a record whose header is not as above.
std::vector<CaptureRecord> ReadCaptureFile(const std::string &path);
// The same from bytes in memory; `name` stands for the file in messages.
std::vector<CaptureRecord> ReadCaptureBytes(std::span<const uint8_t> bytes, const std::string &name);

// The header and the bytes of one record, as the file holds them.
std::vector<uint8_t> EncodeCaptureRecord(const CaptureRecord &record);
// Reads one record's data; false, with the reason in `error`, when its
// header is not as above.
bool DecodeCaptureRecord(std::span<const uint8_t> data, CaptureRecord &record, std::string &error);

}  // namespace cnet::host
