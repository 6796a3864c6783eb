#include "base/stop_request.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace cnet::base {
namespace {

volatile std::sig_atomic_t *gFlag = nullptr;

#ifdef _WIN32
// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (gFlag == nullptr) return FALSE;
    *gFlag = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    return TRUE;
}
#else
void OnSignal(int signal) {
    if (gFlag != nullptr) *gFlag = signal;
}
#endif

}  // namespace

void SetFlagOnStopRequest(volatile std::sig_atomic_t &flag) {
    gFlag = &flag;
#ifdef _WIN32
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction stop {};
    stop.sa_handler = OnSignal;  // no SA_RESTART: a signal ends the wait it interrupts
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
#endif
}

void IgnoreBrokenPipes() {
#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN);
#endif
}

bool IsTerminal(std::FILE *stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

}  // namespace cnet::base
