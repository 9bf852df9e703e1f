// Command-line parsing for iaxphone: one table of subcommands and one table of
// options (which subcommands take each), handed to CLI11 for parsing and help.
//
// To add an option: add its field to Options and one line to kOptions in
// options.cpp (names, metavar, help, the subcommands that take it and the
// field with its kind and range: text, number, decimal, flag or counter).
// A subcommand is one line in kCommands and
// one value of Command.
#pragma once

#include "codec.h"

#include <string>
#include <string_view>
#include <vector>

namespace iaxphone {

enum class Command { call, answer, reg, demo, load };

// The jitter buffer of every call (--jitter): the library's default (the
// fixed margin of 40 ms), a fixed margin of jitter_ms, the adaptive target
// (the delay that leaves about jitter_loss_pct of the recent frames late), or
// none.
enum class Jitter { standard, fixed, adaptive, off };

struct Options {
    Command command = Command::call;
    std::string target; // DIAL for call and load, SERVER for register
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
    std::string bind;         // --bind ADDR: the local IPv4 or IPv6 address (empty: every IPv4 one)
    std::string register_at;  // answer: USER[:SECRET]@SERVER to stay registered with
    int verbose = 0;          // -v given this many times
    int quiet = 0;            // -q given this many times
    std::string device;       // --device: the sound device for capture and playback
    bool null_audio = false;  // --null-audio: no device, silence out, nothing played
    std::string audio;        // load: the file each call plays
    std::string stats_file;   // load: periodic CSV statistics
    int stats_interval = 10;  // load: seconds between its rows
    std::string calls_from;   // load: CSV of dial strings, users and secrets
    int calls = 10;           // load: calls in all
    double rate = 10;         // load: new calls a second
    int concurrent = 10;      // load: calls at once
    int duration = 10;        // load: seconds each call holds
    std::string jitter_text;  // --jitter as given
    Jitter jitter = Jitter::standard;
    int jitter_ms = -1;           // fixed: the margin; -1 the library's 40
    double jitter_loss_pct = 0.5; // adaptive: the late-loss target
    bool echo = false;
    bool json = false;
    bool debug = false;           // the library's log and trace (also -vv)
    bool allow_plaintext = false; // answer plaintext-only challenges (secret in clear)
    bool unregister = false;
    std::string calltoken = "off"; // answer: off, offered or required
    // answer as a small server: the users it knows (NAME:SECRET, from
    // --user and --users-file), how it challenges, and whether it takes
    // registrations.
    std::vector<std::string> users;
    std::string users_file;
    std::string auth = "md5"; // md5 or plaintext
    int auth_methods = 2;     // AUTHMETHODS for `auth`
    bool registrar = false;
    std::vector<std::string> ring; // answer: users to call once they register
    int calltoken_policy = 0;      // IAX_CALLTOKEN_* for `calltoken`
    bool trunk = false;            // call, answer, load: trunk voice toward the peers

    // -1: errors only; 0: the report; 1: also each event as it comes;
    // 2: also the library's debug log and frame trace.
    int verbosity() const { return verbose - quiet; }
};

struct ParseResult {
    bool ok = false;
    std::string error;   // set when !ok: a usage error (exit status 2), one line
    std::string output;  // set for --help, --version, --list-codecs: print it and exit 0
    bool failed = false; // with error: not a usage error but a failure (exit status 1)
};

// Parses argv (argv[0] is the program). On success with output empty, the
// options name a subcommand to run.
ParseResult parse_options(int argc, const char *const *argv, Options &opts);

std::string_view command_name(Command command);

// The program's and the library's versions and the optional parts built in.
std::string version_text();

// Every codec with its IAX2 format bit, one per line.
std::string codec_list_text();

// The man page (roff, man macros): a section per command with its own
// options, from the same tables as --help, and the prose of manual.h.
std::string man_page();

} // namespace iaxphone
