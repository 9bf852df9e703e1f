/*
 * Keeps one set of output callbacks and one allocator, shared by every jitter buffer.
 */
#include "jitter/hooks.h"

#include <cstdlib>

namespace jb {
namespace {

hooks g_hooks{};
allocator g_allocator = nullptr;

} // namespace

const hooks &output() {
    return g_hooks;
}

void trace(const char *letter) {
    if (g_hooks.debug)
        g_hooks.debug(letter);
}

void install_allocator(allocator a) {
    g_allocator = a;
}

void *allocate(std::size_t size) {
    return g_allocator ? g_allocator(size) : std::malloc(size);
}

// Calls free whatever allocator is installed, so that allocator must return memory free accepts,
// or null.
void release(void *p) {
    std::free(p);
}

void reset_hooks() {
    g_hooks = hooks{};
    g_allocator = nullptr;
}

} // namespace jb

extern "C" IAXKIT_API void jb_setoutput(jb_output_function errf, jb_output_function warnf,
                                        jb_output_function dbgf) {
    // Replaces all three together; a null one silences its channel.
    jb::g_hooks = jb::hooks{errf, warnf, dbgf};
}
