// A person asking a program to stop, and its terminal: SIGINT and SIGTERM
// on Linux; Ctrl-C, Ctrl-Break and the console window closing on Windows.
// The request sets a flag that the program's waits look at.
#pragma once

#include <csignal>
#include <cstdio>

namespace cnet::base {

// From now on a stop request sets `flag` to its signal's number: SIGINT
// (Ctrl-C, Ctrl-Break) or SIGTERM (kill; on Windows the console closing).
// On Linux the handler has no SA_RESTART, so a request also ends the
// system wait it interrupts. `flag` must outlive the program's run.
void SetFlagOnStopRequest(volatile std::sig_atomic_t &flag);

// A write to a pipe or socket whose reader went away fails (EPIPE) instead
// of ending the program. Windows has no such signal.
void IgnoreBrokenPipes();

// Whether the stream is a terminal (a console on Windows).
bool IsTerminal(std::FILE *stream);

}  // namespace cnet::base
