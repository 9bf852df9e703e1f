// iaxphone as a program, over real loopback sockets: two processes calling
// each other, the demo's capture read by tshark, and the failure cases with
// their messages and exit statuses.
#include "audio_device.h"
#include "audio_file.h"
#include "codec.h"
#include "signal_check.h"
#include "temp_dir.h"
#include "../support/loopback_udp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <memory>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace iaxphone;
using iaxphone_test::TempDir;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One iaxphone process with its standard output and error captured to files.
// A pidfd on it lets the test block until it ends instead of polling.
struct Proc {
    pid_t pid = -1;
    int pidfd = -1;
    std::string out_path, err_path;
    int status = -1;

    // Standard input is `input` when given (a pipe, a terminal), else
    // /dev/null, so that no test depends on where it was started from.
    Proc(const TempDir &dir, const std::string &name, const std::vector<std::string> &args,
         int input = -1) {
        out_path = dir.file(name + ".out");
        err_path = dir.file(name + ".err");
        pid = fork();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = input >= 0 ? input : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (chdir(dir.path.c_str()) != 0)
                _exit(127);
            std::vector<char *> argv{const_cast<char *>(IAXPHONE_BIN)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(IAXPHONE_BIN, argv.data());
            _exit(127);
        }
        // The child cannot be reaped before this, so the pidfd names it.
        if (pid > 0)
            pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
    ~Proc() {
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (pidfd >= 0)
            close(pidfd);
    }
    // True once the process has ended, after waiting at most `ms` for it.
    bool ended_within(int ms) const {
        pollfd pfd{pidfd, POLLIN, 0};
        return poll(&pfd, 1, ms) > 0;
    }
    // Exit status, or -1 when it has not ended within the limit.
    int wait(int limit_ms = 20000) {
        if (!ended_within(limit_ms))
            return -1;
        int st;
        if (waitpid(pid, &st, 0) != pid)
            return -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
    }
    // Waits up to `limit_ms` for `ready` to hold, looking again every few
    // milliseconds; false when the deadline passes or the process ends first.
    template <class Ready>
    bool wait_until(Ready ready, int limit_ms = 10000) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            if (ended_within(5))
                return ready();
        }
        return true;
    }
    std::string out() const { return slurp(out_path); }
    std::string err() const { return slurp(err_path); }
};

// True when some socket is bound to UDP `port` in this network namespace.
bool udp_port_bound(int port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
    for (const char *path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the column titles
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
                return true;
        }
    }
    return false;
}

using iaxtest::host_has_ipv6;

// Waits until `answer` is bound to `port`, so that a caller started next
// finds it listening.
bool listening(const Proc &answer, int port) {
    return answer.wait_until([port] { return udp_port_bound(port); });
}

int run(const TempDir &dir, const std::vector<std::string> &args, std::string *err_text,
        std::string *out_text = nullptr) {
    Proc p(dir, "run", args);
    int st = p.wait();
    if (err_text)
        *err_text = p.err();
    if (out_text)
        *out_text = p.out();
    return st;
}

// A UDP socket on a free loopback port that the test reads itself.
struct SilentPeer {
    int fd = -1;
    int port = 0;
    SilentPeer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentPeer() { close(fd); }
    // IAX subclasses of the full frames of type IAX received so far.
    std::vector<int> iax_commands(int wait_ms) {
        std::vector<int> got;
        pollfd pfd{fd, POLLIN, 0};
        while (poll(&pfd, 1, wait_ms) > 0) {
            uint8_t buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 12 && (buf[0] & 0x80) && buf[10] == 6)
                got.push_back(buf[11]);
        }
        return got;
    }
};

int free_port() {
    SilentPeer p;
    return p.port;
}

std::vector<int16_t> test_tones(int ms) {
    std::vector<int16_t> v;
    int n = kSampleRate * ms / 1000;
    for (int i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / kSampleRate;
        v.push_back(
            static_cast<int16_t>(4000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                 3000 * std::sin(2 * std::numbers::pi * (200 + 900 * t) * t)));
    }
    return v;
}

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Every name in the scratch folder, subfolders included.
std::set<std::string> entries(const TempDir &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path))
        names.insert(std::filesystem::relative(e.path(), dir.path).string());
    return names;
}

// The one expert warning an IPv6 capture may hold: tshark does not decode
// the 28-octet form of APPARENT ADDR.
constexpr const char *kApparentAddr28Warning =
    "Not supported in IAX dissector: peer address family of 10";

// The tshark command that reads `pcap` in `dir` with `port` taken as IAX2.
std::string tshark_decode(const TempDir &dir, const char *pcap, int port) {
    return "tshark -n -r " + dir.file(pcap) + " -d udp.port==" + std::to_string(port) + ",iax2 ";
}

// Decodes the capture into *summary, with nothing malformed and no expert
// warning, and checks that `words` come up in it in that order.
void expect_clean_decode(const TempDir &dir, const char *pcap, int port,
                         std::initializer_list<const char *> words, std::string *summary) {
    const std::string decode = tshark_decode(dir, pcap, port);
    const std::string summary_file = dir.file("summary.txt"), bad = dir.file("bad.txt");
    ASSERT_EQ(system((decode + "> " + summary_file + " 2>/dev/null").c_str()), 0);
    ASSERT_EQ(system((decode + "-Y '_ws.malformed || _ws.expert.severity >= warning' > " + bad +
                      " 2>/dev/null")
                         .c_str()),
              0);
    EXPECT_EQ(slurp(bad), "") << "malformed packets or expert warnings";
    const std::string s = slurp(summary_file);
    size_t pos = 0;
    for (const char *w : words) {
        size_t at = s.find(w, pos);
        EXPECT_NE(at, std::string::npos) << "'" << w << "' in order, in:\n" << s;
        if (at != std::string::npos)
            pos = at + 1;
    }
    *summary = s;
}

} // namespace

TEST(IaxphoneLoopback, AnsweredCallRecordsWhatTheCallerPlayed) {
    for (const char *codec : {"ulaw", "slin", "speex"}) {
        SCOPED_TRACE(codec);
        TempDir dir;
        std::string err;
        std::vector<int16_t> sent = test_tones(1500);
        ASSERT_TRUE(write_wav(dir.file("in.wav"), sent, kSampleRate, 1, err)) << err;
        int port = free_port();
        Proc answer(dir, "answer",
                    {"answer", "--port", std::to_string(port), "--record", "rec.wav", "--max-calls",
                     "1", "--timeout", "20", "--json"});
        ASSERT_TRUE(listening(answer, port)) << answer.err();
        Proc call(dir, "call",
                  {"call", "127.0.0.1:" + std::to_string(port) + "/100", "--play", "in.wav",
                   "--codec", codec, "--dtmf", "42", "--json"});
        ASSERT_EQ(call.wait(), 0) << call.err();
        ASSERT_EQ(answer.wait(), 0) << answer.err();
        EXPECT_TRUE(contains(call.out(), "\"result\":\"completed\"")) << call.out();
        EXPECT_TRUE(contains(call.out(), "\"codec\":\"" + std::string(codec) + "\""));
        std::string a = answer.out();
        EXPECT_TRUE(contains(a, "\"dtmf\":\"42\"")) << a;
        for (const char *ev : {"\"NEW\"", "\"HANGUP\""})
            EXPECT_TRUE(contains(a, ev)) << ev << " in " << a;

        std::vector<int16_t> got;
        ASSERT_TRUE(read_audio(dir.file("rec.wav"), got, err)) << err;
        Match m = best_match(through_codec(*codec_by_name(codec), sent), got, kSampleRate);
        EXPECT_GT(m.correlation, 0.9) << "lag " << m.lag;
        EXPECT_EQ(entries(dir), (std::set<std::string>{"in.wav", "rec.wav", "answer.out",
                                                       "answer.err", "call.out", "call.err"}));
    }
}

// answer holds calls side by side, answers a call placed right after the
// last one ended (no "Busy here"), counts each call that ended towards
// --max-calls, and writes one JSON object a line as each call ends.
TEST(IaxphoneLoopback, AnswerTakesCallsSideBySideAndWritesJsonLines) {
    TempDir dir;
    int port = free_port();
    const std::string dial = "127.0.0.1:" + std::to_string(port) + "/100";
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--max-calls", "3", "--timeout", "20",
                 "--json"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc first(dir, "first",
               {"call", dial, "--seconds", "1", "--caller-number", "201", "--caller-name",
                "First Caller"});
    Proc second(dir, "second", {"call", dial, "--seconds", "2", "--caller-number", "202"});
    ASSERT_EQ(first.wait(), 0) << first.err();
    // At once after the first call's hang-up, while the second still runs.
    Proc third(dir, "third", {"call", dial, "--seconds", "1", "--caller-number", "203"});
    ASSERT_EQ(second.wait(), 0) << second.err();
    ASSERT_EQ(third.wait(), 0) << third.err() << third.out();
    ASSERT_EQ(answer.wait(), 0) << answer.err();

    std::istringstream lines(answer.out());
    std::vector<nlohmann::json> calls;
    for (std::string line; std::getline(lines, line);)
        calls.push_back(nlohmann::json::parse(line)); // throws on anything but one object a line
    ASSERT_EQ(calls.size(), 3u) << answer.out();
    std::set<std::string> numbers;
    for (const nlohmann::json &c : calls) {
        EXPECT_EQ(c["result"], "completed") << c.dump();
        EXPECT_GT(c["sent"]["frames"].get<int>(), 40) << c.dump();
        EXPECT_GT(c["received"]["frames"].get<int>(), 40) << c.dump();
        numbers.insert(c["caller"]["number"].get<std::string>());
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"201", "202", "203"}));
    EXPECT_EQ(calls[0]["caller"]["name"], "First Caller");
}

// Voice leaves on a steady clock: a caller whose file ends before its last
// digit went out sends silence after it, and an echoing answerer sends what came in,
// or silence, every 20 ms, so neither side's stream thins out.
TEST(IaxphoneLoopback, VoiceKeepsASteadyClockPastTheFileAndInEcho) {
    TempDir dir;
    std::string err;
    ASSERT_TRUE(write_wav(dir.file("short.wav"), test_tones(400), kSampleRate, 1, err)) << err;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--echo", "--max-calls", "1",
                 "--timeout", "20", "--json"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc call(dir, "call",
              {"call", "127.0.0.1:" + std::to_string(port), "--play", "short.wav", "--dtmf",
               "12345678", "--json"});
    ASSERT_EQ(call.wait(), 0) << call.err();
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    nlohmann::json c = nlohmann::json::parse(call.out());
    nlohmann::json a = nlohmann::json::parse(answer.out());
    // Eight digits 250 ms apart hold the call about 1.75 s, 87 frames of
    // 20 ms; the file alone fills 20.
    EXPECT_GE(c["sent"]["frames"].get<int>(), 80) << c.dump();
    EXPECT_GE(a["sent"]["frames"].get<int>(), 80) << a.dump();
    EXPECT_GE(c["received"]["frames"].get<int>(), 70) << c.dump();
}

// The demo's audio check holds for every codec: a few demos at a time, each
// on its own ephemeral loopback ports.
TEST(IaxphoneLoopback, DemoAudioArrivesWithEveryCodec) {
    constexpr size_t kAtOnce = 3;
    for (size_t first = 0; first < std::size(kCodecs); first += kAtOnce) {
        std::vector<std::unique_ptr<TempDir>> dirs;
        std::vector<std::unique_ptr<Proc>> demos;
        for (size_t i = first; i < std::min(first + kAtOnce, std::size(kCodecs)); ++i) {
            dirs.push_back(std::make_unique<TempDir>());
            demos.push_back(std::make_unique<Proc>(
                *dirs.back(), "demo",
                std::vector<std::string>{"demo", "-c", std::string(kCodecs[i].name), "-j"}));
        }
        for (size_t i = 0; i < demos.size(); ++i) {
            const std::string name(kCodecs[first + i].name);
            SCOPED_TRACE(name);
            EXPECT_EQ(demos[i]->wait(30000), 0) << demos[i]->err() << demos[i]->out();
            std::string out = demos[i]->out();
            EXPECT_TRUE(contains(out, "\"codec\":\"" + name + "\"")) << out;
            EXPECT_TRUE(contains(out, "\"audio_arrived\":true")) << out;
        }
    }
}

// One load process against one answering process: every call set up, held
// with voice both ways and hung up; the report's keys; each call's JSON line
// on the answering side; and both --plot files.
TEST(IaxphoneLoad, LoadAgainstAnswerCompletesEveryCall) {
    TempDir dir;
    int port = free_port();
    const int calls = 24;
    Proc answer(dir, "answer",
                {"answer", "--bind", "127.0.0.1", "--port", std::to_string(port), "--max-calls",
                 std::to_string(calls), "--timeout", "20", "--json", "--plot", "answer.png"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc load(dir, "load",
              {"load", "127.0.0.1:" + std::to_string(port) + "/100", "--calls",
               std::to_string(calls), "--rate", "20", "--concurrent", "12", "--duration", "1",
               "--json", "--plot", "load.svg"});
    ASSERT_EQ(load.wait(30000), 0) << load.err() << load.out();
    ASSERT_EQ(answer.wait(), 0) << answer.err();

    nlohmann::json r = nlohmann::json::parse(load.out());
    EXPECT_EQ(r["calls"]["attempted"], calls) << r.dump();
    EXPECT_EQ(r["calls"]["answered"], calls);
    EXPECT_EQ(r["calls"]["failed"], 0);
    EXPECT_EQ(r["calls"]["rejected"], 0);
    EXPECT_EQ(r["calls"]["timed_out"], 0);
    // Set-up waits for nothing but the wire: well under a millisecond here.
    for (const char *k : {"p50", "p95", "p99", "max"})
        EXPECT_GE(r["setup_ms"][k].get<double>(), 0) << k;
    EXPECT_LE(r["setup_ms"]["p50"].get<double>(), r["setup_ms"]["max"].get<double>());
    // Loopback loses nothing, but a stalled process (a sanitizer build on a
    // busy machine) can miss the odd frame.
    EXPECT_EQ(r["loss_pct"]["p50"].get<double>(), 0.0) << r.dump();
    EXPECT_LT(r["loss_pct"]["max"].get<double>(), 20.0) << r.dump();
    EXPECT_TRUE(r["jitter_ms"].contains("p95"));
    EXPECT_GT(r["cpu_s"].get<double>(), 0);

    std::istringstream lines(answer.out());
    int answered = 0;
    for (std::string line; std::getline(lines, line); ++answered) {
        nlohmann::json c = nlohmann::json::parse(line);
        EXPECT_EQ(c["result"], "completed") << line;
        EXPECT_EQ(c["received"]["dtmf"], "123") << line;
        EXPECT_GT(c["received"]["frames"].get<int>(), 40) << line;
    }
    EXPECT_EQ(answered, calls);
    EXPECT_EQ(slurp(dir.file("answer.png")).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(contains(slurp(dir.file("load.svg")), "<svg"));
}

// More calls at once than the far end takes: those that wait past the grace
// hear "Busy here", count as rejected and failed, and load exits 1; the
// answering side counts them among the calls that ended.
TEST(IaxphoneLoad, CallsTheFarEndTurnsAwayFailTheRun) {
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--max-concurrent", "2", "--max-calls",
                 "4", "--timeout", "20", "--json"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc load(dir, "load",
              {"load", "127.0.0.1:" + std::to_string(port), "--calls", "4", "--rate", "50",
               "--concurrent", "4", "--duration", "2", "--json"});
    ASSERT_EQ(load.wait(30000), 1) << load.err() << load.out();
    EXPECT_EQ(answer.wait(), 0) << answer.err();
    nlohmann::json r = nlohmann::json::parse(load.out());
    EXPECT_EQ(r["calls"]["answered"], 2) << r.dump();
    EXPECT_EQ(r["calls"]["rejected"], 2);
    EXPECT_EQ(r["calls"]["failed"], 2);
    EXPECT_TRUE(contains(load.err(), "2 of 4 calls failed")) << load.err();
    const std::string answered = answer.out();
    EXPECT_EQ(std::count(answered.begin(), answered.end(), '\n'), 4) << answered;
    EXPECT_TRUE(contains(answered, "\"error\":\"Busy here\"")) << answered;
}

// A NEW from call number 7 of a socket that then stays silent (not even the
// ACK of the answer), once answered: it holds the only line.
void hold_the_line_silently(const SilentPeer &silent, int port) {
    const std::vector<uint8_t> new_frame = {0x80, 7, 0, 0, 0, 0, 0, 3, 0, 0, 6, 1, 11, 2, 0, 2};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(sendto(silent.fd, new_frame.data(), new_frame.size(), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(new_frame.size()));
    bool accepted = false;
    pollfd pfd{silent.fd, POLLIN, 0};
    while (!accepted && poll(&pfd, 1, 5000) > 0) {
        uint8_t buf[2048];
        const ssize_t n = recv(silent.fd, buf, sizeof buf, 0);
        accepted = n >= 12 && (buf[0] & 0x80) && buf[10] == 6 && buf[11] == 7;
    }
    ASSERT_TRUE(accepted);
}

// A line held by a caller that never acknowledges the answer (a NEW from a
// forged address, as in a storm of them) goes to a call that waits for one,
// instead of that call hearing "Busy here" while the silent caller holds the
// line until its retransmissions time out.
TEST(IaxphoneAnswer, ALineWhoseCallerNeverAcknowledgesGoesToAWaitingCall) {
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--max-concurrent", "1", "--max-calls",
                 "2", "--timeout", "20", "--json"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    SilentPeer silent;
    ASSERT_NO_FATAL_FAILURE(hold_the_line_silently(silent, port)) << answer.err();
    Proc call(dir, "call", {"call", "127.0.0.1:" + std::to_string(port), "--seconds", "1"});
    EXPECT_EQ(call.wait(15000), 0) << call.err() << call.out();
    EXPECT_EQ(answer.wait(10000), 0) << answer.err();
    const std::string answered = answer.out();
    EXPECT_TRUE(contains(answered, "its line went to a waiting call")) << answered;
    EXPECT_FALSE(contains(answered, "Busy here")) << answered;
}

// Of two calls that wait for that line, one takes it and the other hears
// "Busy here" once its grace is over: only the newest call waits past the
// grace, so that after a storm the storm's own calls do not all wait on.
TEST(IaxphoneAnswer, OnlyOneWaitingCallWaitsPastTheGraceForAnUnprovenLine) {
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--max-concurrent", "1", "--max-calls",
                 "3", "--timeout", "20", "--json"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    SilentPeer silent;
    ASSERT_NO_FATAL_FAILURE(hold_the_line_silently(silent, port)) << answer.err();
    const std::string to = "127.0.0.1:" + std::to_string(port);
    Proc first(dir, "first", {"call", to, "--seconds", "1"});
    Proc second(dir, "second", {"call", to, "--seconds", "1"});
    const int a = first.wait(15000), b = second.wait(15000);
    EXPECT_TRUE((a == 0) != (b == 0)) << first.err() << second.err();
    EXPECT_EQ(answer.wait(10000), 0) << answer.err();
    const std::string answered = answer.out();
    EXPECT_TRUE(contains(answered, "its line went to a waiting call")) << answered;
    EXPECT_TRUE(contains(answered, "\"error\":\"Busy here\"")) << answered;
}

// Live audio through a sound device of the test's own: ALSA's file plugin
// (in an ALSA configuration only this test reads) captures from one file
// and plays into another, with no sound card and no daemon. What the caller
// plays comes out of the answering side's device intact, what that device
// captures reaches the caller, and the device cannot make the call run
// faster than its 20 ms clock.
TEST(IaxphoneDevice, AudioGoesThroughTheDeviceBothWays) {
    if (!have_audio_devices())
        GTEST_SKIP() << "iaxphone was built without PortAudio (make deps installs it)";
    TempDir dir;
    std::string err;
    const std::vector<int16_t> sent = test_tones(1500), captured = test_tones(3000);
    ASSERT_TRUE(write_wav(dir.file("in.wav"), sent, kSampleRate, 1, err)) << err;
    std::ofstream(dir.file("capture.raw"), std::ios::binary)
        .write(reinterpret_cast<const char *>(captured.data()),
               static_cast<std::streamsize>(captured.size() * sizeof(int16_t)));
    // Playback and capture each through a file plugin of their own: the
    // plugin also copies what passes through it into its output file.
    std::ofstream(dir.file("asound.conf"))
        << "pcm.!default {\n  type asym\n"
        << "  playback.pcm { type file slave.pcm { type null } file \"" << dir.file("played.raw")
        << "\" format \"raw\" }\n"
        << "  capture.pcm { type file slave.pcm { type null } file \"" << dir.file("captured.raw")
        << "\" infile \"" << dir.file("capture.raw") << "\" format \"raw\" }\n}\n";
    setenv("ALSA_CONFIG_PATH", dir.file("asound.conf").c_str(), 1);
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--device", "default", "--max-calls",
                 "1", "--timeout", "20", "--json"});
    unsetenv("ALSA_CONFIG_PATH");
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc call(dir, "call",
              {"call", "127.0.0.1:" + std::to_string(port) + "/100", "--play", "in.wav", "--record",
               "rec.wav", "--json"});
    ASSERT_EQ(call.wait(), 0) << call.err();
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    const nlohmann::json a = nlohmann::json::parse(answer.out());

    const std::string raw = slurp(dir.file("played.raw"));
    std::vector<int16_t> played(raw.size() / sizeof(int16_t));
    std::memcpy(played.data(), raw.data(), played.size() * sizeof(int16_t));
    Match m = best_match(through_codec(kCodecs[0], sent), played, kSampleRate);
    EXPECT_GT(m.correlation, 0.9) << "lag " << m.lag << ", " << played.size() << " samples";

    std::vector<int16_t> got;
    ASSERT_TRUE(read_audio(dir.file("rec.wav"), got, err)) << err;
    const std::vector<int16_t> head(captured.begin(), captured.begin() + 8000);
    Match back = best_match(through_codec(kCodecs[0], head), got, kSampleRate);
    EXPECT_GT(back.correlation, 0.9) << "lag " << back.lag;
    // A device without a clock of its own still gives 50 frames a second.
    const double per_second = a["sent"]["frames"].get<double>() / a["duration_s"].get<double>();
    EXPECT_GT(per_second, 40) << a.dump();
    EXPECT_LT(per_second, 60) << a.dump();
}

// Each call takes the next line of --calls-from (its own dial string, user
// and secret), and --stats-file writes one CSV row an interval whose counts
// add up to the run's.
TEST(IaxphoneLoad, CallsFromAFileAndPeriodicStatistics) {
    TempDir dir;
    int port = free_port();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    std::ofstream(dir.file("calls.csv")) << "dial,user,secret\n"
                                         << "# the operand's extension as alice\n"
                                         << ",alice,a1\n"
                                         << at << "/200,bob,b2\n"
                                         << ",bob,wrong\n";
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--user", "alice:a1", "--user", "bob:b2",
                 "--max-calls", "6", "--timeout", "20", "--json"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc load(dir, "load",
              {"load", at + "/100", "--calls", "6", "--rate", "20", "--concurrent", "6",
               "--duration", "1", "--calls-from", "calls.csv", "--stats-file", "stats.csv",
               "--stats-interval", "1", "--json"});
    ASSERT_EQ(load.wait(30000), 1) << load.err() << load.out();
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    nlohmann::json r = nlohmann::json::parse(load.out());
    EXPECT_EQ(r["calls"]["answered"], 4) << r.dump();
    EXPECT_EQ(r["calls"]["rejected"], 2) << "the wrong secret, twice in six calls";
    EXPECT_FALSE(contains(load.err() + load.out(), "wrong")) << "no secret is shown";

    std::istringstream rows(slurp(dir.file("stats.csv")));
    std::string line;
    ASSERT_TRUE(std::getline(rows, line));
    EXPECT_EQ(line, "time_s,started,answered,failed,active,setup_p50_ms,setup_p95_ms,"
                    "setup_max_ms,loss_pct_mean,rate");
    int started = 0, answered = 0, failed = 0, count = 0;
    for (; std::getline(rows, line); ++count) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');)
            f.push_back(v);
        ASSERT_GE(f.size(), 9u) << line;
        started += std::stoi(f[1]);
        answered += std::stoi(f[2]);
        failed += std::stoi(f[3]);
        // Set-up figures only for an interval in which a call was answered.
        EXPECT_EQ(f[5].empty(), f[2] == "0") << line;
    }
    EXPECT_GE(count, 2) << "a row a second and the last part";
    EXPECT_EQ(started, 6);
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(failed, 2);
}

// On a terminal, + raises the rate and q stops placing calls: the calls up
// finish, and the run ends without failure.
TEST(IaxphoneLoad, KeysChangeTheRateAndStopTheRun) {
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer", {"answer", "--port", std::to_string(port), "--timeout", "20"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    int writer = -1, reader = -1;
    ASSERT_EQ(openpty(&writer, &reader, nullptr, nullptr, nullptr), 0);
    Proc load(dir, "load",
              {"load", "127.0.0.1:" + std::to_string(port), "--calls", "1000", "--rate", "10",
               "--concurrent", "5", "--duration", "1", "--json"},
              reader);
    close(reader);
    ASSERT_TRUE(answer.wait_until([&answer] { return contains(answer.err(), "answered"); }))
        << answer.err();
    ASSERT_EQ(write(writer, "+", 1), 1);
    ASSERT_TRUE(load.wait_until([&load] { return contains(load.err(), "rate 11.00"); }))
        << load.err();
    ASSERT_EQ(write(writer, "q", 1), 1);
    ASSERT_EQ(load.wait(10000), 0) << load.err() << load.out();
    close(writer);
    nlohmann::json r = nlohmann::json::parse(load.out());
    EXPECT_EQ(r["result"], "stopped") << r.dump();
    EXPECT_LT(r["calls"]["attempted"].get<int>(), 1000);
    EXPECT_EQ(r["calls"]["failed"], 0);
    EXPECT_EQ(r["calls"]["completed"], r["calls"]["attempted"]);
    kill(answer.pid, SIGTERM);
    EXPECT_EQ(answer.wait(5000), 128 + SIGTERM);
}

// Load with --trunk against answer with --trunk: the calls' voice goes as
// trunk frames both ways, every call's audio arrives whole, both sides count
// trunk datagrams, far fewer datagrams leave than without, and tshark
// decodes the capture's (timestamped) trunk frames with nothing malformed.
// tshark reports well-formed untimed trunk frames as malformed, so those
// are checked against the library's own decoder instead (the engine tests).
TEST(IaxphoneLoad, TrunkedCallsArriveWholeInFewerDatagrams) {
    TempDir dir;
    int port = free_port();
    const int calls = 8;
    Proc answer(dir, "answer",
                {"answer", "--bind", "127.0.0.1", "--port", std::to_string(port), "--trunk",
                 "--max-calls", std::to_string(calls), "--timeout", "20", "--json", "--pcap",
                 "answer.pcap"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc load(dir, "load",
              {"load", "127.0.0.1:" + std::to_string(port) + "/100", "--trunk", "--calls",
               std::to_string(calls), "--rate", "50", "--concurrent", std::to_string(calls),
               "--duration", "2", "--json"});
    ASSERT_EQ(load.wait(30000), 0) << load.err() << load.out();
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    nlohmann::json r = nlohmann::json::parse(load.out());
    EXPECT_EQ(r["calls"]["completed"], calls) << r.dump();
    EXPECT_EQ(r["loss_pct"]["p50"].get<double>(), 0.0) << r.dump();
    EXPECT_GT(r["trunk"]["datagrams_sent"].get<int>(), 50) << r.dump();
    EXPECT_GT(r["trunk"]["datagrams_received"].get<int>(), 50) << r.dump();
    // Only what each call had queued when it hung up (more than one frame
    // when a slow process ran its loop late).
    EXPECT_LT(r["trunk"]["entries_dropped"].get<int>() * 20, r["trunk"]["entries_sent"].get<int>())
        << r.dump();
    // Eight calls' 50 frames a second each would be 400 mini frames a second.
    EXPECT_LT(r["datagrams"]["sent_per_s"].get<double>(), 200) << r.dump();
    std::istringstream lines(answer.out());
    int answered = 0;
    for (std::string line; std::getline(lines, line); ++answered) {
        nlohmann::json c = nlohmann::json::parse(line);
        EXPECT_EQ(c["result"], "completed") << line;
        EXPECT_GT(c["received"]["frames"].get<int>(), 90) << line;
        EXPECT_GT(c["trunk"]["entries_received"].get<int>(), 0) << line;
    }
    EXPECT_EQ(answered, calls);

    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (make deps installs it)";
    std::string s;
    ASSERT_NO_FATAL_FAILURE(expect_clean_decode(
        dir, "answer.pcap", port, {" NEW", " ACCEPT", "Trunk packet", " HANGUP"}, &s));
    EXPECT_TRUE(contains(s, "Trunk packet with " + std::to_string(calls) + " media frames"))
        << s.substr(0, 4000);
}

TEST(IaxphoneLoopback, DemoCaptureDecodesCleanlyInTshark) {
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (make deps installs it)";
    TempDir dir;
    int port = free_port();
    std::string err, out;
    ASSERT_EQ(run(dir, {"demo", "--pcap", "demo.pcap", "--port", std::to_string(port), "--json"},
                  &err, &out),
              0)
        << err << out;
    EXPECT_TRUE(contains(out, "\"audio_arrived\":true")) << out;
    // Both ends report their own figures: what the caller sent is what the
    // answering side received.
    EXPECT_TRUE(contains(out, "\"role\":\"caller\",\"sent\":{\"frames\":90,")) << out;
    EXPECT_TRUE(contains(out, "\"received\":{\"frames\":90,")) << out;
    // The answering side has nothing to play, so it sends silence on the
    // same steady clock from its answer to the hang-up.
    EXPECT_FALSE(contains(out, "\"answerer\":{\"role\":\"answerer\",\"sent\":{\"frames\":0,"))
        << out;
    // The answering side's figures reach the report whole: a round trip or
    // lag it measured is there, not lost on the way between the processes.
    const nlohmann::json answerer = nlohmann::json::parse(out)["answerer"];
    const nlohmann::json &rtt = answerer["netstats"]["rtt"];
    EXPECT_EQ(rtt["smoothed_ms"].is_null(), rtt["pongs"].get<int>() == 0) << rtt.dump();
    EXPECT_EQ(rtt["lag_ms"].is_null(), rtt["lag_exchanges"].get<int>() == 0) << rtt.dump();
    EXPECT_GT(rtt["lag_exchanges"].get<int>() + rtt["pongs"].get<int>(), 0) << rtt.dump();
    EXPECT_EQ(entries(dir),
              (std::set<std::string>{"demo.pcap", "demo-received.wav", "run.out", "run.err"}));

    std::string s;
    ASSERT_NO_FATAL_FAILURE(expect_clean_decode(
        dir, "demo.pcap", port, {" NEW", " ACCEPT", " ANSWER", "Mini packet", " HANGUP"}, &s));
    EXPECT_TRUE(contains(s, "DTMF")) << s;
    std::istringstream lines(s);
    int packets = 0;
    for (std::string line; std::getline(lines, line); ++packets)
        EXPECT_TRUE(contains(line, " IAX2 ")) << "not decoded as IAX2: " << line;
    EXPECT_GT(packets, 50);
}

// An answerer that demands call tokens: the caller's library shows the one
// it is given, both reports say the exchange happened, and tshark decodes
// the CALLTOKEN frame and element in the capture.
TEST(IaxphoneLoopback, CallTokenRequiredByTheAnswererIsShownByTheCaller) {
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--calltoken", "required", "--max-calls",
                 "1", "--timeout", "20", "--json", "--pcap", "answer.pcap"});
    // Until the answerer is bound, the caller's NEW is simply retransmitted.
    Proc call(dir, "call",
              {"call", "127.0.0.1:" + std::to_string(port) + "/100", "--seconds", "1", "--json"});
    ASSERT_EQ(call.wait(), 0) << call.err();
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    EXPECT_TRUE(contains(call.out(), "\"result\":\"completed\"")) << call.out();
    EXPECT_TRUE(contains(call.out(), "\"call_token_exchange\":true")) << call.out();
    EXPECT_TRUE(contains(answer.out(), "\"call_token_exchange\":true")) << answer.out();

    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (make deps installs it)";
    std::string s;
    ASSERT_NO_FATAL_FAILURE(expect_clean_decode(
        dir, "answer.pcap", port, {" NEW", " CALLTOKEN", " NEW", " ACCEPT", " HANGUP"}, &s));
    const std::string detail = dir.file("detail.txt");
    ASSERT_EQ(
        system(
            (tshark_decode(dir, "answer.pcap", port) + "-V > " + detail + " 2>/dev/null").c_str()),
        0);
    std::string d = slurp(detail);
    EXPECT_TRUE(contains(d, "IE id: Call Token (54)")) << d.substr(0, 2000);
    EXPECT_TRUE(contains(d, "IAX subclass: CALLTOKEN (40)"));
}

TEST(IaxphoneFailures, EachEndsWithOneClearMessageAndItsStatus) {
    TempDir dir;
    ASSERT_TRUE(entries(dir).empty());
    SilentPeer held; // a port in use, and a peer that never answers
    const std::string silent = "127.0.0.1:" + std::to_string(held.port);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {{"call", silent, "--play", "missing.wav"},
         1,
         "cannot read audio file missing.wav: No such file or directory"},
        {{"call", silent, "--codec", "nosuch"}, 2, "unsupported codec 'nosuch'"},
        {{"call"}, 2, "DIAL is required"},
        {{"call", "127.0.0.1:65536/100"}, 2, "the port in DIAL must be a number"},
        {{"frobnicate"}, 2, "unknown subcommand"},
        {{"call", "nosuch.invalid"}, 1, "nosuch.invalid"},
        {{"answer", "--port", std::to_string(held.port)}, 1, "is already in use"},
        {{"register", silent, "--user", "u", "--timeout", "1"}, 1, "no answer from"},
    };
    for (const Case &c : cases) {
        std::string err, out;
        EXPECT_EQ(run(dir, c.args, &err, &out), c.status) << c.args[0] << " " << err;
        // Only the registration got as far as sending anything.
        EXPECT_EQ(out.empty(), c.args[0] != "register") << out;
        EXPECT_TRUE(contains(err, c.message)) << "want '" << c.message << "' in: " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The error is told once: the report names the result, not the error again.
        EXPECT_FALSE(contains(out, err.substr(err.find(": ") + 2, 20))) << out;
    }
    EXPECT_EQ(entries(dir), (std::set<std::string>{"run.out", "run.err"}))
        << "nothing but the captured output is written";
}

// Without --json a call tells each stage on standard error as it comes, the
// report has the figures of a connected call, and plurals are right.
TEST(IaxphoneLoopback, ACallTellsEachStageOnce) {
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--max-calls", "1", "--timeout", "20"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    Proc call(dir, "call",
              {"call", "bob:pw@127.0.0.1:" + std::to_string(port) + "/100", "--seconds", "1"});
    ASSERT_EQ(call.wait(), 0) << call.err();
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    const std::string err = call.err();
    EXPECT_EQ(err, "iaxphone: calling bob:***@127.0.0.1:" + std::to_string(port) +
                       "/100\niaxphone: ringing\niaxphone: answered (ulaw)\n"
                       "iaxphone: ended: hung up here after 1 second\n");
    EXPECT_TRUE(contains(call.out(), "  duration 1.")) << call.out();
    const std::string a = answer.err();
    for (const char *want :
         {"waiting for calls", ": arrived", ": answered (ulaw)", ": ended: completed after "})
        EXPECT_TRUE(contains(a, want)) << want << " in " << a;
    EXPECT_TRUE(contains(answer.out(), "completed, 1 call ended (1 answered, 0 rejected)"))
        << answer.out();
}

// A closed port used to cost the whole time-out (31 s here) while the kernel
// reported "port unreachable" for every datagram.
TEST(IaxphoneFailures, AClosedPortIsReportedAtOnce) {
    TempDir dir;
    const int port = free_port(); // nobody listens there
    std::string err;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        run(dir, {"call", "127.0.0.1:" + std::to_string(port) + "/100", "--timeout", "20"}, &err),
        1);
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(s, 5) << err;
    EXPECT_TRUE(contains(err, "Port unreachable at 127.0.0.1:" + std::to_string(port))) << err;
}

TEST(IaxphoneFailures, UnansweredCallIsClearedWithHangup) {
    TempDir dir;
    SilentPeer peer;
    std::string err;
    EXPECT_EQ(run(dir, {"call", "127.0.0.1:" + std::to_string(peer.port), "--timeout", "1"}, &err),
              1);
    EXPECT_TRUE(contains(err, "no answer from 127.0.0.1")) << err;
    std::vector<int> cmds = peer.iax_commands(100);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), 1) << "NEW first";
    EXPECT_EQ(cmds.back(), 5) << "HANGUP last";
}

TEST(IaxphoneSignals, SigintAndSigtermHangUpBeforeExiting) {
    struct Case {
        bool stop_caller;
        int signo;
    };
    for (Case c : {Case{true, SIGINT}, Case{false, SIGTERM}}) {
        SCOPED_TRACE(c.signo);
        TempDir dir;
        int port = free_port();
        Proc answer(
            dir, "answer",
            {"answer", "--port", std::to_string(port), "--max-calls", "1", "--timeout", "20"});
        ASSERT_TRUE(listening(answer, port)) << answer.err();
        // -v puts each event on standard error: the signal goes once the call is up.
        Proc call(dir, "call",
                  {"call", "127.0.0.1:" + std::to_string(port), "--seconds", "30", "-v"});
        ASSERT_TRUE(call.wait_until([&call] { return contains(call.err(), " ANSWER"); }))
            << call.err();
        Proc &stopped = c.stop_caller ? call : answer;
        Proc &other = c.stop_caller ? answer : call;
        kill(stopped.pid, c.signo);
        EXPECT_EQ(stopped.wait(5000), 128 + c.signo) << stopped.err();
        EXPECT_TRUE(contains(stopped.err(), "interrupted by")) << stopped.err();
        // The other side ends at once only because the HANGUP reached it.
        EXPECT_EQ(other.wait(5000), 0) << other.err();
        EXPECT_TRUE(contains(other.out(), "HANGUP")) << other.out();
    }
}

namespace {

// Answers the first REGREQ on `peer` with a REGACK or REGREJ carrying the
// given elements, as a registrar would.
bool answer_registration(SilentPeer &peer, uint8_t verdict, const std::vector<uint8_t> &ies) {
    pollfd pfd{peer.fd, POLLIN, 0};
    while (poll(&pfd, 1, 5000) > 0) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 12 || !(buf[0] & 0x80) || buf[10] != 6 || buf[11] != 13)
            continue; // not a REGREQ
        std::vector<uint8_t> reply = {
            0x80, 0x01, static_cast<uint8_t>(buf[0] & 0x7f), buf[1], 0, 0, 0, 10, 0, 1, 6, verdict};
        reply.insert(reply.end(), ies.begin(), ies.end());
        sendto(peer.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        return true;
    }
    return false;
}

} // namespace

TEST(IaxphoneRegister, PrintsTheServersAnswerAndExitsByItsVerdict) {
    const uint32_t when = 26u << 25 | 12u << 21 | 20u << 16 | 21u << 11 | 30u << 5 | 7u;
    const std::vector<uint8_t> ack = {19,
                                      2,
                                      0,
                                      60, // REFRESH 60
                                      18,
                                      16,
                                      2,
                                      0,
                                      0x11,
                                      0xd2,
                                      192,
                                      0,
                                      2,
                                      7,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0, // 192.0.2.7:4562
                                      24,
                                      2,
                                      1,
                                      3, // 1 old, 3 new
                                      31,
                                      4,
                                      static_cast<uint8_t>(when >> 24),
                                      static_cast<uint8_t>(when >> 16),
                                      static_cast<uint8_t>(when >> 8),
                                      static_cast<uint8_t>(when)};
    // The cause carries an escape character, which must not reach the terminal.
    const std::vector<uint8_t> rej = {22, 8, 'B', 'a', 'd', 0x1b, 'u', 's', 'e', 'r'};
    struct Case {
        uint8_t verdict;
        const std::vector<uint8_t> &ies;
        int status;
        std::vector<std::string> wanted; // in standard output or error
    };
    const Case cases[] = {
        {15,
         ack,
         0,
         {"\"result\":\"REGACK\"", "\"refresh_s\":60", "\"apparent_address\":\"192.0.2.7:4562\"",
          "\"messages_new\":3", "\"messages_old\":1", "\"date_time\":\"2026-12-20 21:30:14\""}},
        {16, rej, 1, {"\"result\":\"REGREJ\"", "registration rejected: Bad?user"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        SilentPeer server;
        Proc reg(dir, "reg",
                 {"register", "127.0.0.1:" + std::to_string(server.port), "--user", "alice",
                  "--refresh", "60", "--json", "--timeout", "5"});
        ASSERT_TRUE(answer_registration(server, c.verdict, c.ies));
        EXPECT_EQ(reg.wait(), c.status) << reg.err();
        std::string all = reg.out() + reg.err();
        for (const std::string &w : c.wanted)
            EXPECT_TRUE(contains(all, w)) << w << " in " << all;
    }
}

// The quick start: answer as a small local server that knows its users and
// takes registrations; the right secret registers and calls, a wrong one is
// refused with a clear message, and no secret is ever shown.
TEST(IaxphoneLocalServer, RegistersAndAuthenticatesKnownUsersOnly) {
    TempDir dir;
    std::ofstream(dir.file("users.txt")) << "# who may call\nbob:hunter2\r\n\n";
    int port = free_port();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    Proc answer(dir, "answer",
                {"answer", "--registrar", "--user", "alice:s3cret", "--users-file", "users.txt",
                 "--port", std::to_string(port), "--max-calls", "2", "--timeout", "20"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message; // on standard error
    };
    const Case cases[] = {
        {{"register", at, "--user", "alice", "--secret", "s3cret"}, 0, ""},
        {{"register", at, "--user", "bob", "--secret", "hunter2"}, 0, ""},
        {{"register", at, "--user", "alice", "--secret", "wrong"},
         1,
         "registration rejected: Authentication failed"},
        {{"register", at, "--user", "carol", "--secret", "s3cret"},
         1,
         "registration rejected: No such user"},
        {{"call", "alice:s3cret@" + at + "/100", "--seconds", "1"}, 0, "answered"},
        {{"call", "alice:wrong@" + at + "/100", "--seconds", "1"},
         1,
         "call rejected: Authentication failed"},
    };
    for (const Case &c : cases) {
        std::string err, out;
        EXPECT_EQ(run(dir, c.args, &err, &out), c.status) << c.args[0] << " " << c.args[2] << err;
        EXPECT_TRUE(contains(err, c.message)) << c.message << " in " << err;
        if (c.args[0] == "register") {
            EXPECT_EQ(contains(out, "REGACK"), c.status == 0) << out;
        }
    }
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    const std::string told = answer.err();
    for (const char *want : {"alice registered from 127.0.0.1:", "bob registered from 127.0.0.1:",
                             "registration of alice from 127.0.0.1:", "refused: wrong secret",
                             "registration of carol from", "authenticated as alice",
                             "ended: rejected (Authentication failed)"})
        EXPECT_TRUE(contains(told, want)) << want << " in " << told;
    EXPECT_FALSE(contains(told + answer.out(), "s3cret")) << "secrets are never shown";
    EXPECT_FALSE(contains(told + answer.out(), "hunter2"));
}

// Keys act on a call when standard input is a terminal (a pseudo-terminal
// here): a digit goes out as DTMF, m mutes, s shows the figures, ? lists
// the keys, h hangs up at once; the same bytes through a pipe do nothing.
TEST(IaxphoneKeys, KeysOnATerminalDriveTheCallAndNothingElseDoes) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        TempDir dir;
        int port = free_port();
        Proc answer(dir, "answer",
                    {"answer", "--port", std::to_string(port), "--max-calls", "1", "--timeout",
                     "20", "--json"});
        ASSERT_TRUE(listening(answer, port)) << answer.err();
        int writer = -1, reader = -1;
        if (terminal) {
            ASSERT_EQ(openpty(&writer, &reader, nullptr, nullptr, nullptr), 0);
        } else {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            reader = fds[0];
            writer = fds[1];
        }
        Proc call(dir, "call",
                  {"call", "127.0.0.1:" + std::to_string(port), "--seconds", terminal ? "20" : "2"},
                  reader);
        close(reader);
        ASSERT_TRUE(call.wait_until([&call] { return contains(call.err(), "answered"); }))
            << call.err();
        // Each key, and what it tells on a terminal before the next goes.
        const std::pair<char, const char *> keys[] = {
            {'5', ""}, {'m', "muted"}, {'s', " sent "}, {'?', "keys: 0-9"}, {'h', ""}};
        for (const auto &[key, told] : keys) {
            ASSERT_EQ(write(writer, &key, 1), 1);
            if (terminal) {
                ASSERT_TRUE(call.wait_until([&call, told = told] {
                    return contains(call.err(), told);
                })) << key
                    << " " << call.err();
            }
        }
        ASSERT_EQ(call.wait(terminal ? 5000 : 10000), 0) << call.err();
        ASSERT_EQ(answer.wait(), 0) << answer.err();
        close(writer);
        const nlohmann::json a = nlohmann::json::parse(answer.out());
        const std::string err = call.err();
        if (terminal) {
            EXPECT_EQ(a["received"]["dtmf"], "5") << a.dump();
            EXPECT_TRUE(contains(err, "ended: hung up here (key h)")) << err;
            EXPECT_LT(a["duration_s"].get<double>(), 10) << "h ended the call";
        } else {
            EXPECT_EQ(a["received"]["dtmf"], "") << a.dump();
            EXPECT_TRUE(contains(err, "ended: hung up here after 2 seconds")) << err;
            EXPECT_FALSE(contains(err, "keys:")) << err;
        }
    }
}

// On a terminal the status line is cleared before every other line and at
// the end, so no line is ever written onto it.
TEST(IaxphoneKeys, TheStatusLineIsClearedBeforeEveryOtherLine) {
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(port), "--max-calls", "1", "--timeout", "20"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    int master = -1;
    const std::string dial = "127.0.0.1:" + std::to_string(port);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(IAXPHONE_BIN, IAXPHONE_BIN, "call", dial.c_str(), "--seconds", "1", "-v",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string screen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= until || poll(&pfd, 1, 1000) < 0)
            break;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0 && pfd.revents)
            break; // EIO once the program has ended
        if (n > 0)
            screen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int st = -1;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << screen;
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    EXPECT_TRUE(contains(screen, " recv ")) << "a status line was shown: " << screen;
    // A line starts at the start of the screen, after a line end, or after
    // the status line was cleared; never behind status text.
    for (size_t at = screen.find("iaxphone"); at != std::string::npos;
         at = screen.find("iaxphone", at + 1)) {
        const bool fresh = at == 0 || screen[at - 1] == '\n' ||
                           (at >= 4 && screen.compare(at - 4, 4, "\r\033[K") == 0);
        EXPECT_TRUE(fresh) << "written onto the status line at " << at << ": "
                           << screen.substr(at > 60 ? at - 60 : 0, 120);
    }
    const std::string tail = screen.substr(screen.rfind('\n') + 1);
    EXPECT_EQ(tail.find(" recv "), std::string::npos) << "left on the screen: " << tail;
}

// The local server calls a user by name once it has registered: one
// answering process registers with another, which then rings it.
TEST(IaxphoneLocalServer, RingsAUserWhereItRegisteredFrom) {
    TempDir dir;
    int server_port = free_port(), phone_port = free_port();
    const std::string server_at = "127.0.0.1:" + std::to_string(server_port);
    Proc server(dir, "server",
                {"answer", "--registrar", "--user", "bob:pw", "--ring", "bob", "--port",
                 std::to_string(server_port), "--max-calls", "1", "--seconds", "1", "--timeout",
                 "20", "--json"});
    ASSERT_TRUE(listening(server, server_port)) << server.err();
    Proc phone(dir, "phone",
               {"answer", "--port", std::to_string(phone_port), "--register", "bob:pw@" + server_at,
                "--max-calls", "1", "--timeout", "20", "--json"});
    ASSERT_EQ(phone.wait(), 0) << phone.err();
    ASSERT_EQ(server.wait(), 0) << server.err();
    const nlohmann::json placed = nlohmann::json::parse(server.out());
    EXPECT_EQ(placed["result"], "completed") << placed.dump();
    EXPECT_EQ(placed["peer"], "127.0.0.1:" + std::to_string(phone_port) + "/bob");
    const nlohmann::json taken = nlohmann::json::parse(phone.out());
    EXPECT_EQ(taken["result"], "completed") << taken.dump();
    EXPECT_GT(taken["received"]["frames"].get<int>(), 20) << taken.dump();
}

// answer --register registers at once and again before the refresh the
// server granted (2 s) runs out.
TEST(IaxphoneRegister, AnswerStaysRegisteredByTheGrantedRefresh) {
    TempDir dir;
    SilentPeer server;
    Proc answer(dir, "answer",
                {"answer", "--port", std::to_string(free_port()), "--register",
                 "alice:pw@127.0.0.1:" + std::to_string(server.port)});
    const std::vector<uint8_t> refresh_2s = {19, 2, 0, 2};
    ASSERT_TRUE(answer_registration(server, 15, refresh_2s)) << answer.err();
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer_registration(server, 15, refresh_2s)) << answer.err();
    auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GE(gap, std::chrono::milliseconds(1000));
    EXPECT_LT(gap, std::chrono::milliseconds(2000));
    kill(answer.pid, SIGTERM);
    EXPECT_EQ(answer.wait(5000), 128 + SIGTERM);
    EXPECT_TRUE(contains(answer.err(), "registered with 127.0.0.1:")) << answer.err();
    EXPECT_FALSE(contains(answer.err() + answer.out(), "pw")) << "the secret is never shown";
}

// The same over IPv6 on ::1: registration with a local server, a call with
// DTMF that the far end hangs up on, every address printed as [::1]:port, and
// a capture tshark decodes. Its one allowed warning: tshark does not decode
// the 28-octet (IPv6) form of APPARENT ADDR that the REGACK carries.
TEST(IaxphoneIpv6, RegistersCallsAndHangsUpOnLoopback) {
    if (!host_has_ipv6())
        GTEST_SKIP() << "no IPv6 on this host: a UDP socket cannot be bound to ::1";
    TempDir dir;
    int port = free_port();
    const std::string at = "[::1]:" + std::to_string(port);
    Proc answer(dir, "answer",
                {"answer", "--bind", "::1", "--port", std::to_string(port), "--registrar", "--user",
                 "alice:pw", "--max-calls", "1", "--timeout", "20", "--json", "--pcap",
                 "answer.pcap"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    std::string err, out;
    ASSERT_EQ(run(dir, {"register", at, "--user", "alice", "--secret", "pw", "--json"}, &err, &out),
              0)
        << err;
    EXPECT_TRUE(contains(out, "\"apparent_address\":\"[::1]:")) << out;
    ASSERT_EQ(run(dir,
                  {"call", "alice:pw@" + at + "/100", "--seconds", "1", "--dtmf", "42", "--json"},
                  &err, &out),
              0)
        << err;
    EXPECT_TRUE(contains(out, "\"result\":\"completed\"")) << out;
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    const std::string a = answer.out();
    EXPECT_TRUE(contains(a, "\"peer\":\"[::1]:")) << a;
    EXPECT_TRUE(contains(a, "\"dtmf\":\"42\"")) << a;
    EXPECT_TRUE(contains(a, "\"HANGUP\"")) << a;
    EXPECT_TRUE(contains(answer.err(), "alice registered from [::1]:")) << answer.err();

    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (make deps installs it)";
    const std::string decode = tshark_decode(dir, "answer.pcap", port);
    const std::string summary = dir.file("summary6.txt"), bad = dir.file("bad6.txt");
    ASSERT_EQ(system((decode + "> " + summary + " 2>/dev/null").c_str()), 0);
    ASSERT_EQ(system((decode +
                      "-T fields -e frame.number -e _ws.expert.message -Y "
                      "'_ws.malformed || _ws.expert.severity >= warning' > " +
                      bad + " 2>/dev/null")
                         .c_str()),
              0);
    const std::string s = slurp(summary);
    for (const char *w : {"REGREQ", "REGACK", "NEW", "ACCEPT", "HANGUP"})
        EXPECT_TRUE(contains(s, w)) << w << " in\n" << s;
    EXPECT_TRUE(contains(s, "::1")) << "IPv6 packets in\n" << s;
    // Each line: the frame number, then its expert messages.
    std::istringstream lines(slurp(bad));
    std::string line;
    int allowed = 0;
    while (std::getline(lines, line)) {
        const std::string messages = line.substr(line.find('\t') + 1);
        EXPECT_EQ(messages, kApparentAddr28Warning) << "not allowed: " << line;
        allowed += messages == kApparentAddr28Warning;
    }
    EXPECT_GE(allowed, 1) << "the REGACK's APPARENT ADDR is in the capture";
}

// A dual-stack answer on :: takes an IPv4 caller and names it as IPv4.
TEST(IaxphoneIpv6, DualStackAnswerSeesAnIpv4CallerAsIpv4) {
    if (!host_has_ipv6())
        GTEST_SKIP() << "no IPv6 on this host: a UDP socket cannot be bound to ::";
    TempDir dir;
    int port = free_port();
    Proc answer(dir, "answer",
                {"answer", "--bind", "::", "--port", std::to_string(port), "--max-calls", "1",
                 "--timeout", "20", "--json"});
    ASSERT_TRUE(listening(answer, port)) << answer.err();
    std::string err;
    ASSERT_EQ(run(dir, {"call", "127.0.0.1:" + std::to_string(port), "--seconds", "1"}, &err), 0)
        << err;
    ASSERT_EQ(answer.wait(), 0) << answer.err();
    EXPECT_TRUE(contains(answer.out(), "\"peer\":\"127.0.0.1:")) << answer.out();
    EXPECT_FALSE(contains(answer.out(), "ffff")) << answer.out();
}

TEST(IaxphoneIpv6, BadAddressesAreUsageErrors) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"call", "::1/100"}, "an IPv6 address goes in brackets"},
        {{"call", "[::1/100"}, "'[' without its ']'"},
        {{"call", "[::1]x/100"}, "only :PORT may follow ']'"},
        {{"answer", "--bind", "::1::x"}, "is not an IPv4 or IPv6 address"},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(run(dir, c.args, &err), 2) << c.args[1];
        EXPECT_TRUE(contains(err, c.message)) << c.message << " in " << err;
    }
}
