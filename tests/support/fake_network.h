// A fake network for hook mode. It captures every datagram the library sends
// (with the sending endpoint and the destination), queues datagrams for the
// library to receive, and routes between fake endpoints so that one library
// instance can play several parties (caller, callee, bridge).
//
// Endpoints: each has an IPv4 address and port (127.0.0.N:4569 by default).
// Sessions the library creates for incoming calls send through the library-
// wide hook, which belongs to the "default endpoint" (endpoint 0). Sessions a
// test creates for another party get that party's hook with
// iax_set_sendto(session, net.sender(N)).
//
// A datagram sent to the address of a fake endpoint is delivered back to the
// library as received from the sending endpoint's address, subject to the
// link's profile (loss, duplication, reordering, delay), all driven by the
// manual clock and a seeded generator.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <vector>

#include <iaxkit/iaxkit.h>

namespace iaxtest {

struct Datagram {
    int from_endpoint = -1;     // -1: injected by the test
    struct sockaddr_in from {}; // source address
    struct sockaddr_in to {};   // destination address
    std::vector<uint8_t> bytes;
    int64_t deliver_at_ms = 0; // manual-clock time (elapsed ms) at which it may be read
};

struct LinkProfile {
    double loss = 0.0;      // probability a datagram is dropped
    double duplicate = 0.0; // probability it is delivered twice
    double reorder = 0.0;   // probability it is held back by reorder_ms
    int64_t delay_ms = 0;   // fixed one-way delay
    int64_t jitter_ms = 0;  // extra uniform delay 0..jitter_ms
    int64_t reorder_ms = 30;
};

sockaddr_in make_addr(const char *ip, uint16_t port);

// A send hook under which every datagram leaves successfully and vanishes:
// for sends whose bytes nobody reads, where the capture would only allocate.
ssize_t discard_send(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                     socklen_t tolen);

class FakeNetwork {
  public:
    static constexpr int kMaxEndpoints = 4;

    // Installs the hooks with iax_set_networking and clears all state. Call
    // after the library reset and the manual clock's install.
    static FakeNetwork &install();
    static FakeNetwork &get();

    // Address of endpoint n (127.0.0.(n+1):4569).
    struct sockaddr_in addr(int n) const {
        return endpoints_[n];
    }
    // Send hook of endpoint n, for iax_set_sendto.
    static iax_sendto_t sender(int n);

    // Every datagram sent so far, in order.
    const std::vector<Datagram> &sent() const { return sent_; }
    void clear_sent() { sent_.clear(); }

    // Queues a datagram for the library to receive from `from`.
    void inject(const struct sockaddr_in &from, const void *bytes, size_t len,
                int64_t delay_ms = 0);

    // Route datagrams sent to fake endpoints back into the library (default on).
    void set_routing(bool on) { routing_ = on; }
    // Profile of the link from endpoint a to endpoint b.
    void set_link(int a, int b, const LinkProfile &p) { links_[a][b] = p; }
    void seed(uint32_t s) { rng_.seed(s); }
    // Loses every datagram sent for which `lose` returns true (still
    // captured, never delivered); an empty function loses none.
    void lose_where(std::function<bool(const Datagram &)> lose) { lose_ = std::move(lose); }

    // Make the next n sends fail with errno `err` (the send hook returns -1).
    void fail_sends(int n, int err) {
        fail_sends_ = n;
        fail_errno_ = err;
    }
    // Make the next read fail with errno `err`.
    void fail_next_read(int err) { fail_read_errno_ = err; }

    // Hook bodies (public for the static trampolines).
    ssize_t on_send(int endpoint, const void *buf, size_t len, const struct sockaddr *to);
    ssize_t on_recv(void *buf, size_t len, struct sockaddr *from, socklen_t *fromlen);

  private:
    FakeNetwork();
    int endpoint_of(const struct sockaddr_in &a) const;
    void deliver(const Datagram &d, int64_t extra_delay);

    struct sockaddr_in endpoints_[kMaxEndpoints];
    LinkProfile links_[kMaxEndpoints][kMaxEndpoints];
    std::vector<Datagram> sent_;
    std::deque<Datagram> inbox_;
    bool routing_ = true;
    std::function<bool(const Datagram &)> lose_;
    std::mt19937 rng_{12345};
    int fail_sends_ = 0;
    int fail_errno_ = 0;
    int fail_read_errno_ = 0;
};

// Runs iax_get_event(0) until it returns null `idle_rounds` times in a row,
// collecting every non-NULL event (IAX_EV_NULL events are released).
std::vector<iax_event *> drain_events(int idle_rounds = 2);
// Advances the manual clock by `total_ms` in `step_ms` steps, draining events
// after each step; returns every event seen (the caller frees them).
std::vector<iax_event *> run_for(int64_t total_ms, int64_t step_ms = 1);
void free_events(std::vector<iax_event *> &events);

} // namespace iaxtest
