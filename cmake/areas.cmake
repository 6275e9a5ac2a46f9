# qv_area_library(<target> <folder>... [RECURSE] [EXCLUDE <file>...] [DEPS <target>...])
# A static library of every .cpp/.c file in the folders (the folder itself only, unless RECURSE).
# Headers are included by their path from the source root: "platform/clock.h".
function(qv_area_library target)
  cmake_parse_arguments(A "RECURSE" "" "EXCLUDE;DEPS" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS A_UNPARSED_ARGUMENTS)
    if(A_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    endif()
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${target}.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// This area has no sources yet.\n")
    endif()
    set(srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

# qv_test_program(<target>): link a test program as a fixed-address executable. ctest starts a
# program per test, and a position-independent test program with the sanitizers holds about a
# million relative relocations that the loader applies at every start (a third of the CPU a
# test that does nothing costs); the program itself ships position-independent. Its own sources
# take QV_CHECK_PROGRAM_OPTIONS.
function(qv_test_program target)
  target_link_options(${target} PRIVATE -no-pie)
  target_compile_options(${target} PRIVATE ${QV_CHECK_PROGRAM_OPTIONS})
endfunction()

# qv_area_tests(<area>): one GoogleTest binary of every .cpp in tests/<area>, labelled <area>.
# ctest lists each binary's tests as it starts (by running it): a sanitizer build on a busy
# machine takes far longer than CMake's default 5 s for that, and a listing cut short fails the
# whole run. A test may take ten times as long as on a quiet machine before ctest ends it: the
# longest of them take some 30 s here when the whole suite runs at once.
function(qv_area_tests area)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs} ${CMAKE_SOURCE_DIR}/tests/sanitizer_defaults.cpp)
  target_compile_definitions(test_${area} PRIVATE QV_LSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/tests/lsan.supp")
  target_link_libraries(test_${area} PRIVATE qv_test_support qv_all GTest::gmock GTest::gtest_main)
  qv_test_program(test_${area})
  gtest_discover_tests(test_${area}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${area}
               ENVIRONMENT "${QV_TEST_ENV}"
               TIMEOUT 600)
endfunction()
