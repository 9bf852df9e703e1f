// Information elements: the append functions, the in-place parser and the
// element names, all driven by the element table.
#include <cstring>

#include <iaxkit/wire.h>

#include "wire/address.h"
#include "wire/frame.h"
#include "wire/ie_table.h"
#include "wire/state.h"

namespace iax {
namespace {

constexpr std::size_t named_rows() {
    std::size_t n = 0;
    for (const ie_row &row : ie_detail::rows)
        n += row.name != nullptr;
    return n;
}
static_assert(named_rows() == 50, "the name table holds 50 elements");

constexpr bool rows_ascending() {
    for (std::size_t i = 1; i < ie_row_count; ++i)
        if (ie_detail::rows[i - 1].number >= ie_detail::rows[i].number)
            return false;
    return true;
}
static_assert(rows_ascending(), "element rows are in rising order of number");

static_assert(sizeof(struct sockaddr_in) == 16, "an address element holds 16 bytes");

const char *name_or_unknown(int ie) {
    const char *name = ie_name(static_cast<uint8_t>(ie));
    return name ? name : "Unknown IE";
}

template <typename T>
void store_at(iax_ies *ies, std::size_t offset, T value) {
    std::memcpy(reinterpret_cast<unsigned char *>(ies) + offset, &value, sizeof value);
}

// Stores the big-endian value of `n` bytes at `p` into the row's field.
void store_number(iax_ies *ies, const ie_row &row, const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    switch (row.store) {
    case ie_store::i32:
        store_at(ies, row.field, static_cast<int32_t>(v));
        break;
    case ie_store::u32:
        store_at(ies, row.field, v);
        break;
    case ie_store::u16:
        store_at(ies, row.field, static_cast<uint16_t>(v));
        break;
    case ie_store::u8:
        store_at(ies, row.field, static_cast<uint8_t>(v));
        break;
    default:
        break;
    }
}

void report_length(const ie_row &row, int n) {
    if (row.mismatch_has_expected)
        wire_errorf(row.mismatch, row.length, n);
    else
        wire_errorf(row.mismatch, n);
}

// An element iax_ies has no field for: into `extras` when there is one.
void handle_extra(const ie_row &row, ie_extras *extras, const uint8_t *p, int n) {
    if (!extras)
        return;
    auto *base = reinterpret_cast<unsigned char *>(extras);
    std::memcpy(base + row.field, &p, sizeof p);
    if (row.extra == ie_extra::length_u8) {
        const auto len = static_cast<uint8_t>(n);
        std::memcpy(base + row.extra_field, &len, sizeof len);
    }
}

// Takes one element with number `e` and `n` data bytes at `p` apart.
void handle_element(iax_ies *ies, ie_extras *extras, uint8_t e, uint8_t *p, int n) {
    const ie_row *row = find_ie(e);
    if (!row || row->value == ie_value::unparsed) {
        wire_outputf("Ignoring unknown information element '%s' (%d) of length %d\n",
                     name_or_unknown(e), e, n);
        return;
    }
    switch (row->value) {
    case ie_value::extra:
        handle_extra(*row, extras, p, n);
        return;
    case ie_value::text:
        store_at(ies, row->field, reinterpret_cast<char *>(p));
        break;
    case ie_value::bytes:
        store_at(ies, row->field, p);
        break;
    case ie_value::address:
        // The IPv6 form has no public field: iax_ies keeps its size, and an
        // application reading the field expects the IPv4 form.
        if (n == static_cast<int>(kApparentAddrV6)) {
            if (extras) {
                extras->address = p;
                extras->address_len = static_cast<uint8_t>(n);
            }
            return;
        }
        if (n != row->length) {
            report_length(*row, n);
            return;
        }
        if (extras) {
            extras->address = p;
            extras->address_len = static_cast<uint8_t>(n);
        }
        store_at(ies, row->field, p);
        break;
    case ie_value::number:
        if (n != row->length) {
            report_length(*row, n);
            return;
        }
        store_number(ies, *row, p, n);
        break;
    case ie_value::flag:
        store_at(ies, row->field, int32_t{1});
        break;
    default:
        return;
    }
    if (row->extra == ie_extra::length_u8)
        store_at(ies, row->extra_field, static_cast<uint8_t>(n));
    else if (row->extra == ie_extra::present_i32)
        store_at(ies, row->extra_field, int32_t{1});
}

bool is_text_element(uint8_t e) {
    const ie_row *row = find_ie(e);
    return row && row->value == ie_value::text;
}

enum class walk_end { whole, overrun, stray_byte };

// Calls f(p, n, last) for each element of the payload in turn, with p at its
// number byte, n its data length and `last` true for the one that ends the
// payload. Stops, reporting it, at an element that runs past the end.
template <class Byte, class F>
walk_end walk_elements(Byte *data, int datalen, F &&f) {
    Byte *p = data;
    int remaining = datalen;
    while (remaining > 1) {
        const int n = p[1];
        if (n + 2 > remaining) {
            wire_error("Information element length exceeds message size\n");
            return walk_end::overrun;
        }
        f(p, n, n + 2 == remaining);
        p += n + 2;
        remaining -= n + 2;
    }
    return remaining == 1 ? walk_end::stray_byte : walk_end::whole;
}

int report_walk_end(walk_end end) {
    if (end == walk_end::stray_byte)
        wire_error("Invalid information element contents, strange boundary\n");
    return end == walk_end::whole ? 0 : -1;
}

void set_defaults(iax_ies *ies) {
    std::memset(ies, 0, sizeof *ies);
    ies->callington = -1;
    ies->callingtns = -1;
    ies->callingpres = -1;
    ies->msgcount = -1;
    ies->firmwarever = -1;
    ies->samplingrate = IAX_RATE_8KHZ;
}

} // namespace

int parse_ies(iax_ies *ies, unsigned char *data, int datalen, ie_extras *extras) {
    if (!ies || datalen < 0 || (!data && datalen > 0))
        return -1;
    set_defaults(ies);
    if (extras)
        *extras = ie_extras{};
    if (!data)
        return 0;
    const walk_end end = walk_elements(data, datalen, [&](uint8_t *p, int n, bool last) {
        const uint8_t e = p[0];
        uint8_t *value = p + 2;
        if (last && is_text_element(e)) {
            // The last text has no element after it whose number byte could
            // end it: it moves one byte down, over its own length byte, and
            // ends at its last byte, so nothing past the payload is written.
            std::memmove(p + 1, value, static_cast<std::size_t>(n));
            value = p + 1;
            value[n] = 0;
        }
        handle_element(ies, extras, e, value, n);
        // This byte directly follows the previous element's data: zeroing it
        // terminates that element's text in place.
        p[0] = 0;
    });
    if (end == walk_end::stray_byte)
        data[datalen - 1] = 0; // ends the text before it
    return report_walk_end(end);
}

int parse_ies_without_texts(iax_ies *ies, const uint8_t *data, int datalen, ie_extras *extras) {
    set_defaults(ies);
    if (extras)
        *extras = ie_extras{};
    if (!data || datalen <= 0)
        return 0;
    const walk_end end = walk_elements(data, datalen, [&](const uint8_t *p, int n, bool) {
        if (!is_text_element(p[0]))
            handle_element(ies, extras, p[0], const_cast<uint8_t *>(p + 2), n);
    });
    return report_walk_end(end);
}

int check_ies(const uint8_t *data, int datalen) {
    if (!data || datalen <= 0)
        return 0;
    return report_walk_end(walk_elements(data, datalen, [](const uint8_t *, int, bool) {}));
}

} // namespace iax

using namespace iax;

extern "C" {

const char *iax_ie2str(int ie) {
    if (ie < 0 || ie > 255)
        return "Unknown IE";
    return name_or_unknown(ie);
}

int iax_ie_append_raw(iax_ie_data *ie_buf, int ie, const void *data, int datalen) {
    const uint8_t number = static_cast<uint8_t>(ie);
    if (!ie_buf || ie_buf->used < 0 || ie_buf->used > IAX_IEDATA_SIZE) {
        wire_errorf("Invalid element buffer for ie '%s' (%d)\n", name_or_unknown(number), number);
        return -1;
    }
    if (datalen < 0 || (datalen > 0 && !data)) {
        wire_errorf("Invalid data for ie '%s' (%d)\n", name_or_unknown(number), number);
        return -1;
    }
    // The length travels in one byte; a longer element would be cut on the wire.
    if (datalen > IAX_IE_MAX_DATALEN) {
        wire_errorf("Data of ie '%s' (%d) too long: %d bytes, at most %d fit\n",
                    name_or_unknown(number), number, datalen, IAX_IE_MAX_DATALEN);
        return -1;
    }
    const int space = IAX_IEDATA_SIZE - ie_buf->used;
    if (space < datalen + 2) {
        wire_errorf("Out of space for ie '%s' (%d), need %d have %d\n", name_or_unknown(number),
                    number, datalen + 2, space);
        return -1;
    }
    uint8_t *out = ie_buf->bytes + ie_buf->used;
    out[0] = number;
    out[1] = static_cast<uint8_t>(datalen);
    if (datalen > 0)
        std::memcpy(out + 2, data, static_cast<std::size_t>(datalen));
    ie_buf->used += datalen + 2;
    return 0;
}

int iax_ie_append_addr(iax_ie_data *ie_buf, int ie, const struct sockaddr_in *addr) {
    if (!addr) {
        wire_errorf("No address for ie '%s' (%d)\n", iax_ie2str(ie & 0xff), ie & 0xff);
        return -1;
    }
    return iax_ie_append_raw(ie_buf, ie, addr, static_cast<int>(sizeof *addr));
}

int iax_ie_append_int(iax_ie_data *ie_buf, int ie, uint32_t value) {
    uint8_t bytes[4];
    put_be32(bytes, value);
    return iax_ie_append_raw(ie_buf, ie, bytes, sizeof bytes);
}

int iax_ie_append_short(iax_ie_data *ie_buf, int ie, unsigned int value) {
    uint8_t bytes[2];
    put_be16(bytes, static_cast<uint16_t>(value));
    return iax_ie_append_raw(ie_buf, ie, bytes, sizeof bytes);
}

int iax_ie_append_str(iax_ie_data *ie_buf, int ie, const char *str) {
    if (!str) {
        wire_errorf("No text for ie '%s' (%d)\n", iax_ie2str(ie & 0xff), ie & 0xff);
        return -1;
    }
    // Longer than any element can be; the length check reports it.
    const std::size_t len = strnlen(str, IAX_IEDATA_SIZE + 1);
    return iax_ie_append_raw(ie_buf, ie, str, static_cast<int>(len));
}

int iax_ie_append_byte(iax_ie_data *ie_buf, int ie, unsigned int value) {
    const uint8_t byte = static_cast<uint8_t>(value);
    return iax_ie_append_raw(ie_buf, ie, &byte, 1);
}

int iax_ie_append(iax_ie_data *ie_buf, int ie) {
    return iax_ie_append_raw(ie_buf, ie, nullptr, 0);
}

int iax_parse_ies(iax_ies *ies, unsigned char *data, int datalen) {
    return parse_ies(ies, data, datalen, nullptr);
}

int iax_ie_append_sockaddr(iax_ie_data *ie_buf, int ie, const struct sockaddr *addr,
                           socklen_t addrlen) {
    return iax::append_sockaddr_ie(ie_buf, ie, addr, addrlen);
}
}

int iax::append_sockaddr_ie(iax_ie_data *ied, int ie, const struct sockaddr *addr, socklen_t len) {
    uint8_t bytes[kApparentAddrV6];
    const std::size_t n = encode_apparent_addr(addr, len, bytes);
    if (n == 0) {
        wire_errorf("No address for ie '%s' (%d)\n", iax_ie2str(ie & 0xff), ie & 0xff);
        return -1;
    }
    return iax_ie_append_raw(ied, ie, bytes, static_cast<int>(n));
}
