// iaxphone register SERVER: registers or unregisters and prints the verdict.
#include "phone.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace iaxphone {
namespace {

// Seconds allowed for the whole command, used when opts.timeout is 0.
constexpr int kDefaultRegisterTimeoutS = 10;

// APPARENT ADDRESS in either form (16 octets IPv4, 28 IPv6), as
// 1.2.3.4:4569 or [2001:db8::1]:4569.
std::string apparent_address(const iax_event *e) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // An empty result means the event carries no usable address; add_server_answer then leaves the
    // key out of the report.
    if (iax_event_get_apparent_addr(e, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return {};
    char text[64];
    iax_addr_to_string(reinterpret_cast<sockaddr *>(&a), len, text, sizeof text);
    return text;
}

// DATE TIME packs, from bit 0 up: seconds / 2 (5 bits), minutes (6), hours
// (5), day (5), month (4), years since 2000 (7).
std::string datetime_text(uint32_t v) {
    // Zero counts as no date: decoded, it would print month 00 and day 00.
    if (v == 0)
        return {};
    char buf[32];
    // For example 0x306573CA gives year 24, month 3, day 5, 14 hours, 30 minutes and 10 two-second
    // units: "2024-03-05 14:30:20". The seconds printed are always even.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 2000 + (v >> 25),
                  (v >> 21) & 0xf, (v >> 16) & 0x1f, (v >> 11) & 0x1f, (v >> 5) & 0x3f,
                  (v & 0x1f) * 2);
    return buf;
}

// Serves acceptance and rejection alike, adding a key only for what the server sent.
void add_server_answer(CallReport &report, const iax_event *ev) {
    const iax_ies &ies = ev->ies;
    auto add = [&report](const char *key, Json value) {
        report.extra.emplace_back(key, std::move(value));
    };
    if (ies.refresh)
        add("refresh_s", ies.refresh);
    if (std::string a = apparent_address(ev); !a.empty())
        add("apparent_address", a);
    // A negative count means none was sent, so 0 is still reported, as no new and no old messages.
    // A count of 0x0203 gives 3 new and 2 old.
    if (ies.msgcount >= 0) {
        // New messages in the low byte, old ones in the high byte.
        add("messages_new", ies.msgcount & 0xff);
        add("messages_old", (ies.msgcount >> 8) & 0xff);
    }
    if (std::string d = datetime_text(ies.datetime); !d.empty())
        add("date_time", d);
    if (ies.cause)
        add("cause", std::string(ies.cause));
}

} // namespace

int run_register(const Options &opts) {
    CallReport report;
    report.command = opts.unregister ? "unregister" : "register";
    report.peer = opts.target;
    std::string err;
    UdpTransport net;
    // The library starts only once the socket is open, and err holds the message of whichever step
    // failed.
    if (!net.open(opts.bind, opts.port < 0 ? 0 : opts.port, err) || !start_library(net, opts, err))
        return finish(report, opts, kExitFailure, "failed", err);
    install_signal_handlers();
    // A secret in the options wins over the environment variable.
    std::string secret = opts.secret;
    if (secret.empty())
        if (const char *env = std::getenv("IAXPHONE_SECRET"))
            secret = env;
    iax_session *session = iax_session_new();
    if (!session)
        return finish(report, opts, kExitFailure, "failed", "out of memory");
    // No secret is passed as null, not as an empty string. The pointer refers into secret, which
    // must stay unchanged until the call below.
    const char *sec = secret.empty() ? nullptr : secret.c_str();
    int rc = opts.unregister
                 ? iax_unregister(session, opts.target.c_str(), opts.user.c_str(), sec, nullptr)
                 : iax_register(session, opts.target.c_str(), opts.user.c_str(), sec, opts.refresh);
    if (rc < 0) {
        // Copy the message before iax_destroy, since a later library call may replace it.
        std::string why = iax_errstr;
        iax_destroy(session);
        return finish(report, opts, kExitFailure, "failed",
                      "cannot register with " + opts.target + ": " + why);
    }
    const int64_t start = now_ms();
    // Widened to 64 bits before the multiplication; the default gives 10000 ms.
    const int64_t timeout_ms =
        int64_t{opts.timeout ? opts.timeout : kDefaultRegisterTimeoutS} * 1000;
    Outcome outcome;
    bool done = false;
    // Every event is noted in the report, even one for another session or after the verdict, but
    // only the first verdict for this session sets the outcome.
    auto on_event = [&](iax_event *ev) {
        note_event(report, ev, start);
        if (ev->session != session || done)
            return;
        if (ev->kind == IAX_EV_REGACK) {
            add_server_answer(report, ev);
            outcome = {0, "REGACK", ""};
            done = true;
        } else if (ev->kind == IAX_EV_REGREJ) {
            add_server_answer(report, ev);
            outcome = {kExitFailure, "REGREJ",
                       "registration rejected" +
                           (ev->ies.cause ? ": " + printable(ev->ies.cause) : std::string())};
            done = true;
        } else if (ev->kind == IAX_EV_TIMEOUT) {
            outcome = {kExitFailure, "timeout", "no answer from " + opts.target};
            done = true;
        }
    };
    // The signal is tested before the deadline, so an interrupt wins when both are due. A verdict
    // from pump_events ends the loop before the deadline is tested again, so an answer arriving
    // during the last wait still counts.
    while (!done) {
        if (pending_signal()) {
            outcome = interrupted();
            break;
        }
        if (now_ms() - start >= timeout_ms) {
            outcome = {kExitFailure, "timeout",
                       "no answer from " + opts.target + " within " +
                           std::to_string(timeout_ms / 1000) + " s"};
            break;
        }
        pump_events(net, 50, on_event);
    }
    iax_destroy(session);
    report.datagrams_sent = net.datagrams_sent;
    report.datagrams_received = net.datagrams_received;
    report.extra.emplace_back("call_token_exchange", net.call_tokens_received > 0);
    return finish(report, opts, outcome.status, outcome.result, outcome.error);
}

} // namespace iaxphone
