// Counts heap allocations made on this thread while a counter is active.
// Link with the iaxkit_alloc_counter object library (ALLOC_COUNT in
// iaxkit_add_test_program). A normal build counts every malloc of the
// process; a sanitizer build, where the sanitizers own malloc, counts what
// goes through the library's allocator seams (every allocation the library
// makes itself, but none of the test's own or OpenSSL's).
#pragma once
#include <cstddef>

namespace iaxtest {

// Active between construction and destruction; nesting is not supported.
class AllocCounter {
  public:
    AllocCounter();
    ~AllocCounter();
    AllocCounter(const AllocCounter &) = delete;
    AllocCounter &operator=(const AllocCounter &) = delete;
    // Number of malloc, calloc and realloc calls (operator new included)
    // since construction.
    std::size_t allocations() const;
};

// Makes the `nth` allocation (1 = the first) after construction fail, on
// this thread, until destruction; the allocations before and after it
// succeed. Not nestable with another AllocFailer; an AllocCounter may run
// alongside.
class AllocFailer {
  public:
    explicit AllocFailer(std::size_t nth);
    ~AllocFailer();
    AllocFailer(const AllocFailer &) = delete;
    AllocFailer &operator=(const AllocFailer &) = delete;
    // True once the chosen allocation has been refused.
    bool fired() const;
};

} // namespace iaxtest
