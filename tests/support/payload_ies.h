// Reads the elements of a captured payload for assertions, on top of the
// scripted peer's independent element reader.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_peer.h"

namespace iaxtest {

using Bytes = std::vector<uint8_t>;

// The element numbers of `payload`, in order.
inline std::vector<int> ie_order(const Bytes &payload) {
    return ie_numbers(read_ies(payload));
}

// The text of element `ie`, or nullopt when it is absent.
inline std::optional<std::string> text_of(const Bytes &payload, int ie) {
    auto ies = read_ies(payload);
    const Ie *e = find_ie(ies, ie);
    return e ? std::optional<std::string>(e->text()) : std::nullopt;
}

// The big-endian number in element `ie`, or nullopt when it is absent.
inline std::optional<uint32_t> uint_of(const Bytes &payload, int ie) {
    auto ies = read_ies(payload);
    const Ie *e = find_ie(ies, ie);
    return e ? std::optional<uint32_t>(e->number()) : std::nullopt;
}

// The data length of element `ie`, or -1 when it is absent.
inline int size_of_ie(const Bytes &payload, int ie) {
    auto ies = read_ies(payload);
    const Ie *e = find_ie(ies, ie);
    return e ? int(e->data.size()) : -1;
}

} // namespace iaxtest
