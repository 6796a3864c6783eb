/*
 * Connects to an MQTT broker, subscribes to the status topics under a prefix and prints what they
 * add up to, once or at an interval. The library's network thread runs the callbacks, which feed
 * the board and set flags; the calling thread polls those flags and does the printing. Both work
 * on one Watch, whose mutex covers the board. Options are checked before the library is set up,
 * and the network thread is stopped before the client and the Watch go away.
 */
#include "gateway/fleet/fleet_watch.h"

#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "gateway/core/clock.h"
#include "gateway/core/config.h"
#include "gateway/core/log.h"
#include "gateway/fleet/fleet_board.h"

namespace cnet::gateway::inline fleet {

namespace {

struct Watch {
    explicit Watch(const std::string &prefix) : board(prefix), filters{prefix + "/+/status", prefix + "/+/+/status"} {}
    std::mutex mutex;
    FleetBoard board;
    std::string filters[2];
    std::atomic<int> connected{0};  // 0 not yet, 1 accepted, -1 refused
    std::atomic<bool> subscribed{false};
    std::atomic<int64_t> lastMessageMs{0};
    std::string refusal;
};

// Renders under the lock, so that no message changes the board halfway, but writes after releasing
// it: a slow terminal or pipe then does not hold up the message callback.
void Print(Watch &watch, const FleetOptions &options, std::FILE *out, bool clear) {
    std::string text;
    {
        std::lock_guard lock(watch.mutex);
        const int64_t now = NowMs();
        text = options.json ? RenderJson(watch.board.Rows(), options.prefix, now) + "\n"
                            : RenderTable(watch.board.Rows(), options.prefix, now);
    }
    if (clear) text = "\033[H\033[2J" + text;
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

}  // namespace

// Returns 2 for options it cannot use, before any connection is tried, and 1 when the broker
// cannot be reached or refuses.
int RunFleet(const FleetOptions &options, const volatile std::sig_atomic_t *stop, std::FILE *out) {
    const Result<BrokerAddress> parsed = ParseBrokerUri(options.broker);
    if (!parsed) {
        Logf("fleet: --broker %s: %s", options.broker.c_str(), parsed.why().c_str());
        return 2;
    }
    const BrokerAddress &broker = *parsed;
    // The gateways' prefix: one or more topic levels, no wildcard.
    if (options.prefix.empty() || options.prefix.find_first_of("+#") != std::string::npos ||
        options.prefix.front() == '/' || options.prefix.back() == '/' ||
        options.prefix.find("//") != std::string::npos) {
        Logf("fleet: --prefix '%s' is no topic prefix: levels such as plant or plant/hall, without + or #",
             options.prefix.c_str());
        return 2;
    }
    Watch watch(options.prefix);
    mosquitto_lib_init();
    // Without a client id the library makes one up, and with a clean session the broker keeps
    // nothing between connections. Each callback gets &watch back as its second argument.
    mosquitto *client = mosquitto_new(nullptr, true, &watch);
    if (client == nullptr) {
        Log("fleet: cannot make an MQTT client");
        return 1;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (broker.tls) mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    if (!options.username.empty()) {
        mosquitto_username_pw_set(client, options.username.c_str(),
                                  options.password.empty() ? nullptr : options.password.c_str());
    }
    // Runs after a reconnect too: the session is clean, so the subscriptions have to be made anew
    // each time.
    mosquitto_connect_callback_set(client, [](mosquitto *c, void *self, int rc) {
        auto &w = *static_cast<Watch *>(self);
        if (rc != 0) {
            // The text goes in before the flag, because the waiting thread reads it once it sees
            // -1.
            w.refusal = mosquitto_connack_string(rc);
            w.connected = -1;
            return;
        }
        w.connected = 1;
        char *filters[2] = {w.filters[0].data(), w.filters[1].data()};
        mosquitto_subscribe_multiple(c, nullptr, 2, filters, 1, 0, nullptr);
    });
    mosquitto_subscribe_callback_set(client, [](mosquitto *, void *self, int, int, const int *) {
        static_cast<Watch *>(self)->subscribed = true;
    });
    mosquitto_message_callback_set(client, [](mosquitto *, void *self, const mosquitto_message *m) {
        auto &w = *static_cast<Watch *>(self);
        const int64_t now = NowMs();
        {
            std::lock_guard lock(w.mutex);
            w.board.Take(m->topic, std::string_view(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)),
                         m->retain, now);
        }
        // Set for a message the board did not take as well: it only tells the once mode that the
        // broker is still sending.
        w.lastMessageMs = now;
    });
    mosquitto_reconnect_delay_set(client, 1, 10, true);
    const int rc = mosquitto_connect(client, broker.host.c_str(), broker.port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        Logf("fleet: cannot reach the broker %s: %s", options.broker.c_str(),
                     rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        mosquitto_destroy(client);
        return 1;
    }
    mosquitto_loop_start(client);
    const auto stopped = [stop] { return stop != nullptr && *stop != 0; };
    // The broker's answer, and the subscriptions'.
    const auto start = std::chrono::steady_clock::now();
    // One deadline for all the waits: with waitMs 5000, a broker that accepts after 1200 ms leaves
    // 3800 ms for the subscription and the stored messages together.
    const auto within = [&](int ms) { return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms); };
    while (!stopped() && watch.connected == 0 && within(options.waitMs)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int code = 0;
    if (watch.connected != 1) {
        Logf("fleet: the broker %s %s", options.broker.c_str(),
                     watch.connected == -1 ? ("refused the connection: " + watch.refusal).c_str()
                                           : "did not answer");
        code = 1;
    } else if (options.once) {
        // What the broker holds comes at once after the subscription: done
        // when nothing came for half a second, or at the wait's end.
        while (!stopped() && !watch.subscribed && within(options.waitMs)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t subscribedMs = NowMs();
        // The quiet half second counts from the later of the subscription's answer and the last
        // message: subscribed at 10000 and last message at 10200 ends the wait at 10700, no
        // message at all at 10500.
        while (!stopped() && within(options.waitMs) &&
               NowMs() - std::max<int64_t>(watch.lastMessageMs, subscribedMs) < 500) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Print(watch, options, out, false);
    } else {
        const bool terminal = !options.json && ::isatty(::fileno(out));
        while (!stopped()) {
            Print(watch, options, out, terminal);
            if (!terminal && !options.json) std::fputc('\n', out);
            // Slept in slices of 50 ms, so that a stop is noticed soon even with a long interval.
            for (int waited = 0; waited < options.intervalMs && !stopped(); waited += 50) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    mosquitto_disconnect(client);
    // The callbacks use watch, a local of this function, so their thread has to end before the
    // client is destroyed and the function returns.
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    return code;
}

}  // namespace cnet::gateway::inline fleet
