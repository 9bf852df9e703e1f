// The allocator seam: the platform's functions until a test replaces them.
#include "engine/memory.h"

#include <cstdlib>

namespace iax {
namespace {

void *platform_malloc(std::size_t size) {
    return std::malloc(size);
}
void *platform_calloc(std::size_t count, std::size_t size) {
    return std::calloc(count, size);
}
void *platform_realloc(void *block, std::size_t size) {
    return std::realloc(block, size);
}
void platform_free(void *block) {
    std::free(block);
}

constexpr allocator kPlatform = {platform_malloc, platform_calloc, platform_realloc, platform_free};

} // namespace

allocator detail::g_allocator = kPlatform;

allocator &allocator_ops() {
    return detail::g_allocator;
}

void allocator_restore() {
    detail::g_allocator = kPlatform;
}

} // namespace iax
