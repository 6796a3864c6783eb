// cnetsim on a pty, as a child process of a test: the real simulator
// program on the other end of the line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace cnet::test {

class CnetsimProcess {
public:
    // Starts `cnetsim --pty` with the options and waits for its banner.
    CnetsimProcess(const std::string &program, const std::vector<std::string> &options);

    // The pty slave to open as the serial port; empty when cnetsim did not start.
    const std::string &path() const { return path_; }
    ChildProcess &process() { return *process_; }
    // SIGTERM, then everything it printed on the way out.
    std::string Stop();

private:
    std::unique_ptr<ChildProcess> process_;
    std::string path_;
};

}  // namespace cnet::test
