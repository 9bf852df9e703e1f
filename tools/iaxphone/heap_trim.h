// Gives the system back the heap memory a storm of calls leaves free.
#pragma once
#include <cstddef>
#include <cstdint>

namespace iaxphone {

// glibc returns freed heap to the system only from the top of the heap: after
// thousands of sessions were opened and freed (a flood of NEWs, a load run),
// the few blocks still in use above them keep the whole freed range resident
// for the rest of the process's life. malloc_trim releases free pages
// anywhere in the heap, at the cost of a page fault for each one used again,
// so it runs at once only when a large amount has been freed since the
// lowest point seen after the last trim, and otherwise at most every ten
// seconds when anything was freed.
class HeapTrimmer {
  public:
    // Looks at the heap at most once a second; `now_ms` from now_ms().
    void tick(int64_t now_ms);

  private:
    int64_t next_look_ms_ = 0;
    int64_t last_trim_ms_ = 0;
    size_t lowest_free_ = SIZE_MAX; // free heap bytes, lowest since the last trim
};

} // namespace iaxphone
