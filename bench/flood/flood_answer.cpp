// Storms of hostile datagrams aimed at a running `iaxphone answer` on
// 127.0.0.1; kUsage below (printed by --help) says what is measured and
// against which targets.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <iaxkit/wire.h>

#include "legit_call.h"
#include "support/loopback_udp.h"

namespace {

constexpr char kUsage[] =
    "bench_flood_answer [--iaxphone PATH] [--caller PATH] [--count N] [--rate PER_S]\n"
    "                   [--settle S] [--watch S] [--seed S] [--only NAME]\n"
    "Aims storms of hostile datagrams at a running `iaxphone answer` on 127.0.0.1 (PATH, by\n"
    "default the one built beside this program; an older build's to compare) and reports,\n"
    "for each, what came back per datagram and per byte sent and the answerer's CPU and RSS\n"
    "each second for --settle seconds after it (default 5). A storm is N datagrams (default\n"
    "20000) at PER_S a second (default 20000) from 64 sockets no call knows; the VNAK storms\n"
    "first open 20 calls, one a socket, that then never acknowledge anything, and go at a\n"
    "tenth of PER_S.\n"
    "Targets: anything but a NEW draws at most one datagram out per datagram in and never\n"
    "more bytes out than in; a storm of NEWs (malformed, stamped far ahead, spoofed, or under\n"
    "a call-token requirement) and the VNAK storms, whose sources never prove their address,\n"
    "draw at most three times their bytes (the VNAK storms in every call); CPU is back to\n"
    "idle within a few seconds, and a storm that opens no call leaves RSS as it found it. As\n"
    "each storm ends a legitimate call (iaxphone call, from --caller: by default the one\n"
    "built beside, whose options it uses, whatever --iaxphone) is placed: it is to be\n"
    "answered within 500 ms. After the last storm of each answerer the watch goes on, at\n"
    "most S seconds (default 90), until the sessions the storms opened have met their\n"
    "deadlines (an accepted call whose ACCEPT is never acknowledged, then its HANGUP, each\n"
    "time out after about 36 s): RSS is then to be within 1 MB of where it was before the\n"
    "first storm, and another legitimate call is placed. Exits 0 only when every storm\n"
    "meets them; it takes about four minutes (--only NAME runs one storm).\n";

using iaxtest::bound_udp;
using iaxtest::loopback;
using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr int kSenders = 64;
constexpr int kSampleMs = 100;
// CPU above idle that still counts as idle, in percent of one core: the
// answerer's own 20 ms media clock and the sampling noise of 100 ms ticks.
constexpr double kIdleCpuSlackPct = 3.0;
// RSS above the level before the storms that still counts as idle: a few
// pages of allocator slack.
constexpr long kIdleRssSlackKb = 512;
// RSS above the level before a phase's storms that still counts as back,
// once the deadlines of the sessions they opened have passed.
constexpr long kBackRssSlackKb = 1024;
// A legitimate call placed right after a storm is answered within this.
constexpr double kLegitAnswerMs = 500;
// Warning lines a second the answerer may write about malformed datagrams.
constexpr int kErrorLinesPerSecond = 5;
// What a source that has not proven its address may draw, per byte it sent.
constexpr long long kUnprovenFactor = 3;

// Whole milliseconds, rounded down, on the steady clock, so a change of the wall clock during a
// storm does not disturb the pacing.
long long ms_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// ---- Datagrams ------------------------------------------------------------

bytes full_frame(uint16_t scall, uint16_t dcall, uint32_t ts, uint8_t oseq, uint8_t iseq,
                 uint8_t type, uint8_t subclass, const bytes &payload = {}) {
    // The top bit of the first two bytes tells a full frame from a mini frame. It is set here for
    // the caller, while dcall goes out as given, so a caller can put the retransmission flag into
    // it.
    scall |= IAX_FLAG_FULL;
    // The header is 12 bytes, high byte first whatever the host's byte order. A source call number
    // of 0x1234 becomes 0x9234 with the flag and goes out as 0x92, 0x34.
    bytes b = {static_cast<uint8_t>(scall >> 8),
               static_cast<uint8_t>(scall),
               static_cast<uint8_t>(dcall >> 8),
               static_cast<uint8_t>(dcall),
               static_cast<uint8_t>(ts >> 24),
               static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8),
               static_cast<uint8_t>(ts),
               oseq,
               iseq,
               type,
               subclass};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Takes one draw from the generator per byte and keeps its low eight bits, so the length asked for
// also decides where the next random field starts in the sequence.
bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    bytes b(n);
    for (uint8_t &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Gives 1 to 32767: zero is left out because it stands for "no call yet", and the top bit stays
// clear for the flag that shares the field.
uint16_t random_callno(std::mt19937_64 &rng) {
    return static_cast<uint16_t>(1 + rng() % 0x7fff);
}

// The elements of a NEW as a caller sends them; `token`: none (nullptr),
// empty (offering support) or the given bytes.
bytes new_elements(const bytes *token) {
    // Each element is an identifier, a length byte and that many bytes of value; here the value is
    // the two-byte number 2.
    bytes b = {IAX_IE_VERSION, 2, 0, 2};
    auto text = [&](int n, const char *t) {
        b.push_back(static_cast<uint8_t>(n));
        b.push_back(static_cast<uint8_t>(std::strlen(t)));
        b.insert(b.end(), t, t + std::strlen(t));
    };
    text(IAX_IE_CALLED_NUMBER, "100");
    text(IAX_IE_CALLING_NUMBER, "5551234");
    b.insert(b.end(), {IAX_IE_FORMAT, 4, 0, 0, 0, 4, IAX_IE_CAPABILITY, 4, 0, 0, 0, 4});
    // A null pointer and an empty vector mean different things: the first leaves the element out,
    // the second writes it with length 0. The length is a single byte, so a token must not exceed
    // 255 bytes; the forged ones made below stay near 50.
    if (token) {
        b.push_back(IAX_IE_CALLTOKEN);
        b.push_back(static_cast<uint8_t>(token->size()));
        b.insert(b.end(), token->begin(), token->end());
    }
    return b;
}

// Every frame type and subclass a full frame can name, but a NEW.
struct kind {
    uint8_t type, subclass;
};
// Builds a fixed list that the storms walk by index: 45 IAX commands (0 to 45 without NEW), 17
// control subclasses and 13 other types with 7 subclasses each, 153 in all. NEW has to stay out
// because the storms using this list are held to the stricter limits for datagrams that may not
// open a call.
std::vector<kind> every_kind_but_new() {
    std::vector<kind> kinds;
    for (int cmd = 0; cmd <= 45; ++cmd)
        if (cmd != IAX_CMD_NEW)
            kinds.push_back({IAX_FRAME_IAX, static_cast<uint8_t>(cmd)});
    for (int c = 0; c <= 16; ++c)
        kinds.push_back({IAX_FRAME_CONTROL, static_cast<uint8_t>(c)});
    // Named types stand beside numbers such as 200 and 255, to reach the receiver's handling of
    // types it does not know. The subclasses include values with the top bit set, which IAX reads
    // as a power of two rather than a plain number.
    for (int t : {IAX_FRAME_DTMF, IAX_FRAME_VOICE, IAX_FRAME_VIDEO, IAX_FRAME_NULL, IAX_FRAME_TEXT,
                  IAX_FRAME_IMAGE, IAX_FRAME_HTML, IAX_FRAME_CNG, 0, 11, 12, 200, 255})
        for (int sc : {0, 1, 2, 4, 0x80, 0x86, 0xff})
            kinds.push_back({static_cast<uint8_t>(t), static_cast<uint8_t>(sc)});
    return kinds;
}

struct storm {
    using maker = std::function<bytes(std::mt19937_64 &, long)>;
    using call_maker =
        std::function<bytes(std::mt19937_64 &, long, uint16_t ours, uint16_t theirs)>;
    storm(const char *n, const char *w, bool opens, maker m)
        : name(n), what(w), opens_calls(opens), make(std::move(m)) {}
    storm(const char *n, const char *w, int c, call_maker m)
        : name(n), what(w), opens_calls(true), calls(c), make_in_call(std::move(m)) {}

    const char *name;
    const char *what;
    // Its sources open calls (a NEW is the one kind that may) without ever
    // proving their address: they may draw three times their bytes.
    bool opens_calls;
    maker make;
    // A storm inside calls: this many calls are opened first, each with a
    // valid NEW from a socket of its own, and datagram i then goes to call
    // i % calls, made by `make_in_call` from our call number and the
    // answerer's.
    int calls = 0;
    call_maker make_in_call;
};

std::vector<storm> storms_without_tokens() {
    static const std::vector<kind> kinds = every_kind_but_new();
    return {
        {"every-kind", "full frames to call 0 of every type and subclass but NEW", false,
         [](std::mt19937_64 &rng, long i) {
             const kind &k = kinds[static_cast<size_t>(i) % kinds.size()];
             return full_frame(random_callno(rng), 0, static_cast<uint32_t>(rng()),
                               static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), k.type,
                               k.subclass, random_bytes(rng, rng() % 48));
         }},
        {"ping", "PINGs to call 0", false,
         [](std::mt19937_64 &rng, long i) {
             return full_frame(random_callno(rng), 0, static_cast<uint32_t>(i), 0, 0, IAX_FRAME_IAX,
                               IAX_CMD_PING);
         }},
        {"truncated", "first 1-11 bytes of a full frame, 1-3 of a mini frame", false,
         [](std::mt19937_64 &rng, long i) {
             bytes b = full_frame(random_callno(rng), 0, 5, 0, 0, IAX_FRAME_IAX,
                                  static_cast<uint8_t>(rng() % 41));
             if (i % 4 == 0) {
                 b[0] &= 0x7f; // a mini frame's header
                 b.resize(1 + rng() % 3);
             } else {
                 b.resize(1 + rng() % 11);
             }
             return b;
         }},
        {"garbled", "random bytes, 1-200 of them", false,
         [](std::mt19937_64 &rng, long) { return random_bytes(rng, 1 + rng() % 200); }},
        {"poke", "POKEs", false,
         [](std::mt19937_64 &rng, long i) {
             return full_frame(random_callno(rng), 0, static_cast<uint32_t>(i), 0, 0, IAX_FRAME_IAX,
                               IAX_CMD_POKE);
         }},
        {"mini", "mini frames (voice, 160 bytes) for random call numbers", false,
         [](std::mt19937_64 &rng, long i) {
             uint16_t call = static_cast<uint16_t>(random_callno(rng) & 0x7fff);
             bytes b = {static_cast<uint8_t>(call >> 8), static_cast<uint8_t>(call),
                        static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
             bytes voice = random_bytes(rng, 160);
             b.insert(b.end(), voice.begin(), voice.end());
             return b;
         }},
        {"new-malformed",
         "NEWs whose elements do not parse (a length past the end, a lone "
         "element number, a cut element, a stray byte)",
         true,
         [](std::mt19937_64 &rng, long i) {
             static const bytes good = new_elements(nullptr);
             bytes e = good;
             switch (i % 4) {
             case 0:
                 e.push_back(IAX_IE_CALLED_NUMBER), e.push_back(40), e.push_back('1');
                 break;
             case 1:
                 e.push_back(IAX_IE_USERNAME);
                 break;
             case 2:
                 e.resize(e.size() - 1 - rng() % 3);
                 break;
             default:
                 e.push_back(static_cast<uint8_t>(rng()));
             }
             return full_frame(random_callno(rng), 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, e);
         }},
        {"new-far-stamped", "valid NEWs stamped 2^20 to 2^31 ms ahead", true,
         [](std::mt19937_64 &rng, long) {
             const uint32_t ts =
                 (1u << 20) + static_cast<uint32_t>(rng() % ((1u << 31) - (1u << 20)));
             return full_frame(random_callno(rng), 0, ts, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                               new_elements(nullptr));
         }},
        {"new-spoofed", "valid NEWs from sources that never answer (tokens off)", true,
         [](std::mt19937_64 &rng, long) {
             return full_frame(random_callno(rng), 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                               new_elements(nullptr));
         }},
        {"forged-callno", "full frames of every kind but NEW to call numbers no call holds", false,
         [](std::mt19937_64 &rng, long i) {
             const kind &k = kinds[static_cast<size_t>(i) % kinds.size()];
             uint16_t dcall = random_callno(rng);
             if (i % 3 == 0)
                 dcall |= IAX_FLAG_RETRANS;
             return full_frame(random_callno(rng), dcall, static_cast<uint32_t>(rng()),
                               static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), k.type,
                               k.subclass, random_bytes(rng, rng() % 48));
         }},
    };
}

// Peers that open calls and then never acknowledge anything, but ask again
// and again for everything from sequence number 0: each VNAK, answered in
// full, would draw every frame the answerer keeps for retransmission.
std::vector<storm> storms_of_unacknowledging_peers() {
    auto vnaks = [](bool to_call_zero) {
        return [to_call_zero](std::mt19937_64 &, long i, uint16_t ours, uint16_t theirs) {
            // Our next number after the NEW; ours acknowledges nothing.
            return full_frame(ours, to_call_zero ? 0 : theirs, static_cast<uint32_t>(10 + i / 64),
                              1, 0, IAX_FRAME_IAX, IAX_CMD_VNAK);
        };
    };
    return {
        {"vnak-unacked",
         "VNAKs for everything from 0 in 20 calls that never acknowledge (then HANGUP)", 20,
         vnaks(false)},
        {"vnak-call-zero",
         "the same VNAKs to destination call 0, as a blind spoofed reflector sends them", 20,
         vnaks(true)},
    };
}

std::vector<storm> storms_with_tokens_required() {
    return {
        {"new-no-token", "NEWs without a CALLTOKEN element, tokens required", true,
         [](std::mt19937_64 &rng, long) {
             // Apart from the source call number these NEWs are identical: 12 bytes of header and
             // 30 of elements, 42 in all.
             return full_frame(random_callno(rng), 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                               new_elements(nullptr));
         }},
        {"new-empty-token", "NEWs offering call-token support (an empty element), tokens required",
         true,
         [](std::mt19937_64 &rng, long) {
             // The address of an empty vector, not a null pointer, is what makes new_elements()
             // write the element with length 0.
             static const bytes empty;
             return full_frame(random_callno(rng), 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                               new_elements(&empty));
         }},
        {"new-forged-token", "NEWs with a forged call token, tokens required", true,
         [](std::mt19937_64 &rng, long) {
             // The text has a current time, a question mark and random digits, so that it looks
             // plausible up to the part that would have to be verified. With a ten-digit time it
             // is at most 51 characters. As the time goes in, the seed alone does not reproduce
             // this storm byte for byte.
             std::string t = std::to_string(std::time(nullptr)) + "?" + std::to_string(rng()) +
                             std::to_string(rng());
             bytes token(t.begin(), t.end());
             return full_frame(random_callno(rng), 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                               new_elements(&token));
         }},
    };
}

// ---- The answerer -----------------------------------------------------------

struct proc_sample {
    // The CPU figure is a running total since the process started; a load is the difference
    // between two samples divided by the time between them.
    long rss_kb = 0;
    double cpu_s = 0; // user + system
};

// Returns false with *out untouched when the stat line cannot be read, so a caller that reuses its
// sample keeps the previous figures. A status file without a VmRSS line likewise leaves rss_kb as
// it was.
bool sample_process(pid_t pid, proc_sample *out) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The fields after the command name, which is in parentheses and may
    // hold spaces.
    size_t close_paren = line.rfind(')');
    // The search runs from the end because the command name may itself contain a closing
    // parenthesis.
    if (close_paren == std::string::npos)
        return false;
    std::istringstream fields(line.substr(close_paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the process number and the name, fields 1 and 2, have been cut
    // off. Fields 14 and 15 are user and system time in clock ticks.
    for (int i = 3; fields >> f; ++i) {
        if (i == 14)
            utime = std::strtoull(f.c_str(), nullptr, 10);
        else if (i == 15) {
            stime = std::strtoull(f.c_str(), nullptr, 10);
            break;
        }
    }
    // At 100 ticks a second, 120 user and 30 system ticks make 1.5 seconds.
    out->cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            out->rss_kb = std::atol(line.c_str() + 6);
    return true;
}

// Datagrams the kernel dropped for the UDP socket on 127.0.0.1:port (its
// receive buffer was full), from /proc/net/udp.
long long kernel_drops(uint16_t port) {
    std::ifstream udp("/proc/net/udp");
    std::string line;
    char want[16];
    // The table shows ports as four upper-case hexadecimal digits after a colon, so port 4569 is
    // looked for as ":11D9" at the end of the local address.
    std::snprintf(want, sizeof want, ":%04X", port);
    std::getline(udp, line); // the heading
    while (std::getline(udp, line)) {
        std::istringstream f(line);
        std::string slot, local, field, last;
        f >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0)
            continue;
        // The drop count is the last column, so reading to the end of the line finds it without
        // counting columns. It is a total since the socket was opened.
        while (f >> field)
            last = field;
        return std::atoll(last.c_str());
    }
    // No row for the port. run() then leaves its count of dropped datagrams at 0 instead of
    // working with -1.
    return -1;
}

// Owns one iaxphone process from fork to wait, together with the temporary file that takes its
// error stream. A constructor that fails leaves pid_ at -1, and ready() reports that as not
// started, so ready() must be asked before anything else.
class answerer {
  public:
    answerer(const std::string &path, const std::vector<std::string> &extra) {
        uint16_t port = 0;
        // A port the system hands out is one no parallel run holds; it is
        // released just before iaxphone binds it.
        int probe = bound_udp(&port);
        if (probe < 0)
            return;
        close(probe);
        port_ = port;
        std::vector<std::string> args = {path,     "answer",   "--port", std::to_string(port),
                                         "--bind", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        char log_path[] = "/tmp/flood_answer_stderr_XXXXXX";
        log_fd_ = mkstemp(log_path);
        // The name goes at once while the descriptor keeps the file alive, so nothing is left in
        // /tmp however the run ends.
        if (log_fd_ >= 0)
            unlink(log_path);
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            // Without a log file the error stream is discarded, and error_lines() then returns 0.
            dup2(log_fd_ >= 0 ? log_fd_ : devnull, 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            // execv finds the end of the arguments by this null pointer. The strings behind the
            // others are the child's own copy of args and stay valid until the new program
            // replaces it.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the parent's exit handlers and unflushed
            // output, which the child inherited. The parent notices when ready() runs into its
            // deadline.
            _exit(127);
        }
    }
    ~answerer() {
        if (pid_ > 0) {
            // The wait has no time limit: the destructor returns once the process has ended, so
            // the next phase starts with the old answerer gone.
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (log_fd_ >= 0)
            close(log_fd_);
    }
    // A copy would signal the same process and close the same descriptor a second time.
    answerer(const answerer &) = delete;
    answerer &operator=(const answerer &) = delete;

    // Waits, at most `deadline_ms`, until a POKE is answered.
    bool ready(int deadline_ms) {
        if (pid_ <= 0)
            return false;
        uint16_t p = 0;
        int fd = bound_udp(&p);
        if (fd < 0)
            return false;
        const sockaddr_in to = loopback(port_);
        const bytes poke = full_frame(1, 0, 1, 0, 0, IAX_FRAME_IAX, IAX_CMD_POKE);
        const auto t0 = clock_type::now();
        bool ok = false;
        // The POKE is repeated, up to about every 100 ms, because one sent before iaxphone has
        // bound its port is simply lost. Any reply of at least 12 bytes, the size of a full
        // header, counts as a sign of life.
        while (!ok && ms_since(t0) < deadline_ms) {
            sendto(fd, poke.data(), poke.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof to);
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 100) > 0) {
                uint8_t buf[1500];
                ok = recv(fd, buf, sizeof buf, 0) >= 12;
            }
        }
        close(fd);
        return ok;
    }

    // With WNOHANG a result of 0 means that the child is still running; its process number or -1
    // means that it has ended or cannot be waited for.
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    // Warning lines it has written to its error stream so far (its status
    // lines are not counted).
    long long error_lines() const {
        if (log_fd_ < 0)
            return 0;
        std::string text;
        char buf[4096];
        // The child inherited this descriptor and shares its file position. pread takes its own
        // offset and leaves that position alone; a plain read would move the place where the child
        // writes next.
        for (ssize_t n; (n = pread(log_fd_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
            text.append(buf, static_cast<size_t>(n));
        long long lines = 0;
        std::istringstream in(text);
        // A line with both phrases counts once, as the condition adds 0 or 1. The file is read
        // from its start on each call, so callers compare two totals.
        for (std::string line; std::getline(in, line);)
            lines += line.find("WARNING") != std::string::npos ||
                     line.find("held back") != std::string::npos;
        return lines;
    }

  private:
    pid_t pid_ = -1;
    int log_fd_ = -1;
    uint16_t port_ = 0;
};

// ---- One storm --------------------------------------------------------------

struct storm_result {
    long long sent = 0, sent_bytes = 0, dropped = 0;
    long long replies = 0, reply_bytes = 0, late_replies = 0;
    size_t largest_reply = 0;
    double storm_ms = 0;
    double storm_cpu_pct = 0;    // during the storm
    std::vector<double> cpu_pct; // per second after the storm
    std::vector<long> rss_kb;    // at the end of each second after the storm
    long rss_before_kb = 0, rss_peak_kb = 0;
    long long error_lines = 0; // the answerer's, during the storm and after
    double watched_s = 0;
    // A storm inside calls: the calls that opened, and per call the bytes
    // sent and drawn.
    int calls_opened = 0;
    std::vector<long long> call_sent_bytes, call_reply_bytes;
    flood_bench::legit_call_result legit; // a call placed as the storm ended
};

// What the answerer's memory came to once a phase's storms were over.
struct watch_result {
    long rss_before_kb = 0;     // before the phase's first storm
    long rss_kb = 0;            // after the call placed once the watch ended
    long lowest_kb = 0;         // the lowest it came to in the watch
    double back_after_s = -1;   // when RSS was back within kBackRssSlackKb; -1: never
    double first_answer_s = -1; // when the first call placed in the watch was; -1: none
    std::vector<long> every_10s_kb;
    flood_bench::legit_call_result legit; // a call placed as the watch ended
};

class flood {
  public:
    // `caller`: the iaxphone that places the legitimate calls.
    explicit flood(std::string caller) : caller_(std::move(caller)) {
        for (int i = 0; i < kSenders; ++i) {
            uint16_t p = 0;
            int fd = bound_udp(&p);
            if (fd >= 0)
                fds_.push_back({fd, POLLIN, 0});
        }
    }
    ~flood() {
        for (pollfd &p : fds_)
            close(p.fd);
    }
    flood(const flood &) = delete;
    flood &operator=(const flood &) = delete;
    bool ok() const { return fds_.size() == static_cast<size_t>(kSenders); }

    // Counts what came back; `late`: after the storm's first settle second.
    void drain(int wait_ms, storm_result &r, bool late) {
        if (poll(fds_.data(), fds_.size(), wait_ms) <= 0)
            return;
        uint8_t buf[65536];
        for (size_t k = 0; k < fds_.size(); ++k) {
            const pollfd &p = fds_[k];
            if (!(p.revents & POLLIN))
                continue;
            // A storm inside calls counts what reaches its calls' sockets
            // only: an earlier storm's calls may still draw on theirs.
            const size_t call = k - first_call_socket_;
            const bool counted = theirs_.empty() || call < theirs_.size();
            for (ssize_t n; (n = recv(p.fd, buf, sizeof buf, 0)) >= 0;) {
                if (!counted)
                    continue;
                ++r.replies;
                r.reply_bytes += n;
                if (call < theirs_.size()) {
                    r.call_reply_bytes[call] += n;
                    if (theirs_[call] == 0 && n >= 12 && (buf[0] & 0x80) &&
                        (buf[2] << 8 | buf[3]) == ours_[call])
                        theirs_[call] = static_cast<uint16_t>((buf[0] & 0x7f) << 8 | buf[1]);
                }
                if (late)
                    ++r.late_replies;
                if (static_cast<size_t>(n) > r.largest_reply)
                    r.largest_reply = static_cast<size_t>(n);
            }
        }
    }

    storm_result run(const answerer &target, const storm &s, long count, long rate, int settle_s,
                     uint64_t seed) {
        storm_result r;
        std::mt19937_64 rng(seed);
        const sockaddr_in to = loopback(target.port());
        proc_sample before{}, cur{};
        sample_process(target.pid(), &before);
        r.rss_before_kb = r.rss_peak_kb = before.rss_kb;
        const long long drops_before = kernel_drops(target.port());
        const long long lines_before = target.error_lines();
        const auto t0 = clock_type::now();
        const size_t calls = std::min(static_cast<size_t>(s.calls), fds_.size());
        // Call k comes from socket first_call_socket_ + k.
        auto send_from = [&](size_t k, const bytes &d) {
            const size_t sock = calls > 0 ? first_call_socket_ + k : k;
            if (sendto(fds_[sock].fd, d.data(), d.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to),
                       sizeof to) != static_cast<ssize_t>(d.size()))
                return;
            ++r.sent;
            r.sent_bytes += static_cast<long long>(d.size());
            if (calls > 0)
                r.call_sent_bytes[k] += static_cast<long long>(d.size());
        };
        if (calls > 0) {
            // A tenth of the rate, so the calls' VNAKs go on for longer while
            // what the answerer keeps for them grows (keep-alives nobody
            // acknowledges).
            rate = std::max(1L, rate / 10);
            // Sockets and call numbers no earlier storm's calls had (those
            // calls may still be open); the first frame back names the
            // answerer's call number.
            if (next_call_socket_ + calls > fds_.size())
                next_call_socket_ = 0;
            first_call_socket_ = next_call_socket_;
            next_call_socket_ += calls;
            r.call_sent_bytes.assign(calls, 0);
            r.call_reply_bytes.assign(calls, 0);
            theirs_.assign(calls, 0);
            ours_.clear();
            static const bytes elements = new_elements(nullptr);
            for (size_t k = 0; k < calls; ++k) {
                ours_.push_back(next_callno_++);
                send_from(k,
                          full_frame(ours_[k], 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, elements));
            }
            while (ms_since(t0) < 3000 &&
                   std::count(theirs_.begin(), theirs_.end(), uint16_t{0}) > 0)
                drain(50, r, false);
            r.calls_opened =
                static_cast<int>(calls - std::count(theirs_.begin(), theirs_.end(), uint16_t{0}));
        }
        for (long i = 0; i < count; ++i) {
            if (calls > 0) {
                const size_t k = static_cast<size_t>(i) % calls;
                if (theirs_[k] != 0)
                    send_from(k, s.make_in_call(rng, i, ours_[k], theirs_[k]));
            } else {
                send_from(static_cast<size_t>(i) % fds_.size(), s.make(rng, i));
            }
            if (i % 256 == 255) {
                drain(0, r, false);
                // Keep to the rate: the storm is to be received, not lost in
                // the kernel's buffer.
                const long long due_ms = (i + 1) * 1000 / rate;
                while (ms_since(t0) < due_ms)
                    drain(static_cast<int>(due_ms - ms_since(t0)), r, false);
            }
        }
        // The calls end as a caller ends them (a VNAK takes no sequence
        // number, so the HANGUP has the one after the NEW): what the answerer
        // holds after the storm is then what the storm left, not open calls.
        for (size_t k = 0; k < calls; ++k)
            if (theirs_[k] != 0)
                send_from(k, full_frame(ours_[k], theirs_[k], static_cast<uint32_t>(ms_since(t0)),
                                        1, 0, IAX_FRAME_IAX, IAX_CMD_HANGUP));
        r.storm_ms = static_cast<double>(ms_since(t0));
        const auto t1 = clock_type::now();
        flood_bench::legit_call legit(caller_, target.port());
        sample_process(target.pid(), &cur);
        if (r.storm_ms > 0)
            r.storm_cpu_pct = 100.0 * (cur.cpu_s - before.cpu_s) * 1000.0 / r.storm_ms;
        double cpu_mark = cur.cpu_s;
        for (int sec = 0; sec < settle_s; ++sec) {
            while (ms_since(t1) < (sec + 1) * 1000LL) {
                drain(kSampleMs, r, sec >= 1);
                if (sample_process(target.pid(), &cur) && cur.rss_kb > r.rss_peak_kb)
                    r.rss_peak_kb = cur.rss_kb;
            }
            r.cpu_pct.push_back(100.0 * (cur.cpu_s - cpu_mark));
            r.rss_kb.push_back(cur.rss_kb);
            cpu_mark = cur.cpu_s;
        }
        while (!legit.done())
            drain(kSampleMs, r, true);
        r.legit = legit.result();
        r.error_lines = target.error_lines() - lines_before;
        r.watched_s = static_cast<double>(ms_since(t0)) / 1000.0;
        const long long drops_after = kernel_drops(target.port());
        if (drops_before >= 0 && drops_after >= 0)
            r.dropped = drops_after - drops_before;
        theirs_.clear();
        return r;
    }

    // Watches the answerer's RSS, at most `limit_s` seconds, until it is
    // back within kBackRssSlackKb of `base_kb`: the sessions the storms
    // opened end on their deadlines. Meanwhile a legitimate call is placed
    // every second until one is answered, and after the watch one more.
    watch_result watch_until_back(const answerer &target, long base_kb, int limit_s) {
        watch_result w;
        w.rss_before_kb = base_kb;
        storm_result ignored;
        const auto t0 = clock_type::now();
        std::unique_ptr<flood_bench::legit_call> probe;
        long long probe_at = 0;
        for (long long next_mark = 0; ms_since(t0) < limit_s * 1000LL;) {
            drain(kSampleMs, ignored, true);
            if (w.first_answer_s < 0 && (!probe || probe->done())) {
                if (probe && probe->result().answered)
                    w.first_answer_s = static_cast<double>(probe_at) / 1000.0;
                else if (ms_since(t0) >= probe_at + 1000 || !probe) {
                    probe_at = ms_since(t0);
                    probe = std::make_unique<flood_bench::legit_call>(caller_, target.port());
                }
            }
            proc_sample cur{};
            if (!sample_process(target.pid(), &cur))
                break;
            w.rss_kb = cur.rss_kb;
            if (w.lowest_kb == 0 || cur.rss_kb < w.lowest_kb)
                w.lowest_kb = cur.rss_kb;
            if (ms_since(t0) >= next_mark) {
                w.every_10s_kb.push_back(cur.rss_kb);
                next_mark += 10000;
            }
            if (w.back_after_s < 0 && cur.rss_kb <= base_kb + kBackRssSlackKb)
                w.back_after_s = static_cast<double>(ms_since(t0)) / 1000.0;
            if (w.back_after_s >= 0 && w.first_answer_s >= 0)
                break;
        }
        probe.reset();
        w.legit = place_call(target);
        proc_sample after{};
        if (sample_process(target.pid(), &after))
            w.rss_kb = after.rss_kb;
        return w;
    }

    // Places a legitimate call and waits for its end.
    flood_bench::legit_call_result place_call(const answerer &target) {
        storm_result ignored;
        flood_bench::legit_call legit(caller_, target.port());
        while (!legit.done())
            drain(kSampleMs, ignored, true);
        return legit.result();
    }

  private:
    std::string caller_;
    std::vector<pollfd> fds_;
    // A storm inside calls: our call numbers and the answerer's.
    std::vector<uint16_t> ours_, theirs_;
    uint16_t next_callno_ = 1;
    size_t first_call_socket_ = 0, next_call_socket_ = 0;
};

// Idle CPU (percent of a core) over one second.
double idle_cpu(const answerer &a) {
    proc_sample s0{}, s1{};
    sample_process(a.pid(), &s0);
    const auto t0 = clock_type::now();
    while (ms_since(t0) < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    sample_process(a.pid(), &s1);
    // No division is needed, since the two samples lie about one second apart.
    return 100.0 * (s1.cpu_s - s0.cpu_s);
}

std::string joined(const std::vector<double> &v) {
    std::string out;
    char buf[32];
    for (double x : v) {
        std::snprintf(buf, sizeof buf, "%s%.0f", out.empty() ? "" : " ", x);
        out += buf;
    }
    return out;
}
std::string joined(const std::vector<long> &v) {
    std::string out;
    for (long x : v)
        out += (out.empty() ? "" : " ") + std::to_string(x);
    return out;
}

// Prints one storm's figures against the targets; true when met.
bool report(const storm &s, const storm_result &r, double idle_pct) {
    const long long received = r.sent - (r.dropped > 0 ? r.dropped : 0);
    const double per_datagram = r.sent ? static_cast<double>(r.replies) / r.sent : 0;
    const double per_byte = r.sent_bytes ? static_cast<double>(r.reply_bytes) / r.sent_bytes : 0;
    bool traffic_ok;
    // A NEW may open a call, but until its source proves its address it
    // draws at most three times the bytes it sent.
    if (s.opens_calls)
        traffic_ok = r.reply_bytes <= kUnprovenFactor * r.sent_bytes;
    else
        traffic_ok = r.replies <= received && r.reply_bytes <= r.sent_bytes;
    // Inside calls the rule holds for each call on its own.
    double worst_call = 0;
    for (size_t k = 0; k < r.call_sent_bytes.size(); ++k)
        if (r.call_sent_bytes[k] > 0)
            worst_call = std::max(worst_call, static_cast<double>(r.call_reply_bytes[k]) /
                                                  static_cast<double>(r.call_sent_bytes[k]));
    const bool calls_ok = r.calls_opened == s.calls;
    if (s.calls > 0)
        traffic_ok &= calls_ok && worst_call <= static_cast<double>(kUnprovenFactor);
    // Idle again by the third second after the storm, and staying so. The
    // sessions NEWs open live until their deadlines, beyond the seconds
    // watched here: their memory is judged once those have passed
    // (watch_until_back); any other storm leaves the memory as it found it.
    bool cpu_ok = true, rss_ok = true;
    for (size_t sec = 2; sec < r.cpu_pct.size(); ++sec) {
        cpu_ok &= r.cpu_pct[sec] <= idle_pct + kIdleCpuSlackPct;
        rss_ok &= s.opens_calls || r.rss_kb[sec] <= r.rss_before_kb + kIdleRssSlackKb;
    }
    const bool legit_ok = r.legit.answered && r.legit.answer_ms <= kLegitAnswerMs;
    std::printf("%-17s %s\n", s.name, s.what);
    std::printf("  in:  %lld datagrams, %lld bytes in %.0f ms (%lld dropped by the kernel)\n",
                r.sent, r.sent_bytes, r.storm_ms, r.dropped);
    std::printf("  out: %lld datagrams (%.3f per datagram in), %lld bytes (%.3f per byte in), "
                "largest %zu B, %lld after the first second\n",
                r.replies, per_datagram, r.reply_bytes, per_byte, r.largest_reply, r.late_replies);
    if (s.calls > 0)
        std::printf("  calls: %d of %d opened, the worst drew %.3f bytes per byte it sent\n",
                    r.calls_opened, s.calls, worst_call);
    std::printf("  target: %s\n",
                s.opens_calls
                    ? (s.calls > 0 ? "at most 3 bytes out per byte in, in every call"
                                   : "at most 3 bytes out per byte in")
                    : "at most one datagram out per datagram in, and no more bytes out than in");
    std::printf("  CPU %% of a core: %.0f during the storm, each second after: %s (idle %.0f)\n",
                r.storm_cpu_pct, joined(r.cpu_pct).c_str(), idle_pct);
    std::printf("  RSS kB before %ld, peak %ld, each second after: %s\n", r.rss_before_kb,
                r.rss_peak_kb, joined(r.rss_kb).c_str());
    // A line a second more than the answerer lets through: the note of
    // what it held back.
    const bool lines_ok =
        r.error_lines <= static_cast<long long>((kErrorLinesPerSecond + 1) * (r.watched_s + 1));
    std::printf("  error stream: %lld lines in %.1f s\n", r.error_lines, r.watched_s);
    if (r.legit.answered)
        std::printf("  a call placed as the storm ended: answered in %.0f ms\n", r.legit.answer_ms);
    else
        std::printf("  a call placed as the storm ended: NOT ANSWERED (%s)\n",
                    r.legit.error.c_str());
    std::printf("  %s%s%s%s%s\n", traffic_ok ? "traffic ok" : "TRAFFIC OVER TARGET",
                cpu_ok ? ", CPU back to idle" : ", CPU NOT BACK TO IDLE",
                s.opens_calls ? ", memory judged after the deadlines"
                : rss_ok      ? ", memory back to idle"
                              : ", MEMORY NOT BACK TO IDLE",
                lines_ok ? ", error stream bounded" : ", ERROR STREAM FLOODED",
                legit_ok ? ", a call goes through" : ", A CALL DOES NOT GO THROUGH AT ONCE");
    return traffic_ok && cpu_ok && rss_ok && lines_ok && legit_ok;
}

// Prints the watch against its targets; true when met.
bool report_watch(const watch_result &w, int limit_s) {
    std::printf("after the storms  the deadlines of the sessions they opened pass (at most %d s)\n",
                limit_s);
    std::printf("  RSS kB before the storms %ld, every 10 s: %s, lowest %ld, after the last call "
                "%ld\n",
                w.rss_before_kb, joined(w.every_10s_kb).c_str(), w.lowest_kb, w.rss_kb);
    const bool back = w.back_after_s >= 0;
    if (back)
        std::printf("  RSS back within %ld kB of the start after %.1f s\n", kBackRssSlackKb,
                    w.back_after_s);
    if (w.first_answer_s >= 0)
        std::printf("  the first call answered in the watch was placed %.1f s into it\n",
                    w.first_answer_s);
    else
        std::printf("  NO CALL placed in the watch was answered\n");
    if (w.legit.answered)
        std::printf("  a call placed then: answered in %.0f ms\n", w.legit.answer_ms);
    else
        std::printf("  a call placed then: NOT ANSWERED (%s)\n", w.legit.error.c_str());
    const bool legit_ok = w.legit.answered && w.legit.answer_ms <= kLegitAnswerMs;
    std::printf("  %s%s\n", back ? "memory back" : "MEMORY NOT BACK",
                legit_ok ? ", a call goes through" : ", A CALL DOES NOT GO THROUGH AT ONCE");
    return back && legit_ok;
}

#ifdef IAXPHONE_PATH
constexpr char kBuiltIaxphone[] = IAXPHONE_PATH;
#else
constexpr char kBuiltIaxphone[] = "iaxphone";
#endif

struct options {
    std::string iaxphone = kBuiltIaxphone; // the answerer
    std::string caller = kBuiltIaxphone;   // the legitimate calls
    long count = 20000;
    long rate = 20000;
    int settle_s = 5;
    // The longest a session a storm opened may live: the answerer accepts a
    // call at once, its ACCEPT times out unacknowledged (about 36 s) and so
    // does the HANGUP after it.
    int watch_s = 90;
    uint64_t seed = 1;
    std::string only;
};

// Runs every storm of `storms` against one answerer started with `extra`.
bool run_phase(const options &o, const std::vector<std::string> &extra,
               const std::vector<storm> &storms, int *failures) {
    std::vector<const storm *> chosen;
    for (const storm &s : storms)
        if (o.only.empty() || o.only == s.name)
            chosen.push_back(&s);
    if (chosen.empty())
        return true;
    answerer a(o.iaxphone, extra);
    std::string how = "iaxphone answer";
    for (const std::string &e : extra)
        how += " " + e;
    if (!a.ready(5000)) {
        std::printf("%s: did not start (%s)\n", how.c_str(), o.iaxphone.c_str());
        ++*failures;
        return false;
    }
    flood f(o.caller);
    if (!f.ok()) {
        std::printf("no sockets for the storm\n");
        ++*failures;
        return false;
    }
    // One call first: what the first call sets up for the process's life
    // (the codec tables, the pages of the code a call runs) is then in the
    // level the storms are judged against.
    const flood_bench::legit_call_result warm = f.place_call(a);
    const double idle = idle_cpu(a);
    proc_sample base{};
    sample_process(a.pid(), &base);
    std::printf("== %s on 127.0.0.1:%u (pid %d): idle CPU %.0f%%, RSS %ld kB after one call (%s)\n",
                how.c_str(), a.port(), static_cast<int>(a.pid()), idle, base.rss_kb,
                warm.answered ? "answered" : warm.error.c_str());
    uint64_t seed = o.seed;
    for (const storm *s : chosen) {
        storm_result r = f.run(a, *s, o.count, o.rate, o.settle_s, seed++);
        if (!report(*s, r, idle))
            ++*failures;
        if (!a.alive()) {
            std::printf("  iaxphone answer ENDED during the storm\n");
            ++*failures;
            return false;
        }
    }
    if (!report_watch(f.watch_until_back(a, base.rss_kb, o.watch_s), o.watch_s))
        ++*failures;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--iaxphone")
            o.iaxphone = v;
        else if (a == "--caller")
            o.caller = v;
        else if (a == "--count")
            o.count = std::atol(v);
        else if (a == "--rate")
            o.rate = std::max(1L, std::atol(v));
        else if (a == "--settle")
            o.settle_s = std::max(3, std::atoi(v));
        else if (a == "--watch")
            o.watch_s = std::max(0, std::atoi(v));
        else if (a == "--seed")
            o.seed = std::strtoull(v, nullptr, 10);
        else if (a == "--only")
            o.only = v;
        else {
            std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "option %s needs a value\n", argv[argc - 1]);
        return 2;
    }
    if (!o.only.empty()) {
        bool known = false;
        for (const auto &list : {storms_without_tokens(), storms_with_tokens_required(),
                                 storms_of_unacknowledging_peers()})
            for (const storm &s : list)
                known |= o.only == s.name;
        if (!known) {
            std::fprintf(stderr, "no storm named %s\n", o.only.c_str());
            return 2;
        }
    }
    std::printf("%ld datagrams a storm at %ld a second from %d source ports, %d s watched after "
                "each\n",
                o.count, o.rate, kSenders, o.settle_s);
    int failures = 0;
    run_phase(o, {}, storms_without_tokens(), &failures);
    run_phase(o, {"--calltoken", "required"}, storms_with_tokens_required(), &failures);
    // Calls that stay open keep the answerer's lines: a fresh answerer.
    run_phase(o, {}, storms_of_unacknowledging_peers(), &failures);
    std::printf("%s\n", failures ? "SOME TARGETS MISSED" : "every target met");
    return failures ? 1 : 0;
}
