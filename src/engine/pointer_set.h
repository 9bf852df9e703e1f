// An open-addressing set of pointers, asked about by pointer value alone:
// the session table keeps its live sessions in one, because liveness is
// asked of pointers whose record may already be freed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/memory.h"

namespace iax {

class pointer_set {
  public:
    bool reserve(size_t n) {
        if (2 * n <= cap_)
            return true;
        size_t want = cap_ ? cap_ * 2 : 128;
        while (want < 2 * n)
            want *= 2;
        auto *fresh = static_cast<const void **>(mem_calloc(want, sizeof(void *)));
        if (!fresh)
            return false;
        const void **old = slots_;
        size_t old_cap = cap_;
        slots_ = fresh;
        cap_ = want;
        for (size_t i = 0; i < old_cap; ++i)
            if (old[i])
                place(old[i]);
        mem_free(old);
        return true;
    }
    void insert(const void *p) { place(p); }
    bool contains(const void *p) const {
        if (!cap_ || !p)
            return false;
        for (size_t i = home(p);; i = (i + 1) & (cap_ - 1)) {
            ++probes_;
            if (slots_[i] == p)
                return true;
            if (!slots_[i])
                return false;
        }
    }
    // Slots the lookups have read: a count for complexity tests.
    uint64_t probes() const { return probes_; }
    void erase(const void *p) {
        if (!contains(p))
            return;
        size_t i = home(p);
        while (slots_[i] != p)
            i = (i + 1) & (cap_ - 1);
        // Backward shift: later members of the run move into the hole when
        // their home lies at or before it.
        for (size_t j = (i + 1) & (cap_ - 1); slots_[j]; j = (j + 1) & (cap_ - 1)) {
            size_t h = home(slots_[j]);
            if (((j - h) & (cap_ - 1)) >= ((j - i) & (cap_ - 1))) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = nullptr;
    }
    void release() {
        mem_free(slots_);
        slots_ = nullptr;
        cap_ = 0;
    }

  private:
    // Every bit of the pointer mixed into every bit of the hash (splitmix64's
    // finaliser). Records allocated one after another sit a fixed size
    // apart, and a plain multiplication kept that pattern: for some sizes
    // thousands of sessions shared a few long runs of slots.
    size_t home(const void *p) const {
        uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
        h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
        h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
        h ^= h >> 31;
        return static_cast<size_t>(h) & (cap_ - 1);
    }
    void place(const void *p) {
        size_t i = home(p);
        while (slots_[i])
            i = (i + 1) & (cap_ - 1);
        slots_[i] = p;
    }
    const void **slots_ = nullptr;
    size_t cap_ = 0;
    mutable uint64_t probes_ = 0;
};

} // namespace iax
