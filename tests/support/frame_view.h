// Decodes the header of a captured datagram for assertions. Written
// independently of the library's own header code on purpose.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace iaxtest {

// The result of decoding one datagram. There is no error return: a buffer too short for its form
// comes back with kind Short and the other fields at their defaults, so look at kind before
// trusting a zero.
struct FrameView {
    enum Kind { Short, Full, Mini, VideoMini, Trunk } kind = Short;
    // Full frames.
    int scallno = 0; // without the F bit
    int dcallno = 0; // without the R bit
    bool retransmitted = false;
    uint32_t ts = 0; // full: 32 bits; mini: 16; video mini: 15
    int oseqno = 0, iseqno = 0, type = 0, subclass_byte = 0;
    // Mini and video mini frames.
    int callno = 0;
    bool marker = false;
    std::vector<uint8_t> payload;
    // Meta trunk frames (ts: the trunk clock; entries: each call's media).
    struct Entry {
        int callno = 0;
        uint16_t ts = 0; // timestamped entries only
        std::vector<uint8_t> media;
    };
    bool timestamped = false;
    bool truncated = false; // an entry ran past the end
    std::vector<Entry> entries;

    // The order of the tests matters. The top bit of the first word decides for a full frame; a
    // first word of zero then splits into video mini (top bit of the second word set) and trunk
    // (third byte 1), and what is left is a mini frame.
    static FrameView parse(const std::vector<uint8_t> &b) {
        FrameView v;
        // Reads a big-endian 16-bit word without a bounds check, so each branch tests the size
        // before using it.
        auto w = [&](size_t i) { return static_cast<int>((b[i] << 8) | b[i + 1]); };
        if (b.size() < 4)
            return v;
        int w0 = w(0), w1 = w(2);
        if (w0 & 0x8000) {
            if (b.size() < 12)
                return v;
            v.kind = Full;
            v.scallno = w0 & 0x7fff;
            v.dcallno = w1 & 0x7fff;
            v.retransmitted = (w1 & 0x8000) != 0;
            // The casts come before the shifts because a byte promotes to int, and a value of 0x80
            // or more shifted by 24 would not fit there.
            v.ts = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
            v.oseqno = b[8];
            v.iseqno = b[9];
            v.type = b[10];
            v.subclass_byte = b[11];
            v.payload.assign(b.begin() + 12, b.end());
        } else if (w0 == 0 && (w1 & 0x8000)) {
            if (b.size() < 6)
                return v;
            v.kind = VideoMini;
            v.callno = w1 & 0x7fff;
            int t = w(4);
            v.marker = (t & 0x8000) != 0;
            v.ts = static_cast<uint32_t>(t & 0x7fff);
            v.payload.assign(b.begin() + 6, b.end());
        } else if (w0 == 0 && b[2] == 1) {
            if (b.size() < 8)
                return v;
            v.kind = Trunk;
            v.timestamped = (b[3] & 1) != 0;
            v.ts = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
            const size_t header = v.timestamped ? 6 : 4;
            for (size_t at = 8; at + header <= b.size();) {
                Entry e;
                // The two layouts order their words differently: length, call, time when
                // timestamped, otherwise call, length. Plain bytes 00 05 00 02 at offset 8 give
                // call 5 with media at 12 and 13, and the next entry starts at 14.
                size_t len = static_cast<size_t>(v.timestamped ? w(at) : w(at + 2));
                e.callno = (v.timestamped ? w(at + 2) : w(at)) & 0x7fff;
                e.ts = v.timestamped ? static_cast<uint16_t>(w(at + 4)) : 0;
                // An entry whose media is cut off is not added to entries; those read before it
                // stay.
                if (at + header + len > b.size()) {
                    v.truncated = true;
                    break;
                }
                e.media.assign(b.begin() + static_cast<long>(at + header),
                               b.begin() + static_cast<long>(at + header + len));
                v.entries.push_back(std::move(e));
                at += header + len;
            }
        } else {
            v.kind = Mini;
            v.callno = w0;
            v.ts = static_cast<uint32_t>(w1);
            v.payload.assign(b.begin() + 4, b.end());
        }
        return v;
    }
    bool is_iax(int cmd) const { return kind == Full && type == 6 && subclass_byte == cmd; }
};

} // namespace iaxtest
