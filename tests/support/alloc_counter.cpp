#include "support/alloc_counter.h"

#include <cstdlib>

namespace {
thread_local bool g_active = false;
thread_local std::size_t g_count = 0;
} // namespace

namespace iaxtest {

#ifdef IAXKIT_NO_ALLOC_COUNT
bool alloc_counting_available() { return false; }
#else
bool alloc_counting_available() { return true; }
#endif

AllocCounter::AllocCounter() {
    g_count = 0;
    g_active = true;
}
AllocCounter::~AllocCounter() { g_active = false; }
std::size_t AllocCounter::allocations() const { return g_count; }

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
    if (g_active)
        ++g_count;
    return __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t m) {
    if (g_active)
        ++g_count;
    return __libc_calloc(n, m);
}
void *realloc(void *p, std::size_t n) {
    if (g_active)
        ++g_count;
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}
#endif
