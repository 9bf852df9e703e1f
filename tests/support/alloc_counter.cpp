#include "support/alloc_counter.h"

#include <cstdlib>

#include "engine/memory.h"
#include "jitter/hooks.h"

namespace {
thread_local bool g_active = false;
thread_local std::size_t g_count = 0;
thread_local std::size_t g_fail_at = 0; // 0: no failure armed
thread_local std::size_t g_fail_seen = 0;
thread_local bool g_fail_fired = false;

// Counts one allocation; true when it is the one to refuse.
bool note_allocation() {
    if (g_active)
        ++g_count;
    if (g_fail_at == 0)
        return false;
    if (++g_fail_seen != g_fail_at)
        return false;
    g_fail_fired = true;
    return true;
}
#ifdef IAXKIT_COUNT_THROUGH_SEAMS
// The sanitizers own malloc, so the library's own allocators are watched
// instead: the engine's and the jitter buffer's, which every allocation of
// the library goes through. They are installed while a counter or a failer
// is alive and forward to the platform's functions.
int g_watchers = 0;
iax::allocator g_platform;

void *seam_malloc(std::size_t n) {
    return note_allocation() ? nullptr : g_platform.malloc(n);
}
void *seam_calloc(std::size_t n, std::size_t m) {
    return note_allocation() ? nullptr : g_platform.calloc(n, m);
}
void *seam_realloc(void *p, std::size_t n) {
    return note_allocation() ? nullptr : g_platform.realloc(p, n);
}
void *jitter_allocate(std::size_t n) {
    return note_allocation() ? nullptr : std::malloc(n);
}

void watch() {
    if (g_watchers++ > 0)
        return;
    iax::allocator_restore();
    g_platform = iax::allocator_ops();
    iax::allocator_ops() = {seam_malloc, seam_calloc, seam_realloc, g_platform.free};
    jb::install_allocator(jitter_allocate);
}
void unwatch() {
    if (--g_watchers > 0)
        return;
    iax::allocator_restore();
    jb::install_allocator(nullptr);
}
#else
// malloc itself counts (below): nothing to install.
void watch() {}
void unwatch() {}
#endif
} // namespace

namespace iaxtest {

AllocCounter::AllocCounter() {
    g_count = 0;
    g_active = true;
    watch();
}
AllocCounter::~AllocCounter() {
    g_active = false;
    unwatch();
}
std::size_t AllocCounter::allocations() const {
    return g_count;
}

AllocFailer::AllocFailer(std::size_t nth) {
    g_fail_seen = 0;
    g_fail_fired = false;
    g_fail_at = nth;
    watch();
}
AllocFailer::~AllocFailer() {
    g_fail_at = 0;
    unwatch();
}
bool AllocFailer::fired() const {
    return g_fail_fired;
}

} // namespace iaxtest

#ifndef IAXKIT_COUNT_THROUGH_SEAMS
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
