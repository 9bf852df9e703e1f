#include "options.h"

#include "audio_device.h"
#include "manual.h"
#include "plot.h"
#include "report.h"

#include <CLI/CLI.hpp>
#include <iaxkit/iaxkit.h>

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>

#ifndef IAXPHONE_VERSION
// Stands in when the build defines no version, so version_text still compiles and prints a line.
#define IAXPHONE_VERSION "unknown"
#endif

namespace iaxphone {
namespace {

// Gives each command its own bit, so that a set of commands fits in OptionSpec::commands. The
// enumerator values must stay below the number of bits in unsigned.
constexpr unsigned bit(Command c) {
    return 1u << static_cast<unsigned>(c);
}
constexpr unsigned kCall = bit(Command::call);
constexpr unsigned kAnswer = bit(Command::answer);
constexpr unsigned kReg = bit(Command::reg);
constexpr unsigned kDemo = bit(Command::demo);
constexpr unsigned kLoad = bit(Command::load);
// A new command needs its bit added here too, or options marked kAll will not be offered for it.
constexpr unsigned kAll = kCall | kAnswer | kReg | kDemo | kLoad;
// Leaves out load, so rows that suit load as well add kLoad themselves.
constexpr unsigned kCallLike = kCall | kAnswer | kDemo;

// Help is wrapped to this width, option texts starting at kColumn.
constexpr size_t kWidth = 79;
// Option texts are therefore wrapped to 79 - 28 = 51 characters. The formatter gets the same
// column, and the two must agree for the right edge to hold.
constexpr size_t kColumn = 28;

// The strings must not be null: an absent operand is the empty string, because the code tests its
// first character.
struct CommandSpec {
    Command command;
    const char *name;
    const char *operand;      // empty: none
    const char *operand_help; // what the operand is
    const char *summary;      // one line, for the list of commands
    const char *details;      // the rest of the command's help
};

constexpr CommandSpec kCommands[] = {
    {Command::call, "call", "DIAL",
     "[user[:secret]@]host[:port][/number[@context]]; the secret may come from IAXPHONE_SECRET",
     "Place a call.",
     "The server's MD5 challenge is answered from user and secret. Streams --play in real time, "
     "records the far end to --record, sends --dtmf after the answer and hangs up at the end of "
     "the file or after --seconds."},
    {Command::answer, "answer", "", "", "Wait for calls and answer them.",
     "Waits on --port (default 4569) for calls, accepts a format both sides have (the caller's "
     "choice when iaxphone speaks it, else --codec), rings, answers, and plays --play, echoes "
     "(--echo) or stays silent on a steady 20 ms clock; records with --record (one call at a "
     "time). Holds up to --max-concurrent calls at once; a call that finds every line taken "
     "waits a second for one before it hears \"Busy here\"; but a line whose caller has "
     "acknowledged nothing 1 s after the answer (a NEW from a forged address, say) is hung up "
     "and given to the newest waiting call, which alone waits up to 1 s more for such a line. "
     "Each call is reported as it ends "
     "(with --json, one JSON object a line). --max-calls ends after that many calls, however "
     "they ended. --register keeps a registration with a server fresh meanwhile. As a small local "
     "server: with --user NAME:SECRET (repeatable), --users-file or --secret, callers must prove "
     "a secret first (an MD5 challenge, or --auth plaintext), and a wrong one hears "
     "\"Authentication "
     "failed\"; --registrar accepts registrations of those users with REGACK, or refuses them with "
     "REGREJ."},
    {Command::reg, "register", "SERVER", "host[:port] of the registrar",
     "Register with a server, or unregister.",
     "Registers (or with --unregister, unregisters) --user with SERVER and prints the server's "
     "answer. Exits 0 on REGACK, 1 on REGREJ or time-out."},
    {Command::demo, "demo", "", "", "A whole call on loopback, its audio checked.",
     "An answering and a calling endpoint on loopback, a generated test signal (tones and DTMF "
     "digits) sent through the call, the far side recorded to demo-received.wav (or --record) "
     "and a report. Exits 0 only when the call completed and the audio arrived."},
    {Command::load, "load", "DIAL",
     "[user[:secret]@]host[:port][/number[@context]]; the secret may come from IAXPHONE_SECRET",
     "Place many calls to test a service.",
     "Places --calls calls at --rate new calls a second, at most --concurrent at once, each "
     "holding --duration seconds with voice both ways (--audio, or a generated signal, looped) "
     "and --dtmf digits (default 123), then hanging up. A progress line on a terminal; a final "
     "report of the calls, set-up times (NEW to ANSWER), loss, jitter and CPU, as text or with "
     "--json as one JSON object. Failed counts every call that did not complete; rejected "
     "(or busy) and timed out are parts of it. Exits 0 only when no call failed. --calls-from "
     "gives each call its own dial string, user and secret; --stats-file writes periodic "
     "statistics. On a terminal, + and - raise and lower the rate by a tenth, and q stops "
     "placing calls and lets the active ones finish."},
};

// Where an option's value goes, and what it may be.
struct Target {
    enum Kind { text, number, decimal, flag, counter, list } kind;
    std::string Options::*text_field = nullptr;
    int Options::*int_field = nullptr;
    bool Options::*flag_field = nullptr;
    int min = 0, max = 0;
    double Options::*double_field = nullptr;
    double dmin = 0, dmax = 0;
    std::vector<std::string> Options::*list_field = nullptr;
};

constexpr Target text(std::string Options::*f) {
    return {Target::text, f, nullptr, nullptr};
}
constexpr Target number(int Options::*f, int min, int max) {
    return {Target::number, nullptr, f, nullptr, min, max};
}
constexpr Target decimal(double Options::*f, double min, double max) {
    return {Target::decimal, nullptr, nullptr, nullptr, 0, 0, f, min, max};
}
constexpr Target flag(bool Options::*f) {
    return {Target::flag, nullptr, nullptr, f};
}
constexpr Target counter(int Options::*f) {
    return {Target::counter, nullptr, f, nullptr};
}
// An option that may be given many times, each value kept in order.
constexpr Target list(std::vector<std::string> Options::*f) {
    return {Target::list, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, f};
}

// One row may serve several commands: the option is then added to each of their parsers, and all
// of them write to the same Options field.
struct OptionSpec {
    const char *names;   // CLI11 form: "-p,--port"
    const char *metavar; // empty for flags and counters
    const char *help;
    unsigned commands;
    Target target;
};

constexpr OptionSpec kOptions[] = {
    {"-p,--port", "N", "local UDP port (answer: default 4569; others: any free port)", kAll,
     number(&Options::port, 0, 65535)},
    {"-c,--codec", "NAME",
     "voice codec, any case, RFC 3551 names too (default ulaw; see iaxphone --list-codecs)",
     kCallLike | kLoad, text(&Options::codec_name)},
    {"-f,--play", "FILE", "audio file to send (any format libsndfile reads)", kCall | kAnswer,
     text(&Options::play)},
    {"-r,--record", "FILE", "write the far end's audio to this WAV file", kCallLike,
     text(&Options::record)},
    {"-d,--dtmf", "DIGITS", "DTMF digits to send after the answer (0-9, *, #, A-D)",
     kCall | kDemo | kLoad, text(&Options::dtmf)},
    {"-s,--seconds", "N", "hang up after N seconds of call", kCall | kAnswer,
     number(&Options::seconds, 1, 86400)},
    {"-e,--echo", "", "send every received voice frame back", kAnswer, flag(&Options::echo)},
    {"--device", "NAME",
     "live audio: capture what is sent from, and play what arrives on, this sound device "
     "(default, an index or a name from iaxphone --list-devices); the call's 20 ms clock then "
     "follows the device",
     kCall | kAnswer, text(&Options::device)},
    {"--null-audio", "", "no sound device and no file: silence goes out, nothing is played",
     kCall | kAnswer, flag(&Options::null_audio)},
    {"-n,--max-calls", "N", "end after N calls", kAnswer, number(&Options::max_calls, 1, INT_MAX)},
    {"--max-concurrent", "M", "calls held at once (default 100)", kAnswer,
     number(&Options::max_concurrent, 1, 100000)},
    {"--register", "USER:SECRET@SERVER",
     "stay registered with SERVER (host[:port]) while answering, refreshed before the interval "
     "the server granted runs out; the secret may come from IAXPHONE_SECRET",
     kAnswer, text(&Options::register_at)},
    {"--calls", "N", "calls to place in all (default 10)", kLoad,
     number(&Options::calls, 1, 10000000)},
    {"--rate", "R", "new calls a second (default 10; 0.5 is one every 2 s)", kLoad,
     decimal(&Options::rate, 0.01, 10000)},
    {"--concurrent", "C", "calls at once at most (default 10)", kLoad,
     number(&Options::concurrent, 1, 100000)},
    {"--duration", "S", "seconds each call holds after its answer (default 10)", kLoad,
     number(&Options::duration, 1, 86400)},
    {"--audio", "FILE", "audio file each call plays, looped (default: a generated signal)", kLoad,
     text(&Options::audio)},
    {"--stats-file", "FILE",
     "write a CSV row every --stats-interval: calls started, answered, failed and active, set-up "
     "percentiles and mean loss in that interval",
     kLoad, text(&Options::stats_file)},
    {"--stats-interval", "S", "seconds between the rows of --stats-file (default 10)", kLoad,
     number(&Options::stats_interval, 1, 3600)},
    {"--calls-from", "FILE",
     "CSV lines DIAL[,USER[,SECRET]] taken in turn, one a call (an empty DIAL is the operand's; "
     "'#' starts a comment)",
     kLoad, text(&Options::calls_from)},
    {"--bind", "ADDR",
     "local IPv4 or IPv6 address to listen and send on (default: every IPv4 address; :: for "
     "every address of both families)",
     kCall | kAnswer | kReg | kLoad, text(&Options::bind)},
    {"--plot", "FILE",
     "draw the run into FILE, PNG or SVG by its extension: each call's playout delay, jitter, "
     "round trip and losses over time; for load, the set-up times and the calls active",
     kCall | kAnswer | kDemo | kLoad, text(&Options::plot)},
    {"-u,--user", "NAME", "the name to register", kReg, text(&Options::user)},
    {"-u,--user", "NAME:SECRET",
     "a user callers and registrations may name, with its secret (repeatable); callers are then "
     "challenged",
     kAnswer, list(&Options::users)},
    {"--users-file", "FILE", "users as NAME:SECRET lines ('#' starts a comment)", kAnswer,
     text(&Options::users_file)},
    {"--secret", "S", "callers (and registrations) that name no known user must prove this secret",
     kAnswer, text(&Options::secret)},
    {"--auth", "md5|plaintext",
     "how callers and registrations are challenged (default md5: the secret never crosses the "
     "network)",
     kAnswer, text(&Options::auth)},
    {"--registrar", "",
     "accept registrations of the known users (all of them when none is given), challenged as "
     "callers are",
     kAnswer, flag(&Options::registrar)},
    {"--ring", "USER",
     "once USER registers, call it where it registered from (repeatable; with --registrar)",
     kAnswer, list(&Options::ring)},
    {"--secret", "S", "the secret for the server's challenge (or set IAXPHONE_SECRET)", kReg,
     text(&Options::secret)},
    {"--refresh", "SECONDS", "refresh interval to ask for (default 60)", kReg | kAnswer,
     number(&Options::refresh, 1, 65535)},
    {"--unregister", "", "withdraw the registration instead", kReg, flag(&Options::unregister)},
    {"-t,--timeout", "SECONDS",
     "give up when the peer has not answered by then (call 30, register 10, demo 10, load 30 "
     "for each call; answer: when no call came, default never)",
     kAll, number(&Options::timeout, 1, 3600)},
    {"--jitter", "MODE",
     "jitter buffer: fixed[:MS] (a margin of MS ms, default 40), adaptive[:LOSS%] (the delay that "
     "leaves about LOSS% of the last 500 frames late, default 0.5) or off",
     kCallLike | kLoad, text(&Options::jitter_text)},
    {"--caller-number", "NUM", "calling number to send", kCallLike | kLoad,
     text(&Options::caller_number)},
    {"--caller-name", "NAME", "calling name to send", kCallLike | kLoad,
     text(&Options::caller_name)},
    {"-j,--json", "", "print the final report as JSON on standard output", kAll,
     flag(&Options::json)},
    {"--allow-plaintext", "",
     "answer a challenge that offers only plaintext with the secret in clear (default: MD5 "
     "only, the secret is never sent)",
     kCall | kReg | kLoad, flag(&Options::allow_plaintext)},
    {"-v,--verbose", "",
     "more output: once, each event as it comes; twice, the library's debug log", kAll,
     counter(&Options::verbose)},
    {"-q,--quiet", "", "no status line and no text report; errors only (--json still prints)", kAll,
     counter(&Options::quiet)},
    {"--debug", "", "the library's debug log and frame trace on standard error (as -vv)", kAll,
     flag(&Options::debug)},
    {"--calltoken", "off|offered|required",
     "demand a call token before a call is opened: from callers that offer one, or from every "
     "caller (default off)",
     kAnswer, text(&Options::calltoken)},
    {"--trunk", "",
     "send voice as trunk frames: the calls with one peer share one datagram a tick (the "
     "answerer trunks toward each caller, load toward the server); the peer must take trunk "
     "frames",
     kCall | kAnswer | kLoad, flag(&Options::trunk)},
    {"--pcap", "FILE", "write every datagram sent and received to a pcap file", kAll,
     text(&Options::pcap)},
};

const CommandSpec &spec_of(Command command) {
    for (const CommandSpec &c : kCommands)
        if (c.command == command)
            return c;
    // Keeps the returned reference valid for a command without a row.
    return kCommands[0];
}

// Word-wraps text to lines of at most width characters (a longer word keeps
// its own line), joined with '\n'; CLI11 indents what follows each '\n' to
// the option column.
std::string wrap(std::string_view text, size_t width) {
    // The line variable counts the characters on the current output line. With width 6, "aa bbb
    // cc" becomes "aa bbb" and "cc": 2 + 1 + 3 just fits, while 6 + 1 + 2 does not.
    std::string out;
    size_t line = 0;
    while (!text.empty()) {
        size_t end = text.find(' ');
        std::string_view word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Skips the empty words that repeated or leading spaces produce, so runs of spaces shrink
        // to one.
        if (word.empty())
            continue;
        // A break needs something on the line already; without that test an overlong first word
        // would be preceded by an empty line.
        if (line > 0 && line + 1 + word.size() > width) {
            out += '\n';
            line = 0;
        } else if (line > 0) {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
    }
    return out;
}

// Takes plain decimal digits only, so signs, spaces and trailing text fail. On failure out keeps
// its old value, which lets callers parse directly into a field that holds a default.
bool parse_int(const std::string &s, int min, int max, int &out) {
    // Ten digits are enough for INT_MAX (2147483647), and the largest ten-digit value, 9999999999,
    // fits in long long, so the sum below cannot overflow.
    if (s.empty() || s.size() > 10)
        return false;
    long long v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + (ch - '0');
    }
    if (v < min || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Checked as text before CLI11 converts it, so the message names the range.
CLI::Validator range_check(int min, int max) {
    // CLI11 takes an empty string from a validator as acceptance and anything else as the error
    // message. The parsed number is dropped here; CLI11 converts the text itself.
    return CLI::Validator(
        [min, max](std::string &s) {
            int v;
            if (parse_int(s, min, max, v))
                return std::string();
            return "'" + s + "' is not a number from " + std::to_string(min) + " to " +
                   std::to_string(max);
        },
        "");
}

CLI::Validator decimal_check(double min, double max) {
    return CLI::Validator(
        [min, max](std::string &s) {
            char *end = nullptr;
            errno = 0;
            // An empty string skips strtod and leaves end null, which is why the condition below
            // tests s.empty() before it reads *end.
            double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
            // errno catches values outside the range of double, and *end catches trailing text:
            // "2x" stops at the x. Exponents are accepted, so "1e2" counts as 100.
            if (!s.empty() && errno == 0 && *end == '\0' && std::isfinite(v) && v >= min &&
                v <= max)
                return std::string();
            char range[64];
            std::snprintf(range, sizeof range, "%g to %g", min, max);
            return "'" + s + "' is not a number from " + range;
        },
        "");
}

CLI::Validator nonempty_check(const char *metavar) {
    // Only the pointer is captured, so metavar must outlive the parser. The table passes string
    // literals, which do.
    return CLI::Validator(
        [metavar](std::string &s) {
            return s.empty() ? std::string("needs a value (") + metavar + ")" : std::string();
        },
        "");
}

void add_option(CLI::App &sub, const OptionSpec &o, Options &opts) {
    std::string help = wrap(o.help, kWidth - kColumn);
    const Target &t = o.target;
    switch (t.kind) {
    case Target::text:
        sub.add_option(o.names, opts.*(t.text_field), help)
            ->type_name(o.metavar)
            ->check(nonempty_check(o.metavar));
        break;
    case Target::number:
        sub.add_option(o.names, opts.*(t.int_field), help)
            ->type_name(o.metavar)
            ->check(range_check(t.min, t.max));
        break;
    case Target::decimal:
        sub.add_option(o.names, opts.*(t.double_field), help)
            ->type_name(o.metavar)
            ->check(decimal_check(t.dmin, t.dmax));
        break;
    case Target::flag:
        sub.add_flag(o.names, opts.*(t.flag_field), help)->disable_flag_override();
        break;
    case Target::counter:
        sub.add_flag(o.names, opts.*(t.int_field), help);
        break;
    case Target::list:
        sub.add_option(o.names, opts.*(t.list_field), help)
            ->type_name(o.metavar)
            ->take_all()
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->check(nonempty_check(o.metavar));
        break;
    }
}

// An empty string passes, which means no digits to send. Lower-case a to d are refused.
bool valid_dtmf(std::string_view digits) {
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')))
            return false;
    return true;
}

// The host[:port] part of a dial string or server must name a host and, when
// it has a port, a port a peer can listen on.
// True when the host of a dial string or server is a bracketed IPv6 address.
bool names_ipv6_host(const std::string &target) {
    const size_t at = dial_user_end(target);
    const size_t host = at == std::string::npos ? 0 : at + 1;
    return host < target.size() && target[host] == '[';
}

std::string check_host_port(const std::string &target, const char *what) {
    std::string head = target.substr(0, target.find('/'));
    if (size_t at = dial_user_end(target); at != std::string::npos)
        head = head.substr(at + 1);
    // An IPv6 address goes in brackets: [2001:db8::1]:4570.
    size_t colon = head.rfind(':');
    std::string host = head.substr(0, colon);
    if (!head.empty() && head[0] == '[') {
        const size_t close = head.find(']');
        if (close == std::string::npos)
            return std::string(what) + ": '[' without its ']'";
        if (close + 1 < head.size() && head[close + 1] != ':')
            return std::string(what) + ": only :PORT may follow ']'";
        host = head.substr(1, close - 1);
        colon = close + 1 < head.size() ? close + 1 : std::string::npos;
    } else if (in6_addr a; inet_pton(AF_INET6, head.substr(0, head.find('%')).c_str(), &a) == 1) {
        return std::string(what) + ": an IPv6 address goes in brackets, as [" + head + "]:4569";
    }
    if (host.empty())
        return std::string(what) + " names no host";
    int port;
    if (colon != std::string::npos && !parse_int(head.substr(colon + 1), 1, 65535, port))
        return std::string("the port in ") + what + " must be a number from 1 to 65535, not '" +
               head.substr(colon + 1) + "'";
    return {};
}

// Built from the codec table, so the list in messages follows what this build contains; g729 is
// named only when it was compiled in.
std::string codec_names() {
    std::string names;
    for (const Codec &c : kCodecs)
        names += (names.empty() ? "" : ", ") + std::string(c.name);
    return names;
}

// Reads --jitter: fixed[:MS], adaptive[:LOSS%] or off.
bool parse_jitter(Options &opts) {
    // Returns false for a malformed text, but may have changed opts.jitter by then, so the caller
    // must treat false as fatal. When no value follows the mode, jitter_ms and jitter_loss_pct
    // keep what they held.
    const std::string &s = opts.jitter_text;
    const size_t colon = s.find(':');
    const std::string mode = s.substr(0, colon);
    const bool has_value = colon != std::string::npos;
    const std::string value = has_value ? s.substr(colon + 1) : std::string();
    // "off" takes no value: "off:5" falls through both other modes and is refused.
    if (mode == "off" && !has_value) {
        opts.jitter = Jitter::off;
        return true;
    }
    if (mode == "fixed") {
        opts.jitter = Jitter::fixed;
        // "fixed:" with nothing after the colon is an error, not a request for the default, since
        // parse_int refuses empty text.
        return !has_value || parse_int(value, 0, 10000, opts.jitter_ms);
    }
    if (mode != "adaptive")
        return false;
    opts.jitter = Jitter::adaptive;
    if (!has_value)
        return true;
    std::string number = value;
    // At most one percent sign is removed, so "2%" and "2" mean the same while "2%%" fails the
    // character test below.
    if (!number.empty() && number.back() == '%')
        number.pop_back();
    // Digits and at most one point, so that strtod takes nothing else
    // (no sign, exponent, "inf" or "nan").
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
        number.find('.') != number.rfind('.') || number == ".")
        return false;
    opts.jitter_loss_pct = std::strtod(number.c_str(), nullptr);
    // The lower bound is exclusive, so "0" and "0.0" are refused; 50 itself is allowed.
    return opts.jitter_loss_pct > 0 && opts.jitter_loss_pct <= 50;
}

// Checks what the tables cannot: the operand's form, values that depend on
// each other, and the codec.
std::string check(Options &opts, const CommandSpec &cmd) {
    if (*cmd.operand)
        if (std::string e = check_host_port(opts.target, cmd.operand); !e.empty())
            return e;
    if (opts.command == Command::reg && opts.user.empty())
        return "--user NAME is required";
    opts.codec = codec_by_name(opts.codec_name);
    if (!opts.codec)
        return "unsupported codec '" + opts.codec_name + "' (use " + codec_names() + ")";
    if (!valid_dtmf(opts.dtmf))
        return "--dtmf: digits must be 0-9, *, #, A-D";
    if (opts.echo && !opts.play.empty())
        return "--echo and --play exclude each other";
    if (!opts.device.empty() && (!opts.play.empty() || opts.echo || opts.null_audio))
        return "--device takes what is sent from the device: it excludes --play, --echo and "
               "--null-audio";
    if (opts.null_audio && !opts.play.empty())
        return "--null-audio and --play exclude each other";
    if (!opts.plot.empty() && !plot_path_ok(opts.plot))
        return "--plot: FILE must end in .png or .svg";
    if (in6_addr a; !opts.bind.empty() && inet_pton(AF_INET, opts.bind.c_str(), &a) != 1 &&
                    inet_pton(AF_INET6, opts.bind.c_str(), &a) != 1)
        return "--bind: '" + opts.bind + "' is not an IPv4 or IPv6 address";
    // An IPv6 peer named without --bind: the socket takes both families.
    if (opts.bind.empty() && (names_ipv6_host(opts.target) || names_ipv6_host(opts.register_at)))
        opts.bind = "::";
    if (!opts.register_at.empty()) {
        size_t at = dial_user_end(opts.register_at);
        if (at == std::string::npos || at == 0 || opts.register_at[0] == ':')
            return "--register: give USER:SECRET@SERVER";
        if (std::string e = check_host_port(opts.register_at, "--register"); !e.empty())
            return e;
    }
    if (!opts.jitter_text.empty() && !parse_jitter(opts))
        return "--jitter: '" + opts.jitter_text +
               "' is not fixed[:MS] (0 to 10000), adaptive[:LOSS%] (above 0, at most 50) or off";
    if (opts.calltoken == "off")
        opts.calltoken_policy = IAX_CALLTOKEN_OFF;
    else if (opts.calltoken == "offered")
        opts.calltoken_policy = IAX_CALLTOKEN_OFFERED;
    else if (opts.calltoken == "required")
        opts.calltoken_policy = IAX_CALLTOKEN_REQUIRED;
    else
        return "unsupported --calltoken '" + opts.calltoken + "' (use off, offered or required)";
    if (opts.auth == "md5")
        opts.auth_methods = 2;
    else if (opts.auth == "plaintext")
        opts.auth_methods = 1;
    else
        return "unsupported --auth '" + opts.auth + "' (use md5 or plaintext)";
    if (!opts.ring.empty() && !opts.registrar)
        return "--ring calls registered users: it needs --registrar";
    for (const std::string &u : opts.users)
        if (size_t colon = u.find(':'); colon == 0 || colon == std::string::npos)
            return "--user: give NAME:SECRET";
    if (opts.verbosity() >= 2)
        opts.debug = true;
    return {};
}

// A null command means that no valid command was named, and the hint then points to the general
// help instead of that command's own.
ParseResult usage_error(std::string msg, const char *command) {
    std::string hint = command ? std::string("iaxphone ") + command + " --help" : "iaxphone --help";
    // CLI11's texts may hold a line break; a usage error is one line.
    for (char &c : msg)
        if (c == '\n')
            c = ' ';
    return ParseResult{false, std::move(msg) + "; see '" + hint + "'", {}};
}

std::string command_list() {
    std::string out;
    for (const CommandSpec &c : kCommands)
        out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
}

} // namespace

// The view refers to a string literal in the table, so it stays valid for the whole run.
std::string_view command_name(Command command) {
    return spec_of(command).name;
}

std::string version_text() {
    // The library loaded at run time, which may be newer than the one built
    // against.
    std::string out =
        std::string("iaxphone ") + IAXPHONE_VERSION + "\nlibiaxkit " + iax_version() + "\n";
    out += "codecs: " + codec_names() + "\n";
    out += kHaveG729 ? "G.729A: built in (bcg729, GPL-3.0)\n"
                     : "G.729A: not built in (needs libbcg729-dev at build time)\n";
    return out;
}

std::string codec_list_text() {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "%-8s %-10s %s\n", "NAME", "FORMAT", "DESCRIPTION");
    out += line;
    for (const Codec &c : kCodecs) {
        const std::string aliases = codec_aliases(c);
        std::snprintf(line, sizeof line, "%-8.*s 0x%08x %.*s%s%s%s\n",
                      static_cast<int>(c.name.size()), c.name.data(),
                      static_cast<unsigned>(c.format), static_cast<int>(c.description.size()),
                      c.description.data(), aliases.empty() ? "" : " (also ", aliases.c_str(),
                      aliases.empty() ? "" : ")");
        out += line;
    }
    out += "Names and aliases are taken in any case (PCMU, pcmu).\n";
    return out;
}

namespace {

// Text made safe for roff: backslashes and hyphens escaped, and a line that
// would start with a control character guarded.
std::string roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

// "-p,--port" as "\fB\-p\fR, \fB\-\-port\fR \fIN\fR".
std::string roff_option(const OptionSpec &o) {
    std::string out, names = o.names;
    for (size_t start = 0; start <= names.size();) {
        size_t comma = names.find(',', start);
        std::string name = names.substr(start, comma - start);
        out += (out.empty() ? "" : ", ") + std::string("\\fB") + roff(name) + "\\fR";
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (*o.metavar)
        out += " \\fI" + roff(o.metavar) + "\\fR";
    return out;
}

void roff_tagged(std::string &out, const std::string &tag, std::string_view text) {
    out += ".TP\n" + tag + "\n" + roff(text) + "\n";
}

} // namespace

std::string man_page() {
    namespace m = manual;
    std::string out = ".TH IAXPHONE 1 \"\" \"iaxphone " IAXPHONE_VERSION "\" \"User Commands\"\n";
    out += ".SH NAME\niaxphone \\- a command\\-line IAX2 softphone, local server and load "
           "generator\n";
    out += ".SH SYNOPSIS\n";
    for (const CommandSpec &c : kCommands)
        out += "\\fBiaxphone " + std::string(c.name) + "\\fR [\\fIoptions\\fR]" +
               (*c.operand ? std::string(" \\fI") + c.operand + "\\fR" : std::string()) + "\n.br\n";
    out += ".B iaxphone\n.RB [ \\-\\-help | \\-\\-help\\-all | \\-\\-version | "
           "\\-\\-list\\-codecs | \\-\\-list\\-devices ]\n";
    out += ".SH DESCRIPTION\n" + roff(m::kDescription) + "\n";
    out += ".SH COMMANDS\n";
    for (const CommandSpec &c : kCommands) {
        out += ".SS \"iaxphone " + std::string(c.name) +
               (*c.operand ? std::string(" ") + c.operand : std::string()) + "\"\n";
        out += roff(c.summary) + " " + roff(c.details) + "\n";
        if (*c.operand)
            roff_tagged(out, "\\fI" + std::string(c.operand) + "\\fR", c.operand_help);
        for (const OptionSpec &o : kOptions)
            if (o.commands & bit(c.command))
                roff_tagged(out, roff_option(o), o.help);
    }
    out += ".SH \"OPTIONS WITHOUT A COMMAND\"\n";
    roff_tagged(out, "\\fB\\-h\\fR, \\fB\\-\\-help\\fR",
                "The commands, or with a command its options.");
    roff_tagged(out, "\\fB\\-\\-help\\-all\\fR", "The help of every command.");
    roff_tagged(out, "\\fB\\-V\\fR, \\fB\\-\\-version\\fR",
                "The program's and the library's versions, and whether G.729A is built in.");
    roff_tagged(out, "\\fB\\-\\-list\\-devices\\fR",
                "The sound devices --device can name, with their inputs and outputs.");
    roff_tagged(out, "\\fB\\-\\-list\\-codecs\\fR",
                "The codecs with their IAX2 format bits and the other names they are known by.");
    out += ".SH KEYS\n" + roff(m::kKeys) + "\n";
    out += ".SH EXAMPLES\n";
    for (const m::Entry &e : m::kExamples)
        out += ".PP\n" + roff(e.term) + "\n.PP\n.RS\n.nf\n" + roff(e.text) + "\n.fi\n.RE\n";
    out += ".SH \"EXIT STATUS\"\n";
    for (const m::Entry &e : m::kExitStatus)
        roff_tagged(out, "\\fB" + roff(e.term) + "\\fR", e.text);
    out += ".SH ENVIRONMENT\n";
    for (const m::Entry &e : m::kEnvironment)
        roff_tagged(out, "\\fB" + roff(e.term) + "\\fR", e.text);
    out += ".SH FILES\n";
    for (const m::Entry &e : m::kFiles)
        roff_tagged(out, "\\fI" + roff(e.term) + "\\fR", e.text);
    out += ".SH \"SEE ALSO\"\n.BR tshark (1)\n.PP\nRFC 5456 (IAX2), RFC 3551 (the codec "
           "names).\n";
    return out;
}

ParseResult parse_options(int argc, const char *const *argv, Options &opts) {
    CLI::App app("A command-line IAX2 softphone.", "iaxphone");
    auto fmt = std::make_shared<CLI::Formatter>();
    fmt->column_width(kColumn);
    app.formatter(fmt);
    app.set_help_flag("-h,--help", "show this help");
    bool help_all = false, version = false, list_codecs = false, man = false, list_devices = false;
    app.add_flag("--help-all", help_all, "show the help of every command");
    // The build writes the man page with it; not listed in the help.
    app.add_flag("--man-page", man, "")->group("");
    app.add_flag("-V,--version", version, "show the program's and the library's versions");
    app.add_flag("--list-codecs", list_codecs, "list the codecs with their IAX2 format bits");
    app.add_flag("--list-devices", list_devices, "list the sound devices --device can name");
    app.require_subcommand(0, 1);
    app.footer(wrap("Run 'iaxphone COMMAND --help' for the options of one command.", kWidth));

    CLI::App *chosen = nullptr;
    for (const CommandSpec &c : kCommands) {
        CLI::App *sub = app.add_subcommand(c.name, c.summary);
        sub->footer(wrap(c.details, kWidth));
        if (*c.operand)
            sub->add_option(c.operand, opts.target, wrap(c.operand_help, kWidth - kColumn))
                ->type_name("")
                ->required();
        for (const OptionSpec &o : kOptions)
            if (o.commands & bit(c.command))
                add_option(*sub, o, opts);
        sub->callback([&opts, &chosen, sub, cmd = c.command] {
            opts.command = cmd;
            chosen = sub;
        });
    }

    // CLI11 would take an unknown word for an unexpected argument.
    const char *named = nullptr;
    if (argc >= 2 && argv[1][0] != '-') {
        for (const CommandSpec &c : kCommands)
            if (std::string_view(c.name) == argv[1])
                named = c.name;
        if (!named)
            return usage_error(std::string("unknown subcommand '") + argv[1] + "' (" +
                                   command_list() + ")",
                               nullptr);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return ParseResult{true, {}, app.help()};
    } catch (const CLI::ArgumentMismatch &e) {
        // CLI11 says "--seconds: 1 required N missing".
        std::string what = e.what();
        return usage_error((named ? std::string(named) + ": " : std::string()) +
                               what.substr(0, what.find(':')) + " needs a value",
                           named);
    } catch (const CLI::ParseError &e) {
        return usage_error(named ? std::string(named) + ": " + e.what() : e.what(), named);
    }
    if (help_all) {
        // CLI11's own form indents each command and drops its details.
        std::string out = app.help();
        for (const CLI::App *sub : app.get_subcommands({}))
            out += "\n" + sub->help("iaxphone");
        return ParseResult{true, {}, out};
    }
    if (man)
        return ParseResult{true, {}, man_page()};
    if (version)
        return ParseResult{true, {}, version_text()};
    if (list_codecs)
        return ParseResult{true, {}, codec_list_text()};
    if (list_devices) {
        std::string err, list = audio_device_list(err);
        if (!err.empty())
            return ParseResult{false, err, {}, true};
        return ParseResult{true, {}, list};
    }
    if (!chosen)
        return usage_error("missing subcommand (" + command_list() + ")", nullptr);
    const CommandSpec &cmd = spec_of(opts.command);
    if (std::string e = check(opts, cmd); !e.empty())
        return usage_error(std::string(cmd.name) + ": " + e, cmd.name);
    return ParseResult{true, {}, {}};
}

} // namespace iaxphone
