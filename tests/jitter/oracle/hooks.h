// The output hooks and the allocator shared by every jitter buffer.
#pragma once
#include "iaxkit/jitter.h"

#include <cstddef>

namespace jb_oracle {

struct hooks {
    jb_output_function error;
    jb_output_function warning;
    jb_output_function debug;
};

// The installed hooks (all null until jb_setoutput).
const hooks &output();

// Gives a one-letter playout trace to the debug hook, if any.
void trace(const char *letter);

// Allocation seam: tests install a failing allocator to reach the
// out-of-memory paths. Null restores malloc.
using allocator = void *(*)(std::size_t size);
void install_allocator(allocator a);
void *allocate(std::size_t size);
void release(void *p);

// Restores every hook and the allocator to their initial values.
void reset_hooks();

} // namespace jb_oracle
