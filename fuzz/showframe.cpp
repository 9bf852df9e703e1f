// Fuzz target: iax_showframe on arbitrary datagrams. The first input byte
// picks the direction and whether the frame comes as a received header or
// as an outbound frame record; the rest is the datagram (12-byte header,
// then the payload). Beyond not crashing: every line is cut at 1023
// characters, and the trace has a bounded number of lines: two for the
// header, one closing it, and no more for the elements than the payload has
// bytes (an element or a provisioning sub-element takes at least two).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <iaxkit/wire.h>

namespace {

long g_lines = 0;

void discard(const char *text) {
    const size_t n = std::strlen(text);
    if (n > 1023)
        std::abort(); // every line is cut at 1023 characters
    for (size_t i = 0; i < n; ++i)
        g_lines += text[i] == '\n';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    iax_set_output(discard);
    iax_set_error(discard);
    if (size < 1 + IAX_FULL_HEADER_SIZE || size > 65536)
        return 0;
    g_lines = 0;
    const uint8_t mode = data[0];
    const size_t len = size - 1;
    const int datalen = static_cast<int>(len - IAX_FULL_HEADER_SIZE);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4569);
    addr.sin_addr.s_addr = htonl(0x7f000001);

    if (mode & 2) {
        iax_frame *f = iax_frame_new(IAX_DIRECTION_OUT, static_cast<int>(len));
        if (!f)
            return 0;
        f->data = f->payload;
        std::memcpy(f->payload, data + 1, len);
        f->retries_left = static_cast<int8_t>(mode);
        iax_showframe(f, nullptr, mode & 1, &addr, datalen);
        iax_frame_free(f);
    } else {
        auto *copy = static_cast<uint8_t *>(std::malloc(len));
        std::memcpy(copy, data + 1, len);
        iax_showframe(nullptr, reinterpret_cast<const iax_header *>(copy), mode & 1, &addr,
                      datalen);
        std::free(copy);
    }
    if (g_lines > 4 + datalen)
        std::abort(); // more lines than the elements can account for
    return 0;
}
