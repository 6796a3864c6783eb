/*
 * Turns the arguments after "cnetgw fleet" into FleetOptions and hands them to RunFleet, whose
 * result becomes the exit code. Help and unusable command lines return before that call.
 */
#include "tools/cnetgw/fleet_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/fleet/fleet_watch.h"

int FleetCommand(int argc, char **argv, const volatile std::sig_atomic_t *stop) {
    cnet::gateway::FleetOptions options;
    // Text and seconds as typed; converted after parsing into the flag and the milliseconds that
    // options holds.
    std::string format = "table";
    double interval = 2.0;
    CLI::App app("cnetgw fleet: every gateway under a prefix, from their status topics on the broker",
                 "cnetgw fleet");
    // capture_default_str copies the value held now into the help text, so defaults must be set
    // before this.
    app.add_option("--broker", options.broker, "the broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->type_name("URI")
        ->capture_default_str();
    app.add_option("--prefix", options.prefix, "the gateways' [mqtt] prefix")->capture_default_str();
    app.add_option("--format", format, "table (for people) or json (one document per refresh)")
        ->check(CLI::IsMember({"table", "json"}))
        ->capture_default_str();
    app.add_flag("--once", options.once, "print what the broker holds once, then exit");
    app.add_option("--interval", interval, "seconds between refreshes")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    app.add_option("--username", options.username, "the broker's user (the password from CNETGW_MQTT_PASSWORD)");
    app.footer("Exit codes: 0 stopped by SIGINT or SIGTERM (or printed once), 1 the broker cannot be reached,\n"
               "2 a command line that cannot be used.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // Success derives from ParseError, so it is caught first; otherwise --help would return 2.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "cnetgw fleet: %s (see cnetgw fleet --help)\n", e.what());
        return 2;
    }
    options.json = format == "json";
    // The range check keeps this within 100 to 3600000, which fits an int; fractions of a
    // millisecond are cut off.
    options.intervalMs = static_cast<int>(interval * 1000);
    // Unset leaves options.password as it was.
    if (const char *password = std::getenv("CNETGW_MQTT_PASSWORD")) options.password = password;
    return cnet::gateway::RunFleet(options, stop, stdout);
}
