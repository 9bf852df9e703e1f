// Command-line parsing for iaxphone: one table of subcommands and one table of
// options (which subcommands take each), used for parsing and for --help.
#pragma once

#include "codec.h"

#include <string>
#include <string_view>
#include <vector>

namespace iaxphone {

enum class Command { call, answer, reg, demo };

struct Options {
    Command command = Command::call;
    std::string target; // DIAL for call, SERVER for register
    std::string play, record, dtmf, pcap;
    std::string caller_number, caller_name;
    std::string user, secret;
    std::string codec_name = "ulaw";
    const Codec *codec = &kCodecs[0];
    int port = -1; // -1: the subcommand's default
    int seconds = 0;
    int max_calls = 0;
    int refresh = 60;
    int timeout = 0;          // 0: the subcommand's default
    int max_concurrent = 100; // answer: calls held at once
    std::string plot;         // --plot FILE (.png or .svg)
    bool echo = false;
    bool json = false;
    bool debug = false;
    bool allow_plaintext = false; // answer plaintext-only challenges (secret in clear)
    bool unregister = false;
    bool help = false;
};

struct ParseResult {
    bool ok = false;
    std::string error; // set when !ok: a usage error (exit status 2)
};

// Parses argv[1..] (the subcommand first; the caller handles a lone --help).
// On success with help set, the caller prints help_text(). Without a
// subcommand, or with an unknown one, the result is a usage error.
ParseResult parse_options(int argc, const char *const *argv, Options &opts);

// The help of one subcommand, or the overview when command is null.
std::string help_text(const Command *command);

std::string_view command_name(Command command);

} // namespace iaxphone
