// Fuzz target: iax_parse_ies on arbitrary payloads, then the builder on the
// elements found. A parse must never touch a byte outside the payload, and
// every text it hands out must end inside it; and the elements rebuilt from
// a payload that parsed parse again to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <iaxkit/wire.h>

namespace {

// Walks the message up to its terminator, so a sanitizer sees a read past the end of a text that
// has none.
void discard(const char *text) {
    (void)std::strlen(text);
}

// A null text means the element was absent and passes. Any other must start inside [begin, end)
// and have its zero byte before end.
void check_text(const char *text, const uint8_t *begin, const uint8_t *end) {
    if (!text)
        return;
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    if (p < begin || p >= end)
        std::abort();
    // The search is bounded by what remains of the payload, where strlen could itself run past the
    // end.
    if (!std::memchr(p, 0, static_cast<std::size_t>(end - p)))
        std::abort(); // not terminated inside the buffer
}

// Null and empty differ here: an absent text matches only another absent one.
bool same_text(const char *a, const char *b) {
    return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

// The two parses point into different buffers, so texts and blocks are compared by content, never
// by pointer.
bool same_fields(const iax_ies &a, const iax_ies &b) {
    for (auto [x, y] : {std::pair{a.called_number, b.called_number},
                        {a.calling_number, b.calling_number},
                        {a.calling_ani, b.calling_ani},
                        {a.calling_name, b.calling_name},
                        {a.called_context, b.called_context},
                        {a.username, b.username},
                        {a.password, b.password},
                        {a.codec_prefs, b.codec_prefs},
                        {a.language, b.language},
                        {a.dnid, b.dnid},
                        {a.referring_dnis, b.referring_dnis},
                        {a.challenge, b.challenge},
                        {a.md5_result, b.md5_result},
                        {a.rsa_result, b.rsa_result},
                        {a.cause, b.cause},
                        {a.devicetype, b.devicetype},
                        {a.serviceident, b.serviceident}})
        if (!same_text(x, y))
            return false;
    // The negations reduce each pointer to present or absent; the 16 bytes are read only when both
    // are present.
    if (!a.apparent_address != !b.apparent_address ||
        (a.apparent_address && std::memcmp(a.apparent_address, b.apparent_address, 16) != 0))
        return false;
    // Lengths are compared first, so the memcmp below stays within both blocks while using only
    // a's length.
    if (a.fw_block_data_len != b.fw_block_data_len || !a.fw_block_data != !b.fw_block_data ||
        (a.fw_block_data &&
         std::memcmp(a.fw_block_data, b.fw_block_data, a.fw_block_data_len) != 0))
        return false;
    // Plain values are compared whether or not their element was present, so both parses must
    // leave the same value in a field that nothing filled.
    return a.callington == b.callington && a.callingtns == b.callingtns &&
           a.callingpres == b.callingpres && a.capability == b.capability && a.format == b.format &&
           a.version == b.version && a.adsicpe == b.adsicpe && a.authmethods == b.authmethods &&
           a.refresh == b.refresh && a.dpstatus == b.dpstatus && a.callno == b.callno &&
           a.causecode == b.causecode && a.unknown_command == b.unknown_command &&
           a.msgcount == b.msgcount && a.autoanswer == b.autoanswer &&
           a.musiconhold == b.musiconhold && a.transferid == b.transferid &&
           a.datetime == b.datetime && a.firmwarever == b.firmwarever &&
           a.fw_block_desc == b.fw_block_desc && a.provisioning_version == b.provisioning_version &&
           a.samplingrate == b.samplingrate &&
           a.provisioning_version_present == b.provisioning_version_present &&
           a.rr_jitter == b.rr_jitter && a.rr_loss == b.rr_loss && a.rr_pkts == b.rr_pkts &&
           a.rr_delay == b.rr_delay && a.rr_dropped == b.rr_dropped && a.rr_ooo == b.rr_ooo;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    iax_set_output(discard);
    iax_set_error(discard);
    // Also keeps the size well within the int that the parser takes.
    if (size > 65535)
        return 0;
    // Exactly the payload, so a sanitizer sees any overrun.
    auto *buf = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(buf, data, size);
    // Not initialised here; the fields are read only after a parse that returned 0.
    iax_ies ies;
    const bool parsed = iax_parse_ies(&ies, buf, static_cast<int>(size)) == 0;
    if (parsed) {
        const uint8_t *end = buf + size;
        for (const char *t :
             {ies.called_number, ies.calling_number, ies.calling_ani, ies.calling_name,
              ies.called_context, ies.username, ies.password, ies.codec_prefs, ies.language,
              ies.dnid, ies.referring_dnis, ies.challenge, ies.md5_result, ies.rsa_result,
              ies.cause, ies.devicetype, ies.serviceident})
            check_text(t, buf, end);
        // Must pass before same_fields reads these 16 bytes.
        if (ies.apparent_address && ies.apparent_address + 16 > buf + size)
            std::abort();
        if (ies.fw_block_data && ies.fw_block_data + ies.fw_block_data_len > buf + size)
            std::abort();
    }

    // Rebuild the elements of the original bytes; the builder refuses what
    // does not fit and never writes past its 1024 bytes.
    iax_ie_data out;
    // The appends start from a used count of zero.
    std::memset(&out, 0, sizeof out);
    size_t i = 0;
    bool all_kept = true;
    // An element is a type byte, a length byte n, then n bytes. For 06 02 41 42, n is 2 and i goes
    // from 0 to 4, which equals size. One stray byte more would end the loop with i at 4 and size
    // at 5, and the comparison below would be skipped.
    while (i + 2 <= size) {
        const int n = data[i + 1];
        if (i + 2 + static_cast<size_t>(n) > size)
            break;
        // Reads data rather than buf, so anything the parse changed in its copy cannot reach the
        // rebuilt elements. One refusal leaves all_kept false for good, though later elements are
        // still tried.
        all_kept &= iax_ie_append_raw(&out, data[i], data + i + 2, n) == 0;
        i += 2 + static_cast<size_t>(n);
    }
    if (out.used < 0 || out.used > IAX_IEDATA_SIZE)
        std::abort();
    // Every element rebuilt: parsing the rebuilt bytes gives what parsing
    // the payload gave.
    if (parsed && all_kept && i == size) {
        // An empty payload gets here with used at 0 if it parsed; one byte is then allocated and a
        // length of 0 is parsed.
        auto *again = static_cast<uint8_t *>(std::malloc(out.used ? out.used : 1));
        std::memcpy(again, out.bytes, static_cast<size_t>(out.used));
        iax_ies reparsed;
        if (iax_parse_ies(&reparsed, again, out.used) != 0 || !same_fields(ies, reparsed))
            std::abort();
        std::free(again);
    }
    // Freed only now, because the pointers in ies lead into buf and same_fields follows them.
    std::free(buf);
    return 0;
}
