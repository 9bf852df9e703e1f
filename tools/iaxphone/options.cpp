#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace iaxphone {
namespace {

constexpr unsigned bit(Command c) {
    return 1u << static_cast<unsigned>(c);
}
constexpr unsigned kCall = bit(Command::call);
constexpr unsigned kAnswer = bit(Command::answer);
constexpr unsigned kReg = bit(Command::reg);
constexpr unsigned kDemo = bit(Command::demo);
constexpr unsigned kAll = kCall | kAnswer | kReg | kDemo;
constexpr unsigned kCallLike = kCall | kAnswer | kDemo;

struct CommandSpec {
    Command command;
    std::string_view name;
    std::string_view operand; // empty: none
    std::string_view summary;
};

constexpr CommandSpec kCommands[] = {
    {Command::call, "call", "DIAL",
     "Place a call. DIAL is [user[:secret]@]host[:port][/number[@context]]; the server's MD5\n"
     "challenge is answered from user and secret. Streams --play in real time, records the far\n"
     "end to --record, sends --dtmf after the answer and hangs up at the end of the file or\n"
     "after --seconds."},
    {Command::answer, "answer", "",
     "Wait on --port (default 4569) for calls, accept a format both sides have (the caller's\n"
     "choice when iaxphone speaks it, else --codec), ring, answer,\n"
     "and play --play, echo (--echo) or stay silent; record with --record. --max-calls ends\n"
     "after that many calls."},
    {Command::reg, "register", "SERVER",
     "Register (or with --unregister, unregister) --user with SERVER (host[:port]) and print\n"
     "the server's answer. Exits 0 on REGACK, 1 on REGREJ or time-out."},
    {Command::demo, "demo", "",
     "A complete call on this machine: an answering and a calling endpoint on loopback, a\n"
     "generated test signal (tones and DTMF digits) sent through the call, the far side\n"
     "recorded to demo-received.wav (or --record) and a report. Exits 0 only when the call\n"
     "completed and the audio arrived."},
};

struct OptionSpec {
    std::string_view name;
    std::string_view metavar; // empty: a flag
    std::string_view help;
    unsigned commands;
    std::string Options::*text = nullptr;
    int Options::*number = nullptr;
    bool Options::*flag = nullptr;
    int min = 0, max = 0;
};

constexpr OptionSpec kOptions[] = {
    {"--port", "N", "local UDP port (answer: default 4569; others: any free port)", kAll, nullptr,
     &Options::port, nullptr, 0, 65535},
    {"--codec", "NAME", "voice codec: ulaw, alaw or slin (default ulaw)", kCallLike,
     &Options::codec_name},
    {"--play", "FILE", "audio file to send (any format libsndfile reads)", kCall | kAnswer,
     &Options::play},
    {"--record", "FILE", "write the far end's audio to this WAV file", kCallLike, &Options::record},
    {"--dtmf", "DIGITS", "DTMF digits to send after the answer (0-9, *, #, A-D)", kCall | kDemo,
     &Options::dtmf},
    {"--seconds", "N", "hang up after N seconds of call", kCall | kAnswer, nullptr,
     &Options::seconds, nullptr, 1, 86400},
    {"--echo", "", "send every received voice frame back", kAnswer, nullptr, nullptr,
     &Options::echo},
    {"--max-calls", "N", "end after N calls", kAnswer, nullptr, &Options::max_calls, nullptr, 1,
     INT_MAX},
    {"--user", "NAME", "the name to register", kReg, &Options::user},
    {"--secret", "S", "the secret for the server's challenge (or set IAXPHONE_SECRET)", kReg,
     &Options::secret},
    {"--refresh", "SECONDS", "refresh interval to ask for (default 60)", kReg, nullptr,
     &Options::refresh, nullptr, 1, 65535},
    {"--unregister", "", "withdraw the registration instead", kReg, nullptr, nullptr,
     &Options::unregister},
    {"--timeout", "SECONDS",
     "give up when the peer has not answered by then (call 30, register\n                          "
     "10, demo 10; answer: when no call came, default never)",
     kAll, nullptr, &Options::timeout, nullptr, 1, 3600},
    {"--caller-number", "NUM", "calling number to send", kCallLike, &Options::caller_number},
    {"--caller-name", "NAME", "calling name to send", kCallLike, &Options::caller_name},
    {"--json", "", "print the final report as JSON on standard output", kAll, nullptr, nullptr,
     &Options::json},
    {"--allow-plaintext", "",
     "answer a challenge that offers only plaintext with the secret in\n"
     "                          clear (default: MD5 only, the secret is never sent)",
     kCall | kReg, nullptr, nullptr, &Options::allow_plaintext},
    {"--debug", "", "the library's debug log and frame trace on standard error", kAll, nullptr,
     nullptr, &Options::debug},
    {"--pcap", "FILE", "write every datagram sent and received to a pcap file", kAll,
     &Options::pcap},
    {"--help", "", "show this help", kAll, nullptr, nullptr, &Options::help},
};

const CommandSpec *find_command(std::string_view name) {
    for (const CommandSpec &c : kCommands)
        if (c.name == name)
            return &c;
    return nullptr;
}

const CommandSpec &spec_of(Command command) {
    for (const CommandSpec &c : kCommands)
        if (c.command == command)
            return c;
    return kCommands[0];
}

bool parse_int(std::string_view text, int min, int max, int &out) {
    std::string s(text);
    if (s.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

ParseResult usage_error(std::string msg) {
    return ParseResult{false, std::move(msg)};
}

bool valid_dtmf(std::string_view digits) {
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')))
            return false;
    return true;
}

// Checks what the table cannot: required operands and values, and the codec.
ParseResult check(Options &opts, const CommandSpec &cmd) {
    if (!cmd.operand.empty() && opts.target.empty())
        return usage_error(std::string(cmd.name) + ": missing " + std::string(cmd.operand));
    if (opts.command == Command::reg && opts.user.empty())
        return usage_error("register: --user NAME is required");
    opts.codec = codec_by_name(opts.codec_name);
    if (!opts.codec)
        return usage_error("unsupported codec '" + opts.codec_name + "' (use ulaw, alaw or slin)");
    if (!valid_dtmf(opts.dtmf))
        return usage_error("--dtmf: digits must be 0-9, *, #, A-D");
    if (opts.echo && !opts.play.empty())
        return usage_error("answer: --echo and --play exclude each other");
    return ParseResult{true, {}};
}

} // namespace

std::string_view command_name(Command command) {
    return spec_of(command).name;
}

ParseResult parse_options(int argc, const char *const *argv, Options &opts) {
    if (argc < 2)
        return usage_error("missing subcommand (call, answer, register or demo)");
    std::string_view first = argv[1];
    const CommandSpec *cmd = find_command(first);
    if (!cmd)
        return usage_error("unknown subcommand '" + std::string(first) + "'");
    opts.command = cmd->command;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h")
            arg = "--help";
        if (arg.size() < 2 || arg.substr(0, 2) != "--") {
            if (cmd->operand.empty() || !opts.target.empty())
                return usage_error(std::string(cmd->name) + ": unexpected argument '" +
                                   std::string(arg) + "'");
            opts.target = std::string(arg);
            continue;
        }
        std::string_view value;
        bool has_inline = false;
        if (size_t eq = arg.find('='); eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        const OptionSpec *opt = nullptr;
        for (const OptionSpec &o : kOptions)
            if (o.name == arg && (o.commands & bit(cmd->command)))
                opt = &o;
        if (!opt)
            return usage_error(std::string(cmd->name) + ": unknown option '" + std::string(arg) +
                               "'");
        if (opt->metavar.empty()) {
            if (has_inline)
                return usage_error(std::string(arg) + " takes no value");
            opts.*(opt->flag) = true;
            continue;
        }
        if (!has_inline) {
            if (i + 1 >= argc)
                return usage_error(std::string(arg) + " needs a value (" +
                                   std::string(opt->metavar) + ")");
            value = argv[++i];
        }
        if (opt->text) {
            if (value.empty())
                return usage_error(std::string(arg) + " needs a value (" +
                                   std::string(opt->metavar) + ")");
            opts.*(opt->text) = std::string(value);
        } else if (!parse_int(value, opt->min, opt->max, opts.*(opt->number))) {
            return usage_error(std::string(arg) + ": '" + std::string(value) +
                               "' is not a number from " + std::to_string(opt->min) + " to " +
                               std::to_string(opt->max));
        }
    }
    if (opts.help)
        return ParseResult{true, {}};
    return check(opts, *cmd);
}

std::string help_text(const Command *command) {
    std::string out;
    if (!command) {
        out = "usage: iaxphone COMMAND [options]\n\nA command-line IAX2 softphone.\n\n"
              "Commands:\n";
        for (const CommandSpec &c : kCommands) {
            std::string head = "  " + std::string(c.name) +
                               (c.operand.empty() ? "" : " " + std::string(c.operand));
            out += head + std::string(head.size() < 20 ? 20 - head.size() : 1, ' ') +
                   std::string(c.summary.substr(0, c.summary.find('.') + 1)) + "\n";
        }
        out += "\nRun 'iaxphone COMMAND --help' for the options of one command.\n";
        return out;
    }
    const CommandSpec &c = spec_of(*command);
    out = "usage: iaxphone " + std::string(c.name) +
          (c.operand.empty() ? "" : " " + std::string(c.operand)) + " [options]\n\n" +
          std::string(c.summary) + "\n\nOptions:\n";
    for (const OptionSpec &o : kOptions) {
        if (!(o.commands & bit(*command)))
            continue;
        std::string head =
            "  " + std::string(o.name) + (o.metavar.empty() ? "" : " " + std::string(o.metavar));
        out += head + std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') +
               std::string(o.help) + "\n";
    }
    return out;
}

} // namespace iaxphone
