// Lines beyond a local serial port: a serial device server over loopback
// TCP (cnetsim --tcp, or a scripted server), and RS-485 adapters: the
// kernel mode refused clearly on a pty, and adapters that echo.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"

namespace {

using namespace std::chrono_literals;

// cnetsim --tcp on a free loopback port.
class TcpSimulator {
public:
    explicit TcpSimulator(const std::vector<std::string> &options = {}, int port = 0) { Start(options, port); }
    void Start(const std::vector<std::string> &options, int port) {
        std::vector<std::string> args{CNETSIM_PATH, "--tcp", "127.0.0.1:" + std::to_string(port), "--no-pace"};
        args.insert(args.end(), options.begin(), options.end());
        process_ = std::make_unique<cnet::test::ChildProcess>(args);
        const std::string banner = process_->ReadUntil(" on tcp ", std::chrono::seconds(30));
        const size_t at = banner.find("127.0.0.1:");
        port_ = at == std::string::npos ? 0 : std::stoi(banner.substr(at + 10));
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    cnet::test::ChildProcess &process() { return *process_; }

private:
    std::unique_ptr<cnet::test::ChildProcess> process_;
    int port_ = 0;
};

int Cnetctl(std::vector<std::string> args, std::string &out) {
    args.insert(args.begin(), CNETCTL_PATH);
    args.push_back("-q");
    return cnet::test::RunProgram(args, out);
}

TEST(TcpLine, ReadsAndWritesThroughADeviceServer) {
    TcpSimulator sim;
    ASSERT_NE(sim.port(), 0);
    std::string out;
    ASSERT_EQ(Cnetctl({"write", "D7", "4321", "-p", sim.url()}, out), 0) << out;
    ASSERT_EQ(Cnetctl({"read", "D7", "-p", sim.url(), "-f", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD7,4321,0x10E1\n");
    EXPECT_EQ(Cnetctl({"read", "D7", "-p", "tcp://127.0.0.1:1"}, out), 5) << out;  // nobody listens
    EXPECT_NE(out.find("cannot connect to tcp://127.0.0.1:1"), std::string::npos) << out;
    EXPECT_EQ(Cnetctl({"read", "D7", "-p", sim.url(), "--rs485"}, out), 2) << out;
}

// One client at a time: a second is refused while the first is connected.
TEST(TcpLine, ASecondClientIsRefused) {
    TcpSimulator sim;
    const auto connectTo = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(sim.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        return fd;
    };
    const int first = connectTo();
    std::this_thread::sleep_for(200ms);
    const int second = connectTo();
    timeval wait{2, 0};
    ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    EXPECT_EQ(::recv(second, &byte, 1, 0), 0);  // closed by the server
    ::close(second);
    ::close(first);
}

// A server that closes in the middle of an answer, then takes the next
// connection and answers properly: the host reconnects for the next attempt.
TEST(TcpLine, ServerClosingMidAnswerThenReconnect) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::listen(listener, 2);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::thread server([listener] {
        // "<ACK>01rSB01021234<ETX>" and its check.
        const std::string answer = "\x06" "01rSB01021234\x03" "FE";
        for (int connection = 0; connection < 2; ++connection) {
            const int c = ::accept(listener, nullptr, nullptr);
            char request[21];
            size_t got = 0;
            while (got < sizeof request) {
                const ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            const std::string part = connection == 0 ? answer.substr(0, 7) : answer;
            ::send(c, part.data(), part.size(), 0);
            if (connection == 1) std::this_thread::sleep_for(300ms);
            ::close(c);
        }
    });
    std::string out;
    const int code = Cnetctl({"read", "D0", "-p", "tcp://127.0.0.1:" + std::to_string(port), "--type", "hex",
                              "--retries", "3", "--timeout", "300", "--trace"},
                             out);
    server.join();
    ::close(listener);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("the connection was closed by the other side after 7 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("0x1234"), std::string::npos) << out;
}

// Half-open: the server stops answering (frozen); the client times out,
// and carries on when it answers again. Restarted on the same port, the
// poll reconnects by itself.
TEST(TcpLine, HalfOpenAndRestartedServers) {
    TcpSimulator sim;
    std::string out;
    sim.process().Signal(SIGSTOP);
    EXPECT_EQ(Cnetctl({"read", "D0", "-p", sim.url(), "--timeout", "200", "--retries", "1"}, out), 3) << out;
    sim.process().Signal(SIGCONT);
    EXPECT_EQ(Cnetctl({"read", "D0", "-p", sim.url()}, out), 0) << out;

    const std::string url = sim.url();
    cnet::test::ChildProcess poll({CNETCTL_PATH, "poll", "D0", "-p", url, "-i", "100", "-c", "40", "--timeout", "200",
                                   "--retries", "1", "-q"});
    std::this_thread::sleep_for(600ms);
    sim.process().Signal(SIGKILL);
    sim.process().Wait();
    std::this_thread::sleep_for(600ms);
    sim.Start({}, sim.port());
    const std::string rest = poll.RestOfOutput();
    EXPECT_EQ(poll.Wait(), 5) << rest;  // rounds failed while the server was away
    const size_t gone = rest.find("round ");
    ASSERT_NE(gone, std::string::npos) << rest;
    EXPECT_NE(rest.find("round 40\n", gone), std::string::npos) << rest;  // the last round read again
}

// RS-485: a pty cannot do the kernel mode, and says so.
TEST(Rs485, APortThatCannotDoItIsAClearError) {
    cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace"});
    std::string out;
    EXPECT_EQ(Cnetctl({"read", "D0", "-p", sim.path(), "--rs485", "--rs485-delay-before", "1"}, out), 5) << out;
    EXPECT_NE(out.find("cannot do RS-485 (TIOCSRS485"), std::string::npos) << out;
}

// An adapter that hears itself: with --echo the echo is read back and
// checked; without, it looks like noise; a damaged echo is a collision.
TEST(Rs485, EchoIsReadBackAndChecked) {
    cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--echo", "--echo-damage", "3"});
    std::string out;
    EXPECT_EQ(Cnetctl({"write", "D3", "99", "-p", sim.path(), "--echo"}, out), 0) << out;
    EXPECT_EQ(Cnetctl({"read", "D3", "-p", sim.path(), "--echo", "-f", "csv"}, out), 0) << out;
    EXPECT_EQ(out, "address,value,hex\nD3,99,0x0063\n");
    // Echo 3 is damaged: the attempt fails as a port failure, the retry works.
    EXPECT_EQ(Cnetctl({"read", "D3", "-p", sim.path(), "--echo", "--trace"}, out), 0) << out;
    EXPECT_NE(out.find("[frame 1, attempt 2]"), std::string::npos) << out;
    EXPECT_EQ(Cnetctl({"read", "D3", "-p", sim.path(), "--echo", "--retries", "1"}, out), 0) << out;
    EXPECT_EQ(Cnetctl({"read", "D3", "-p", sim.path(), "--timeout", "200", "--retries", "1"}, out), 4) << out;
    EXPECT_NE(out.find("bytes of noise before the answer"), std::string::npos) << out;
}

}  // namespace
