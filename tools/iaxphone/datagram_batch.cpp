#include "datagram_batch.h"

#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace iaxphone {
namespace {

// What one flush holds at most; a fuller queue is sent first.
constexpr size_t kQueueBytes = 256 * 1024;
constexpr size_t kQueueEntries = 512;
// What the kernel takes in one segmented send: at most 64 segments (older
// kernels' limit), and well within one 64 KiB packet.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxTrainBytes = 60000;
// A segment must fit the path's MTU; larger datagrams go alone (the kernel
// fragments them as it always did).
constexpr size_t kMaxSegmentBytes = 1452;
// How often a send is tried again after the socket reported an ICMP error
// in its place (each report is given once).
constexpr int kErrorRetries = 4;
// Room for the largest train a coalescing read can hand over.
constexpr size_t kTrainBytes = 65536;

bool is_icmp_error(int err) {
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}

} // namespace

SendQueue::SendQueue() {
    bytes_.resize(kQueueBytes);
    entries_.reserve(kQueueEntries);
    groups_.reserve(kQueueEntries);
    msgs_.reserve(kQueueEntries);
    iovs_.reserve(kQueueEntries);
    controls_.reserve(kQueueEntries);
}

bool SendQueue::room(size_t len) const {
    return entries_.size() < kQueueEntries && used_ + len <= bytes_.size();
}

void SendQueue::add(const void *data, size_t len, const sockaddr *to, socklen_t tolen) {
    Entry e{};
    e.offset = static_cast<uint32_t>(used_);
    e.len = static_cast<uint32_t>(len);
    e.tolen = std::min<socklen_t>(tolen, sizeof e.to);
    std::memcpy(&e.to, to, e.tolen);
    std::memcpy(bytes_.data() + used_, data, len);
    used_ += len;
    entries_.push_back(e);
}

bool SendQueue::same_train(const Entry &a, const Entry &b) const {
    return a.len == b.len && a.tolen == b.tolen && std::memcmp(&a.to, &b.to, a.tolen) == 0;
}

void SendQueue::group_from(size_t first) {
    groups_.clear();
    for (size_t i = first; i < entries_.size();) {
        size_t n = 1;
        const Entry &head = entries_[i];
        if (segmenting_ && head.len > 0 && head.len <= kMaxSegmentBytes) {
            const size_t most = std::min(kMaxSegments, kMaxTrainBytes / head.len);
            while (i + n < entries_.size() && n < most && same_train(head, entries_[i + n]))
                ++n;
        }
        groups_.push_back(Group{i, n});
        i += n;
    }
}

int SendQueue::send_all(int fd) {
    int reported = 0;
    group_from(0);
    std::vector<mmsghdr> &msgs = msgs_;
    std::vector<iovec> &iovs = iovs_;
    std::vector<Control> &controls = controls_;
    auto build = [&](size_t from_group) {
        const size_t n = groups_.size() - from_group;
        msgs.assign(n, mmsghdr{});
        iovs.resize(n);
        controls.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const Group &g = groups_[from_group + k];
            Entry &head = entries_[g.first];
            iovs[k] = iovec{bytes_.data() + head.offset, size_t{head.len} * g.count};
            msghdr &h = msgs[k].msg_hdr;
            h.msg_name = &head.to;
            h.msg_namelen = head.tolen;
            h.msg_iov = &iovs[k];
            h.msg_iovlen = 1;
            if (g.count > 1) {
                h.msg_control = controls[k].buf;
                h.msg_controllen = sizeof controls[k].buf;
                cmsghdr *c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto segment = static_cast<uint16_t>(head.len);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
        }
    };
    build(0);
    size_t base = 0; // the group msgs[0] stands for
    size_t next = 0; // the next message to send
    int retries = kErrorRetries;
    auto mark = [&](size_t group) {
        const Group &g = groups_[group];
        for (size_t i = 0; i < g.count; ++i)
            entries_[g.first + i].sent = true;
    };
    while (next < msgs.size()) {
        ++send_calls_;
        const int r = ::sendmmsg(fd, msgs.data() + next, static_cast<unsigned>(msgs.size() - next),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            for (int k = 0; k < r; ++k)
                mark(base + next + static_cast<size_t>(k));
            next += static_cast<size_t>(r);
            continue;
        }
        const int err = r < 0 ? errno : EIO;
        if (err == EINTR)
            continue;
        if (is_icmp_error(err) && retries-- > 0) {
            // The socket's report of an earlier datagram came back in place
            // of this send: the receiving side passes it on, the send goes
            // again.
            reported = err;
            continue;
        }
        const Group &g = groups_[base + next];
        if (g.count > 1 && segmenting_ && !is_icmp_error(err) && err != EAGAIN &&
            err != EWOULDBLOCK && err != ENOBUFS) {
            // This kernel or path cannot segment: the rest goes datagram by
            // datagram, from this train on.
            segmenting_ = false;
            const size_t first = g.first;
            group_from(first);
            build(0);
            base = 0;
            next = 0;
            continue;
        }
        // Refused (a full buffer, say): dropped, as a failed sendto drops it.
        ++next;
        retries = kErrorRetries;
    }
    return reported;
}

ReceiveTrain::ReceiveTrain() {
    held_.resize(kTrainBytes);
}

void ReceiveTrain::enable(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

ssize_t ReceiveTrain::next(int fd, void *buf, size_t len, sockaddr_storage &from,
                           socklen_t &fromlen) {
    if (at_ >= end_) {
        iovec iov{held_.data(), held_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr h{};
        h.msg_name = &from_;
        h.msg_namelen = sizeof from_;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &h, MSG_DONTWAIT);
        if (n < 0)
            return n;
        fromlen_ = h.msg_namelen;
        segment_ = static_cast<size_t>(n);
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0)
                    segment_ = static_cast<size_t>(size);
            }
        at_ = 0;
        end_ = static_cast<size_t>(n);
    }
    // The last segment of a train may be shorter than the others.
    const size_t whole = std::min(segment_, end_ - at_);
    const size_t copy = std::min(whole, len);
    std::memcpy(buf, held_.data() + at_, copy);
    at_ += whole;
    from = from_;
    fromlen = fromlen_;
    return static_cast<ssize_t>(copy);
}

} // namespace iaxphone
