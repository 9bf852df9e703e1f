// Datagrams moved in trains. On loopback most of a datagram's cost is the
// kernel's way through the network stack, paid once per send whatever the
// size; a train of datagrams of one size to one address sent as one UDP
// segmentation-offload send (UDP_SEGMENT) pays it once for the train, and a
// socket that takes coalesced trains (UDP_GRO) reads such a train in one
// call. On the wire, and to the library above, every datagram stays what it
// was: the same bytes, the same order, the same addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace iaxphone {

// One datagram as the kernel took it.
struct SentDatagram {
    const uint8_t *data;
    size_t len;
    const sockaddr *to;
    socklen_t tolen;
};

// Datagrams waiting to be sent together. The queue keeps their order: only
// neighbours of one size to one address form a train, and every train (or
// single datagram) of a flush goes in one sendmmsg.
class SendQueue {
  public:
    SendQueue();

    // True when a datagram of `len` bytes fits beside what waits.
    bool room(size_t len) const;
    // Copies the datagram in (the caller made room first).
    void add(const void *data, size_t len, const sockaddr *to, socklen_t tolen);
    bool empty() const { return entries_.empty(); }

    // Sends everything queued on `fd` (non-blocking), in order, calls
    // on_sent for each datagram the kernel took and empties the queue. A
    // datagram the kernel refuses (a full socket buffer, say) is dropped,
    // as a failed sendto would drop it. Returns the ICMP error (ECONNREFUSED,
    // EHOSTUNREACH, ENETUNREACH) the socket reported on the way, for the
    // receiving side to pass on; 0 when there was none.
    template <class F>
    int flush(int fd, F &&on_sent) {
        if (entries_.empty())
            return 0;
        const int err = send_all(fd);
        for (const Entry &e : entries_)
            if (e.sent)
                on_sent(SentDatagram{bytes_.data() + e.offset, e.len,
                                     reinterpret_cast<const sockaddr *>(&e.to), e.tolen});
        entries_.clear();
        used_ = 0;
        return err;
    }

    // Trains go as one send until the kernel refuses one (an old kernel, a
    // path that cannot segment); from then on each datagram goes alone.
    bool segmenting() const { return segmenting_; }
    // The number of sendmmsg calls so far (the figure batching is about).
    uint64_t send_calls() const { return send_calls_; }

  private:
    struct Entry {
        uint32_t offset;
        uint32_t len;
        sockaddr_storage to;
        socklen_t tolen;
        bool sent;
    };
    struct Group {
        size_t first; // entry
        size_t count; // entries of one size to one address, one after another
    };
    int send_all(int fd);
    // Splits entries from `first` on into groups.
    void group_from(size_t first);
    bool same_train(const Entry &a, const Entry &b) const;

    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
    std::vector<Entry> entries_;
    std::vector<Group> groups_;
    // One control block per message, for the segment size of a train.
    struct Control {
        alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(uint16_t))];
    };
    // The messages of a flush, kept so that a flush allocates nothing.
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<Control> controls_;
    bool segmenting_ = true;
    uint64_t send_calls_ = 0;
};

// What was read of a coalesced train and not yet handed on.
class ReceiveTrain {
  public:
    ReceiveTrain();

    // Asks the kernel to hand over trains of datagrams as one read where it
    // can (a no-op where it cannot).
    static void enable(int fd);

    // The next datagram, as a non-blocking recvfrom would give it: the next
    // of the last train read, else one read from `fd` now (-1 with errno
    // EAGAIN when there is none). The source is written to from/fromlen.
    ssize_t next(int fd, void *buf, size_t len, sockaddr_storage &from, socklen_t &fromlen);
    // Datagrams of a train are waiting: the socket may have nothing left
    // to read, and a wait on it must not block.
    bool pending() const { return at_ < end_; }

  private:
    std::vector<uint8_t> held_;
    size_t at_ = 0, end_ = 0, segment_ = 0;
    sockaddr_storage from_{};
    socklen_t fromlen_ = 0;
};

} // namespace iaxphone
