// The fleet view at work: an MQTT 3.1.1 subscriber (which every broker the
// gateways use speaks, nats-server's MQTT interface too) to the status
// topics under a prefix, feeding a FleetBoard, and the loop that prints the
// board: refreshed until stopped, or once when the broker has handed over
// what it holds.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

namespace cnet::gateway::inline fleet {

struct FleetOptions {
    std::string broker = "mqtt://127.0.0.1:1883";  // mqtt:// or mqtts:// (the system's CAs)
    std::string prefix = "cnet";
    std::string username;  // the password from CNETGW_MQTT_PASSWORD, as the gateway takes it
    std::string password;
    bool json = false;
    bool once = false;
    int intervalMs = 2000;  // between refreshes
    int waitMs = 5000;      // for the broker, and with `once` for what it holds
};

// Runs the view: 0 when stopped (or printed once), 1 when the broker
// cannot be reached (said on stderr). Stops when *stop becomes non-zero.
int RunFleet(const FleetOptions &options, const volatile std::sig_atomic_t *stop, std::FILE *out);

}  // namespace cnet::gateway::inline fleet
