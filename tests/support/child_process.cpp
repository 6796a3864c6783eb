/*
 * Forks and execs a program with stdout and stderr joined in one pipe, then lets a test read that
 * output, signal the child and collect its exit. Bytes read beyond a returned line wait in
 * buffered_, which ReadUntil and RestOfOutput both drain. status_ stays negative until the child
 * has been reaped, which keeps later calls from signalling or waiting on a pid that may belong to
 * another process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace cnet::test {

ChildProcess::ChildProcess(const std::vector<std::string> &args, const std::string &directory) {
    int pipeFds[2];
    // Close-on-exec drops both pipe ends at exec, while the dup2 copies on 1 and 2 stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Comes before execv, so a relative args[0] is looked up from the new directory.
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Wait();
    }
    if (output_ >= 0) ::close(output_);
}

std::string ChildProcess::ReadUntil(const std::string &text, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Searches the whole buffer each round, so text split across two reads is still found.
        if (const size_t at = buffered_.find(text); at != std::string::npos) {
            const size_t end = buffered_.find('\n', at);
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end + 1);
                buffered_.erase(0, end + 1);
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[512];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffered_.append(chunk, static_cast<size_t>(n));
    }
    std::string all;
    all.swap(buffered_);
    return all;
}

void ChildProcess::Signal(int signal) {
    if (status_ < 0) ::kill(pid_, signal);
}

int ChildProcess::Wait() {
    if (status_ >= 0) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL gives 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

std::string ChildProcess::RestOfOutput() {
    std::string all;
    all.swap(buffered_);
    char chunk[512];
    for (ssize_t n; (n = ::read(output_, chunk, sizeof chunk)) > 0;)
        all.append(chunk, static_cast<size_t>(n));
    return all;
}

int RunProgram(const std::vector<std::string> &args, std::string &output) {
    ChildProcess child(args);
    // Read before waiting: a child blocked on a full pipe would never exit.
    output = child.RestOfOutput();
    return child.Wait();
}

}  // namespace cnet::test
