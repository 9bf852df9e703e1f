# The ABI of libiaxkit.so as its public headers define it, kept in
# abi/libiaxkit.abi (libabigail's abidw).
#   cmake -DMODE=check  -DLIB=<libiaxkit.so> -DSRC=<source dir> -P abi.cmake
#     fails when the library differs from the stored description in any way:
#     a changed or removed function, a changed record, and also an added
#     function (a deliberate addition updates the description in the same
#     commit).
#   cmake -DMODE=update -DLIB=<libiaxkit.so> -DSRC=<source dir> -P abi.cmake
#     rewrites the stored description from the library (the target abi-update).
set(stored "${SRC}/abi/libiaxkit.abi")
set(headers "${SRC}/include/iaxkit")
find_program(ABIDW abidw REQUIRED)
find_program(ABIDIFF abidiff REQUIRED)

# Locations, paths and type numbering are left out, so the description
# changes only when the interface does (not when a comment moves a line).
set(abidw_options --headers-dir "${headers}" --drop-private-types --drop-undefined-syms
  --no-show-locs --no-corpus-path --no-comp-dir-path --no-elf-needed --type-id-style hash)

if(MODE STREQUAL "update")
  execute_process(COMMAND ${ABIDW} ${abidw_options} --out-file "${stored}" "${LIB}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "abidw failed on ${LIB}")
  endif()
  message(STATUS "wrote ${stored}; commit it with the change of the interface")
elseif(MODE STREQUAL "check")
  # No header filter here: the stored description holds public types only,
  # and the exported functions reach no others.
  execute_process(COMMAND ${ABIDIFF} "${stored}" "${LIB}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the library's ABI differs from abi/libiaxkit.abi "
      "(abidiff status ${rc}):\n${report}\n"
      "An unintended change: undo it. An intended one (a new function, a new "
      "field at the end of a record the library allocates): run\n"
      "  cmake --build build --target abi-update\n"
      "in a normal build and commit abi/libiaxkit.abi with the change.")
  endif()
  message(STATUS "ABI matches abi/libiaxkit.abi")
else()
  message(FATAL_ERROR "MODE must be check or update")
endif()
