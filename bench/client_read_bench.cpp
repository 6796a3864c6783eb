// The C++ side of bench/python_bench.py: N reads of COUNT words through the
// client connection, as cnetctl makes them (the values decoded for the
// table), on a line or on the embedded simulator, timed in one run.
//   cnet_client_read_bench [--port PORT] [--baud BAUD] [--words COUNT] [--reads N]
// Prints "microseconds per read: X".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/connection.h"
#include "client/value_io.h"
#include "host/line_options.h"

int main(int argc, char **argv) {
    using namespace cnet;
    client::ConnectionOptions options;
    options.quiet = true;
    int words = 60, reads = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port") {
            options.port = argv[i + 1];
        } else if (option == "--baud") {
            options.line = host::ParseLineOptions(std::atoi(argv[i + 1]), "none", 8, 1);
        } else if (option == "--words") {
            words = std::atoi(argv[i + 1]);
        } else if (option == "--reads") {
            reads = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "cnet_client_read_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    try {
        client::Connection connection(options);
        const client::ReadPlan plan =
            client::PlanRead(client::ParseAddress("D0"), words, client::ValueType::kU16);
        const auto check = [&connection](int32_t result) {
            if (result != DRV_OK) throw client::ToolError(client::ExitCodeFor(result), connection.Explain(result));
        };
        size_t values = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < reads; ++i) {
            values += client::ReadRows(connection, options.station, plan, client::ValueType::kU16,
                                       client::WordOrder::kHighFirst, check)
                          .size();
        }
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        std::printf("microseconds per read: %.2f (%zu values)\n", us / reads, values);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cnet_client_read_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
