/*
 * Starts the program on a pty, reads the slave's path from its banner and holds that slave open
 * until the child is gone.
 */
#include "tests/support/cnetsim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace cnet::test {

CnetsimProcess::CnetsimProcess(const std::string &program, const std::vector<std::string> &options) {
    std::vector<std::string> args{program, "--pty"};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(args);
    // "cnetsim: station 1 on /dev/pts/3, 9600 baud"
    const std::string banner = process_->ReadUntil(" on /dev/", std::chrono::seconds(30));
    const size_t at = banner.find(" on ");
    // The example banner yields /dev/pts/3, cut at the comma. Without " on " the path stays empty
    // and nothing is opened.
    if (at != std::string::npos) path_ = banner.substr(at + 4, banner.find_first_of(" ,", at + 4) - (at + 4));
    if (!path_.empty()) hold_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

CnetsimProcess::~CnetsimProcess() {
    process_.reset();  // cnetsim goes first, then its pty's number
    if (hold_ >= 0) ::close(hold_);
}

std::string CnetsimProcess::Stop() {
    process_->Signal(SIGTERM);
    // Drains the pipe before Wait, so the child cannot block while printing.
    std::string output = process_->RestOfOutput();
    process_->Wait();
    return output;
}

}  // namespace cnet::test
