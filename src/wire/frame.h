// Frame headers on the wire: big-endian byte helpers, the three header
// layouts, subclass compression and datagram classification. Pure code with
// no state; every reader checks the length it is given before it reads.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <iaxkit/wire.h>

namespace iax {

// ---- Big-endian fields over byte pointers --------------------------------

constexpr uint16_t get_be16(const uint8_t *p) {
    return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

constexpr uint32_t get_be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// At run time a field is one byte swap and one store: the compiler merges
// the byte stores but assembles their value a shift at a time.
constexpr void put_be16(uint8_t *p, uint16_t v) {
    if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
        return;
    }
    const uint16_t be = __builtin_bswap16(v);
    std::memcpy(p, &be, sizeof be);
}

constexpr void put_be32(uint8_t *p, uint32_t v) {
    if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
        return;
    }
    const uint32_t be = __builtin_bswap32(v);
    std::memcpy(p, &be, sizeof be);
}

// ---- Header fields, decoded to host order ---------------------------------
// The flag bits stay in the words as they are on the wire; callers mask with
// IAX_CALLNO_MASK and the IAX_FLAG_* constants.

// Where the one-byte fields of a full header sit.
constexpr size_t kFullOseqnoAt = 8;
constexpr size_t kFullIseqnoAt = 9;
constexpr size_t kFullTypeAt = 10;
constexpr size_t kFullSubclassAt = 11;

// True when the datagram's first word carries the full-frame flag; the
// caller has checked that two bytes are there.
inline bool has_full_flag(const uint8_t *buf) {
    return (get_be16(buf) & IAX_FLAG_FULL) != 0;
}

struct full_header_fields {
    uint16_t scallno = 0;
    uint16_t dcallno = 0;
    uint32_t ts = 0;
    uint8_t oseqno = 0;
    uint8_t iseqno = 0;
    uint8_t type = 0;
    uint8_t subclass_byte = 0;
};

struct mini_header_fields {
    uint16_t callno = 0;
    uint16_t ts = 0;
};

struct video_header_fields {
    uint16_t zero_word = 0;
    uint16_t callno = 0;
    uint16_t ts = 0;
};

// Writers return false, writing nothing, when `cap` bytes cannot hold the header.
inline bool write_full_header(uint8_t *out, size_t cap, const full_header_fields &h) {
    if (cap < IAX_FULL_HEADER_SIZE)
        return false;
    // Three words, each written at once: every full frame sent has this
    // header, and byte by byte its fields were assembled a shift at a time.
    static_assert(kFullOseqnoAt == 8 && kFullIseqnoAt == 9 && kFullTypeAt == 10 &&
                  kFullSubclassAt == 11);
    put_be32(out, static_cast<uint32_t>(h.scallno) << 16 | h.dcallno);
    put_be32(out + 4, h.ts);
    put_be32(out + 8, static_cast<uint32_t>(h.oseqno) << 24 |
                          static_cast<uint32_t>(h.iseqno) << 16 |
                          static_cast<uint32_t>(h.type) << 8 | h.subclass_byte);
    return true;
}

inline bool write_mini_header(uint8_t *out, size_t cap, const mini_header_fields &h) {
    if (cap < IAX_MINI_HEADER_SIZE)
        return false;
    // One word, written at once: every voice frame sent has this header.
    put_be32(out, static_cast<uint32_t>(h.callno) << 16 | h.ts);
    return true;
}

inline bool write_video_header(uint8_t *out, size_t cap, const video_header_fields &h) {
    if (cap < IAX_VIDEO_HEADER_SIZE)
        return false;
    put_be16(out, h.zero_word);
    put_be16(out + 2, h.callno);
    put_be16(out + 4, h.ts);
    return true;
}

// Returns false when fewer than the header's bytes are available.
inline bool read_full_header(const uint8_t *buf, size_t len, full_header_fields *out) {
    if (len < IAX_FULL_HEADER_SIZE)
        return false;
    out->scallno = get_be16(buf);
    out->dcallno = get_be16(buf + 2);
    out->ts = get_be32(buf + 4);
    out->oseqno = buf[kFullOseqnoAt];
    out->iseqno = buf[kFullIseqnoAt];
    out->type = buf[kFullTypeAt];
    out->subclass_byte = buf[kFullSubclassAt];
    return true;
}

// ---- Subclass compression ---------------------------------------------------

// Subclasses up to 127 travel as they are; larger ones must be a single bit
// and travel as 0x80 | bit position. Returns false, leaving `out` alone,
// when a subclass of 128 or more has more than one bit set (the caller sends
// 0 and logs it). Negative subclasses count as small and keep their low byte.
constexpr bool try_compress_plain(int subclass, uint8_t *out) {
    if (subclass <= 127) {
        *out = static_cast<uint8_t>(subclass);
        return true;
    }
    int position = -1;
    for (int bit = 0; bit <= 30; ++bit) {
        if ((subclass >> bit) & 1) {
            if (position >= 0)
                return false;
            position = bit;
        }
    }
    *out = static_cast<uint8_t>(IAX_FLAG_SC_LOG | position);
    return true;
}

// Compression for a frame of type `frametype`: a VIDEO subclass carries its
// marker in bit 0, which travels as IAX_FLAG_SC_VIDEO_MARKER instead.
constexpr bool try_compress_subclass(int subclass, int frametype, uint8_t *out) {
    if (frametype != IAX_FRAME_VIDEO)
        return try_compress_plain(subclass, out);
    uint8_t b = 0;
    if (!try_compress_plain(subclass & ~1, &b))
        return false;
    if (subclass & 1)
        b = static_cast<uint8_t>(b | IAX_FLAG_SC_VIDEO_MARKER);
    *out = b;
    return true;
}

// The one inverse of try_compress_subclass; every reader of a received
// subclass_byte goes through it. Bits 5 and 6 of a compressed byte carry
// nothing except VIDEO's marker.
constexpr int uncompress_subclass(uint8_t b, int frametype) {
    const bool compressed = (b & IAX_FLAG_SC_LOG) != 0;
    const int value = compressed ? static_cast<int>(1u << (b & IAX_SC_SHIFT_MASK)) : b;
    if (frametype != IAX_FRAME_VIDEO)
        return value;
    const int base = compressed ? value : (b & ~IAX_FLAG_SC_VIDEO_MARKER & 0xff);
    return base | ((b >> 6) & 1);
}

// ---- Classification of a received datagram ------------------------------------

enum class datagram_kind {
    full,      // full frame, at least 12 bytes
    mini,      // voice mini frame, at least 4 bytes
    video,     // video mini frame, at least 6 bytes
    meta,      // any other meta frame (trunk, wire/trunk.h), at least 4 bytes
    too_short, // shorter than the header of the kind its first words announce
};

// Full when bit 15 of the first word is set; a meta frame when the first
// word is 0 (call number 0 is no call's, so no mini frame begins so): video
// when bit 15 of the second word is set, another meta command otherwise;
// mini in every other case. A meta frame's own length rule is its reader's.
constexpr datagram_kind classify_datagram(const uint8_t *buf, size_t len) {
    if (len < 2)
        return datagram_kind::too_short;
    if (has_full_flag(buf))
        return len >= IAX_FULL_HEADER_SIZE ? datagram_kind::full : datagram_kind::too_short;
    if (len < IAX_MINI_HEADER_SIZE)
        return datagram_kind::too_short;
    if (get_be16(buf) != 0)
        return datagram_kind::mini;
    if (get_be16(buf + 2) & IAX_FLAG_VIDEO)
        return len >= IAX_VIDEO_HEADER_SIZE ? datagram_kind::video : datagram_kind::too_short;
    return datagram_kind::meta;
}

} // namespace iax
