// The readable frame trace, written line by line through the output hook.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <iaxkit/wire.h>

#include "wire/address.h"
#include "wire/frame.h"
#include "wire/ie_table.h"
#include "wire/names.h"
#include "wire/state.h"
#include "wire/trace.h"

namespace iax {
namespace {

constexpr std::size_t header_line_size = 256;
constexpr std::size_t element_line_size = 1024;
// One less than element_line_size, so the longest text still leaves room for its terminator.
constexpr int max_text_chars = 1023;

// Bounded appending to a text buffer; a cut is always safe and terminated.
struct text_buf {
    char *out;
    std::size_t cap;
    std::size_t len = 0;

    // Writes the terminator at once, so a buffer nothing is added to reads as empty text; `size`
    // must be at least 1.
    text_buf(char *buffer, std::size_t size) : out(buffer), cap(size) { out[0] = '\0'; }

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(out + len, cap - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole text would have had, so the sum is capped. With
        // cap 64 and len 60, a 10-character text stores 3 characters and len becomes 63; later
        // calls then return before formatting.
        if (n > 0)
            len = std::min(cap - 1, len + static_cast<std::size_t>(n));
    }
};

void dotted(const uint8_t *addr4, char *out, std::size_t cap) {
    // inet_ntop cannot fail for AF_INET with a buffer of INET_ADDRSTRLEN.
    if (!inet_ntop(AF_INET, addr4, out, static_cast<socklen_t>(cap)))
        std::snprintf(out, cap, "?");
}

// Only the low byte of the big-endian value is tested, one bit per entry of `rates`. Bytes 00 05
// set bits 0 and 2, collect ",8khz,16khz" and print "8khz,16khz": every name brings its own comma
// and the first one is skipped at the end.
void samplingrate_text(text_buf &t, const uint8_t *p, int n) {
    if (n != 2) {
        t.add("Invalid SHORT");
        return;
    }
    static constexpr const char *rates[] = {",8khz",     ",11.025khz", ",16khz",
                                            ",22.05khz", ",44.1khz",   ",48khz"};
    char all[64];
    text_buf r{all, sizeof all};
    for (int bit = 0; bit < 6; ++bit)
        if (p[1] & (1u << bit))
            r.add("%s", rates[bit]);
    if (r.len == 0)
        t.add("None specified!\n");
    else
        t.add("%s", all + 1);
}

// The data is itself a list of elements, each a number byte, a length byte and its data. Only the
// numbers are printed, one row each, and a list too long for the buffer is cut by text_buf.
void provisioning_text(text_buf &t, const uint8_t *p, int n) {
    if (n < 2)
        return;
    t.add("\n");
    int remaining = n;
    while (remaining > 2) {
        const int e = p[0];
        const int len = p[1];
        // The length byte comes from the frame, so it is checked before p moves: with 5 bytes
        // left, a length of 4 needs 6 and ends the list.
        if (len + 2 > remaining) {
            t.add("Total Prov IE length of %d bytes exceeds remaining prov frame length of %d "
                  "bytes\n",
                  len + 2, remaining);
            return;
        }
        t.add("       Unknown Prov IE %03d  : Present\n", e);
        p += len + 2;
        remaining -= len + 2;
    }
}

// The value text of an element with a named row.
void value_text(text_buf &t, const ie_row &row, const uint8_t *p, int n) {
    switch (row.dump) {
    case ie_dump::text:
        // Element text has no terminator in the frame, so the precision limits the read to n
        // bytes; a zero byte ends it sooner.
        t.add("%.*s", n < max_text_chars ? n : max_text_chars, reinterpret_cast<const char *>(p));
        break;
    case ie_dump::u32:
        if (n == 4)
            t.add("%lu", static_cast<unsigned long>(get_be32(p)));
        else
            t.add("Invalid INT");
        break;
    case ie_dump::u16:
        if (n == 2)
            t.add("%d", get_be16(p));
        else
            t.add("Invalid SHORT");
        break;
    case ie_dump::u8:
        if (n == 1)
            t.add("%d", p[0]);
        else
            t.add("Invalid BYTE");
        break;
    case ie_dump::u8_or_u16:
        // The length picks the width: the single byte 05 prints 5, the two bytes 01 05 print 261.
        if (n == 1 || n == 2)
            t.add("%d", n == 1 ? p[0] : get_be16(p));
        else
            t.add("Invalid SHORT");
        break;
    case ie_dump::address:
        // The length alone tells the two forms apart. Both hold the port big-endian at offset 2
        // (11 D9 prints 4569); the IPv4 address starts at offset 4, the IPv6 one at offset 8.
        if (n == static_cast<int>(kApparentAddrV4)) {
            char ip[INET_ADDRSTRLEN];
            dotted(p + 4, ip, sizeof ip);
            t.add("IPV4 %s:%d", ip, get_be16(p + 2));
        } else if (n == static_cast<int>(kApparentAddrV6)) {
            char ip[INET6_ADDRSTRLEN];
            if (!inet_ntop(AF_INET6, p + 8, ip, sizeof ip))
                std::snprintf(ip, sizeof ip, "?");
            t.add("IPV6 [%s]:%d", ip, get_be16(p + 2));
        } else {
            t.add("Invalid Address");
        }
        break;
    case ie_dump::samplingrate:
        samplingrate_text(t, p, n);
        break;
    case ie_dump::provisioning:
        provisioning_text(t, p, n);
        break;
    case ie_dump::bytecount:
        if (n > 0)
            t.add("%d bytes", n);
        else
            t.add("Present");
        break;
    case ie_dump::unnamed:
        break;
    }
}

// Walks the elements that follow the full header without changing them, unlike parse_ies, which
// writes terminators into its payload.
void trace_elements(const uint8_t *p, int remaining) {
    while (remaining > 2) {
        const uint8_t e = p[0];
        const int n = p[1];
        // This check must come before value_text, which trusts n as the number of readable bytes.
        if (n + 2 > remaining) {
            wire_outputf("Total IE length of %d bytes exceeds remaining frame length of %d bytes\n",
                         n + 2, remaining);
            return;
        }
        const ie_row *row = find_ie(e);
        if (row && row->name && row->dump != ie_dump::unnamed) {
            char value[element_line_size];
            text_buf v{value, sizeof value};
            value_text(v, *row, p + 2, n);
            // The line is cut at 1023 characters like every trace line.
            char line[element_line_size];
            text_buf l{line, sizeof line};
            // The name is both padded and cut to 15 characters, which keeps the colons in one
            // column.
            l.add("   %-15.15s : %s\n", row->name, value);
            wire_output(line);
        } else {
            wire_outputf("   Unknown IE %03d  : Present\n", e);
        }
        p += n + 2;
        remaining -= n + 2;
    }
    wire_output("\n");
}

// Returns either a name from the table or `buf`, so the caller must keep `buf` alive while it uses
// the result. HTML frames have a row but a null name, and print as "(9?)".
const char *type_text(uint8_t type, char *buf, std::size_t cap) {
    if (const char *name = frame_type_name(type))
        return name;
    std::snprintf(buf, cap, "(%d?)", type);
    return buf;
}

// The meaning of the subclass depends on the frame type: a DTMF byte 0x35 prints as the digit 5,
// command 38 has no row and prints "(38?)", and types without a table here print the bare number.
const char *subclass_text(uint8_t type, uint8_t sc, char *buf, std::size_t cap) {
    const char *name = nullptr;
    switch (type) {
    case IAX_FRAME_DTMF:
        std::snprintf(buf, cap, "%c", sc);
        return buf;
    case IAX_FRAME_IAX:
        name = command_name(sc);
        break;
    case IAX_FRAME_CONTROL:
        name = control_name(sc);
        break;
    default:
        std::snprintf(buf, cap, "%d", sc);
        return buf;
    }
    if (name)
        return name;
    std::snprintf(buf, cap, "(%d?)", sc);
    return buf;
}

} // namespace

// `frame` wins when both sources are given. `datalen` counts only the bytes after the full header,
// since it bounds the element walk that starts there.
void show_frame(const iax_frame *frame, const iax_header *header, int rx,
                const struct sockaddr *addr, socklen_t addrlen, int datalen) {
    const uint8_t *h = frame ? frame->data : reinterpret_cast<const uint8_t *>(header);
    // Only a full frame is traced, and a mini frame may be just 4 bytes long:
    // look at the flag before reading the rest of a header.
    if (!h || !has_full_flag(h))
        return;
    // The size passed is a constant, not a measured length: the caller must supply a complete
    // header whenever the full flag is set.
    full_header_fields f;
    read_full_header(h, IAX_FULL_HEADER_SIZE, &f);

    // A frame shows its count of retries left; a bare header has only the retransmission flag,
    // carried in the destination call number.
    char retry[16];
    if (frame)
        std::snprintf(retry, sizeof retry, "%03d", frame->retries_left);
    else
        std::snprintf(retry, sizeof retry, "%s", (f.dcallno & IAX_FLAG_RETRANS) ? "Yes" : " No");

    char type_buf[16];
    char sc_buf[16];
    char line[header_line_size];
    std::snprintf(line, sizeof line,
                  "%s-Frame Retry[%s] -- OSeqno: %3.3d ISeqno: %3.3d Type: %s Subclass: %s\n",
                  rx ? "Rx" : "Tx", retry, f.oseqno, f.iseqno,
                  type_text(f.type, type_buf, sizeof type_buf),
                  subclass_text(f.type, f.subclass_byte, sc_buf, sizeof sc_buf));
    wire_output(line);

    // This text stays when no address is given.
    char where[kAddrTextSize] = "0.0.0.0:0";
    if (addr)
        format_addr(addr, addrlen, where, sizeof where);
    // The same buffer is reused here, so an output hook may rely on its text only during the call.
    // The masks strip the flag bits that share the fields with the call numbers.
    std::snprintf(line, sizeof line, "   Timestamp: %05lums  SCall: %5.5d  DCall: %5.5d [%s]\n",
                  static_cast<unsigned long>(f.ts), f.scallno & IAX_CALLNO_MASK,
                  f.dcallno & IAX_CALLNO_MASK, where);
    wire_output(line);

    if (f.type == IAX_FRAME_IAX && datalen > 1)
        trace_elements(h + IAX_FULL_HEADER_SIZE, datalen);
}

} // namespace iax

extern "C" void iax_showframe(const iax_frame *frame, const iax_header *header, int rx,
                              const struct sockaddr_in *addr, int datalen) {
    // The family of an address given here was never read: it is IPv4.
    struct sockaddr_in a {};
    // The port and address are copied as they are, in network byte order. Without an address, null
    // is passed on and the trace shows the default text.
    if (addr) {
        a.sin_family = AF_INET;
        a.sin_port = addr->sin_port;
        a.sin_addr = addr->sin_addr;
    }
    iax::show_frame(frame, header, rx,
                    addr ? reinterpret_cast<const struct sockaddr *>(&a) : nullptr, sizeof a,
                    datalen);
}

extern "C" void iax_showframe_sockaddr(const iax_frame *frame, const iax_header *header, int rx,
                                       const struct sockaddr *addr, socklen_t addrlen,
                                       int datalen) {
    iax::show_frame(frame, header, rx, addr, addrlen, datalen);
}
