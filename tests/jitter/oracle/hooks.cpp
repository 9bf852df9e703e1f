/*
 * Holds one process-wide set of output callbacks and one allocator override, which the functions
 * here read afresh on each call.
 */
#include "oracle/hooks.h"

#include <cstdlib>

namespace jb_oracle {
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

// Calls free whichever allocator is installed, so an installed one must return memory that free
// accepts.
void release(void *p) {
    std::free(p);
}

void reset_hooks() {
    g_hooks = hooks{};
    g_allocator = nullptr;
}

void jb_setoutput(jb_output_function errf, jb_output_function warnf, jb_output_function dbgf) {
    g_hooks = hooks{errf, warnf, dbgf};
}

} // namespace jb_oracle
