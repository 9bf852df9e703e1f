/*
 * Drives two jitter buffers with the same seeded random calls and checks that they behave alike. A
 * scenario models a sender, a network and a receiver's clock, and turns them into calls on a pair
 * object, which makes each call on both buffers and then compares results, frames, statistics and
 * output lines. The output hooks take no buffer, so both sides write to file-wide strings that are
 * emptied after every comparison. The hooks must therefore be installed before the first buffer
 * runs. The first mismatch is kept as text and ends the run.
 */
#include "oracle/compare.h"

#include "iaxkit/jitter.h"
#include "jitter/buffer.h"
#include "jitter/hooks.h"
#include "oracle/buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace jb_oracle {
namespace {

// Output lines of each side since the last comparison, one per line, each
// led by the hook's letter.
std::string g_lines[2];

// A hook receives just a format and its arguments, so the side and the letter are fixed by the
// template arguments, giving six separate functions from one body.
template <int Side, char Kind>
void capture(const char *fmt, ...) {
    std::string &out = g_lines[Side];
    out += Kind;
    // Text without a percent sign is copied whole. Formatted text is cut at 511 characters, on
    // both sides alike.
    if (!std::strchr(fmt, '%')) {
        out += fmt;
        return;
    }
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out += line;
}

// The SplitMix64 generator: its whole state is one 64-bit word, so a seed fixes the sequence.
// Adding, removing or reordering draws anywhere changes what a given seed plays from there on.
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n of zero or less it gives 0 without using up a draw, which also
    // avoids a division by zero.
    int64_t below(int64_t n) {
        return n <= 0 ? 0 : static_cast<int64_t>(next() % static_cast<uint64_t>(n));
    }
    bool chance(int per_mille) { return below(1000) < per_mille; }
    // A value listed twice is twice as likely: {0, 0, 30, 100} gives 0 half of the time.
    int64_t pick(std::initializer_list<int64_t> v) {
        return v.begin()[below(static_cast<int64_t>(v.size()))];
    }

  private:
    uint64_t s_;
};

jb_conf random_conf(Rng &r) {
    jb_conf c{};
    // The second chance is drawn only when the first fails, so the shares are 60% zero, 36% from 0
    // to 299 and 4% any 64-bit value, negatives included.
    c.jitter_cap = r.chance(600)   ? 0
                   : r.chance(900) ? r.below(300)
                                   : static_cast<int64_t>(r.next());
    c.resync_limit = r.chance(500) ? 1000 : r.pick({-1, 0, 50, 300, 5000, INT64_MAX / 4});
    c.max_interp_run = r.chance(500) ? 0 : r.below(8);
    c.target_extra = r.chance(300) ? -1 : r.pick({0, 40, 5, 120, -20});
    return c;
}

// How the network treats one scenario's stream.
struct Network {
    int64_t base;   // fixed part of the delay
    int64_t spread; // uniform random part
    int loss;       // per mille
    int spike;      // per mille of frames delayed a further spike_ms
    int64_t spike_ms;
    int64_t drift; // added to the base every frame
    int step;      // per mille of frames that move the base by step_ms
    int64_t step_ms;
    int talk;    // frames per talk spurt (0: continuous)
    int silence; // frames of silence between spurts
    int jump;    // per mille of frames whose timestamps jump (resyncs)
    int wild;    // per mille of frames with arbitrary 64-bit times
    int other;   // per mille of frames that are not voice
};

Network random_network(Rng &r) {
    Network n{};
    n.base = r.pick({0, 30, 80, 200, -50});
    n.spread = r.pick({0, 10, 40, 60, 150, 300, 2000});
    n.loss = static_cast<int>(r.pick({0, 10, 50, 200}));
    n.spike = static_cast<int>(r.pick({0, 0, 30, 100}));
    n.spike_ms = r.pick({100, 400, 1500});
    // A steady drift can spread the remembered delays far apart without one large jump: at 150 ms
    // a frame, delays 437 frames apart differ by 65550 ms, more than the 65535 the compact history
    // can span.
    n.drift = r.chance(700) ? 0 : r.pick({1, -1, 7, -3, 150, 400});
    n.step = static_cast<int>(r.pick({0, 0, 2, 20}));
    n.step_ms = r.pick({60, -60, 300, 2500, 40000, -40000});
    n.talk = static_cast<int>(r.pick({0, 0, 50, 200}));
    n.silence = static_cast<int>(r.pick({5, 40, 150}));
    n.jump = static_cast<int>(r.pick({0, 0, 0, 5, 30}));
    n.wild = static_cast<int>(r.chance(150) ? r.pick({2, 30}) : 0);
    n.other = static_cast<int>(r.pick({0, 20, 100}));
    return n;
}

struct Arrival {
    int64_t at;
    int64_t ts;
    int64_t length_ms;
    int32_t type;
    // Becomes the data pointer handed to both buffers. It differs from frame to frame, so a
    // swapped frame shows up even when the timestamps agree.
    uintptr_t token;
};

// Owns one buffer of each kind and keeps them in step. Copying is disabled because the destructor
// destroys both buffers.
class Pair {
  public:
    Pair() : nb_(::jb_new()), ob_(jb_oracle::jb_new()) {}
    ~Pair() {
        drain();
        ::jb_destroy(nb_);
        jb_oracle::jb_destroy(ob_);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    bool failed() const { return !mismatch_.empty(); }
    const std::string &mismatch() const { return mismatch_; }
    const ::jb_buffer &mine() const { return *nb_; }
    CompareStats &stats() { return stats_; }

    void setconf(const jb_conf &c) {
        // The two calls are arguments, so their order is unspecified. That does no harm, as each
        // side changes its own buffer and its own output string.
        check("jb_setconf", ::jb_setconf(nb_, &c), jb_oracle::jb_setconf(ob_, &c));
    }
    int put(const Arrival &a, int64_t now) {
        void *data = reinterpret_cast<void *>(a.token);
        const int r = ::jb_put(nb_, data, a.type, a.length_ms, a.ts, now);
        check("jb_put", r, jb_oracle::jb_put(ob_, data, a.type, a.length_ms, a.ts, now));
        return r;
    }
    int get(int64_t now, int64_t interp) {
        jb_frame a, b;
        // Both records start with the same bytes, so a field that neither side writes compares
        // equal, while one that a single side writes stands out.
        std::memset(&a, 0x5a, sizeof a);
        std::memset(&b, 0x5a, sizeof b);
        const int r = ::jb_get(nb_, &a, now, interp);
        check("jb_get", r, jb_oracle::jb_get(ob_, &b, now, interp));
        check_frame(r, a, b);
        return r;
    }
    int getall() {
        jb_frame a, b;
        std::memset(&a, 0x5a, sizeof a);
        std::memset(&b, 0x5a, sizeof b);
        const int r = ::jb_getall(nb_, &a);
        check("jb_getall", r, jb_oracle::jb_getall(ob_, &b));
        check_frame(r, a, b);
        return r;
    }
    int64_t next() {
        const int64_t t = ::jb_next(nb_);
        check("jb_next", t, jb_oracle::jb_next(ob_));
        return t;
    }
    void getinfo() {
        jb_info a, b;
        check("jb_getinfo", ::jb_getinfo(nb_, &a), jb_oracle::jb_getinfo(ob_, &b));
        if (std::memcmp(&a, &b, sizeof a) != 0)
            fail("jb_getinfo record");
    }
    // Ends at the first result other than JB_RESULT_OK, or at the first mismatch.
    void drain() {
        while (!failed() && getall() == JB_RESULT_OK) {
        }
    }
    // Draining first puts the frames still queued through the comparison. The reset returns
    // nothing to check, so the state is compared directly and no operation is counted.
    void reset() {
        drain();
        ::jb_reset(nb_);
        jb_oracle::jb_reset(ob_);
        compare_state("jb_reset");
    }

  private:
    template <typename T>
    void check(const char *what, T mine, T theirs) {
        ++stats_.operations;
        if (mine != theirs)
            fail(std::string(what) + " returned " + std::to_string(mine) + ", reference " +
                 std::to_string(theirs));
        compare_state(what);
    }
    void check_frame(int r, const jb_frame &a, const jb_frame &b) {
        // With other results there is no frame to compare. The links are compared as well: the
        // buffers own separate records, so a link into either queue would differ from its
        // counterpart.
        if (r != JB_RESULT_OK && r != JB_RESULT_DROP)
            return;
        ++stats_.frames_out;
        if (a.data != b.data || a.ts != b.ts || a.length_ms != b.length_ms || a.type != b.type ||
            a.next != b.next || a.prev != b.prev)
            fail("frame handed out: ts " + std::to_string(a.ts) + ", reference " +
                 std::to_string(b.ts));
    }
    // The whole statistics record and the output lines, after every call.
    void compare_state(const char *what) {
        // Comparing bytes covers the whole record, so a statistic added to jb_info is checked
        // without a change here.
        if (std::memcmp(&nb_->info, &ob_->info, sizeof nb_->info) != 0)
            fail(std::string("statistics after ") + what);
        if (g_lines[0] != g_lines[1])
            fail(std::string("output after ") + what + ": \"" + g_lines[0] + "\", reference \"" +
                 g_lines[1] + "\"");
        // Lines are counted by their newlines. A lone one-letter trace has none and is stored as
        // hook letter plus trace, such as "Dv", so it is recognised by its length of two.
        stats_.lines += std::count(g_lines[0].begin(), g_lines[0].end(), '\n') +
                        (g_lines[0].size() == 2 ? 1 : 0);
        g_lines[0].clear();
        g_lines[1].clear();
    }
    void fail(const std::string &why) {
        // Later differences tend to follow from the first, so only that one is kept.
        if (mismatch_.empty())
            mismatch_ = why + " (after " + std::to_string(stats_.operations) + " operations)";
    }

    ::jb_buffer *nb_;
    jb_oracle::jb_buffer *ob_;
    std::string mismatch_;
    CompareStats stats_;
};

// A time that is usually plausible and now and then anything at all.
int64_t wild_time(Rng &r, int64_t plausible) {
    // A quarter of the results are any 64-bit value, a quarter are moved by 2^32 either way or by
    // 2^40, and half by a 32-bit limit or 70000. A shift of 2^32 leaves the low 32 bits alone, so
    // it would expose a time cut to 32 bits.
    switch (r.below(4)) {
    case 0:
        return static_cast<int64_t>(r.next());
    case 1:
        return jb::add(plausible,
                       r.pick({INT64_C(1) << 32, -(INT64_C(1) << 32), INT64_C(1) << 40}));
    default:
        return jb::add(plausible, r.pick({INT32_MAX, INT32_MIN, 70000, -70000}));
    }
}

// One stream: its settings, its network and the clocks of both ends.
class Scenario {
  public:
    Scenario(Rng &r, Pair &p) : r_(r), p_(p), net_(random_network(r)) {
        p.setconf(random_conf(r));
        interp_ = r.chance(800) ? 20 : 30;
        now_ = r.pick({0, 1000, 123456789, -5000});
        // The last choice lies 7296 ms below 2^32, so a stream without jumps passes that value at
        // its 365th frame.
        ts_ = r.pick({1, 1000, 4294960000LL});
        base_ = net_.base;
        for (int i = 0; i < 8; ++i)
            send_frame();
        if (!pending_.empty()) // the receiver starts at the first arrival
            now_ = pending_.front().at;
    }

    void run(int ops) {
        for (int op = 0; op < ops && !p_.failed(); ++op)
            step();
    }

  private:
    // Advances the sender by one 20 ms slot. Silence and loss may leave pending_ unchanged, so a
    // caller that needs a frame must call repeatedly.
    void send_frame() {
        Rng &r = r_;
        const Network &net = net_;
        ++frame_;
        ts_ += 20;
        base_ += net.drift;
        if (r.chance(net.step))
            base_ += net.step_ms;
        // The arrival is computed from ts_, so a forward jump keeps the delay. A jump back by 5000
        // can put the arrival behind now_, and the frame is then delivered at once with a much
        // larger delay.
        if (r.chance(net.jump))
            ts_ += r.pick({5000, -5000, 100000, 30});
        const int cycle = net.talk + net.silence;
        // With talk 50 and silence 5 the cycle is 55: positions 0 to 49 are voice, 50 is the
        // comfort-noise frame and 51 to 54 send nothing, though ts_ still advances.
        const bool silent = net.talk && frame_ % cycle >= net.talk;
        if (silent && frame_ % cycle != net.talk)
            return; // nothing is sent during silence but one comfort-noise frame
        Arrival a{};
        a.ts = ts_;
        a.length_ms = r.chance(950) ? 20 : r.pick({0, 10, 30, 60, -20});
        a.type = silent ? JB_FRAME_SILENCE : JB_FRAME_VOICE;
        if (r.chance(net.other))
            a.type = static_cast<int32_t>(
                r.pick({JB_FRAME_CONTROL, JB_FRAME_VIDEO, JB_FRAME_SILENCE, 9}));
        a.token = token_++;
        int64_t delay = base_ + r.below(net.spread + 1);
        if (r.chance(net.spike))
            delay += net.spike_ms;
        a.at = ts_ + delay;
        if (r.chance(net.wild)) {
            // Only this frame's copy is changed, so ts_ and the frames after it stay on course.
            int64_t &t = r.chance(500) ? a.ts : a.at;
            t = wild_time(r, t);
        }
        if (r.chance(net.loss))
            return;
        // Inserting after equal arrival times keeps the sending order. The list must stay sorted
        // because step looks only at its front.
        pending_.insert(
            std::upper_bound(pending_.begin(), pending_.end(), a,
                             [](const Arrival &x, const Arrival &y) { return x.at < y.at; }),
            a);
    }

    void step() {
        Rng &r = r_;
        const int64_t choice = r.below(1000);
        if (choice < 900) { // the event loop wakes at the next arrival or due time
            const int64_t due = p_.next();
            const int64_t arrival = pending_.empty() ? due : pending_.front().at;
            const int64_t wake = std::min(due, arrival);
            // The clock jumps to a wake time less than 5000 ms ahead and otherwise creeps on by 1
            // to 40 ms. From 1000, a wake at 1013 gives 1013, while 900 or 9000 gives 1001 to
            // 1040, so a past or distant time cannot stall the stream.
            now_ =
                wake > now_ && jb::sub(wake, now_) < 5000 ? wake : jb::add(now_, 1 + r.below(40));
            while (!pending_.empty() && pending_.front().at <= now_) {
                p_.put(pending_.front(), now_);
                pending_.erase(pending_.begin());
            }
            while (pending_.size() < 8)
                send_frame();
            // The limit of 16 ends the polling even if the buffer stays due at this time.
            for (int i = 0; i < 16 && !p_.failed() && p_.next() <= now_; ++i)
                if (p_.get(now_, interp_) == JB_RESULT_NOFRAME)
                    break;
        } else if (choice < 930) {
            p_.get(r.chance(900) ? now_ : wild_time(r, now_), r.pick({20, 30, 10, 0, -5, 1000}));
        } else if (choice < 960) {
            p_.getinfo();
        } else if (choice < 975) {
            p_.getall();
        } else if (choice < 985) {
            p_.next();
        } else if (choice < 992) {
            p_.setconf(random_conf(r));
        } else if (choice < 996) {
            // Only the receiver's clock moves. Pending arrivals keep their times, so they become
            // overdue or have to wait longer.
            now_ = r.chance(800) ? jb::add(now_, r.pick({3000, -3000, 60000})) : wild_time(r, now_);
        } else {
            p_.reset();
        }
    }

    Rng &r_;
    Pair &p_;
    const Network net_;
    int64_t interp_;
    int64_t now_;
    int64_t ts_;
    // The current fixed part of the delay: it starts at net_.base and is moved by drift and steps.
    int64_t base_;
    int frame_ = 0;
    uintptr_t token_ = 1;
    std::vector<Arrival> pending_; // sorted by arrival time
};

} // namespace

// One generator runs through all scenarios, so replaying a reported one means starting again from
// the same seed with the same ops_per_scenario.
CompareStats compare_random(uint64_t seed, int scenarios, int ops_per_scenario) {
    ::jb_setoutput(capture<0, 'E'>, capture<0, 'W'>, capture<0, 'D'>);
    jb_oracle::jb_setoutput(capture<1, 'E'>, capture<1, 'W'>, capture<1, 'D'>);
    Rng r(seed);
    CompareStats total;
    for (int s = 0; s < scenarios && total.mismatch.empty(); ++s) {
        Pair p;
        // Several scenarios in a row on one buffer, as a session's media
        // timing restarts; the buffers are reset between them.
        const int parts = 1 + static_cast<int>(r.below(3));
        bool wide = false;
        int64_t base = 0;
        for (int part = 0; part < parts && !p.failed(); ++part) {
            if (part)
                p.reset();
            // Uniform from 0 to twice an equal share, so the parts together average
            // ops_per_scenario steps. For 1000 and two parts, each gets 0 to 1000. One step can
            // make many buffer calls, so the operations counted can be far more.
            const int ops = static_cast<int>(r.below(ops_per_scenario * 2 / parts + 1));
            Scenario sc(r, p);
            // Check the history's storage form between bursts of operations.
            for (int done = 0; done < ops && !p.failed(); done += 64) {
                sc.run(std::min(64, ops - done));
                const ::jb_buffer &b = p.mine();
                wide = wide || b.wide_active;
                // The base is sampled once per burst of up to 64 steps, so several moves within a
                // burst count as one at most.
                if (!b.wide_active && b.delay_count > 1 && b.delay_base != base)
                    ++p.stats().rebases;
                base = b.delay_base;
            }
        }
        CompareStats &st = p.stats();
        total.operations += st.operations;
        total.frames_out += st.frames_out;
        total.lines += st.lines;
        total.rebases += st.rebases;
        // Adds 0 or 1, so a scenario counts once however many of its parts were seen using the
        // wide history.
        total.wide_scenarios += wide;
        if (p.failed())
            total.mismatch = "scenario " + std::to_string(s) + ": " + p.mismatch();
    }
    ::jb_setoutput(nullptr, nullptr, nullptr);
    jb_oracle::jb_setoutput(nullptr, nullptr, nullptr);
    return total;
}

} // namespace jb_oracle
