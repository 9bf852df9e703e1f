# Fails when a member of the static library calls the heap directly instead
# of through an allocator seam: the allocation tests of a sanitizer build
# count and refuse allocations at the seams, so a direct call would escape
# them. The two seams themselves (the engine's and the jitter buffer's) are
# the only members allowed to.
execute_process(COMMAND nm -A -u ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
foreach(line IN LISTS lines)
  if(line MATCHES ":([^:]+\\.o): +U (malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|posix_memalign|_Znwm|_Znam|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t)$")
    set(member ${CMAKE_MATCH_1})
    set(sym ${CMAKE_MATCH_2})
    if(NOT member MATCHES "^(memory|hooks)\\.cpp\\.o$")
      list(APPEND bad "${member}: ${sym}")
    endif()
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "heap calls outside the allocator seams: ${bad}")
endif()
