#include "host/line_port.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>

#include "host/descriptor_io.h"

namespace cnet::host {

using Clock = std::chrono::steady_clock;

bool LinePort::HasPendingInput() {
    if (inputHead_ < inputEnd_) return true;
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
}

int LinePort::Fill(int timeoutMs) {
    int got = ReadSomeWithin(fd_, input_, timeoutMs, stop_);
    if (got == kReadStopped) {
        got = -1;
    } else if (got < 0) {
        failed_ = true;
    }
    inputHead_ = 0;
    inputEnd_ = got > 0 ? static_cast<size_t>(got) : 0;
    return got;
}

bool LinePort::WaitForQuiet(int quietMs, int maxMs) {
    ClearBuffer();
    const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const int got = Fill(static_cast<int>(std::min<int64_t>(quietMs, left)));
        ClearBuffer();  // what arrives now belongs to no request
        if (got < 0) return false;
        if (got == 0 && left >= quietMs) return true;
    }
}

int LinePort::ReadByte(uint8_t &byte, int timeoutMs) {
    if (inputHead_ == inputEnd_) {
        const int got = Fill(timeoutMs);
        if (got <= 0) return got;
    }
    byte = input_[inputHead_++];
    return 1;
}

}  // namespace cnet::host
