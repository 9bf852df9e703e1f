# Optional parts of the build (iaxphone, tests, benchmarks). Each is built
# only when it is requested and its dependencies are present; what is left
# out is collected here and printed once at the end of configure, with the
# reason and how to get it.

# iaxkit_skip(PART REASON): PART is not built because of REASON.
function(iaxkit_skip part reason)
  set_property(GLOBAL APPEND PROPERTY IAXKIT_SKIPPED "${part}: ${reason}")
endfunction()

# iaxkit_built(PART): PART is built.
function(iaxkit_built part)
  set_property(GLOBAL APPEND PROPERTY IAXKIT_BUILT "${part}")
endfunction()

# iaxkit_missing_pkg_modules(OUT module...): the pkg-config modules among
# the arguments that are not found, each probed on its own so the summary
# can name exactly what is missing.
function(iaxkit_missing_pkg_modules out)
  set(missing "")
  find_package(PkgConfig QUIET)
  if(NOT PkgConfig_FOUND)
    set(${out} "pkg-config" PARENT_SCOPE)
    return()
  endif()
  foreach(module IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "IAXKIT_PROBE_${module}" var)
    pkg_check_modules(${var} QUIET ${module})
    if(NOT ${var}_FOUND)
      list(APPEND missing ${module})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# Prints what configure will build and what it leaves out.
function(iaxkit_print_summary)
  get_property(built GLOBAL PROPERTY IAXKIT_BUILT)
  get_property(skipped GLOBAL PROPERTY IAXKIT_SKIPPED)
  list(JOIN built ", " built_text)
  message(STATUS "iaxkit ${PROJECT_VERSION} builds: ${built_text}")
  foreach(line IN LISTS skipped)
    message(STATUS "iaxkit skips ${line}")
  endforeach()
endfunction()
