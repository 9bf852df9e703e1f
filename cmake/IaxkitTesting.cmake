# Helpers for test programs, fuzz targets and benchmarks.
find_package(GTest REQUIRED)
include(GoogleTest)

# iaxkit_add_test_program(NAME SOURCES a.cpp b.cpp [LOCK resource] [ALLOC_COUNT])
# One GoogleTest program per module. LOCK serialises the program's tests with
# every other test that names the same resource (real UDP ports, for example).
# ALLOC_COUNT links the allocation counter (tests/support/alloc_counter.h).
function(iaxkit_add_test_program name)
  cmake_parse_arguments(T "ALLOC_COUNT" "LOCK" "SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE iaxkit_testsupport iaxkit_static GTest::gtest GTest::gtest_main)
  if(T_ALLOC_COUNT)
    target_link_libraries(${name} PRIVATE iaxkit_alloc_counter)
  endif()
  set(props TIMEOUT 300)
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# iaxkit_add_module_tests(module): tests/<module>/*_test.cpp form
# <module>_tests; the socket_*_test.cpp files among them bind real UDP ports
# and form <module>_socket_tests, serialised with every other such test.
function(iaxkit_add_module_tests module)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB socket_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/socket_*_test.cpp)
  if(socket_tests)
    list(REMOVE_ITEM tests ${socket_tests})
    iaxkit_add_test_program(${module}_socket_tests SOURCES ${socket_tests} LOCK udp_ports)
  endif()
  if(tests)
    iaxkit_add_test_program(${module}_tests SOURCES ${tests} ALLOC_COUNT)
  endif()
endfunction()
