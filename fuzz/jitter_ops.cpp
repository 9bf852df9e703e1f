// Drives one jitter buffer through a sequence of operations decoded from the
// input and checks after each that the queue is ordered and counted, and that
// every frame put in comes out exactly once, and that control and video
// frames come out in the order of their queue timestamps: none leaves while
// one queued before it in that order is still in.
#include "iaxkit/jitter.h"
#include "jitter/buffer.h"
#include "jitter/hooks.h"
#include "jitter/queue.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// Reading never fails: past the end each byte is 0, so an operation begun on the last bytes still
// completes. The main loop tests done() only between operations.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ == end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    int64_t raw64() {
        // Built up unsigned, first byte highest, so the shifts cannot overflow a signed value.
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | byte();
        return static_cast<int64_t>(v);
    }
    int16_t s16() { return static_cast<int16_t>((byte() << 8) | byte()); }

    // Mostly plausible values near `base`, sometimes anything at all.
    int64_t value_near(int64_t base) {
        // Five of the eight remainders give a small signed step: with base 1000, bytes 3 and 0xf6
        // give 990. jb::add is used because base may itself be an arbitrary 64-bit value, where a
        // plain signed + could overflow.
        switch (byte() % 8) {
        case 0:
            return raw64();
        case 1:
            return 0;
        case 2:
            return jb::add(base, s16());
        default:
            return jb::add(base, static_cast<int8_t>(byte()));
        }
    }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// Stands in for the allocator, to make every allocation through the hook fail.
void *no_memory(size_t) {
    return nullptr;
}

void sink(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
}

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "jitter invariant broken: %s\n", what);
        std::abort();
    }
}

// Frames are tokens 1..n; each is queued at most once and must come out once.
struct Ledger {
    // Slot 0 is filled from the start, so the first token is 1 and a null data pointer is never a
    // valid frame.
    std::vector<uint8_t> queued{0};
    int64_t outstanding = 0;

    void *issue() {
        queued.push_back(1);
        ++outstanding;
        return reinterpret_cast<void *>(static_cast<uintptr_t>(queued.size() - 1));
    }
    void refused(void *data) { settle(data); }
    void came_out(const jb_frame &f) {
        settle(f.data);
        const auto it = ordered_.find(f.data);
        if (it == ordered_.end())
            return;
        require(!waiting_.empty() && it->second == *waiting_.begin(),
                "control or video frame out of timestamp order");
        waiting_.erase(waiting_.find(it->second));
        ordered_.erase(it);
    }
    // A control or video frame queued at queue timestamp `key`.
    void ordered(void *data, int64_t key) {
        ordered_[data] = key;
        waiting_.insert(key);
    }

  private:
    std::map<void *, int64_t> ordered_;
    std::multiset<int64_t> waiting_;
    void settle(void *data) {
        const auto id = reinterpret_cast<uintptr_t>(data);
        // The range check must precede the lookup, since a corrupt pointer would otherwise index
        // outside the vector.
        require(id > 0 && id < queued.size(), "unknown frame data");
        require(queued[id] == 1, "frame came out twice");
        queued[id] = 0;
        --outstanding;
    }
};

// Holds only between operations, once the ledger has settled what the last one handed back.
void check(const jb_buffer &jb, const Ledger &ledger) {
    require(jb::queue_consistent(jb), "queue links, order or count");
    require(jb.info.count_queued == ledger.outstanding, "count_queued");
    require(jb.info.loss_rate >= 0 && jb.info.loss_rate <= jb::loss_full_scale, "loss_rate");
    require(jb.delay_count >= 0, "delay_count");
}

// Both OK and DROP hand a frame back in f. The other two results carry none, so f is not read for
// them.
void take_result(int r, const jb_frame &f, Ledger &ledger) {
    if (r == JB_RESULT_OK || r == JB_RESULT_DROP)
        ledger.came_out(f);
    else
        require(r == JB_RESULT_NOFRAME || r == JB_RESULT_INTERP, "jb_get result");
}

void drain(jb_buffer *jb, Ledger &ledger) {
    jb_frame f;
    while (jb_getall(jb, &f) == JB_RESULT_OK)
        ledger.came_out(f);
}

jb_conf read_conf(Reader &in) {
    jb_conf c{};
    // A selector byte divisible by 4 takes any 64-bit value; otherwise the cap is 0 to 255, so
    // bytes 1, 200 give 200.
    c.jitter_cap = in.byte() % 4 == 0 ? in.raw64() : in.byte();
    c.resync_limit = in.byte() % 4 == 0 ? -1 : in.s16();
    c.max_interp_run = in.byte() % 8;
    c.target_extra = in.byte() % 4 == 0 ? -1 : in.s16();
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    jb_setoutput(sink, sink, sink);
    jb_buffer *jb = jb_new();
    if (!jb)
        return 0;
    const jb_conf conf = read_conf(in);
    jb_setconf(jb, &conf);
    Ledger ledger;
    int64_t now = 1000;
    int64_t sent = 1000; // the sender's clock
    jb_frame f;
    for (int ops = 0; !in.done() && ops < 4096; ++ops) {
        switch (in.byte() % 9) {
        case 0: { // a frame arrives
            const uint8_t kind = in.byte();
            const int32_t type = kind < 200
                                     ? JB_FRAME_VOICE
                                     : (kind < 250 ? kind % 4 : static_cast<int32_t>(in.raw64()));
            const int64_t length = kind % 16 ? 20 : in.value_near(20);
            sent = jb::add(sent, 20);
            const int64_t ts = in.value_near(sent);
            now = jb::add(now, in.byte() % 32);
            void *token = ledger.issue();
            const int r = jb_put(jb, token, type, length, ts, now);
            require(r == JB_RESULT_OK || r == JB_RESULT_RESCHEDULE || r == JB_RESULT_DROP,
                    "jb_put result");
            if (r == JB_RESULT_DROP) {
                ledger.refused(token);
            } else if (type == JB_FRAME_CONTROL || type == JB_FRAME_VIDEO) {
                // Queued at its stamp less the offset of the timeline it
                // joined.
                jb_info info;
                jb_getinfo(jb, &info);
                ledger.ordered(
                    token,
                    jb::add(ts, info.sync_offset == INT64_MIN ? INT64_MAX : -info.sync_offset));
            }
            break;
        }
        case 1: { // the event loop polls
            now = jb::add(now, in.byte() % 64);
            const int64_t interp = in.byte() % 8 ? 20 : in.value_near(30);
            for (int i = 0; i < 64 && jb_next(jb) <= now; ++i) {
                const int r = jb_get(jb, &f, now, interp);
                take_result(r, f, ledger);
                if (r == JB_RESULT_NOFRAME)
                    break;
            }
            break;
        }
        case 2: // one get at an arbitrary time
            take_result(jb_get(jb, &f, in.value_near(now), in.value_near(20)), f, ledger);
            break;
        case 3:
            if (jb_getall(jb, &f) == JB_RESULT_OK)
                ledger.came_out(f);
            break;
        case 4: {
            jb_info info;
            require(jb_getinfo(jb, &info) == 0, "jb_getinfo result");
            require(info.count_queued == ledger.outstanding, "reported count_queued");
            break;
        }
        case 5: { // new settings, sometimes with the adaptive margin on or off
            const jb_conf c = read_conf(in);
            jb_setconf(jb, &c);
            if (c.max_interp_run % 2)
                jb_set_adaptive(jb, static_cast<double>(c.jitter_cap % 400) / 100);
            break;
        }
        case 6:
            now = in.value_near(now);
            break;
        case 7:
            drain(jb, ledger);
            jb_reset(jb);
            break;
        case 8: // memory runs out, or comes back
            jb::install_allocator(in.byte() % 2 ? no_memory : nullptr);
            break;
        }
        check(*jb, ledger);
    }
    drain(jb, ledger);
    require(ledger.outstanding == 0, "frames left behind");
    jb_destroy(jb);
    jb::reset_hooks();
    return 0;
}
