// Meta trunk frames on the wire: one datagram carrying the media of several
// calls with one peer. Pure code with no state: the readers check every
// length against the datagram before they read, the writers against the
// room they are given before they write.
//
//   octets 0-1  zero (no full frame or mini frame begins with 16 zero bits)
//   octet  2    bit 7 V (meta video, which is the video mini frame), bits 0-6
//               the meta command: 1 is trunk
//   octet  3    bit 0 the "trunk timestamps" flag; bits 1-7 reserved, ignored
//   octets 4-7  the timestamp of the datagram's transmission, on the
//               sender's trunk clock (no call's clock)
//
// Then entries, to the end of the datagram:
//   flag 0:  R(1) + source call number (15), media length (16), media
//   flag 1:  media length (16), R(1) + source call number (15), the low 16
//            bits of the call's own timestamp (16), media
// The lengths count the media octets only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "wire/frame.h"

namespace iax {

inline constexpr size_t kMetaHeaderSize = 8;
inline constexpr uint8_t kMetaVideoBit = 0x80;
inline constexpr uint8_t kMetaCommandMask = 0x7f;
inline constexpr uint8_t kMetaTrunk = 1;
inline constexpr uint8_t kTrunkFlagTimestamps = 0x01;
// An entry's header before its media, without and with the call's timestamp.
inline constexpr size_t kTrunkEntryHeader = 4;
inline constexpr size_t kTrunkEntryHeaderTimestamped = 6;
// The most media one entry can say it carries.
inline constexpr size_t kTrunkMaxMedia = 0xffff;

constexpr size_t trunk_entry_header(bool timestamped) {
    return timestamped ? kTrunkEntryHeaderTimestamped : kTrunkEntryHeader;
}

// The 8-octet header of a meta trunk frame, decoded.
struct trunk_header {
    bool timestamped = false; // flag 1: every entry carries its call's timestamp
    uint32_t ts = 0;          // the trunk clock at transmission
};

enum class meta_read {
    trunk,     // a trunk frame: the header is filled and entries follow
    too_short, // fewer than the 8 octets of a meta header
    not_trunk, // a meta command other than trunk (or a meta video frame)
};

// Reads the meta header of a datagram. Reserved flag bits are ignored; a
// first word other than 0 (a full or mini frame) is no meta frame at all.
constexpr meta_read read_trunk_header(const uint8_t *buf, size_t len, trunk_header *out,
                                      uint8_t *command = nullptr) {
    if (len < kMetaHeaderSize)
        return meta_read::too_short;
    if (command)
        *command = buf[2];
    if (get_be16(buf) != 0 || buf[2] != kMetaTrunk) // V clear and the trunk command
        return meta_read::not_trunk;
    out->timestamped = (buf[3] & kTrunkFlagTimestamps) != 0;
    out->ts = get_be32(buf + 4);
    return meta_read::trunk;
}

// One entry, as the reader found it or as the writer is to write it. `media`
// points into the datagram: it lives as long as the datagram does.
struct trunk_entry {
    uint16_t callno = 0; // 15 bits, the R bit removed
    uint16_t ts = 0;     // the low 16 bits of the call's timestamp (flag 1 only)
    const uint8_t *media = nullptr;
    size_t len = 0;
};

enum class trunk_step {
    entry,     // *out holds the next entry
    end,       // no entry left (fewer octets than an entry header are ignored)
    truncated, // an entry says it runs past the datagram: the walk ends here
};

// Walks the entries after the meta header. The R bit of a call number is
// ignored, as a mini frame has none.
class trunk_reader {
  public:
    constexpr trunk_reader(const uint8_t *entries, size_t len, bool timestamped)
        : pos_(entries), left_(len), timestamped_(timestamped) {}

    constexpr trunk_step next(trunk_entry *out) {
        const size_t header = trunk_entry_header(timestamped_);
        if (left_ < header)
            return trunk_step::end;
        size_t len;
        if (timestamped_) {
            len = get_be16(pos_);
            out->callno = get_be16(pos_ + 2) & IAX_CALLNO_MASK;
            out->ts = get_be16(pos_ + 4);
        } else {
            out->callno = get_be16(pos_) & IAX_CALLNO_MASK;
            len = get_be16(pos_ + 2);
            out->ts = 0;
        }
        if (len > left_ - header) {
            left_ = 0;
            return trunk_step::truncated;
        }
        out->media = pos_ + header;
        out->len = len;
        pos_ += header + len;
        left_ -= header + len;
        return trunk_step::entry;
    }

  private:
    const uint8_t *pos_;
    size_t left_;
    bool timestamped_;
};

// Writes the meta trunk header; false, writing nothing, when `cap` octets
// cannot hold it.
constexpr bool write_trunk_header(uint8_t *out, size_t cap, const trunk_header &h) {
    if (cap < kMetaHeaderSize)
        return false;
    put_be16(out, 0);
    out[2] = kMetaTrunk;
    out[3] = h.timestamped ? kTrunkFlagTimestamps : 0;
    put_be32(out + 4, h.ts);
    return true;
}

// Octets an entry of `media_len` media octets takes.
constexpr size_t trunk_entry_size(bool timestamped, size_t media_len) {
    return trunk_entry_header(timestamped) + media_len;
}

// Writes the header of an entry of `len` media octets; returns its size, or
// 0 (writing nothing) when `cap` octets cannot hold the whole entry or its
// media is longer than a length can say. The media goes right after it.
constexpr size_t write_trunk_entry_header(uint8_t *out, size_t cap, bool timestamped,
                                          uint16_t callno, uint16_t ts, size_t len) {
    if (len > kTrunkMaxMedia || trunk_entry_size(timestamped, len) > cap)
        return 0;
    callno = static_cast<uint16_t>(callno & IAX_CALLNO_MASK);
    if (timestamped) {
        put_be16(out, static_cast<uint16_t>(len));
        put_be16(out + 2, callno);
        put_be16(out + 4, ts);
    } else {
        put_be16(out, callno);
        put_be16(out + 2, static_cast<uint16_t>(len));
    }
    return trunk_entry_header(timestamped);
}

// Writes one entry; returns the octets written, or 0 (writing nothing) when
// `cap` octets cannot hold it or its media is longer than a length can say.
constexpr size_t write_trunk_entry(uint8_t *out, size_t cap, bool timestamped,
                                   const trunk_entry &e) {
    const size_t header = write_trunk_entry_header(out, cap, timestamped, e.callno, e.ts, e.len);
    if (header == 0)
        return 0;
    uint8_t *media = out + header;
    if (std::is_constant_evaluated()) {
        for (size_t i = 0; i < e.len; ++i)
            media[i] = e.media[i];
    } else if (e.len > 0) {
        std::memcpy(media, e.media, e.len);
    }
    return header + e.len;
}

} // namespace iax
