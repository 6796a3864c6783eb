// Runs a program of the project as a child process, for tests that need the
// real thing on the other end of a pty.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace cnet::test {

class ChildProcess {
public:
    // Starts `args[0]` with its stdout and stderr on one pipe.
    // `directory`: where the child runs (empty: here).
    explicit ChildProcess(const std::vector<std::string> &args, const std::string &directory = "");
    ~ChildProcess();  // kills it if still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Output up to and including the first line that contains `text`, or
    // everything read when the wait ran out or the child closed its output.
    std::string ReadUntil(const std::string &text, std::chrono::milliseconds wait);
    void Signal(int signal);
    // Waits for the exit; the exit code, or 128 + the signal.
    int Wait();
    // Everything the child printed after what ReadUntil returned, up to its exit.
    std::string RestOfOutput();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
    int status_ = -1;
};

// Runs a program to its end: its exit code and its output.
int RunProgram(const std::vector<std::string> &args, std::string &output);

}  // namespace cnet::test
