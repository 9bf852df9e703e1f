// A peer played by the test: it builds full frames with information elements
// and injects them into the library from its own address, and picks the
// frames the library sent to it out of the fake network's capture. Written
// independently of the library's own element code on purpose.
#pragma once
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_network.h"
#include "support/frame_view.h"

namespace iaxtest {

// Information elements, encoded by hand.
class Ies {
  public:
    Ies &str(int ie, const std::string &s) { return raw(ie, s.data(), s.size()); }
    Ies &u16(int ie, unsigned v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        return raw(ie, b, 2);
    }
    Ies &u32(int ie, uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        return raw(ie, b, 4);
    }
    Ies &flag(int ie) { return raw(ie, nullptr, 0); }
    // The 16 bytes of a socket address as a sender keeps it in memory.
    Ies &addr(int ie, const sockaddr_in &a) { return raw(ie, &a, sizeof a); }
    Ies &raw(int ie, const void *data, size_t n) {
        bytes.push_back(uint8_t(ie));
        bytes.push_back(uint8_t(n));
        const auto *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + n);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

// One element of a captured payload.
struct Ie {
    int ie;
    std::vector<uint8_t> data;
    std::string text() const { return std::string(data.begin(), data.end()); }
    uint32_t number() const {
        uint32_t v = 0;
        for (uint8_t b : data)
            v = (v << 8) | b;
        return v;
    }
    // Port (host order) and dotted address of a 16-byte address element.
    sockaddr_in address() const {
        sockaddr_in a{};
        if (data.size() == sizeof a)
            std::memcpy(&a, data.data(), sizeof a);
        return a;
    }
};

// The elements of a payload in order; stops at an element that runs past
// the end.
inline std::vector<Ie> read_ies(const std::vector<uint8_t> &payload) {
    std::vector<Ie> out;
    size_t i = 0;
    while (i + 2 <= payload.size()) {
        const size_t n = payload[i + 1];
        if (i + 2 + n > payload.size())
            break;
        out.push_back({payload[i], {payload.begin() + i + 2, payload.begin() + i + 2 + n}});
        i += 2 + n;
    }
    return out;
}

inline const Ie *find_ie(const std::vector<Ie> &ies, int ie) {
    for (const Ie &e : ies)
        if (e.ie == ie)
            return &e;
    return nullptr;
}

inline std::vector<int> ie_numbers(const std::vector<Ie> &ies) {
    std::vector<int> out;
    for (const Ie &e : ies)
        out.push_back(e.ie);
    return out;
}

inline std::vector<uint8_t> full_frame(int scallno, int dcallno, uint32_t ts, int oseqno,
                                       int iseqno, int type, int subclass_byte,
                                       const std::vector<uint8_t> &payload = {}) {
    std::vector<uint8_t> b = {uint8_t(0x80 | (scallno >> 8)),
                              uint8_t(scallno),
                              uint8_t((dcallno >> 8) & 0x7f),
                              uint8_t(dcallno),
                              uint8_t(ts >> 24),
                              uint8_t(ts >> 16),
                              uint8_t(ts >> 8),
                              uint8_t(ts),
                              uint8_t(oseqno),
                              uint8_t(iseqno),
                              uint8_t(type),
                              uint8_t(subclass_byte)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A captured datagram with its decoded header.
struct SentFrame {
    Datagram datagram;
    FrameView view;
    std::vector<Ie> ies() const { return read_ies(view.payload); }
};

// A peer at `addr` whose own call number is `callno`. It numbers the frames
// it sends and acknowledges what the library sent it (by the iseqno it puts
// into its frames).
class ScriptedPeer {
  public:
    ScriptedPeer(FakeNetwork &net, const sockaddr_in &addr, int callno)
        : net_(net), addr_(addr), callno_(callno) {}

    const sockaddr_in &addr() const { return addr_; }
    int callno() const { return callno_; }

    // Sends IAX command `cmd` to the library's call `dcallno`. Numbered
    // commands take the peer's next sequence number.
    void send_iax(int dcallno, int cmd, const Ies &ies = {}, uint32_t ts = 0,
                  bool numbered = true) {
        send_full(dcallno, 6, cmd, ies.bytes, ts ? ts : ts_ + 10, numbered);
    }
    // Sends a full frame of any type, stamped `ts`, to the library's call
    // `dcallno`, with the peer's next sequence number unless not `numbered`.
    void send_full(int dcallno, int type, int subclass_byte, const std::vector<uint8_t> &payload,
                   uint32_t ts, bool numbered = true) {
        ts_ = ts;
        last_ = full_frame(callno_, dcallno, ts_, oseqno_, expected_from_library(), type,
                           subclass_byte, payload);
        net_.inject(addr_, last_.data(), last_.size());
        if (numbered)
            oseqno_ = (oseqno_ + 1) & 0xff;
    }
    // Sends the last frame of send_iax again, byte for byte, as a link that
    // duplicates datagrams delivers it.
    void send_again() { net_.inject(addr_, last_.data(), last_.size()); }
    // Acknowledges the library's frame `f`, as a peer's ACK does.
    void ack(const SentFrame &f) {
        net_.inject(addr_,
                    full_frame(callno_, f.view.scallno, f.view.ts, f.view.iseqno,
                               expected_from_library(), 6, 4)
                        .data(),
                    12);
    }

    // Every full frame the library sent to this peer so far, in order.
    std::vector<SentFrame> received() const {
        std::vector<SentFrame> out;
        for (const Datagram &d : net_.sent())
            if (d.to.sin_addr.s_addr == addr_.sin_addr.s_addr && d.to.sin_port == addr_.sin_port)
                out.push_back({d, FrameView::parse(d.bytes)});
        return out;
    }
    // The frames of IAX command `cmd` among them; first transmissions only
    // unless `with_retransmissions`.
    std::vector<SentFrame> received_iax(int cmd, bool with_retransmissions = false) const {
        std::vector<SentFrame> out;
        for (SentFrame &f : received())
            if (f.view.is_iax(cmd) && (with_retransmissions || !f.view.retransmitted))
                out.push_back(std::move(f));
        return out;
    }

  private:
    // One past the highest sequence number of the numbered frames the library
    // sent here (ACKs and VNAKs carry the peer's numbers, not their own).
    int expected_from_library() const {
        int next = 0;
        for (const SentFrame &f : received())
            if (f.view.kind == FrameView::Full && !f.view.is_iax(4) && !f.view.is_iax(18))
                next = (f.view.oseqno + 1) & 0xff;
        return next;
    }

    FakeNetwork &net_;
    sockaddr_in addr_;
    int callno_;
    int oseqno_ = 0;
    uint32_t ts_ = 0;
    std::vector<uint8_t> last_;
};

} // namespace iaxtest
