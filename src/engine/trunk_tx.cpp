// The send side of trunking: one aggregator per peer address that the
// application enabled. The voice of every call toward that peer that would
// go as a mini frame is queued in it as a trunk entry, already in its wire
// form, and one timer per aggregator with entries sends them every interval,
// split over datagrams of at most the trunk size. Entries stay in the order
// they were queued, a call's queued entries leave before any full frame of
// that call, and what a call can no longer send (quelched, hung up, ended)
// is dropped.
#include <cstring>
#include <sys/socket.h>

#include "engine/address.h"
#include "engine/clock.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "engine/trunk.h"
#include "wire/trunk.h"

namespace iax {

namespace {

constexpr int kMinIntervalMs = 10;
constexpr int kMaxIntervalMs = 100;
// UDP payload that fits a 1500-octet Ethernet frame without fragments.
constexpr size_t kDefaultMtuV4 = 1472;
constexpr size_t kDefaultMtuV6 = 1452;
constexpr size_t kMinMtu = 64;
// Queued octets beyond which an aggregator sends at once: an application
// that stops running the event loop must not make it grow without bound.
constexpr size_t kMaxQueuedBytes = 64 * 1024;

struct queued_entry {
    iax_session *session; // live: a session's entries leave with it
    uint32_t size;        // octets of the entry, header included
};

} // namespace

struct trunk_peer {
    engine_addr addr; // the key, and where its datagrams go
    bool timestamped;
    uint64_t id;
    struct timeval origin; // the trunk clock
    iax_sched *timer;      // null while nothing is queued
    uint8_t *bytes;        // the queued entries, in wire form, back to back
    size_t used;
    size_t capacity;
    queued_entry *entries;
    size_t count;
    size_t entry_capacity;
    trunk_figures figures;
};

namespace {

trunk_senders &senders() {
    return state().trunk_tx;
}

// ---- Addresses ---------------------------------------------------------------

// A family's largest datagram that fits a 1500-octet Ethernet frame.
size_t family_mtu(const engine_addr &a) {
    return a.is_v6() ? kDefaultMtuV6 : kDefaultMtuV4;
}

// ---- The table of aggregators ---------------------------------------------

trunk_peer *find_peer(const engine_addr &key) {
    trunk_senders &t = senders();
    for (int i = 0; i < t.count; ++i)
        if (t.peers[i]->addr == key)
            return t.peers[i];
    return nullptr;
}

void count(trunk_peer *p, uint64_t trunk_figures::*figure, uint64_t n = 1) {
    state().trunk.*figure += n;
    p->figures.*figure += n;
}

size_t mtu_of(const trunk_peer *p) {
    const size_t family_max = family_mtu(p->addr);
    const int set = senders().mtu;
    return set > 0 && static_cast<size_t>(set) < family_max ? static_cast<size_t>(set) : family_max;
}

bool reserve(trunk_peer *p, size_t more) {
    if (p->used + more > p->capacity) {
        size_t cap = p->capacity ? p->capacity * 2 : 2048;
        while (cap < p->used + more)
            cap *= 2;
        auto *grown = static_cast<uint8_t *>(mem_realloc(p->bytes, cap));
        if (!grown)
            return false;
        p->bytes = grown;
        p->capacity = cap;
    }
    if (p->count == p->entry_capacity) {
        const size_t cap = p->entry_capacity ? p->entry_capacity * 2 : 64;
        auto *grown =
            static_cast<queued_entry *>(mem_realloc(p->entries, cap * sizeof(queued_entry)));
        if (!grown)
            return false;
        p->entries = grown;
        p->entry_capacity = cap;
    }
    return true;
}

// ---- Sending ----------------------------------------------------------------

// One datagram being filled with entries.
class datagram_builder {
  public:
    datagram_builder(trunk_peer *p, const struct timeval &now)
        : peer_(p), mtu_(mtu_of(p)), ts_(static_cast<uint32_t>(clock_ms_between(p->origin, now))) {}
    ~datagram_builder() { send(); }
    datagram_builder(const datagram_builder &) = delete;
    datagram_builder &operator=(const datagram_builder &) = delete;

    void add(iax_session *s, const uint8_t *entry, size_t size) {
        if (used_ > 0 && used_ + size > mtu_)
            send();
        if (used_ == 0) {
            write_trunk_header(bytes_, sizeof bytes_, {peer_->timestamped, ts_});
            used_ = kMetaHeaderSize;
            first_ = s;
        }
        std::memcpy(bytes_ + used_, entry, size);
        used_ += size;
        ++entries_;
    }

  private:
    // The datagram leaves through the send function of the first call it
    // carries (the library's own unless the application gave it another).
    void send() {
        if (used_ == 0)
            return;
        send_datagram(first_, peer_->addr, bytes_, used_);
        count(peer_, &trunk_figures::datagrams_sent);
        count(peer_, &trunk_figures::entries_sent, entries_);
        used_ = 0;
        entries_ = 0;
    }

    trunk_peer *peer_;
    size_t mtu_;
    uint32_t ts_;
    iax_session *first_ = nullptr;
    size_t used_ = 0;
    uint64_t entries_ = 0;
    uint8_t bytes_[kDefaultMtuV4];
};

enum class take_mode { send, drop };

// Takes the queued entries of `only` (every call's when null) off the
// aggregator, in their order, sending or dropping them; the others stay, in
// their order.
void take(trunk_peer *p, const iax_session *only, take_mode mode, const struct timeval &now) {
    datagram_builder out(p, now);
    size_t read = 0;
    size_t write = 0;
    size_t kept = 0;
    for (size_t i = 0; i < p->count; ++i) {
        const queued_entry e = p->entries[i];
        const uint8_t *entry = p->bytes + read;
        read += e.size;
        if (only && e.session != only) {
            if (write != read - e.size)
                std::memmove(p->bytes + write, entry, e.size);
            write += e.size;
            p->entries[kept++] = e;
            continue;
        }
        --e.session->trunk_queued;
        if (mode == take_mode::send)
            out.add(e.session, entry, e.size);
        else
            count(p, &trunk_figures::entries_dropped);
    }
    p->used = write;
    p->count = kept;
}

void tick(void *arg, uint64_t id, const struct timeval &now);

void arm(trunk_peer *p, const struct timeval &now) {
    p->timer = sched_add_timer(nullptr, {tick, p, p->id}, senders().interval_ms, now);
}

// The interval passed: everything queued goes; the timer runs on while the
// calls go on queueing.
void tick(void *arg, uint64_t id, const struct timeval &now) {
    auto *p = static_cast<trunk_peer *>(arg);
    if (p->id != id)
        return;
    p->timer = nullptr;
    if (p->count == 0)
        return;
    take(p, nullptr, take_mode::send, now);
    arm(p, now);
}

void release(trunk_peer *p) {
    if (p->timer)
        sched_cancel(p->timer);
    mem_free(p->bytes);
    mem_free(p->entries);
    mem_free(p);
}

// Sends or drops `s`'s entries wherever they are queued (its peer may have
// moved since).
void take_session(iax_session *s, take_mode mode, const struct timeval &now) {
    trunk_senders &t = senders();
    for (int i = 0; i < t.count && s->trunk_queued > 0; ++i)
        take(t.peers[i], s, mode, now);
}

// The aggregator of an application's address, or null (with iax_errstr).
trunk_peer *enabled_peer(const struct sockaddr *sa, socklen_t len) {
    engine_addr key;
    trunk_peer *p = engine_addr_from(sa, len, &key) ? find_peer(key) : nullptr;
    if (!p)
        set_errstr("Trunking is not enabled toward that address\n");
    return p;
}

} // namespace

// Every figure, for adding one record to another.
constexpr uint64_t trunk_figures::*kFigures[] = {
    &trunk_figures::datagrams_sent,       &trunk_figures::entries_sent,
    &trunk_figures::entries_sent_plain,   &trunk_figures::entries_dropped,
    &trunk_figures::datagrams_received,   &trunk_figures::entries_received,
    &trunk_figures::entries_unknown_call, &trunk_figures::entries_no_format,
    &trunk_figures::entries_no_memory,    &trunk_figures::datagrams_truncated,
    &trunk_figures::datagrams_short,      &trunk_figures::datagrams_not_trunk,
};
static_assert(sizeof kFigures / sizeof kFigures[0] * sizeof(uint64_t) == sizeof(trunk_figures),
              "every figure is in the list");

void trunk_count_received(const engine_addr &from, const trunk_figures &delta) {
    trunk_figures *peer = nullptr;
    if (trunk_sending())
        if (trunk_peer *p = find_peer(from))
            peer = &p->figures;
    for (auto figure : kFigures) {
        state().trunk.*figure += delta.*figure;
        if (peer)
            peer->*figure += delta.*figure;
    }
}

int trunk_queue_voice(iax_session *s, uint32_t fts, const void *data, int datalen,
                      const struct timeval &now) {
    // A trunk datagram is charged to one of its calls only: the voice of a
    // call whose peer has not proven its address goes on its own, within
    // its budget, neither past it nor taking other calls' entries with it.
    if (s->unproven) [[unlikely]]
        return -1;
    trunk_peer *p = find_peer(s->peeraddr);
    if (!p || datalen < 0)
        return -1;
    const auto len = static_cast<size_t>(datalen);
    const size_t size = trunk_entry_size(p->timestamped, len);
    if (len > kTrunkMaxMedia || kMetaHeaderSize + size > mtu_of(p)) {
        count(p, &trunk_figures::entries_sent_plain);
        return -1;
    }
    // Untimed entries of one datagram share its time: a call's earlier frame
    // goes on its own first.
    if (!p->timestamped && s->trunk_queued > 0)
        take(p, s, take_mode::send, now);
    if (!reserve(p, size))
        return -1;
    uint8_t *at = p->bytes + p->used;
    const size_t header =
        write_trunk_entry_header(at, p->capacity - p->used, p->timestamped,
                                 static_cast<uint16_t>(s->callno), static_cast<uint16_t>(fts), len);
    // A length with no bytes sends zeros, as a mini frame does.
    if (data)
        std::memcpy(at + header, data, len);
    else
        std::memset(at + header, 0, len);
    p->used += size;
    p->entries[p->count++] = {s, static_cast<uint32_t>(size)};
    ++s->trunk_queued;
    if (!p->timer)
        arm(p, now);
    // Without a timer (memory short), or with far too much queued, at once.
    if (!p->timer || p->used >= kMaxQueuedBytes)
        take(p, nullptr, take_mode::send, now);
    return static_cast<int>(size);
}

void trunk_before_full_frame(iax_session *s, bool is_final, const struct timeval &now) {
    take_session(s, is_final ? take_mode::drop : take_mode::send, now);
}

void trunk_drop_session(iax_session *s) {
    if (s->trunk_queued > 0)
        take_session(s, take_mode::drop, {});
}

void trunk_release_all() {
    trunk_senders &t = senders();
    for (int i = 0; i < t.count; ++i) {
        // The scheduler was cleared first: its timer is gone already.
        t.peers[i]->timer = nullptr;
        release(t.peers[i]);
    }
    mem_free(t.peers);
    t = trunk_senders{};
}

} // namespace iax

using namespace iax;

extern "C" {

IAXKIT_API int iax_trunk_enable(const struct sockaddr *peer, socklen_t len, int flags) {
    if (flags & ~IAX_TRUNK_TIMESTAMPS) {
        set_errstr("Unknown trunk flags 0x%x\n", static_cast<unsigned>(flags));
        return -1;
    }
    engine_addr key;
    if (!engine_addr_from(peer, len, &key)) {
        set_errstr("Trunking needs an IPv4 or IPv6 address\n");
        return -1;
    }
    const struct timeval now = clock_now();
    const bool timestamped = (flags & IAX_TRUNK_TIMESTAMPS) != 0;
    if (trunk_peer *p = find_peer(key)) {
        if (p->timestamped != timestamped) {
            take(p, nullptr, take_mode::send, now);
            p->timestamped = timestamped;
        }
        return 0;
    }
    trunk_senders &t = senders();
    if (t.count == t.capacity) {
        const int cap = t.capacity ? t.capacity * 2 : 4;
        auto *grown = static_cast<trunk_peer **>(
            mem_realloc(t.peers, static_cast<size_t>(cap) * sizeof(trunk_peer *)));
        if (!grown) {
            set_errstr("Out of memory\n");
            return -1;
        }
        t.peers = grown;
        t.capacity = cap;
    }
    auto *p = static_cast<trunk_peer *>(mem_calloc(1, sizeof(trunk_peer)));
    if (!p) {
        set_errstr("Out of memory\n");
        return -1;
    }
    p->addr = key;
    p->timestamped = timestamped;
    p->id = t.next_id++;
    p->origin = now;
    t.peers[t.count++] = p;
    return 0;
}

IAXKIT_API int iax_trunk_disable(const struct sockaddr *peer, socklen_t len) {
    trunk_peer *p = enabled_peer(peer, len);
    if (!p)
        return -1;
    take(p, nullptr, take_mode::send, clock_now());
    trunk_senders &t = senders();
    for (int i = 0; i < t.count; ++i) {
        if (t.peers[i] == p) {
            t.peers[i] = t.peers[--t.count];
            break;
        }
    }
    release(p);
    return 0;
}

IAXKIT_API int iax_set_trunk_interval(int ms) {
    if (ms < kMinIntervalMs || ms > kMaxIntervalMs) {
        set_errstr("The trunk interval must be %d to %d ms\n", kMinIntervalMs, kMaxIntervalMs);
        return -1;
    }
    senders().interval_ms = ms;
    return 0;
}

IAXKIT_API int iax_set_trunk_mtu(int octets) {
    if (octets != 0 &&
        (octets < static_cast<int>(kMinMtu) || octets > static_cast<int>(kDefaultMtuV4))) {
        set_errstr("The trunk size must be %d to %d octets (0: the default)\n",
                   static_cast<int>(kMinMtu), static_cast<int>(kDefaultMtuV4));
        return -1;
    }
    senders().mtu = octets;
    return 0;
}

IAXKIT_API int iax_get_trunk_stats(const struct sockaddr *peer, socklen_t len,
                                   iax_trunk_stats *stats, size_t size) {
    if (!stats) {
        set_errstr("No record for the trunk figures\n");
        return -1;
    }
    const trunk_figures *from = &state().trunk;
    if (peer) {
        const trunk_peer *p = enabled_peer(peer, len);
        if (!p)
            return -1;
        from = &p->figures;
    }
    std::memcpy(stats, from, size < sizeof *from ? size : sizeof *from);
    return 0;
}

} // extern "C"
