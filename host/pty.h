// A pty pair that stands in for a serial cable: a program opens the slave
// path as its serial port, the simulator serves the master side.
#pragma once

#include <memory>
#include <string>

#include "host/line.h"

namespace cnet::host {

class PtyLine : public Line {
public:
    // Both ends raw: a cooked pty would swallow EOT and ETX. With a link, a
    // symlink of that name points at the slave (replacing an old symlink,
    // never another kind of file), and LINK.lock, held while this line
    // lives, keeps a second program from taking the link over. At the end
    // the link is removed only if it still points at this pty. Throws
    // HostError.
    static std::unique_ptr<PtyLine> Create(const std::string &link = "");
    ~PtyLine() override;

    const std::string &slavePath() const { return slavePath_; }
    int ReadByte(uint8_t &byte, int timeoutMs) override;
    bool WriteAll(std::span<const uint8_t> bytes) override;
    std::string Describe() const override { return "pty " + slavePath_; }

private:
    PtyLine(int master, int slave, std::string slavePath, std::string link, int lock)
        : master_(master), slave_(slave), slavePath_(std::move(slavePath)), link_(std::move(link)), lock_(lock) {}

    int master_;
    int slave_;  // held open, so the master never sees a hang-up when a client closes
    std::string slavePath_;
    std::string link_;
    int lock_;  // LINK.lock, or -1
};

}  // namespace cnet::host
