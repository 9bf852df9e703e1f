// iaxphone's command line and report texts.
#include "options.h"
#include "report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

using namespace iaxphone;

namespace {

// Puts the program name in front, where argv[0] belongs, so the cases list just what a user types.
// The vector is taken by value, which leaves a case's own list unchanged for later messages. No
// null pointer ends the array, so parse_options has to go by the count.
ParseResult parse(std::vector<const char *> args, Options &opts) {
    args.insert(args.begin(), "iaxphone");
    return parse_options(static_cast<int>(args.size()), args.data(), opts);
}

// For command lines that print something and stop. A parse failure is recorded but does not end
// the test; the caller then goes on with whatever output there is.
std::string output_of(std::vector<const char *> args) {
    Options o;
    ParseResult r = parse(std::move(args), o);
    EXPECT_TRUE(r.ok) << r.error;
    return r.output;
}

} // namespace

// Two spellings of one command line are held against a single set of expected values. The first
// uses long names with the dial string near the front; the second uses short ones, some with the
// value attached (-d12#, -p0), and puts the dial string last. Debug is switched on by --debug in
// one and by -vv in the other.
TEST(Options, CallTakesEveryCommonAndCallOptionInLongAndShortForm) {
    const std::vector<const char *> forms[] = {
        {"call",    "u:s@host:4570/200", "--play", "a.wav",         "--record=b.wav", "--dtmf",
         "12#",     "--seconds",         "5",      "--codec",       "alaw",           "--port",
         "0",       "--caller-number",   "100",    "--caller-name", "Desk",           "--json",
         "--debug", "--allow-plaintext", "--pcap", "c.pcap",        "--timeout",      "3"},
        {"call",
         "-f",
         "a.wav",
         "-r",
         "b.wav",
         "-d12#",
         "-s",
         "5",
         "-c",
         "alaw",
         "-p0",
         "--caller-number=100",
         "--caller-name",
         "Desk",
         "-j",
         "-vv",
         "--allow-plaintext",
         "--pcap",
         "c.pcap",
         "-t",
         "3",
         "u:s@host:4570/200"},
    };
    for (const auto &args : forms) {
        Options o;
        ParseResult r = parse(args, o);
        // Must stop the test on failure, since o.codec is dereferenced further down.
        ASSERT_TRUE(r.ok) << r.error;
        // No output means there is nothing to print and the command is to be run.
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(o.command, Command::call);
        EXPECT_EQ(o.target, "u:s@host:4570/200");
        EXPECT_EQ(o.play, "a.wav");
        EXPECT_EQ(o.record, "b.wav");
        EXPECT_EQ(o.dtmf, "12#");
        EXPECT_EQ(o.seconds, 5);
        EXPECT_EQ(o.codec->name, "alaw");
        // Zero is accepted for --port, whereas the port inside a dial string must be at least 1,
        // as the usage errors below show.
        EXPECT_EQ(o.port, 0);
        EXPECT_EQ(o.caller_number, "100");
        EXPECT_EQ(o.caller_name, "Desk");
        EXPECT_TRUE(o.json && o.debug && o.allow_plaintext);
        EXPECT_EQ(o.pcap, "c.pcap");
        EXPECT_EQ(o.timeout, 3);
    }
}

// Covers the options the call test leaves out. The ending of load.SVG is in capitals and still has
// to be accepted by the check that refuses x.jpg further down.
TEST(Options, LoadAndTheManyCallOptions) {
    Options o;
    ParseResult r = parse({"load", "u@h/100", "--calls", "30", "--rate", "2.5", "--concurrent", "7",
                           "--duration", "3", "--audio", "a.wav", "--codec", "alaw", "--json",
                           "--plot", "load.SVG", "--bind", "127.0.0.1"},
                          o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(o.command, Command::load);
    EXPECT_EQ(o.target, "u@h/100");
    EXPECT_EQ(o.calls, 30);
    // 2.5 has an exact binary form, so plain equality is enough here.
    EXPECT_EQ(o.rate, 2.5);
    EXPECT_EQ(o.concurrent, 7);
    EXPECT_EQ(o.duration, 3);
    EXPECT_EQ(o.audio, "a.wav");
    EXPECT_EQ(o.codec->name, "alaw");
    EXPECT_EQ(o.plot, "load.SVG");
    EXPECT_EQ(o.bind, "127.0.0.1");

    // A new Options, so that no value set by the load command line can pass for one set by answer.
    Options a;
    r = parse({"answer", "--max-concurrent", "3", "--register", "bob:pw@srv:4570", "--refresh",
               "30", "--plot", "a.png"},
              a);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(a.max_concurrent, 3);
    EXPECT_EQ(a.register_at, "bob:pw@srv:4570");
    EXPECT_EQ(a.refresh, 30);
}

// Each -v adds one and each -q takes one away, wherever they stand: -vq comes to 1 - 1 = 0. Debug
// follows from two -v, whether written together or as -v and --verbose, and is still off at one.
TEST(Options, VerbosityCountsVerboseAgainstQuiet) {
    struct Case {
        std::vector<const char *> args;
        int verbosity;
        bool debug;
    };
    const Case cases[] = {
        {{"demo"}, 0, false},        {{"demo", "-v"}, 1, false},
        {{"demo", "-vv"}, 2, true},  {{"demo", "-v", "--verbose"}, 2, true},
        {{"demo", "-q"}, -1, false}, {{"demo", "-vq"}, 0, false},
    };
    for (const Case &c : cases) {
        Options o;
        ASSERT_TRUE(parse(c.args, o).ok);
        EXPECT_EQ(o.verbosity(), c.verbosity) << c.args.back();
        EXPECT_EQ(o.debug, c.debug) << c.args.back();
    }
}

// Runs a table of faulty command lines, each with a piece of the message it must produce. The same
// loop holds every message to common rules: a single line, a pointer to --help, and no secret in
// it. A new case therefore needs only its arguments and the telling words.
TEST(Options, UsageErrorsAreOneLineSayingWhatIsWrong) {
    struct Case {
        std::vector<const char *> args;
        // A fragment looked for anywhere in the error, so the wording around it may change freely.
        const char *message;
    };
    const Case cases[] = {
        {{}, "missing subcommand"},
        {{"dial"}, "unknown subcommand 'dial'"},
        {{"call"}, "call: DIAL is required"},
        {{"call", "a", "b"}, "not expected: b"},
        {{"call", "h", "--codec", "nosuch"}, "unsupported codec 'nosuch'"},
        {{"call", "h", "--seconds"}, "call: --seconds needs a value"},
        {{"call", "h", "--seconds", "0"}, "'0' is not a number from 1"},
        {{"call", "h", "--port", "70000"}, "'70000' is not a number"},
        {{"call", "h", "--port", "12x"}, "'12x' is not a number"},
        {{"call", "h", "--port", "-1"}, "--port"},
        {{"call", "h:70000"}, "the port in DIAL must be a number from 1 to 65535, not '70000'"},
        {{"call", "bob:pw@h:0/100"}, "not '0'"},
        {{"call", "h:/100"}, "not ''"},
        {{"call", "bob@:4569"}, "DIAL names no host"},
        {{"register", "srv:99999", "-u", "u"}, "the port in SERVER"},
        {{"call", "h", "--dtmf", "12E"}, "digits must be"},
        {{"call", "h", "--echo"}, "not expected: --echo"},
        {{"call", "h", "--play", ""}, "--play: needs a value"},
        {{"answer", "--max-calls", "x"}, "'x' is not a number"},
        {{"answer", "--echo", "--play", "a.wav"}, "exclude each other"},
        {{"answer", "extra"}, "not expected: extra"},
        {{"answer", "--calltoken", "always"}, "unsupported --calltoken 'always'"},
        {{"call", "h", "--calltoken", "required"}, "not expected: required --calltoken"},
        {{"register", "srv"}, "--user NAME is required"},
        {{"register", "--user", "u"}, "SERVER is required"},
        {{"demo", "--play", "a.wav"}, "demo: The following argument"},
        {{"call", "h", "--plot", "x.jpg"}, "--plot: FILE must end in .png or .svg"},
        {{"answer", "--bind", "300.1.1.1"}, "--bind: '300.1.1.1' is not an IPv4 or IPv6 address"},
        {{"answer", "--register", "srv"}, "--register: give USER:SECRET@SERVER"},
        {{"answer", "--register", "bob:pw@srv:0"}, "the port in --register"},
        {{"load"}, "load: DIAL is required"},
        {{"load", "h", "--rate", "0"}, "'0' is not a number from 0.01"},
        {{"load", "h", "--record", "r.wav"}, "not expected: r.wav --record"},
        {{"call", "h", "--jitter", "slow"}, "--jitter: 'slow' is not fixed[:MS]"},
        {{"call", "h", "--jitter", "fixed:"}, "--jitter: 'fixed:'"},
        {{"call", "h", "--jitter", "fixed:-5"}, "--jitter: 'fixed:-5'"},
        {{"answer", "--jitter", "adaptive:0"}, "--jitter: 'adaptive:0'"},
        {{"answer", "--jitter", "adaptive:nan"}, "--jitter: 'adaptive:nan'"},
        {{"answer", "--jitter", "adaptive:1e3"}, "--jitter: 'adaptive:1e3'"},
        {{"answer", "--jitter", "off:3"}, "--jitter: 'off:3'"},
        {{"register", "srv", "-u", "u", "--jitter", "off"}, "not expected: off --jitter"},
        {{"answer", "--auth", "rsa"}, "unsupported --auth 'rsa' (use md5 or plaintext)"},
        {{"load", "h", "--stats-interval", "0"}, "'0' is not a number from 1 to 3600"},
        {{"answer", "--ring", "bob"}, "--ring calls registered users: it needs --registrar"},
        {{"call", "h", "--device", "default", "--play", "a.wav"}, "--device takes what is sent"},
        {{"answer", "--device", "default", "--echo"}, "excludes --play, --echo and --null-audio"},
        {{"call", "h", "--null-audio", "--play", "a.wav"}, "--null-audio and --play exclude"},
        {{"load", "h", "--device", "default"}, "not expected: default --device"},
        {{"call", "h", "--calls-from", "c.csv"}, "not expected: c.csv --calls-from"},
        {{"answer", "--user", "alice"}, "--user: give NAME:SECRET"},
        {{"answer", "--user", ":pw"}, "--user: give NAME:SECRET"},
        {{"call", "h", "--registrar"}, "not expected: --registrar"},
    };
    for (const Case &c : cases) {
        Options o;
        ParseResult r = parse(c.args, o);
        EXPECT_FALSE(r.ok) << c.message;
        EXPECT_NE(r.error.find(c.message), std::string::npos)
            << "got '" << r.error << "', want '" << c.message << "'";
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
        // The closing quote is part of the search, so the message has to name a quoted command
        // that ends in --help.
        EXPECT_NE(r.error.find("--help'"), std::string::npos) << r.error;
        // A usage error never repeats the secret of a dial string.
        EXPECT_EQ(r.error.find("pw"), std::string::npos) << r.error;
    }
}

// answer as a local server: --user may be given many times, and --auth
// chooses the challenge.
TEST(Options, AnswerTakesItsUsersAndHowToChallengeThem) {
    Options o;
    // The first user's text has two colons, so it cannot simply be split at each one. Parsing
    // keeps the text whole, as the comparison below expects, and in the order given.
    ASSERT_TRUE(parse({"answer", "--registrar", "-u", "alice:s3:cret", "--user", "bob:pw",
                       "--secret", "any", "--auth", "plaintext", "--users-file", "u.txt"},
                      o)
                    .ok);
    EXPECT_TRUE(o.registrar);
    EXPECT_EQ(o.users, (std::vector<std::string>{"alice:s3:cret", "bob:pw"}));
    EXPECT_EQ(o.secret, "any");
    // Asking for plaintext replaces the default instead of adding to it: the value is 1 here and 2
    // when --auth is not given.
    EXPECT_EQ(o.auth_methods, 1);
    EXPECT_EQ(o.users_file, "u.txt");
    Options d;
    // The bare command fixes the defaults: no registrar, no users.
    ASSERT_TRUE(parse({"answer"}, d).ok);
    EXPECT_FALSE(d.registrar);
    EXPECT_EQ(d.auth_methods, 2);
    EXPECT_TRUE(d.users.empty());
}

// The number after the colon means something different in each mode: milliseconds for fixed, a
// loss percentage for adaptive, where the percent sign may be left out. The field a mode does not
// set keeps its default, -1 for the milliseconds and 0.5 for the loss.
TEST(Options, JitterChoosesTheBufferOfEveryCall) {
    struct Case {
        // Null stands for a command line without --jitter. That gives the mode standard, which is
        // not the same as off.
        const char *text;
        Jitter mode;
        int ms;
        double loss;
    };
    const Case cases[] = {
        {nullptr, Jitter::standard, -1, 0.5},    {"off", Jitter::off, -1, 0.5},
        {"fixed", Jitter::fixed, -1, 0.5},       {"fixed:60", Jitter::fixed, 60, 0.5},
        {"adaptive", Jitter::adaptive, -1, 0.5}, {"adaptive:1.5%", Jitter::adaptive, -1, 1.5},
        {"adaptive:2", Jitter::adaptive, -1, 2},
    };
    for (const Case &c : cases) {
        Options o;
        std::vector<const char *> args = {"call", "h"};
        // The option and its value are added as two arguments, or not at all.
        if (c.text)
            args.insert(args.end(), {"--jitter", c.text});
        ASSERT_TRUE(parse(args, o).ok) << (c.text ? c.text : "none");
        EXPECT_EQ(o.jitter, c.mode);
        EXPECT_EQ(o.jitter_ms, c.ms);
        EXPECT_DOUBLE_EQ(o.jitter_loss_pct, c.loss);
    }
}

// Help text: every option of the command and no other, no line past 79
// columns, and wrapped option texts continue at the option column.
TEST(Options, HelpListsTheOptionsOfItsCommandInAlignedColumns) {
    std::string answer = output_of({"answer", "--help"});
    EXPECT_NE(answer.find("Usage: iaxphone answer"), std::string::npos) << answer;
    // The short and long names are joined by a comma without a space, exactly as the help prints
    // them.
    for (const char *want : {"-n,--max-calls N", "--pcap FILE", "-e,--echo", "-q,--quiet"})
        EXPECT_NE(answer.find(want), std::string::npos) << want;
    // An option of another command must not show up in the help of answer.
    EXPECT_EQ(answer.find("--unregister"), std::string::npos);
    EXPECT_NE(output_of({"register", "-h"}).find("--refresh SECONDS"), std::string::npos);
    std::string overview = output_of({"--help"});
    for (const char *c : {"call", "answer", "register", "demo", "--version", "--list-codecs"})
        EXPECT_NE(overview.find(c), std::string::npos) << c;
    std::string demo = output_of({"demo", "--help"});
    EXPECT_NE(demo.find("demo-received.wav"), std::string::npos) << demo;

    std::string all = output_of({"--help-all"});
    std::istringstream lines(all);
    // The column where option texts start, from a line that has one.
    size_t column = all.find("give up") - all.rfind('\n', all.find("give up")) - 1;
    // The column is the distance from the preceding newline less one, as the newline is not a
    // column: text at offset 30 after a newline at offset 4 starts in column 25. A value this far
    // right fits the text beside an option.
    EXPECT_GT(column, 20u);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 79u) << line;
        size_t indent = line.find_first_not_of(' ');
        // A blank line gives npos, the largest size_t, which would pass for a deep indent, so it
        // is ruled out first. Lines indented by two or less begin an entry or a heading; deeper
        // ones are continued text and have to line up.
        if (indent != std::string::npos && indent > 2) {
            EXPECT_EQ(indent, column) << "misaligned: '" << line << "'";
        }
    }
}

// Codec names in any case and the RFC 3551 encoding names, each choosing the
// codec by its own name.
TEST(Options, CodecNamesTakeAnyCaseAndTheRfcAliases) {
    // Pairs of what is typed and the codec's own name, which is what later code sees whichever
    // alias was used.
    const std::pair<const char *, const char *> cases[] = {
        {"ULAW", "ulaw"}, {"PCMU", "ulaw"}, {"pcmu", "ulaw"}, {"PCMA", "alaw"}, {"G726-32", "g726"},
        {"g726", "g726"}, {"L16", "slin"},  {"GSM", "gsm"},   {"LPC", "lpc10"}, {"Speex", "speex"},
    };
    for (const auto &[given, chosen] : cases) {
        Options o;
        ParseResult r = parse({"call", "h", "--codec", given}, o);
        ASSERT_TRUE(r.ok) << given << ": " << r.error;
        EXPECT_EQ(o.codec->name, chosen) << given;
    }
    // Near misses: the start of two valid names, a trailing space, an alias with a different
    // number, and nothing. No prefix may match, and no blank may be trimmed.
    for (const char *refused : {"PCM", "ulaw ", "G726-40", ""}) {
        Options o;
        EXPECT_FALSE(parse({"call", "h", "--codec", refused}, o).ok) << refused;
    }
    // The alias must not find a codec that the build leaves out.
    EXPECT_EQ(codec_by_name("G729A") != nullptr, kHaveG729);
}

// The long option names ("--port") in a text, in order of first mention;
// roff's escaped hyphens are read as hyphens.
std::set<std::string> long_options(std::string text) {
    // Each replacement removes one backslash, so searching again from the start comes to an end.
    for (size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.replace(at, 2, "-");
    // A set sorts the names and drops repeats, so two texts compare equal whatever order they
    // mention their options in.
    std::set<std::string> names;
    // Continues two characters on, past the dashes just found. The single hyphen inside a name
    // like --max-calls does not start a new one.
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        // The name runs to the first character that is neither a small letter nor a hyphen:
        // "-n,--max-calls N" gives --max-calls. At the end of the text this is npos, and substr
        // then takes what is left.
        size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        names.insert(text.substr(at, end - at));
    }
    return names;
}

// The man page has a section for each command that lists exactly the
// options of that command's --help (they come from one table), and the
// sections people look for; groff formats it without a warning.
TEST(Options, ManPageHasEachCommandWithItsOwnOptions) {
    const std::string page = output_of({"--man-page"});
    // The option must print the very text man_page() returns, so checks on one hold for the other.
    EXPECT_EQ(page, man_page());
    for (const char *section :
         {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH COMMANDS", ".SH KEYS", ".SH EXAMPLES",
          ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".SH FILES"})
        EXPECT_NE(page.find(section), std::string::npos) << section;
    const std::vector<std::string> commands = {"call", "answer", "register", "demo", "load"};
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        const size_t start = page.find(".SS \"iaxphone " + commands[i]);
        // Without the heading the offsets below would mean nothing, so the test ends here.
        ASSERT_NE(start, std::string::npos);
        // Searching from start + 1 keeps the heading from finding itself. The section ends at the
        // next .SS or .SH, whichever is nearer; a search that finds nothing gives npos, which the
        // minimum discards unless both do, and then the section runs to the end of the page.
        size_t end = page.find(".SS", start + 1);
        end = std::min(end, page.find(".SH", start + 1));
        // Option names the section lists at the start of an entry.
        std::set<std::string> listed;
        std::istringstream lines(page.substr(start, end - start));
        std::string line, previous;
        // In roff, .TP makes the line after it the tag of an entry. The loop updates previous
        // after the body has run, so the body sees the line before the current one, and options
        // mentioned in running text are passed over.
        for (; std::getline(lines, line); previous = line)
            if (previous == ".TP")
                for (const std::string &n : long_options(line))
                    listed.insert(n);
        const std::string help = output_of({commands[i].c_str(), "--help"});
        std::set<std::string> in_help;
        std::istringstream help_lines(help);
        // An entry starts with two spaces and a hyphen. It is cut at the next double space, so
        // that options named in its description do not count: in "  -e,--echo  text" the cut falls
        // at offset 11, right after --echo.
        while (std::getline(help_lines, line))
            if (line.rfind("  -", 0) == 0)
                for (const std::string &n : long_options(line.substr(0, line.find("  ", 2))))
                    in_help.insert(n);
        // The help of each command lists --help, but the man page's sections do not.
        in_help.erase("--help");
        // Two empty sets would compare equal, so this shows that the scan of the help text found
        // entries.
        EXPECT_GT(in_help.size(), 6u) << help;
        EXPECT_EQ(listed, in_help);
    }
    // The shell answers with a nonzero status if groff is not there. The skip comes after the
    // comparisons above, which need no outside program and have already run.
    if (std::system("command -v groff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "groff is not installed (make deps installs it)";
    // mkstemp writes the real name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/iaxphone-man-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
    close(fd);
    const std::string warnings = std::string(path) + ".warnings";
    // With -z groff formats the page but prints nothing, and -ww turns on all its warnings. They
    // go to a file because groff can warn and still exit with 0, so the status alone would not
    // show them.
    EXPECT_EQ(
        std::system(("groff -man -Tutf8 -ww -z " + std::string(path) + " 2> " + warnings).c_str()),
        0);
    std::ifstream in(warnings);
    std::stringstream got;
    // Copying an empty file sets the fail bit on got, since no character was inserted. Its string
    // is still empty, which is the result wanted.
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "") << "groff warnings";
    std::remove(path);
    std::remove(warnings.c_str());
}

TEST(Options, VersionAndCodecListPrintAndExit) {
    std::string v = output_of({"--version"});
    // Searching backwards from position 0 can match only there, which makes this a test for a
    // prefix.
    EXPECT_EQ(v.rfind("iaxphone ", 0), 0u) << v;
    EXPECT_NE(v.find("\nlibiaxkit "), std::string::npos) << v;
    EXPECT_EQ(output_of({"-V"}), v);
    // Neither text is contained in the other, so a build with G.729 cannot pass with the message
    // of one without it.
    EXPECT_NE(v.find(kHaveG729 ? "G.729A: built in" : "G.729A: not built in"), std::string::npos)
        << v;
    std::string list = output_of({"--list-codecs"});
    for (const Codec &c : kCodecs) {
        // Enough for "0x", eight hex digits and the final null, 11 characters in all.
        char bits[16];
        std::snprintf(bits, sizeof bits, "0x%08x", static_cast<unsigned>(c.format));
        // The space after the name keeps a codec from being found as the beginning of a longer
        // name.
        EXPECT_NE(list.find(std::string(c.name) + " "), std::string::npos) << list;
        EXPECT_NE(list.find(bits), std::string::npos) << list;
    }
}

TEST(Report, SecretsAreMaskedAndJsonIsEscaped) {
    // What stands between the colon and the @ is replaced. In the next two lines there is nothing
    // to hide: a colon after the @ belongs to the port, and a colon and an @ after the slash are
    // part of the extension.
    EXPECT_EQ(mask_secret("bob:hunter2@pbx.example/100"), "bob:***@pbx.example/100");
    EXPECT_EQ(mask_secret("bob@pbx.example:4570"), "bob@pbx.example:4570");
    EXPECT_EQ(mask_secret("pbx.example:4570/a:b@c"), "pbx.example:4570/a:b@c");
    // A peer's cause text reaches the terminal without its escape sequences.
    EXPECT_EQ(printable("Bad\x1b[2Juser\x7f\n"), "Bad?[2Juser??");
    // A null text is taken as an empty one.
    EXPECT_EQ(printable(nullptr), "");

    CallReport r;
    r.command = "call";
    r.result = "completed";
    r.events.push_back({0.5, "ACCEPT", ""});
    // One text holds everything the JSON has to escape: quotes, a newline, a control byte, and
    // 0xff, which is never valid UTF-8 and comes out as the replacement character, bytes ef bf bd.
    // The time is rounded as well, from 1.0004 to 1.0.
    r.events.push_back({1.0004, "HANGUP", "Normal \"clearing\"\n\x01\xff"});
    r.extra.emplace_back("cause", "Bad\x1b[2J");
    std::string j = to_json(r);
    // One line, every peer text escaped; a byte that is not UTF-8 is replaced.
    EXPECT_EQ(j.find('\n'), j.size() - 1) << j;
    EXPECT_NE(j.find("\"cause\":\"Bad\\u001b[2J\""), std::string::npos) << j;
    // The text form shows extras without their control characters.
    EXPECT_NE(to_text(r).find("  cause: Bad?[2J\n"), std::string::npos) << to_text(r);
    EXPECT_NE(j.find("\"result\":\"completed\""), std::string::npos);
    // An empty error is written as null, so a reader can tell it from a message.
    EXPECT_NE(j.find("\"error\":null"), std::string::npos);
    EXPECT_NE(j.find("{\"at_s\":1.0,\"event\":\"HANGUP\",\"detail\":\"Normal "
                     "\\\"clearing\\\"\\n\\u0001\xef\xbf\xbd\"}"),
              std::string::npos)
        << j;
}

// A report over both ends of a call says for every figure whose it is and
// which way it goes, and never shows the peer's receiver report before the
// peer has sent one.
TEST(Report, EachEndpointIsLabelledAndThePeersReportOnlyShownOnceItCame) {
    CallReport r;
    r.command = "demo";
    r.result = "completed";
    r.role = "caller";
    r.connected = true;
    r.frames_sent = 90;
    r.bytes_sent = 14400;
    r.datagrams_sent = 99;
    r.datagrams_received = 10;
    // Statistics are present here but no PONG was counted, so this flag alone must not make the
    // round trip appear as measured.
    r.have_netstats = true;
    r.rtt_ms = 100;      // the library's starting estimate: not to be shown as measured
    r.local.packets = 3; // no PONG: the remote record is all zeros
    EndpointReport far;
    far.role = "answerer";
    far.connected = true;
    far.frames_received = 90;
    far.datagrams_received = 99;
    far.have_netstats = true;
    far.rtt_ms = 44;
    far.withheld_datagrams = 3; // sent to it before it proved its address
    far.pongs = 2;
    far.rtt_last_ms = 1;
    far.rtt_smoothed_ms = 2;
    far.lag_ms = 61;
    far.lag_exchanges = 1;
    // With 20 ms a frame, the step from 20 to 60 leaves out the frame at 40. Four frames came out
    // of five expected, which gives the loss of 20.0% and the count of 1 looked for below.
    for (uint32_t ts : {0u, 20u, 60u, 80u}) // one frame lost between 20 and 60
        far.inbound.on_frame(ts, 20);
    // The far end has a report from its peer, so its outbound line shows the jitter of 4 ms. The
    // caller's remote record was never filled in, and the same line has to read n/a there and null
    // in the JSON.
    far.remote.packets = 7;
    far.remote.jitter = 4;
    far.events.push_back({0.1, "NEW", ""});
    r.far_ends.push_back(far);

    std::string t = to_text(r);
    for (const char *want :
         {"  caller (this process):\n    sent     90 voice frames, 14400 bytes of voice; 99 "
          "datagrams in all\n    received 0 voice frames, 0 bytes of voice; 10 datagrams in all\n",
          "    rtt      n/a (no PONG came back)\n",
          "    inbound  (measured here)   n/a (no voice frame arrived)\n",
          "    outbound (peer's report)   n/a", "  answerer:\n    sent     0 voice frames",
          "    received 90 voice frames, 0 bytes of voice; 99 datagrams in all\n",
          "    rtt      last 1 ms, smoothed 2 ms (PING/PONG, 2 PONGs); lag 61 ms (LAGRQ/LAGRP, "
          "with the peer's jitter buffer)\n",
          "    inbound  (measured here)   jitter 0 ms, loss 20.0% (1 of 5 frames the peer sent)",
          "    outbound (peer's report)   jitter 4 ms",
          "    withheld 3 datagrams (the caller had not yet proven its address)\n    events   "
          "NEW\n"})
        EXPECT_NE(t.find(want), std::string::npos) << "want:\n" << want << "\nin:\n" << t;
    // First and last match coincide, so the line appears once, for the answerer. The caller
    // withheld nothing and gets no such line in the text, while the JSON gives it as 0.
    EXPECT_EQ(t.find("withheld"), t.rfind("withheld")) << "a withheld line for none:\n" << t;

    std::string j = to_json(r);
    for (const char *want :
         {"\"role\":\"caller\",\"sent\":{\"frames\":90,", "\"rtt_measured\":false",
          "\"remote\":null", "\"answerer\":{\"role\":\"answerer\",\"sent\":{\"frames\":0,",
          "\"received\":{\"frames\":90,\"bytes\":0,\"datagrams\":99,",
          "\"rtt\":{\"last_ms\":null,\"smoothed_ms\":null,\"pongs\":0,",
          "\"rtt\":{\"last_ms\":1,\"smoothed_ms\":2,\"pongs\":2,\"lag_ms\":61,\"lag_exchanges\":1},"
          "\"rtt_measured\":true",
          "\"loss_percent\":20.0,\"loss_count\":1,\"frames_received\":4,",
          "\"remote\":{\"jitter_ms\":4,", "\"remote\":null,\"withheld_datagrams\":0}",
          "\"withheld_datagrams\":3}"})
        EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;

    // The answering side of the demo hands its figures over as this JSON:
    // read back, every one of them is there, the unmeasured ones included.
    EndpointReport back;
    ASSERT_TRUE(endpoint_from_json(report_json(r)["answerer"], back));
    // The JSON as first written, kept to compare with a second pass: the endpoint read back is put
    // into a blank report and written again. A field lost on either way would make the two differ.
    Json original = report_json(r)["answerer"];
    CallReport wrapped;
    wrapped.far_ends.push_back(back);
    EXPECT_EQ(report_json(wrapped)["answerer"], original);
    EndpointReport caller;
    ASSERT_TRUE(endpoint_from_json(report_json(r), caller));
    // The nulls for figures never measured are read back as -1, so they cannot be mistaken for a
    // round trip of 0 ms.
    EXPECT_EQ(caller.rtt_last_ms, -1);
    EXPECT_EQ(caller.lag_ms, -1);
    EXPECT_FALSE(caller.peer_reported());
    Json broken = report_json(r);
    // A missing field makes the reading fail; it is not filled in with zero.
    broken["sent"].erase("frames");
    EXPECT_FALSE(endpoint_from_json(broken, caller));
    // Starts again from a complete report, so the next refusal can come only from the text put
    // where a number belongs.
    broken = report_json(r);
    broken["netstats"]["rtt"]["pongs"] = "two";
    EXPECT_FALSE(endpoint_from_json(broken, caller));
}

// Registrations and calls that never connected get a short report: no
// voice, round trip or loss figures that were never measured, the error
// only on standard error, events counted by kind, plurals right.
TEST(Report, CallsThatNeverConnectedAndRegistrationsGetAShortReport) {
    CallReport r;
    r.command = "call";
    r.result = "no answer";
    // The comparison below covers the whole text, so this message turning up anywhere in the
    // report would fail it.
    r.error = "no answer from pbx within 30 s";
    r.peer = "pbx/100";
    r.codec = "ulaw";
    r.datagrams_sent = 5;
    // Set although the call never connected: the report must still leave out the voice and round
    // trip lines.
    r.have_netstats = true;
    const std::string t = to_text(r);
    EXPECT_EQ(t, "iaxphone call: no answer\n  peer     pbx/100\n  codec    ulaw\n"
                 "  datagrams sent 5, received 0\n")
        << t;

    CallReport reg;
    reg.command = "register";
    reg.result = "REGACK";
    reg.peer = "pbx";
    reg.datagrams_sent = reg.datagrams_received = 1;
    reg.events.push_back({0.01, "REGACK", ""});
    // An extra may be a number as well as a text; the text form prints it after the events.
    reg.extra.emplace_back("refresh_s", 60);
    EXPECT_EQ(to_text(reg), "iaxphone register: REGACK\n  peer     pbx\n"
                            "  datagrams sent 1, received 1\n  events   REGACK\n"
                            "  refresh_s: 60\n");

    // The repeats are deliberately not next to each other. Each kind is listed where it first
    // appears, with its total: PONG stands at positions 1, 3 and 4 and becomes "PONG x3" right
    // after NEW, while a kind seen once has no count.
    std::vector<EventSeen> events;
    for (const char *name : {"NEW", "PONG", "LAGRP", "PONG", "PONG", "LAGRP", "HANGUP"})
        events.push_back({0, name, ""});
    EXPECT_EQ(events_summary(events), "NEW, PONG x3, LAGRP x2, HANGUP");
    EXPECT_EQ(events_summary({}), "");
    EXPECT_EQ(count_of(1, "call"), "1 call");
    // Zero takes the plural, like any number other than one.
    EXPECT_EQ(count_of(0, "call"), "0 calls");
    EXPECT_EQ(count_of(2, "PONG"), "2 PONGs");
}
