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
    ~CnetsimProcess();
    CnetsimProcess(const CnetsimProcess &) = delete;
    CnetsimProcess &operator=(const CnetsimProcess &) = delete;

private:
    std::unique_ptr<ChildProcess> process_;
    std::string path_;
    // The pty's slave, held open and never read, for as long as this object
    // lives. The kernel gives a freed pty number to the next pty made, and
    // tests run side by side: a gateway or host of this test that keeps
    // reopening the path after cnetsim was killed or stopped would otherwise
    // open (and lock) another test's new pty of the same number. Held, the
    // number stays this test's, and the path stays dead once cnetsim is gone.
    int hold_ = -1;
};

}  // namespace cnet::test
