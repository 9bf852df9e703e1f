// Fuzz target: the meta trunk frame reader on arbitrary datagrams, then the
// writer on what it found. The reader must never touch an octet outside the
// datagram, must end on every input, and what it reads must write back to
// the same octets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/trunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the datagram, so a sanitizer sees any overrun.
    auto *buf = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(buf, data, size);
    const uint8_t *end = buf + size;
    iax::trunk_header h;
    if (iax::read_trunk_header(buf, size, &h) == iax::meta_read::trunk) {
        std::vector<uint8_t> again(size);
        iax::write_trunk_header(again.data(), again.size(), h);
        size_t used = iax::kMetaHeaderSize;
        iax::trunk_reader reader(buf + iax::kMetaHeaderSize, size - iax::kMetaHeaderSize,
                                 h.timestamped);
        iax::trunk_entry e;
        iax::trunk_step step;
        size_t entries = 0;
        while ((step = reader.next(&e)) == iax::trunk_step::entry) {
            if (e.media < buf || e.media + e.len > end)
                std::abort();
            const size_t n =
                iax::write_trunk_entry(again.data() + used, again.size() - used, h.timestamped, e);
            if (n != iax::trunk_entry_size(h.timestamped, e.len))
                std::abort();
            used += n;
            if (++entries > size)
                std::abort(); // every entry takes at least its header
        }
        // What was read writes back to the same octets, but for the R bits
        // and reserved flag bits the reader ignores.
        if (step == iax::trunk_step::end) {
            const size_t callno_at = h.timestamped ? 2 : 0;
            std::vector<uint8_t> seen(buf, buf + used);
            seen[3] = again[3];
            iax::trunk_reader walk(seen.data() + iax::kMetaHeaderSize, used - iax::kMetaHeaderSize,
                                   h.timestamped);
            size_t at = iax::kMetaHeaderSize;
            while (walk.next(&e) == iax::trunk_step::entry) {
                seen[at + callno_at] &= 0x7f;
                at += iax::trunk_entry_size(h.timestamped, e.len);
            }
            if (std::memcmp(seen.data(), again.data(), used) != 0)
                std::abort();
        }
    }
    std::free(buf);
    return 0;
}
