// The capture reader and what reads its records: any file is read to its
// records or refused with a CaptureError, never more; each record read
// writes back to the same bytes; the cutter keeps every byte of a record's
// data; the decoder and the replay take any record without a crash.
#include <cstdint>
#include <span>
#include <vector>

#include "client/frame_decode.h"
#include "fuzz/fuzz_check.h"
#include "host/capture_file.h"
#include "host/frame_cutter.h"
#include "sim/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace cnet;
    std::vector<host::CaptureRecord> records;
    try {
        records = host::ReadCaptureBytes({data, size}, "input");
    } catch (const host::CaptureError &) {
        return 0;
    }
    for (const host::CaptureRecord &record : records) {
        FUZZ_CHECK(record.line.size() <= host::kMaxCaptureName);
        host::CaptureRecord again;
        std::string error;
        FUZZ_CHECK(host::DecodeCaptureRecord(host::EncodeCaptureRecord(record), again, error));
        FUZZ_CHECK(again.bytes == record.bytes && again.line == record.line && again.kind == record.kind &&
                   again.direction == record.direction);

        const client::DecodedFrame frame = client::DecodeFrame(record.bytes);
        FUZZ_CHECK(frame.role != client::FrameRole::kNone || frame.damaged());
        (void)client::DescribeFrame(frame);

        host::FrameCutter cutter(std::chrono::milliseconds(5));
        std::vector<host::CutPiece> pieces;
        cutter.Feed(record.bytes, record.when, pieces);
        cutter.Flush(pieces);
        std::vector<uint8_t> joined;
        for (const host::CutPiece &piece : pieces) {
            FUZZ_CHECK(!piece.bytes.empty());
            joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
        }
        FUZZ_CHECK(joined == record.bytes);
    }
    try {
        sim::Replay replay(records, "input");
        std::vector<sim::Departure> departures;
        for (const sim::ReplayExchange &exchange : replay.exchanges()) {
            FUZZ_CHECK(!exchange.request.empty() && exchange.request[0] == 0x05);
        }
        if (!records.empty()) replay.Take(records.front().bytes, departures);
        (void)replay.Finish();
    } catch (const sim::ReplayError &) {
    }
    return 0;
}
