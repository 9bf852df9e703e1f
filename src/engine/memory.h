// The library's one way to the heap. Every block the engine and the client
// allocate comes from these functions and goes back through them, so a test
// can count allocations and refuse a chosen one in every build, the
// sanitizer builds included (there the sanitizers own malloc itself, and
// replacing it is not possible).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace iax {

struct allocator {
    void *(*malloc)(std::size_t size);
    void *(*calloc)(std::size_t count, std::size_t size);
    void *(*realloc)(void *block, std::size_t size);
    void (*free)(void *block);
};

namespace detail {
extern allocator g_allocator; // reach it through the functions below
}

// The functions in force; the platform's until a test replaces entries.
// Blocks outlive a replacement (a block made before it may be freed after
// it), so a replacement must hand out and take back the platform's blocks:
// it counts or refuses, and forwards the rest. library_reset leaves it in
// place, so that a count spans a reset.
allocator &allocator_ops();
// Puts the platform's functions back.
void allocator_restore();

inline void *mem_malloc(std::size_t size) {
    return detail::g_allocator.malloc(size);
}
inline void *mem_calloc(std::size_t count, std::size_t size) {
    return detail::g_allocator.calloc(count, size);
}
inline void *mem_realloc(void *block, std::size_t size) {
    return detail::g_allocator.realloc(block, size);
}
inline void mem_free(void *block) {
    detail::g_allocator.free(block);
}

// A few released blocks of one size, kept for the next allocation of that
// size: what a steady stream of reliable frames allocates (a retained copy,
// its scheduler entry) comes back a moment later, so the stream allocates
// nothing once warm. At most `Cap` blocks are kept; the rest go back to the
// heap. Blocks come from mem_malloc and go back through mem_free, so the
// counts and the refusals of the allocator seam still see every heap call.
template <std::size_t Size, int Cap>
class block_cache {
    static_assert(Size >= sizeof(void *) && Cap > 0);

  public:
    // A block of Size bytes (uninitialised), or null when memory is short.
    void *take() {
        void *kept = take_kept();
        return kept ? kept : mem_malloc(Size);
    }
    // A kept block, or null when none is kept. Only its first pointer's
    // worth of bytes was overwritten while it was kept.
    void *take_kept() {
        node *n = head_;
        if (n) {
            head_ = n->next;
            --count_;
        }
        return n;
    }
    // Takes back a block from take() (null is ignored).
    void give(void *block) {
        if (!block)
            return;
        if (count_ == Cap) {
            mem_free(block);
            return;
        }
        node *n = static_cast<node *>(block);
        n->next = head_;
        head_ = n;
        ++count_;
    }
    // Returns every kept block to the heap (library reset).
    void clear() {
        while (node *n = head_) {
            head_ = n->next;
            mem_free(n);
        }
        count_ = 0;
    }

  private:
    struct node {
        node *next;
    };
    node *head_ = nullptr;
    int count_ = 0;
};

// A public record with the library's own bookkeeping (`Prefix`) in front of
// it, in one block: the application sees only the record, whose layout the
// public headers fix, and the library finds its bookkeeping from the
// record's address without a lookup. `trailing` bytes follow the record.
// Both types must be trivial: the block is raw memory from the allocator.
template <class Prefix, class Record>
class prefixed_block {
    static_assert(std::is_trivially_copyable_v<Prefix> && std::is_standard_layout_v<Prefix>);
    static constexpr std::size_t kAlign = alignof(Record) > alignof(Prefix) ? alignof(Record)
                                                                            : alignof(Prefix);
    static_assert(kAlign <= alignof(std::max_align_t), "malloc's blocks must be aligned enough");

  public:
    // Where the record starts inside the block, aligned for both.
    static constexpr std::size_t kOffset = (sizeof(Prefix) + kAlign - 1) / kAlign * kAlign;

    // The bookkeeping of a new block (uninitialised), or null when memory is
    // short or the size does not fit in a size_t.
    static Prefix *allocate(std::size_t trailing) {
        if (trailing > SIZE_MAX - kOffset - sizeof(Record))
            return nullptr;
        return static_cast<Prefix *>(mem_malloc(kOffset + sizeof(Record) + trailing));
    }
    static void release(Prefix *prefix) { mem_free(prefix); }

    static Record *record_of(Prefix *prefix) {
        return reinterpret_cast<Record *>(reinterpret_cast<unsigned char *>(prefix) + kOffset);
    }
    static Prefix *prefix_of(const Record *record) {
        return reinterpret_cast<Prefix *>(
            const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(record)) - kOffset);
    }
};

} // namespace iax
