// Capture files, the frame cutter, the frame decoder and the replay's
// reading of a capture, without any process: what is written reads back,
// bad files get clear errors, and every byte of a line lands in a record.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/frame_decode.h"
#include "host/capture_file.h"
#include "host/frame_cutter.h"
#include "host/line_capture.h"
#include "sim/replay.h"

namespace cnet {
namespace {

using host::CaptureDirection;
using host::CaptureKind;
using host::CaptureRecord;
using Clock = std::chrono::system_clock;

// Takes the characters one for one, control bytes included, and adds no terminator.
std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

// A request or an answer with its check characters: body from the start byte through the end byte.
std::vector<uint8_t> Framed(const std::string &body) {
    // The check is the sum of all bytes, start and end byte included, cut to its low eight bits
    // and written as two capital hex digits. For the body 06 03 the sum is 9 and the frame ends in
    // "09".
    std::vector<uint8_t> bytes = Bytes(body);
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    // Two digits and the terminator of snprintf; the terminator is left out of the insertion
    // below.
    char check[3];
    std::snprintf(check, sizeof check, "%02X", sum & 0xFF);
    bytes.insert(bytes.end(), check, check + 2);
    return bytes;
}

// Station 1 reads words: 08 is the length of the name %DW00005 and 02 the number of words. The
// literal is split after the start byte so that the hex escape does not take in the station's
// digits.
const std::vector<uint8_t> kRead = Framed("\x05" "01rSB08%DW0000502\x04");
// The matching answer, 21 bytes long with its check: 04 is the number of data bytes, which makes
// the two words 04D2 and BEEF. Tests below cut it at fixed positions, so a change of its layout
// moves those cuts.
const std::vector<uint8_t> kReadAnswer = Framed("\x06" "01rSB010404D2BEEF\x03");

// Gives each test a directory of its own, removed with its contents when the test returns, also
// after a failed ASSERT.
class TempDir {
public:
    TempDir() {
        // An array, since mkdtemp replaces the X's in place.
        char name[] = "/tmp/cnet-capture-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads the file unchanged, in binary. A file that cannot be opened gives an empty vector, not an
// error.
std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. An empty vector still creates the file, with length 0, which is how
// the empty capture below is made. The stream is closed on return, so the file can be read
// straight away.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives the message of the error, or an empty string when the file was read. An exception of
// another type is let through and fails the test.
std::string ErrorOf(const std::string &path) {
    try {
        host::ReadCaptureFile(path);
    } catch (const host::CaptureError &e) {
        return e.what();
    }
    return "";
}

// Writes records that touch the format's limits, reads them back from the file, and then once more
// from memory.
TEST(CaptureFile, RecordsReadBackAsWritten) {
    TempDir dir;
    // A fixed time with digits down to the microsecond, so that a loss of precision in the file
    // shows as a difference.
    const auto t0 = Clock::time_point(std::chrono::microseconds(1767000000123456));
    // Among them are an empty line name, a name of 80 characters, a record of unknown direction,
    // and a run of bytes 10 longer than one record can hold.
    const std::vector<CaptureRecord> written = {
        {t0, CaptureDirection::kToPlc, CaptureKind::kFrame, "/dev/ttyUSB0", kRead},
        {t0 + std::chrono::microseconds(5321), CaptureDirection::kFromPlc, CaptureKind::kFrame, "/dev/ttyUSB0",
         kReadAnswer},
        {t0 + std::chrono::microseconds(9000), CaptureDirection::kFromPlc, CaptureKind::kLeftover, "", Bytes("xyz")},
        {t0 + std::chrono::seconds(2), CaptureDirection::kUnknown, CaptureKind::kPartial, std::string(80, 'n'),
         Bytes("\x06" "01r")},
        {t0 + std::chrono::seconds(3), CaptureDirection::kFromPlc, CaptureKind::kStray, "big",
         std::vector<uint8_t>(host::kMaxCaptureBytes + 10, 0xFF)},
    };
    {
        // The block ends the writer's life before the file is read.
        auto writer = host::CaptureWriter::Create(dir.File("a.pcap"));
        for (const CaptureRecord &r : written) writer->Write(r);
    }
    const std::vector<CaptureRecord> read = host::ReadCaptureFile(dir.File("a.pcap"));
    ASSERT_EQ(read.size(), written.size() + 1);  // the long run took two records
    // The first four come back one for one. The fifth was split, so from there on the indexes of
    // the two lists no longer match.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read[i].when, written[i].when) << i;
        EXPECT_EQ(read[i].direction, written[i].direction) << i;
        EXPECT_EQ(read[i].kind, written[i].kind) << i;
        // Long names are cut to the limit when written; for a name within it substr changes
        // nothing.
        EXPECT_EQ(read[i].line, written[i].line.substr(0, host::kMaxCaptureName)) << i;
        EXPECT_EQ(read[i].bytes, written[i].bytes) << i;
    }
    // No byte is lost by the split: the two parts add up to the length of the original run.
    EXPECT_EQ(read[4].bytes.size() + read[5].bytes.size(), host::kMaxCaptureBytes + 10);
    EXPECT_EQ(read[5].kind, CaptureKind::kStray);
    // The second part carries the time of the run it came from, as it does the kind.
    EXPECT_EQ(read[5].when, written[4].when);
    // The same from memory, as the fuzz target reads.
    const auto again = host::ReadCaptureBytes(ReadFile(dir.File("a.pcap")), "a.pcap");
    ASSERT_EQ(again.size(), read.size());
    EXPECT_EQ(again[1].bytes, kReadAnswer);
}

// Makes one good capture and derives damaged copies from it, each with a single defect, so that
// each message can be tied to its cause.
TEST(CaptureFile, BadFilesGetClearErrors) {
    TempDir dir;
    {
        auto writer = host::CaptureWriter::Create(dir.File("good.pcap"));
        writer->Write({Clock::now(), CaptureDirection::kToPlc, CaptureKind::kFrame, "p", kRead});
        writer->Write({Clock::now(), CaptureDirection::kFromPlc, CaptureKind::kFrame, "p", kReadAnswer});
    }
    // Taken after the writer is gone, so that both records are in it.
    const std::vector<uint8_t> good = ReadFile(dir.File("good.pcap"));
    // Another link type: an Ethernet capture.
    {
        // A handle with no device behind it, needed only to give the file its link type.
        pcap_t *pcap = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t *dumper = pcap_dump_open(pcap, dir.File("ether.pcap").c_str());
        pcap_pkthdr header{};
        // 14 bytes is the length of an Ethernet header; the content does not matter, since the
        // link type is what gets the file refused.
        const uint8_t frame[14] = {};
        // The stored length and the length on the wire are equal, so the record does not count as
        // cut short.
        header.caplen = header.len = sizeof frame;
        // libpcap takes the dumper as its u_char user argument, because pcap_dump has the form of
        // a packet callback.
        pcap_dump(reinterpret_cast<u_char *>(dumper), &header, frame);
        // Closing the dumper writes out what is buffered, so it comes before the handle is closed
        // and the file read.
        pcap_dump_close(dumper);
        pcap_close(pcap);
    }
    std::vector<uint8_t> badHeader = good;
    // 24 bytes of pcap file header and 16 of record header put the first record's own bytes at
    // offset 40.
    badHeader[24 + 16] = 'X';  // the first record's "CN"
    std::vector<uint8_t> badKind = good;
    // Offset 44 holds the record's kind; 9 is beyond the last one, 3.
    badKind[24 + 16 + 4] = 9;
    std::vector<uint8_t> longName = good;
    // Offset 45 holds the length of the line name. 200 is more than the whole record has, so a
    // reader that believed it would run past the end.
    longName[24 + 16 + 5] = 200;
    // Seven bytes are fewer than the second record's frame has, so the first record stays whole
    // and the error must name record 2.
    WriteFile(dir.File("cut.pcap"), {good.begin(), good.end() - 7});
    // Ten bytes end inside the 24-byte file header, before any record.
    WriteFile(dir.File("cut-header.pcap"), {good.begin(), good.begin() + 10});
    WriteFile(dir.File("text.pcap"), Bytes("this is no capture file at all, just some text\n"));
    WriteFile(dir.File("bad-header.pcap"), badHeader);
    WriteFile(dir.File("bad-kind.pcap"), badKind);
    WriteFile(dir.File("long-name.pcap"), longName);
    WriteFile(dir.File("empty.pcap"), {});
    // The words are a part of the message. For the empty file they are just its name, which leaves
    // the reason's wording open.
    const struct {
        const char *file;
        const char *words;
    } cases[] = {
        {"ether.pcap", "link type 1 (EN10MB), not a cnet capture (link type 147, USER0)"},
        {"cut.pcap", "record 2: truncated"},
        {"cut-header.pcap", "truncated"},
        {"text.pcap", "unknown file format"},
        {"bad-header.pcap", "record 1: no cnet record header"},
        {"bad-kind.pcap", "record 1: kind 9 is none of 0 to 3"},
        {"long-name.pcap", "record 1: a line name of 200 bytes does not fit the record"},
        {"empty.pcap", "empty.pcap"},
        {"missing.pcap", "No such file"},
    };
    for (const auto &c : cases) {
        const std::string error = ErrorOf(dir.File(c.file));
        EXPECT_NE(error.find(c.words), std::string::npos) << c.file << ": " << error;
        // Whatever the reason, the message must say which file it is about.
        EXPECT_NE(error.find(c.file), std::string::npos) << c.file << ": " << error;
    }
    // A writer that cannot make its file throws from Create, so callers need not look for a null
    // result.
    EXPECT_THROW(host::CaptureWriter::Create(dir.File("no/such/folder.pcap")), host::CaptureError);
}

// Every byte fed comes out in exactly one piece, in order, cut where the
// bytes or the silence say.
TEST(FrameCutter, CutsFramesAndKeepsEveryByte) {
    // Only differences from this time count, so the test does not depend on the clock.
    const auto t0 = Clock::now();
    // None of these is a start byte, so they cannot open a frame.
    const std::vector<uint8_t> garbage = {0x00, 0xFF, 'x'};
    // The start byte, the station, the command and two digits more: a frame that has begun but has
    // no end byte.
    const std::vector<uint8_t> cutOff(kReadAnswer.begin(), kReadAnswer.begin() + 8);
    // One read's worth of bytes and when it arrived, in milliseconds after t0.
    struct Input {
        std::vector<uint8_t> bytes;
        int atMs;
    };
    // The times are chosen around the 20 ms of silence set below: gaps of 1 to 5 ms join, a gap of
    // 100 ms cuts. So "zz" 1 ms after an answer is its leftover, and 100 ms after it is stray.
    const struct {
        const char *name;
        std::vector<Input> input;
        std::vector<std::pair<CaptureKind, std::vector<uint8_t>>> pieces;
    } cases[] = {
        {"request and answer", {{kRead, 0}, {kReadAnswer, 5}},
         {{CaptureKind::kFrame, kRead}, {CaptureKind::kFrame, kReadAnswer}}},
        {"an answer in pieces is joined", {{{kReadAnswer.begin(), kReadAnswer.begin() + 5}, 0},
                                           {{kReadAnswer.begin() + 5, kReadAnswer.end()}, 3}},
         {{CaptureKind::kFrame, kReadAnswer}}},
        {"garbage before, leftover after", {{garbage, 0}, {kReadAnswer, 1}, {Bytes("zz"), 1}},
         {{CaptureKind::kStray, garbage}, {CaptureKind::kFrame, kReadAnswer}, {CaptureKind::kLeftover, Bytes("zz")}}},
        {"silence after a frame makes bytes stray", {{kReadAnswer, 0}, {Bytes("zz"), 100}},
         {{CaptureKind::kFrame, kReadAnswer}, {CaptureKind::kStray, Bytes("zz")}}},
        {"a frame cut by silence", {{cutOff, 0}, {kRead, 100}},
         {{CaptureKind::kPartial, cutOff}, {CaptureKind::kFrame, kRead}}},
        {"a frame cut by another start", {{cutOff, 0}, {kReadAnswer, 1}},
         {{CaptureKind::kPartial, cutOff}, {CaptureKind::kFrame, kReadAnswer}}},
        {"a frame cut by the end", {{kRead, 0}, {cutOff, 1}},
         {{CaptureKind::kFrame, kRead}, {CaptureKind::kPartial, cutOff}}},
        {"no end byte within any frame's length", {{std::vector<uint8_t>(1, 0x06), 0}, {std::vector<uint8_t>(700, 'A'), 0}},
         {{CaptureKind::kPartial, [] {
               std::vector<uint8_t> v(1, 0x06);
               // The start byte and kMaxFrame more make one byte over the limit, which is where
               // the cutter gives the frame up. Of the 700 letters, the other 700 - kMaxFrame then
               // belong to no frame and are stray.
               v.insert(v.end(), host::FrameCutter::kMaxFrame, 'A');
               return v;
           }()},
          {CaptureKind::kStray, std::vector<uint8_t>(700 - host::FrameCutter::kMaxFrame, 'A')}}},
    };
    for (const auto &c : cases) {
        // A new cutter for each case, since it holds unfinished bytes and the time of the last
        // ones.
        host::FrameCutter cutter(std::chrono::milliseconds(20));
        std::vector<host::CutPiece> out;
        // Pieces are added to out as they are completed, so one list collects those of several
        // calls.
        for (const Input &in : c.input) cutter.Feed(in.bytes, t0 + std::chrono::milliseconds(in.atMs), out);
        // Hands out what is still waiting for more bytes. Without it a frame cut by the end of the
        // input would be missing.
        cutter.Flush(out);
        // Must hold before the loop indexes the expected pieces.
        ASSERT_EQ(out.size(), c.pieces.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].kind, c.pieces[i].first) << c.name << " piece " << i;
            EXPECT_EQ(out[i].bytes, c.pieces[i].second) << c.name << " piece " << i;
        }
    }
}

// What the host saw: sent frames as they went, received bytes joined, the
// bytes the host drained itself in records of their own.
TEST(LineCapture, RecordsWhatTheHostSaw) {
    std::vector<CaptureRecord> records;
    // The callback keeps a reference to records, which is declared first and so outlives the
    // capture.
    host::LineCapture capture("pty", [&](const CaptureRecord &r) { records.push_back(r); });
    const auto t0 = Clock::now();
    using host::LineEventKind;
    capture.On({LineEventKind::kPrepare, {}, 0, t0, 0});
    capture.On({LineEventKind::kFrameSent, kRead, 0, t0, 1});
    // One event for each byte, as a slow line may deliver them; they must still come out as a
    // single record.
    for (size_t i = 0; i < kReadAnswer.size(); ++i) {
        capture.On({LineEventKind::kReceived, {&kReadAnswer[i], 1}, 0, t0 + std::chrono::milliseconds(5), 0});
    }
    const std::vector<uint8_t> late = {'q', 'q'};
    // These follow a completed answer by 4 ms and the host took them itself, so they become a
    // leftover and are not joined to the answer.
    capture.On({LineEventKind::kTakenByHost, late, 0, t0 + std::chrono::milliseconds(9), 0});
    capture.On({LineEventKind::kPrepare, {}, 0, t0 + std::chrono::milliseconds(10), 0});
    capture.On({LineEventKind::kFrameSent, kRead, 0, t0 + std::chrono::milliseconds(10), 2});
    // The start of an answer that gets no further.
    capture.On({LineEventKind::kReceived, {&kReadAnswer[0], 3}, 0, t0 + std::chrono::milliseconds(15), 0});
    // The wait ends without the rest, so the three bytes are expected as a partial frame.
    capture.On({LineEventKind::kWaitPassed, {}, 50, t0 + std::chrono::milliseconds(65), 0});
    // Asks for anything still held before the records are counted.
    capture.Flush();
    const std::vector<std::tuple<CaptureDirection, CaptureKind, std::vector<uint8_t>>> expected = {
        {CaptureDirection::kToPlc, CaptureKind::kFrame, kRead},
        {CaptureDirection::kFromPlc, CaptureKind::kFrame, kReadAnswer},
        {CaptureDirection::kFromPlc, CaptureKind::kLeftover, late},
        {CaptureDirection::kToPlc, CaptureKind::kFrame, kRead},
        {CaptureDirection::kFromPlc, CaptureKind::kPartial, {kReadAnswer.begin(), kReadAnswer.begin() + 3}},
    };
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].direction, std::get<0>(expected[i])) << i;
        EXPECT_EQ(records[i].kind, std::get<1>(expected[i])) << i;
        EXPECT_EQ(records[i].bytes, std::get<2>(expected[i])) << i;
        EXPECT_EQ(records[i].line, "pty");
    }
    // The answer carries the time its bytes arrived, 5 ms after the request, and not the time at
    // which the record was handed over.
    EXPECT_EQ(records[1].when, t0 + std::chrono::milliseconds(5));
}

TEST(FrameDecode, FieldsOfEachKindOfFrame) {
    using client::CheckState;
    using client::FrameRole;
    // Changes the last check digit to another valid one, so that the check is well-formed but
    // wrong.
    std::vector<uint8_t> badCheck = kReadAnswer;
    badCheck.back() = badCheck.back() == '0' ? '1' : '0';
    // Damaged frames keep the fields that could be read. Cut after 14 bytes, the answer still
    // announces two words and has 04D2 whole. A count of 08 bytes means four words even when one
    // is there. Station numbers are hex, so 1F is 31.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        FrameRole role;
        int station;  // -1: none
        std::string operation;
        std::vector<std::string> devices;
        std::vector<int> addresses;
        // -1 stands for a frame without a count, such as a write's answer or a NAK.
        int count;
        std::vector<std::string> data;
        std::string nak;
        CheckState check;
        std::string problem;  // a part of it; empty: none
    } cases[] = {
        {"word read", kRead, FrameRole::kRequest, 1, "word read", {"%DW00005"}, {5}, 2, {}, "", CheckState::kValid, ""},
        {"its answer", kReadAnswer, FrameRole::kAck, 1, "word read", {}, {}, 2, {"04D2", "BEEF"}, "",
         CheckState::kValid, ""},
        {"word write", Framed("\x05" "1FwSB07%MW012302002A0007\x04"), FrameRole::kRequest, 31, "word write",
         {"%MW0123"}, {123}, 2, {"002A", "0007"}, "", CheckState::kValid, ""},
        {"write answer", Framed("\x06" "1FwSB\x03"), FrameRole::kAck, 31, "word write", {}, {}, -1, {}, "",
         CheckState::kValid, ""},
        {"bit read", Framed("\x05" "01rSS0108%TX00007\x04"), FrameRole::kRequest, 1, "bit read", {"%TX00007"}, {7}, 1,
         {}, "", CheckState::kValid, ""},
        {"bit answer", Framed("\x06" "01rSS010101\x03"), FrameRole::kAck, 1, "bit read", {}, {}, 1, {"01"}, "",
         CheckState::kValid, ""},
        {"bit write", Framed("\x05" "01wSS0108%CX0000200\x04"), FrameRole::kRequest, 1, "bit write", {"%CX00002"}, {2},
         1, {"00"}, "", CheckState::kValid, ""},
        {"NAK", Framed("\x15" "01rSB0004\x03"), FrameRole::kNak, 1, "word read", {}, {}, -1, {}, "0004",
         CheckState::kValid, ""},
        {"short write acknowledgement", Framed("\x06\x03"), FrameRole::kAck, -1, "write acknowledged", {}, {}, -1, {},
         "", CheckState::kValid, ""},
        {"bad check", badCheck, FrameRole::kAck, 1, "word read", {}, {}, 2, {"04D2", "BEEF"}, "", CheckState::kInvalid,
         "check characters wrong"},
        {"cut off", {kReadAnswer.begin(), kReadAnswer.begin() + 14}, FrameRole::kAck, 1, "word read", {}, {}, 2,
         {"04D2"}, "", CheckState::kNone, "cut off: no ETX"},
        {"count beyond the data", Framed("\x06" "01rSB010804D2\x03"), FrameRole::kAck, 1, "word read", {}, {}, 4,
         {"04D2"}, "", CheckState::kValid, "the data runs past the end"},
        {"not hex data", Framed("\x06" "01rSB010204ZZ\x03"), FrameRole::kAck, 1, "word read", {}, {}, 1, {}, "",
         CheckState::kValid, "data word 04ZZ"},
        {"unknown command", Framed("\x05" "01xSB\x04"), FrameRole::kRequest, 1, "", {}, {}, -1, {}, "",
         CheckState::kValid, "unknown command"},
        {"no frame", Bytes("hello"), FrameRole::kNone, -1, "", {}, {}, -1, {}, "", CheckState::kNone, "does not start with ENQ"},
        {"bytes after", [] {
             // The check stays valid with a byte added, because it is looked for right after the
             // end byte and not at the end of the input.
             auto v = kRead;
             v.push_back('!');
             return v;
         }(),
         FrameRole::kRequest, 1, "word read", {"%DW00005"}, {5}, 2, {}, "", CheckState::kValid, "1 bytes after"},
    };
    for (const auto &c : cases) {
        const client::DecodedFrame f = client::DecodeFrame(c.bytes);
        EXPECT_EQ(f.role, c.role) << c.name;
        // A missing station is compared as -1, as in the table.
        EXPECT_EQ(f.station.value_or(-1), c.station) << c.name;
        EXPECT_EQ(f.operation, c.operation) << c.name;
        EXPECT_EQ(f.devices, c.devices) << c.name;
        EXPECT_EQ(f.addresses, c.addresses) << c.name;
        EXPECT_EQ(f.count, c.count) << c.name;
        EXPECT_EQ(f.data, c.data) << c.name;
        EXPECT_EQ(f.nakCode, c.nak) << c.name;
        EXPECT_EQ(f.check, c.check) << c.name;
        // A good frame must have no problem at all, so this case is compared exactly; searching
        // for an empty text would succeed in any message.
        if (c.problem.empty()) EXPECT_EQ(f.problem, "") << c.name;
        else EXPECT_NE(f.problem.find(c.problem), std::string::npos) << c.name << ": " << f.problem;
    }
}

// Takes requests in the order of the recording, then out of order, and checks which departures are
// reported during the session and which at its end.
TEST(Replay, MatchesRequestsInOrderAndTellsDepartures) {
    const auto t0 = Clock::now();
    const std::vector<uint8_t> other = Framed("\x05" "01rSB08%DW0000901\x04");
    // Five records make three exchanges: the stray bytes and the answer both belong to the first
    // request. The last record has no direction and counts as a request, as its frame starts with
    // ENQ.
    const std::vector<CaptureRecord> records = {
        {t0, CaptureDirection::kToPlc, CaptureKind::kFrame, "p", kRead},
        {t0 + std::chrono::microseconds(4000), CaptureDirection::kFromPlc, CaptureKind::kStray, "p", Bytes("zz")},
        {t0 + std::chrono::microseconds(5000), CaptureDirection::kFromPlc, CaptureKind::kFrame, "p", kReadAnswer},
        {t0 + std::chrono::milliseconds(100), CaptureDirection::kToPlc, CaptureKind::kFrame, "p", other},
        {t0 + std::chrono::milliseconds(200), CaptureDirection::kUnknown, CaptureKind::kFrame, "p", kRead},
    };
    sim::Replay replay(records, "r.pcap");
    ASSERT_EQ(replay.exchanges().size(), 3u);
    ASSERT_EQ(replay.exchanges()[0].answers.size(), 2u);
    // Counted from the request, 5000 microseconds, and not from the stray bytes 1000 before it.
    EXPECT_EQ(replay.exchanges()[0].answers[1].delay, std::chrono::microseconds(5000));
    EXPECT_EQ(replay.exchanges()[0].answers[1].bytes, kReadAnswer);
    // Each station once, although three requests name it.
    EXPECT_EQ(replay.Stations(), std::vector<uint8_t>{1});

    std::vector<sim::Departure> departures;
    // The result points into the replay's own list of exchanges, so it is compared by address,
    // which tells the first exchange from the third with the same request.
    EXPECT_EQ(replay.Take(kRead, departures), &replay.exchanges()[0]);
    EXPECT_TRUE(departures.empty());
    // The second recorded request is skipped: the session went on with the third.
    EXPECT_EQ(replay.Take(kRead, departures), &replay.exchanges()[2]);
    ASSERT_EQ(departures.size(), 1u);
    EXPECT_EQ(departures[0].kind, sim::Departure::Kind::kSkipped);
    // Departures number the recorded requests from 1, while the list of exchanges is indexed from
    // 0.
    EXPECT_EQ(departures[0].first, 2u);
    // Emptied so that the count below covers the next call alone.
    departures.clear();
    // This request is in the recording as number 2, but the session is already past it. The search
    // goes forward, so the result is null and the request counts as unexpected.
    EXPECT_EQ(replay.Take(other, departures), nullptr);
    ASSERT_EQ(departures.size(), 1u);
    EXPECT_EQ(departures[0].kind, sim::Departure::Kind::kUnexpected);
    // The third request was the last one, and the one skipped was reported when it happened, so
    // nothing is left to tell.
    EXPECT_TRUE(replay.Finish().empty());

    // A second replay of the same records, because the first has used up its place in them.
    sim::Replay fresh(records, "r.pcap");
    departures.clear();
    fresh.Take(kRead, departures);
    const auto unfinished = fresh.Finish();
    // Requests left over in a row are told as one departure, with the first and the last of them
    // both included.
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0].first, 2u);
    EXPECT_EQ(unfinished[0].last, 3u);
}

TEST(Replay, RefusesCapturesOfOtherProtocols) {
    const auto t0 = Clock::now();
    // The equal times are no reason for refusal; what counts is the kind of frames. 0x47 in the
    // third message is the letter G of GET.
    const struct {
        const char *name;
        std::vector<CaptureRecord> records;
        const char *words;
    } cases[] = {
        {"no request", {{t0, CaptureDirection::kFromPlc, CaptureKind::kFrame, "p", kReadAnswer}}, "no request"},
        {"empty", {}, "no request"},
        {"a request without ENQ", {{t0, CaptureDirection::kToPlc, CaptureKind::kFrame, "p", Bytes("GET / HTTP/1.1")}},
         "record 1: a frame to the PLC that is no Cnet request (it starts with 0x47"},
        {"an answer without ACK",
         {{t0, CaptureDirection::kToPlc, CaptureKind::kFrame, "p", kRead},
          {t0, CaptureDirection::kFromPlc, CaptureKind::kFrame, "p", Bytes("\x7f" "ELF")}},
         "record 2: a frame from the PLC that is no Cnet answer"},
        {"a frame without bytes", {{t0, CaptureDirection::kToPlc, CaptureKind::kFrame, "p", {}}}, "without bytes"},
    };
    for (const auto &c : cases) {
        try {
            // The check happens in the constructor, so a capture that does not fit is refused
            // before any request is served.
            sim::Replay replay(c.records, "x.pcap");
            // Reached when nothing was thrown. It records the failure and lets the remaining cases
            // run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const sim::ReplayError &e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.name << ": " << e.what();
            // The name given to the constructor must appear in the message, as the records
            // themselves do not tell which file they came from.
            EXPECT_NE(std::string(e.what()).find("x.pcap"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace cnet
