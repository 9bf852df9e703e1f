// Fuzz target: iax_parse_ies on arbitrary payloads, then the builder on the
// elements found. A parse must never touch a byte outside the payload, and
// every text it hands out must end inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <iaxkit/wire.h>

namespace {

void discard(const char *text) {
    (void)std::strlen(text);
}

void check_text(const char *text, const uint8_t *begin, const uint8_t *end) {
    if (!text)
        return;
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    if (p < begin || p >= end)
        std::abort();
    if (!std::memchr(p, 0, static_cast<std::size_t>(end - p)))
        std::abort(); // not terminated inside the buffer
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    iax_set_output(discard);
    iax_set_error(discard);
    if (size > 65535)
        return 0;
    // Exactly the payload, so a sanitizer sees any overrun.
    auto *buf = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(buf, data, size);
    iax_ies ies;
    if (iax_parse_ies(&ies, buf, static_cast<int>(size)) == 0) {
        const uint8_t *end = buf + size;
        for (const char *t :
             {ies.called_number, ies.calling_number, ies.calling_ani, ies.calling_name,
              ies.called_context, ies.username, ies.password, ies.codec_prefs, ies.language,
              ies.dnid, ies.referring_dnis, ies.challenge, ies.md5_result, ies.rsa_result,
              ies.cause, ies.devicetype, ies.serviceident})
            check_text(t, buf, end);
        if (ies.apparent_address && ies.apparent_address + 16 > buf + size)
            std::abort();
        if (ies.fw_block_data && ies.fw_block_data + ies.fw_block_data_len > buf + size)
            std::abort();
    }
    std::free(buf);

    // Rebuild the elements of the original bytes; the builder refuses what
    // does not fit and never writes past its 1024 bytes.
    iax_ie_data out;
    std::memset(&out, 0, sizeof out);
    for (size_t i = 0; i + 2 <= size;) {
        const int n = data[i + 1];
        if (i + 2 + static_cast<size_t>(n) > size)
            break;
        iax_ie_append_raw(&out, data[i], data + i + 2, n);
        i += 2 + static_cast<size_t>(n);
    }
    if (out.used < 0 || out.used > IAX_IEDATA_SIZE)
        std::abort();
    return 0;
}
