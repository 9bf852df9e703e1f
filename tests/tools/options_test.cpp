// iaxphone's command line and report texts.
#include "options.h"
#include "report.h"

#include <gtest/gtest.h>

#include <vector>

using namespace iaxphone;

namespace {

ParseResult parse(std::vector<const char *> args, Options &opts) {
    args.insert(args.begin(), "iaxphone");
    return parse_options(static_cast<int>(args.size()), args.data(), opts);
}

} // namespace

TEST(Options, CallTakesEveryCommonAndCallOption) {
    Options o;
    ParseResult r = parse(
        {"call",    "u:s@host:4570/200", "--play", "a.wav",         "--record=b.wav", "--dtmf",
         "12#",     "--seconds",         "5",      "--codec",       "alaw",           "--port",
         "0",       "--caller-number",   "100",    "--caller-name", "Desk",           "--json",
         "--debug", "--allow-plaintext", "--pcap", "c.pcap",        "--timeout",      "3"},
        o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(o.command, Command::call);
    EXPECT_EQ(o.target, "u:s@host:4570/200");
    EXPECT_EQ(o.play, "a.wav");
    EXPECT_EQ(o.record, "b.wav");
    EXPECT_EQ(o.dtmf, "12#");
    EXPECT_EQ(o.seconds, 5);
    EXPECT_EQ(o.codec->name, "alaw");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.caller_name, "Desk");
    EXPECT_TRUE(o.json && o.debug && o.allow_plaintext);
    EXPECT_EQ(o.pcap, "c.pcap");
    EXPECT_EQ(o.timeout, 3);
}

TEST(Options, UsageErrorsSayWhatIsWrong) {
    struct Case {
        std::vector<const char *> args;
        const char *message;
    };
    const Case cases[] = {
        {{}, "missing subcommand"},
        {{"dial"}, "unknown subcommand 'dial'"},
        {{"call"}, "call: missing DIAL"},
        {{"call", "a", "b"}, "unexpected argument 'b'"},
        {{"call", "h", "--codec", "gsm"}, "unsupported codec 'gsm'"},
        {{"call", "h", "--seconds"}, "--seconds needs a value"},
        {{"call", "h", "--seconds", "0"}, "'0' is not a number from 1"},
        {{"call", "h", "--port", "70000"}, "'70000' is not a number"},
        {{"call", "h", "--port", "12x"}, "'12x' is not a number"},
        {{"call", "h", "--dtmf", "12E"}, "digits must be"},
        {{"call", "h", "--echo"}, "call: unknown option '--echo'"},
        {{"call", "h", "--json=yes"}, "--json takes no value"},
        {{"call", "h", "--play", ""}, "--play needs a value"},
        {{"answer", "--max-calls", "x"}, "'x' is not a number"},
        {{"answer", "--echo", "--play", "a.wav"}, "exclude each other"},
        {{"answer", "extra"}, "unexpected argument 'extra'"},
        {{"register", "srv"}, "--user NAME is required"},
        {{"register", "--user", "u"}, "missing SERVER"},
        {{"demo", "--play", "a.wav"}, "demo: unknown option '--play'"},
    };
    for (const Case &c : cases) {
        Options o;
        ParseResult r = parse(c.args, o);
        EXPECT_FALSE(r.ok) << c.message;
        EXPECT_NE(r.error.find(c.message), std::string::npos)
            << "got '" << r.error << "', want '" << c.message << "'";
    }
}

TEST(Options, HelpListsExactlyTheOptionsOfItsCommand) {
    Options o;
    ASSERT_TRUE(parse({"answer", "--help"}, o).ok);
    EXPECT_TRUE(o.help);
    std::string answer = help_text(&o.command);
    EXPECT_NE(answer.find("usage: iaxphone answer"), std::string::npos);
    EXPECT_NE(answer.find("--max-calls N"), std::string::npos);
    EXPECT_NE(answer.find("--pcap FILE"), std::string::npos);
    EXPECT_EQ(answer.find("--unregister"), std::string::npos);
    Command reg = Command::reg;
    EXPECT_NE(help_text(&reg).find("--refresh SECONDS"), std::string::npos);
    std::string overview = help_text(nullptr);
    for (const char *c : {"call DIAL", "answer", "register SERVER", "demo"})
        EXPECT_NE(overview.find(c), std::string::npos) << c;
}

TEST(Report, SecretsAreMaskedAndJsonIsEscaped) {
    EXPECT_EQ(mask_secret("bob:hunter2@pbx.example/100"), "bob:***@pbx.example/100");
    EXPECT_EQ(mask_secret("bob@pbx.example:4570"), "bob@pbx.example:4570");
    EXPECT_EQ(mask_secret("pbx.example:4570/a:b@c"), "pbx.example:4570/a:b@c");
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    // A peer's cause text reaches the terminal without its escape sequences.
    EXPECT_EQ(printable("Bad\x1b[2Juser\x7f\n"), "Bad?[2Juser??");
    EXPECT_EQ(printable(nullptr), "");

    CallReport r;
    r.command = "call";
    r.result = "completed";
    r.events.push_back({0.5, "ACCEPT", ""});
    r.events.push_back({1.0, "HANGUP", "Normal \"clearing\""});
    std::string j = to_json(r);
    EXPECT_NE(j.find("\"result\":\"completed\""), std::string::npos);
    EXPECT_NE(j.find("\"error\":null"), std::string::npos);
    EXPECT_NE(
        j.find("{\"at_s\":1.000,\"event\":\"HANGUP\",\"detail\":\"Normal \\\"clearing\\\"\"}"),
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
    r.frames_sent = 90;
    r.bytes_sent = 14400;
    r.datagrams_sent = 99;
    r.datagrams_received = 10;
    r.have_netstats = true;
    r.rtt_ms = 100;      // the library's starting estimate: not to be shown as measured
    r.local.packets = 3; // no PONG: the remote record is all zeros
    EndpointReport far;
    far.role = "answerer";
    far.frames_received = 90;
    far.datagrams_received = 99;
    far.have_netstats = true;
    far.rtt_ms = 44;
    far.pongs = 2;
    far.rtt_last_ms = 1;
    far.rtt_smoothed_ms = 2;
    far.lag_ms = 61;
    far.lag_exchanges = 1;
    for (uint32_t ts : {0u, 20u, 60u, 80u}) // one frame lost between 20 and 60
        far.inbound.on_frame(ts, 20);
    far.remote.packets = 7;
    far.remote.jitter = 4;
    far.events.push_back({0.1, "NEW", ""});
    r.far_ends.push_back(far);

    std::string t = to_text(r);
    for (const char *want :
         {"  caller (this process):\n    sent     90 voice frames, 14400 bytes of voice; 99 "
          "datagrams in all\n    received 0 voice frames, 0 bytes of voice; 10 datagrams in all\n",
          "    rtt      none measured yet (no PONG came back)\n",
          "    outbound (peer's report)   none yet", "  answerer:\n    sent     0 voice frames",
          "    received 90 voice frames, 0 bytes of voice; 99 datagrams in all\n",
          "    rtt      last 1 ms, smoothed 2 ms (PING/PONG, 2 PONGs); lag 61 ms (LAGRQ/LAGRP, "
          "with the peer's jitter buffer)\n",
          "    inbound  (measured here)   jitter 0 ms, loss 20.0% (1 of 5 frames the peer sent)",
          "    outbound (peer's report)   jitter 4 ms", "    events   NEW; 0 voice events\n"})
        EXPECT_NE(t.find(want), std::string::npos) << "want:\n" << want << "\nin:\n" << t;

    std::string j = to_json(r);
    for (const char *want :
         {"\"role\":\"caller\",\"sent\":{\"frames\":90,", "\"rtt_measured\":false",
          "\"remote\":null", "\"answerer\":{\"role\":\"answerer\",\"sent\":{\"frames\":0,",
          "\"received\":{\"frames\":90,\"bytes\":0,\"datagrams\":99,",
          "\"rtt\":{\"last_ms\":null,\"smoothed_ms\":null,\"pongs\":0,",
          "\"rtt\":{\"last_ms\":1,\"smoothed_ms\":2,\"pongs\":2,\"lag_ms\":61,\"lag_exchanges\":1},"
          "\"rtt_measured\":true",
          "\"loss_percent\":20.000,\"loss_count\":1,\"frames_received\":4,",
          "\"remote\":{\"jitter_ms\":4,"})
        EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;
}
