# Runs doxygen with the configured Doxyfile and fails when it warned; every
# warning (an undocumented declaration among them) is printed with its file
# and line.   cmake -DDOXYGEN=<doxygen> -DDOXYFILE=<Doxyfile> -DOUT=<dir> -P docs.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "doxygen failed (status ${rc})")
endif()
file(READ "${OUT}/warnings.txt" warnings)
if(NOT warnings STREQUAL "")
  message(FATAL_ERROR "doxygen warned; document these declarations:\n${warnings}")
endif()
message(STATUS "API reference: ${OUT}/html/index.html")
