#include "support/alloc_counter.h"

#include <cstdlib>

namespace {
thread_local bool g_active = false;
thread_local std::size_t g_count = 0;
thread_local std::size_t g_fail_at = 0; // 0: no failure armed
thread_local std::size_t g_fail_seen = 0;
thread_local bool g_fail_fired = false;

// Counts one allocation; true when it is the one to refuse.
[[maybe_unused]] bool note_allocation() {
    if (g_active)
        ++g_count;
    if (g_fail_at == 0)
        return false;
    if (++g_fail_seen != g_fail_at)
        return false;
    g_fail_fired = true;
    return true;
}
} // namespace

namespace iaxtest {

#ifdef IAXKIT_NO_ALLOC_COUNT
bool alloc_counting_available() {
    return false;
}
#else
bool alloc_counting_available() {
    return true;
}
#endif

AllocCounter::AllocCounter() {
    g_count = 0;
    g_active = true;
}
AllocCounter::~AllocCounter() {
    g_active = false;
}
std::size_t AllocCounter::allocations() const {
    return g_count;
}

AllocFailer::AllocFailer(std::size_t nth) {
    g_fail_seen = 0;
    g_fail_fired = false;
    g_fail_at = nth;
}
AllocFailer::~AllocFailer() {
    g_fail_at = 0;
}
bool AllocFailer::fired() const {
    return g_fail_fired;
}

} // namespace iaxtest

#ifndef IAXKIT_NO_ALLOC_COUNT
// glibc exports its allocator under these names, so the program's own malloc
// can count and forward. operator new calls malloc and is counted too.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t n) {
    return note_allocation() ? nullptr : __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t m) {
    return note_allocation() ? nullptr : __libc_calloc(n, m);
}
void *realloc(void *p, std::size_t n) {
    return note_allocation() ? nullptr : __libc_realloc(p, n);
}
void free(void *p) {
    __libc_free(p);
}
}
#endif
