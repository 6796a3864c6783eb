#include "host/serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "host/descriptor_io.h"

namespace cnet::host {
namespace {

using Clock = std::chrono::steady_clock;

struct Rate {
    int32_t baud;
    speed_t code;
};

constexpr Rate kRates[] = {
    {50, B50},           {75, B75},         {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000},
};

bool SpeedCode(int32_t baud, speed_t &code) {
    for (const Rate &rate : kRates) {
        if (rate.baud == baud) {
            code = rate.code;
            return true;
        }
    }
    return false;
}

// Unix 98 pty slaves have the majors 136 to 143.
bool IsPtySlave(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

}  // namespace

void ThrowSystemError(const std::string &what) { throw HostError(what + ": " + std::strerror(errno)); }

std::chrono::nanoseconds SerialPort::characterTime() const {
    const int64_t baud = line_.baud > 0 ? line_.baud : 9600;
    return std::chrono::nanoseconds((BitsPerCharacter(line_) * int64_t{1'000'000'000} + baud - 1) / baud);
}

bool IsStandardBaudRate(int32_t baud) {
    speed_t code;
    return SpeedCode(baud, code);
}

void MakeRaw(termios &t) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string &path, const LineSettings &line,
                                             const Rs485Settings &rs485) {
    termios saved{};
    const int fd = OpenConfigured(path, line, rs485, saved);
    return std::unique_ptr<SerialPort>(new SerialPort(fd, path, saved, line, rs485));
}


SerialPort::SerialPort(int fd, std::string path, const termios &saved, const LineSettings &line,
                       const Rs485Settings &rs485)
    : DescriptorPort(fd), path_(std::move(path)), saved_(saved), line_(line), rs485_(rs485), isPty_(IsPtySlave(fd)) {}

int SerialPort::OpenConfigured(const std::string &path, const LineSettings &line, const Rs485Settings &rs485,
                               termios &saved) {
    speed_t speed;
    if (!SpeedCode(line.baud, speed)) {
        throw HostError(
            "unsupported baud rate " + std::to_string(line.baud) +
            " (use a standard rate such as 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200)");
    }
    if (line.dataBits != 7 && line.dataBits != 8) throw HostError("data bits must be 7 or 8");
    if (line.stopBits != 1 && line.stopBits != 2) throw HostError("stop bits must be 1 or 2");

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // Serial devices belong to a group (dialout on Debian) whose members
        // may use them.
        struct stat st {};
        const group *owner = ::stat(path.c_str(), &st) == 0 ? ::getgrgid(st.st_gid) : nullptr;
        const std::string name = owner != nullptr ? owner->gr_name : "dialout";
        throw HostError("cannot open " + path + ": permission denied; the device belongs to the group " + name +
                        ": add your user to it (sudo usermod -aG " + name + " $USER) and log in again");
    }
    if (fd < 0) ThrowSystemError("cannot open " + path);
    // The real guard against a second user: TIOCEXCL does not stop root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) throw HostError("port busy: " + path + " is in use by another program");
        errno = error;
        ThrowSystemError("cannot lock " + path);
    }
    if (::tcgetattr(fd, &saved) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        ThrowSystemError(path + " is not a serial port");
    }

    termios t = saved;
    MakeRaw(t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= line.dataBits == 7 ? CS7 : CS8;
    if (line.stopBits == 2) t.c_cflag |= CSTOPB;
    if (line.parity != Parity::kNone) {
        t.c_cflag |= PARENB;
        if (line.parity == Parity::kOdd) t.c_cflag |= PARODD;
        t.c_iflag |= INPCK;  // a character with a parity error reads as 0
    }
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);

    // tcsetattr succeeds when any part applied: read back what the device took.
    termios applied{};
    const tcflag_t kLineFlags = CSIZE | PARENB | PARODD | CSTOPB;
    // A pty carries bytes, not characters on a wire: it keeps no parity or
    // character size, so there is nothing to read back.
    const bool pty = IsPtySlave(fd);
    if (::tcsetattr(fd, TCSANOW, &t) != 0 ||
        (!pty && (::tcgetattr(fd, &applied) != 0 || (applied.c_cflag & kLineFlags) != (t.c_cflag & kLineFlags) ||
                  cfgetospeed(&applied) != speed))) {
        ::tcsetattr(fd, TCSANOW, &saved);
        ::close(fd);
        throw HostError(path + " refused the line settings " + std::to_string(line.baud) + " baud, " +
                        std::to_string(line.dataBits) + static_cast<char>(line.parity) +
                        std::to_string(line.stopBits));
    }
    if (rs485.enabled) {
        // The transmitter follows RTS: on while sending, off to listen.
        serial_rs485 mode{};
        mode.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        mode.delay_rts_before_send = static_cast<uint32_t>(rs485.delayBeforeMs);
        mode.delay_rts_after_send = static_cast<uint32_t>(rs485.delayAfterMs);
        if (::ioctl(fd, TIOCSRS485, &mode) != 0) {
            const std::string why = std::strerror(errno);
            ::tcsetattr(fd, TCSANOW, &saved);
            ::close(fd);
            throw HostError(path + " cannot do RS-485 (TIOCSRS485: " + why +
                            "); use an adapter whose driver supports it, or one that switches by itself without --rs485");
        }
    }
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

bool SerialPort::Reopen() {
    // The failed descriptor goes first: it holds the lock on the device, and
    // while it is open a new open of the same node would meet that lock and
    // take this program for another.
    if (fd_ >= 0) {
        ::tcsetattr(fd_, TCSANOW, &saved_);
        ::close(fd_);
        fd_ = -1;
    }
    termios saved{};
    int fd = -1;
    try {
        fd = OpenConfigured(path_, line_, rs485_, saved);
    } catch (const HostError &) {
        return false;
    }
    fd_ = fd;
    saved_ = saved;
    isPty_ = IsPtySlave(fd);
    Reopened();
    return true;
}

SerialPort::~SerialPort() {
    if (fd_ < 0) return;  // a reopen that did not succeed left none
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);  // releases the flock as well
}

bool SerialPort::WriteAll(std::span<const uint8_t> bytes) {
    // Generous: the bytes' own time on the line, plus a second.
    const int64_t bound = static_cast<int64_t>(bytes.size()) * CharacterMicros(line_) + 1'000'000;
    const bool sent =
        WriteAllBefore(fd_, bytes, Clock::now() + std::chrono::microseconds(bound)) && WaitUntilSent(bound);
    if (!sent) Fail(errno);
    return sent;
}

std::string SerialPort::DescribeFailure(int error) const {
    // A pty slave reads the end of the file, or EIO, once the master side
    // is closed: the program that served it has gone.
    if (isPty_ && (error == 0 || error == EIO)) return "the pty was closed by the other side (the simulator went away?)";
    if (error == 0 || error == EIO) return "the device hung up (a USB adapter unplugged?)";
    if (error == ETIMEDOUT) return "the port did not take the bytes in time (flow control held?)";
    return LinePort::DescribeFailure(error);
}

bool SerialPort::WaitUntilSent(int64_t boundMicros) {
    // Polls the output queue rather than calling tcdrain, which can block
    // for good on a pty whose other end stops reading.
    const auto deadline = Clock::now() + std::chrono::microseconds(boundMicros);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return ::tcdrain(fd_) == 0;
        if (queued == 0) return true;
        if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void SerialPort::DiscardInput() {
    ::tcflush(fd_, TCIFLUSH);
    ClearBuffer();
}

}  // namespace cnet::host
