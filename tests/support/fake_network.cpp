/*
 * Simulates a datagram network inside the process. A send hook passes its endpoint number to
 * on_send, which records the datagram, applies the link's losses and delays, and has deliver place
 * it in one inbox ordered by due time. The receive hook takes datagrams from the front of that
 * inbox once the manual clock has reached them. Both hooks work on the single current instance,
 * which install replaces, and drain_events and run_for drive the library against it.
 */
#include "support/fake_network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "support/manual_clock.h"

namespace iaxtest {

sockaddr_in make_addr(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

ssize_t discard_send(int, const void *, size_t len, int, const struct sockaddr *, socklen_t) {
    return static_cast<ssize_t>(len);
}

namespace {
FakeNetwork *g_net = nullptr;

// The hook signature has no room for a context pointer, so the endpoint number is built into a
// separate function for each endpoint.
template <int N>
ssize_t send_from(int, const void *buf, size_t len, int, const struct sockaddr *to, socklen_t) {
    return FakeNetwork::get().on_send(N, buf, len, to);
}
ssize_t default_send(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                     socklen_t tolen) {
    return send_from<0>(fd, buf, len, flags, to, tolen);
}
ssize_t fake_recv(int, void *buf, size_t len, int flags, struct sockaddr *from,
                  socklen_t *fromlen) {
    // The fake network queues no errors, as a socket without any would not.
    if (flags & MSG_ERRQUEUE) {
        errno = EAGAIN;
        return -1;
    }
    return FakeNetwork::get().on_recv(buf, len, from, fromlen);
}
// Keep one entry per endpoint: missing initialisers would leave null hooks at the end.
constexpr iax_sendto_t kSenders[FakeNetwork::kMaxEndpoints] = {send_from<0>, send_from<1>,
                                                               send_from<2>, send_from<3>};
} // namespace

FakeNetwork::FakeNetwork() {
    for (int i = 0; i < kMaxEndpoints; ++i) {
        char ip[32];
        std::snprintf(ip, sizeof ip, "127.0.0.%d", i + 1);
        endpoints_[i] = make_addr(ip, 4569);
    }
}

FakeNetwork &FakeNetwork::get() {
    if (!g_net)
        g_net = new FakeNetwork();
    return *g_net;
}

// Deletes the previous instance, so references obtained earlier from install or get dangle
// afterwards.
FakeNetwork &FakeNetwork::install() {
    delete g_net;
    g_net = new FakeNetwork();
    iax_set_networking(default_send, fake_recv);
    return *g_net;
}

iax_sendto_t FakeNetwork::sender(int n) {
    return kSenders[n];
}

int FakeNetwork::endpoint_of(const sockaddr_in &a) const {
    for (int i = 0; i < kMaxEndpoints; ++i)
        if (endpoints_[i].sin_port == a.sin_port &&
            endpoints_[i].sin_addr.s_addr == a.sin_addr.s_addr)
            return i;
    return -1;
}

void FakeNetwork::deliver(const Datagram &d, int64_t extra_delay) {
    Datagram copy = d;
    copy.deliver_at_ms = ManualClock::elapsed_ms() + extra_delay;
    // Keep the inbox ordered by delivery time, equal times in sending order.
    auto it = inbox_.end();
    // With 10, 30 and 30 queued, a new 20 goes behind the 10 and a new 30 goes last.
    while (it != inbox_.begin() && (it - 1)->deliver_at_ms > copy.deliver_at_ms)
        --it;
    inbox_.insert(it, std::move(copy));
}

ssize_t FakeNetwork::on_send(int endpoint, const void *buf, size_t len, const struct sockaddr *to) {
    // A refused send returns before the capture, so it never appears in sent().
    if (fail_sends_ > 0) {
        --fail_sends_;
        errno = fail_errno_;
        return -1;
    }
    Datagram d;
    d.from_endpoint = endpoint;
    d.from = endpoints_[endpoint];
    std::memcpy(&d.to, to, sizeof d.to);
    d.bytes.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
    sent_.push_back(d);
    if (lose_ && lose_(d))
        return static_cast<ssize_t>(len);
    int dest = endpoint_of(d.to);
    if (routing_ && dest >= 0) {
        const LinkProfile &p = links_[endpoint][dest];
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // Settings left at zero draw no random number, so turning one on shifts the sequence that
        // later decisions see.
        if (p.loss > 0 && u(rng_) < p.loss)
            return static_cast<ssize_t>(len);
        int64_t delay = p.delay_ms;
        if (p.jitter_ms > 0)
            delay += std::uniform_int_distribution<int64_t>(0, p.jitter_ms)(rng_);
        // With delay 10 and reorder_ms 30, a datagram sent at 100 and held back is due at 140,
        // behind one sent at 120 and due at 130.
        if (p.reorder > 0 && u(rng_) < p.reorder)
            delay += p.reorder_ms;
        deliver(d, delay);
        if (p.duplicate > 0 && u(rng_) < p.duplicate)
            deliver(d, delay + 1);
    }
    return static_cast<ssize_t>(len);
}

// Goes straight to the inbox: link profiles, the lose_ filter and the capture do not apply.
void FakeNetwork::inject(const sockaddr_in &from, const void *bytes, size_t len, int64_t delay_ms) {
    Datagram d;
    d.from = from;
    d.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + len);
    deliver(d, delay_ms);
}

ssize_t FakeNetwork::on_recv(void *buf, size_t len, struct sockaddr *from, socklen_t *fromlen) {
    // Fails one read only; a datagram already waiting stays queued for the next.
    if (fail_read_errno_) {
        errno = fail_read_errno_;
        fail_read_errno_ = 0;
        return -1;
    }
    if (inbox_.empty() || inbox_.front().deliver_at_ms > ManualClock::elapsed_ms()) {
        errno = EAGAIN;
        return -1;
    }
    Datagram d = std::move(inbox_.front());
    inbox_.pop_front();
    // A datagram longer than the buffer is cut and its tail lost, since it has already left the
    // inbox.
    size_t n = d.bytes.size() < len ? d.bytes.size() : len;
    std::memcpy(buf, d.bytes.data(), n);
    if (from && fromlen && *fromlen >= sizeof(sockaddr_in)) {
        std::memcpy(from, &d.from, sizeof(sockaddr_in));
        *fromlen = sizeof(sockaddr_in);
    }
    return static_cast<ssize_t>(n);
}

std::vector<iax_event *> drain_events(int idle_rounds) {
    std::vector<iax_event *> out;
    int idle = 0;
    while (idle < idle_rounds) {
        iax_event *e = iax_get_event(0);
        if (!e) {
            ++idle;
            continue;
        }
        // Even an IAX_EV_NULL event restarts the idle count; only null returns add to it.
        idle = 0;
        if (e->kind == IAX_EV_NULL)
            iax_event_free(e);
        else
            out.push_back(e);
    }
    return out;
}

// The time is rounded up to whole steps: 10 ms in steps of 4 advances the clock by 12. step_ms
// must be positive or the loop never ends.
std::vector<iax_event *> run_for(int64_t total_ms, int64_t step_ms) {
    std::vector<iax_event *> out;
    for (int64_t t = 0; t < total_ms; t += step_ms) {
        ManualClock::advance_ms(step_ms);
        auto got = drain_events();
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

void free_events(std::vector<iax_event *> &events) {
    for (iax_event *e : events)
        iax_event_free(e);
    events.clear();
}

} // namespace iaxtest
