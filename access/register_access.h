// What register reads and writes share: the request checks, the frame
// limits and bit access to word areas through a word image.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cnet_driver.h>

namespace cnet::access {

int32_t ReadRegisters(CommDevice *device, RegInfo *request);
int32_t WriteRegisters(CommDevice *device, RegInfo *request);

inline constexpr int32_t kMaxReadWords = 120;
inline constexpr int32_t kMaxWriteWords = 118;

// The checks of both exports, then the frame limits corrected in the
// record. DRV_OK when the request may be carried out.
int32_t CheckRequest(CommDevice *device, const RegInfo *request);

uint16_t ReadFrameSize(const CommDevice &device);
uint16_t WriteFrameSize(const CommDevice &device);

// Bits of word areas travel as whole words; contacts and words go directly.
bool NeedsWordImage(const RegInfo &request);

// Bytes of whole words that cover bits 0 to bitOffset + count - 1 from the
// word at the request's address, kept to 16 bits.
uint16_t WordImageLength(int32_t bitOffset, uint16_t count);

// Bytes of the image that a bit request touches: the `length` bytes its
// words move, and any further bytes its bit copy reaches from `firstBit`.
// More than `length` only when the offset is -16 or less, or so large that
// the length wrapped at 16 bits: such a request is refused.
size_t WordImageSpan(uint16_t length, int32_t firstBit, uint16_t count);

// DRV_ERR_LENGTH when the words moved cannot hold every bit the run
// touches: the bits the image lacks would be reported as the PLC's by a
// read, and would never reach the PLC on a write reported done. Otherwise
// DRV_OK. The transfer of the words returns it in place of sending the
// first frame, so that the frame's checks and the attempt limit come first.
// An empty image (length 0) is not refused here: it sends nothing and ends
// in the order transform's refusal.
constexpr int32_t ImageRefusal(uint16_t length, size_t span) {
    return length != 0 && span > length ? DRV_ERR_LENGTH : DRV_OK;
}

// The device's word image, cleared over `span` bytes.
uint8_t *ClearedWordImage(const CommDevice &device, size_t span);

// The word request that moves the image for a bit request.
RegInfo WordImageRequest(const RegInfo &bits, uint8_t *image, uint16_t length);

// Image bit of the run's first bit: bitOffset % 16, with its sign.
constexpr int32_t FirstImageBit(int32_t bitOffset) { return bitOffset % 16; }

// Image (in bit order) to the caller's bits and back; positions below 0 of
// the image read as 0 and are not written.
void CopyBitsFromImage(const uint8_t *image, int32_t firstBit, uint16_t count, uint8_t *data);
void CopyBitsToImage(const uint8_t *data, int32_t firstBit, uint16_t count, uint8_t *image);

// The context's 16-bit order code as transform flags.
uint8_t OrderFlags(const CommDevice &device);

// Bit access to a word area: the words that hold the bits, moved through
// the device's word image.
struct WordImagePlan {
    uint16_t length;   // bytes of whole words read (and written back)
    int32_t firstBit;  // image bit of the run's first bit
    size_t span;       // image bytes the bit copy touches
    uint8_t *image;    // cleared over `span`
    RegInfo words;     // the word request that moves the image
    // DRV_ERR_LENGTH when the words cannot hold the run; given to the
    // transfer, which refuses where the frame's own checks have run.
    int32_t refusal;
};
WordImagePlan PlanWordImage(const CommDevice &device, const RegInfo &bits);

// Sets the context's request and operation, transfers with that
// operation's frame size, and points the request back at `restore`.
int32_t Transfer(CommDevice *device, RegInfo *request, uint8_t operation, RegInfo *restore,
                 int32_t refusal = DRV_OK);

}  // namespace cnet::access
