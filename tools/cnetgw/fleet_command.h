// cnetgw fleet: the fleet view's command line (gateway/fleet does the work).
#pragma once

#include <csignal>

// `argv[0]` is "fleet"; the exit code. Ends when *stop becomes non-zero.
int FleetCommand(int argc, char **argv, const volatile std::sig_atomic_t *stop);
