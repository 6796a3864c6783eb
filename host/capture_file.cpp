/*
 * Turns captured line traffic into pcap records and back. Create opens the file, and Write cuts
 * each record into parts of bounded size, lays each out with EncodeCaptureRecord and hands it to
 * libpcap under a mutex. The two readers differ only in where the bytes come from: both pass an
 * opened handle to ReadAll, which closes it and decodes record by record, giving up on the first
 * bad one. Encoding, decoding and the name functions need no libpcap; in a build without it, the
 * functions that touch files throw CaptureError.
 */
#include "host/capture_file.h"

#if CNET_WITH_CAPTURE
#include <pcap/pcap.h>
#endif

#include <algorithm>
#include <cstdio>

namespace cnet::host {
#if CNET_WITH_CAPTURE
namespace {

constexpr int kSnapLength = 65535;

pcap_t *Pcap(void *p) { return static_cast<pcap_t *>(p); }
pcap_dumper_t *Dumper(void *d) { return static_cast<pcap_dumper_t *>(d); }

// The number, with libpcap's name for it when there is one: type 1 gives "1 (EN10MB)". libpcap
// returns null for a number it does not know, hence the test.
std::string LinkTypeName(int type) {
    const char *name = pcap_datalink_val_to_name(type);
    return std::to_string(type) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

// Every record of an opened capture; closes it.
std::vector<CaptureRecord> ReadAll(pcap_t *pcap, const std::string &name) {
    // Owns the handle from here on, so that every throw below closes it too; callers must not
    // close it themselves.
    std::unique_ptr<pcap_t, void (*)(pcap_t *)> closer(pcap, pcap_close);
    const int type = pcap_datalink(pcap);
    if (type != kCaptureLinkType) {
        throw CaptureError(name + ": link type " + LinkTypeName(type) + ", not a cnet capture (link type " +
                           std::to_string(kCaptureLinkType) + ", USER0)");
    }
    std::vector<CaptureRecord> records;
    for (;;) {
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        const int got = pcap_next_ex(pcap, &header, &data);
        if (got == PCAP_ERROR_BREAK) break;  // the end of the file
        // Records count from 1 in messages: with two already read, a failure here names record 3.
        const std::string where = name + ": record " + std::to_string(records.size() + 1) + ": ";
        if (got != 1) throw CaptureError(where + pcap_geterr(pcap));
        // caplen is what the file holds, len what the record had when captured. Write sets both
        // the same, so a difference means another tool shortened the record.
        if (header->caplen < header->len) {
            throw CaptureError(where + "cut to " + std::to_string(header->caplen) + " of its " +
                               std::to_string(header->len) + " bytes");
        }
        CaptureRecord record;
        std::string error;
        // `data` points into libpcap's own buffer and holds only until the next pcap_next_ex;
        // decoding copies the name and the bytes out of it.
        if (!DecodeCaptureRecord({data, header->caplen}, record, error)) throw CaptureError(where + error);
        if (header->ts.tv_usec < 0 || header->ts.tv_usec >= 1000000) throw CaptureError(where + "time out of range");
        record.when = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(header->ts.tv_sec) + std::chrono::microseconds(header->ts.tv_usec)));
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace
#endif

std::string_view CaptureDirectionName(CaptureDirection direction) {
    switch (direction) {
        case CaptureDirection::kToPlc:
            return "to PLC";
        case CaptureDirection::kFromPlc:
            return "from PLC";
        case CaptureDirection::kUnknown:
            return "unknown";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "?";
}

std::string_view CaptureKindName(CaptureKind kind) {
    switch (kind) {
        case CaptureKind::kFrame:
            return "frame";
        case CaptureKind::kLeftover:
            return "leftover";
        case CaptureKind::kStray:
            return "stray";
        case CaptureKind::kPartial:
            return "partial";
    }
    return "?";
}

// The name is cut to kMaxCaptureName, which keeps its length within one byte and within what
// DecodeCaptureRecord accepts. The bytes are not limited here; Write does that. A 4-character name
// with 10 bytes makes 6 + 4 + 10 = 20.
std::vector<uint8_t> EncodeCaptureRecord(const CaptureRecord &record) {
    const size_t name = std::min(record.line.size(), kMaxCaptureName);
    std::vector<uint8_t> data(kCaptureHeaderSize + name + record.bytes.size());
    data[0] = 'C';
    data[1] = 'N';
    data[2] = kCaptureVersion;
    data[3] = static_cast<uint8_t>(record.direction);
    data[4] = static_cast<uint8_t>(record.kind);
    data[5] = static_cast<uint8_t>(name);
    std::copy_n(record.line.begin(), name, data.begin() + kCaptureHeaderSize);
    std::copy(record.bytes.begin(), record.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(kCaptureHeaderSize + name));
    return data;
}

// All checks come before the first assignment, so on false `record` is as the caller gave it. The
// size check must stay first, as the later ones index into the header.
bool DecodeCaptureRecord(std::span<const uint8_t> data, CaptureRecord &record, std::string &error) {
    if (data.size() < kCaptureHeaderSize) {
        error = "shorter (" + std::to_string(data.size()) + " bytes) than a record header";
        return false;
    }
    if (data[0] != 'C' || data[1] != 'N') {
        error = "no cnet record header (it does not start with \"CN\")";
        return false;
    }
    if (data[2] != kCaptureVersion) {
        error = "record version " + std::to_string(data[2]) + ", this program reads version " +
                std::to_string(kCaptureVersion);
        return false;
    }
    if (data[3] > static_cast<uint8_t>(CaptureDirection::kUnknown)) {
        error = "direction " + std::to_string(data[3]) + " is none of 0 to 2";
        return false;
    }
    if (data[4] > static_cast<uint8_t>(CaptureKind::kPartial)) {
        error = "kind " + std::to_string(data[4]) + " is none of 0 to 3";
        return false;
    }
    const size_t name = data[5];
    // A record may end right after its name and then has no bytes. With a name length of 5, 11
    // bytes pass and 10 are refused.
    if (name > kMaxCaptureName || kCaptureHeaderSize + name > data.size()) {
        error = "a line name of " + std::to_string(name) + " bytes does not fit the record";
        return false;
    }
    record.direction = static_cast<CaptureDirection>(data[3]);
    record.kind = static_cast<CaptureKind>(data[4]);
    record.line.assign(data.begin() + kCaptureHeaderSize, data.begin() + static_cast<std::ptrdiff_t>(kCaptureHeaderSize + name));
    record.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(kCaptureHeaderSize + name), data.end());
    return true;
}

#if CNET_WITH_CAPTURE
std::unique_ptr<CaptureWriter> CaptureWriter::Create(const std::string &path) {
    // A handle with no device behind it; it supplies the link type, snap length and time precision
    // for the file's header.
    pcap_t *pcap = pcap_open_dead_with_tstamp_precision(kCaptureLinkType, kSnapLength, PCAP_TSTAMP_PRECISION_MICRO);
    if (pcap == nullptr) throw CaptureError(path + ": cannot start a capture (out of memory)");
    pcap_dumper_t *dumper = pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
        // Copied before pcap_close, because pcap_geterr points into the handle.
        const std::string error = pcap_geterr(pcap);
        pcap_close(pcap);
        // libpcap's words name the file: "PATH: No such file or directory".
        throw CaptureError("cannot write the capture " + (error.rfind(path, 0) == 0 ? error : path + ": " + error));
    }
    return std::unique_ptr<CaptureWriter>(new CaptureWriter(path, pcap, dumper));
}

CaptureWriter::~CaptureWriter() {
    pcap_dump_close(Dumper(dumper_));
    pcap_close(Pcap(pcap_));
}

void CaptureWriter::Write(const CaptureRecord &record) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(record.when.time_since_epoch()).count();
    // Held over the whole loop, so that the parts of one long run stay next to each other when
    // several threads write.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t at = 0;
    // Tested at the end, so that a record without bytes still writes its header once. 10000 bytes
    // become parts of 4096, 4096 and 1808, all with the same time.
    do {
        CaptureRecord part;
        part.direction = record.direction;
        part.kind = record.kind;
        part.line = record.line;
        const size_t n = std::min(record.bytes.size() - at, kMaxCaptureBytes);
        part.bytes.assign(record.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          record.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        const std::vector<uint8_t> data = EncodeCaptureRecord(part);
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(micros / 1000000);
        header.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
        header.caplen = header.len = static_cast<bpf_u_int32>(data.size());
        pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, data.data());
        ++records_;
    } while (at < record.bytes.size());
    // pcap_dump returns nothing, so a failed write can only be reported from the flush.
    if (pcap_dump_flush(Dumper(dumper_)) != 0) throw CaptureError("cannot write the capture " + path_);
}

std::vector<CaptureRecord> ReadCaptureFile(const std::string &path) {
    char error[PCAP_ERRBUF_SIZE] = "";
    // Asking for microseconds makes libpcap scale nanosecond files, so ReadAll can take tv_usec at
    // its word.
    pcap_t *pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
    if (pcap == nullptr) throw CaptureError(path + ": " + error);
    return ReadAll(pcap, path);
}

std::vector<CaptureRecord> ReadCaptureBytes(std::span<const uint8_t> bytes, const std::string &name) {
    if (bytes.empty()) throw CaptureError(name + ": empty, not a capture file");
    // A copy: fmemopen wants a writable buffer.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    // The stream reads out of `copy`, which must outlive it; ReadAll closes the stream before it
    // returns or throws.
    std::FILE *file = fmemopen(copy.data(), copy.size(), "rb");
    if (file == nullptr) throw CaptureError(name + ": cannot be read");
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t *pcap = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, error);
    if (pcap == nullptr) {
        // libpcap takes over the stream only when the open succeeds; until then it is ours to
        // close.
        std::fclose(file);
        throw CaptureError(name + ": " + error);
    }
    return ReadAll(pcap, name);  // pcap_close closes the file
}

#else
namespace {
// Being noreturn, it lets the functions below that return a value end without a return statement.
[[noreturn]] void NoCapture(const std::string &path) {
    throw CaptureError(path + ": this build has no capture files (it was built without libpcap)");
}
}  // namespace

std::unique_ptr<CaptureWriter> CaptureWriter::Create(const std::string &path) { NoCapture(path); }
// Create throws in this build, so no writer comes out of it with handles to close.
CaptureWriter::~CaptureWriter() = default;
void CaptureWriter::Write(const CaptureRecord &) { NoCapture(path_); }
std::vector<CaptureRecord> ReadCaptureFile(const std::string &path) { NoCapture(path); }
std::vector<CaptureRecord> ReadCaptureBytes(std::span<const uint8_t>, const std::string &name) { NoCapture(name); }
#endif

}  // namespace cnet::host
