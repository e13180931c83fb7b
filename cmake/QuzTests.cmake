# How test programs are made and registered with CTest.
#
#   quz_test_program(NAME SOURCES file... [LIBRARIES lib...]
#                    [TIMEOUT seconds-per-case] [ENVIRONMENT VAR=value])
#
# A test program links the test support archive (tests/support, only the
# members it uses), the library it tests and GoogleTest's main, plus the
# sanitizer defaults of every test program. It is linked at a fixed
# address (-no-pie): a sanitizer build of the library carries close to a
# million address constants (the checks' source locations), which a
# position-independent program relocates at every start.
#
# Its tests are registered after it is linked, one CTest test per
# GoogleTest suite (cmake/QuzSuites.cmake says why).
#
# Its test files are compiled QUZ_TEST_UNITY_BATCH at a time as one
# translation unit (0 or 1: each on its own). A test file's cost is
# mostly GoogleTest's templates and the standard library, compiled again
# for every file; a batch compiles them once, in half the time of its
# files apart. Each file is wrapped in a namespace of its own (named by
# CMake's per-file unique id), so helpers of the same name in two files do
# not meet; the headers of all files of the program are included before,
# outside those namespaces (a generated prelude: the preprocessor lines
# before each file's first declaration, written at build time by
# cmake/QuzPrelude.cmake, so that an #include added to a test file is in
# its batch's prelude at the next build). A diagnostic still names the
# test file and its line.
#
# Each CTest test says how many of ctest's slots it takes (PROCESSORS): a
# test keeps a core busy and takes QUZ_TEST_CPU_SLOTS slots, unless its
# program is made while QUZ_TEST_WAITING is on (the end-to-end programs,
# tests/e2e): their time goes to waiting on the daemon, its peers and
# their time-outs, and each takes one slot. ctest -j with
# QUZ_TEST_CPU_SLOTS slots per core (as `make test` and `make tsan` run
# it) thus keeps the cores busy with as many busy tests as there are cores
# and, beside them or instead, that many waiting ones more per core.
#
# In the ThreadSanitizer build (QUZ_TSAN) a program is made only of the
# test files that define a suite of tests/tsan_suites.txt, and a program
# without one is not made at all: that build runs those suites only.

include_guard(GLOBAL)

set(QUZ_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together as one translation unit (0 or 1: each on its own)")

set(QUZ_TEST_CPU_SLOTS 4 CACHE STRING "ctest slots per core; a test that keeps a core busy takes that many (see QUZ_TEST_WAITING)")
set(QUZ_TEST_WAITING OFF)

set(QUZ_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuzSuites.cmake)
set(QUZ_PRELUDE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuzPrelude.cmake)

# The sanitizer defaults (tests/support/sanitizer_options.cpp) must be in
# every program, though nothing calls them: the runtime looks them up.
add_library(quz_sanitizer_options OBJECT ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_options.cpp)

# The rest of tests/support, as an archive.
file(GLOB quz_support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER quz_support_sources EXCLUDE REGEX "/sanitizer_options\\.cpp$")
add_library(quz_testsupport STATIC ${quz_support_sources})
target_include_directories(quz_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(quz_testsupport PUBLIC quz_deps GTest::gtest)
# Where its scripts are, whatever directory a test runs in (a compiler
# cache may make __FILE__ relative).
target_compile_definitions(quz_testsupport PRIVATE QUZ_TESTSUPPORT_DIR="${CMAKE_SOURCE_DIR}/tests/support")

if(QUZ_TSAN)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tsan_suites.txt)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/tsan_suites.txt quz_tsan_lines)
  set(quz_tsan_suites)
  foreach(line IN LISTS quz_tsan_lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX MATCHALL "[^ \t]+" words "${line}")
    foreach(suite IN LISTS words)
      # A parameterised suite is listed with its instantiation's prefix.
      string(REGEX REPLACE "^.*/" "" suite "${suite}")
      list(APPEND quz_tsan_suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES quz_tsan_suites)
  list(JOIN quz_tsan_suites "|" quz_tsan_alternatives)
  set(QUZ_TSAN_DEFINES "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*(${quz_tsan_alternatives})[ \t\r\n]*,")
endif()

function(quz_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "SOURCES;LIBRARIES;ENVIRONMENT")
  set(sources ${arg_SOURCES})
  if(QUZ_TSAN)
    set(sources)
    foreach(src IN LISTS arg_SOURCES)
      # Which files define a listed suite is read again when one changes.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
      file(READ ${src} text)
      if(text MATCHES "${QUZ_TSAN_DEFINES}")
        list(APPEND sources ${src})
      endif()
    endforeach()
    if(NOT sources)
      return()
    endif()
  endif()

  add_executable(${name} ${sources})
  list(LENGTH sources count)
  if(QUZ_TEST_UNITY_BATCH GREATER 1 AND count GREATER 1)
    quz_test_unity(${name} ${sources})
  endif()
  target_link_libraries(${name} PRIVATE quz_sanitizer_options ${arg_LIBRARIES} GTest::gtest_main)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${name} PRIVATE -no-pie)

  set(slots ${QUZ_TEST_CPU_SLOTS})
  if(QUZ_TEST_WAITING)
    set(slots 1)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND}
            -D PROGRAM=$<TARGET_FILE:${name}> -D NAME=${name} -D OUT=${ctest_file}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=${arg_TIMEOUT}
            -D ENVIRONMENT=${arg_ENVIRONMENT} -D PROCESSORS=${slots}
            -P ${QUZ_SUITES_SCRIPT}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The unity batches of test program NAME made of SOURCES (see the top).
function(quz_test_unity name)
  set(prelude ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_prelude.h)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_sources.txt)
  list(JOIN ARGN "\n" listing)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listing}\n" @ONLY)
  add_custom_command(OUTPUT ${prelude}
    COMMAND ${CMAKE_COMMAND} -D NAME=${name} -D SOURCES_FILE=${list_file} -D OUT=${prelude}
            -P ${QUZ_PRELUDE_SCRIPT}
    DEPENDS ${ARGN} ${list_file} ${QUZ_PRELUDE_SCRIPT}
    COMMENT "Prelude of the unity batches of ${name}"
    VERBATIM)
  # A target of its own, so that the prelude is written at the start of a
  # build, not after the libraries the program links (a custom command of
  # the program itself would wait for them, and its compiles with it).
  add_custom_target(${name}_prelude DEPENDS ${prelude})
  add_dependencies(${name} ${name}_prelude)
  # A fixture in a file's anonymous namespace is the base of its tests,
  # which now sit in the file's named namespace: GCC takes the file for a
  # header and warns of a type with internal linkage in the base of one
  # with external linkage. Both stay inside the batch.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${QUZ_TEST_UNITY_BATCH}
    UNITY_BUILD_UNIQUE_ID QUZ_UNITY_FILE
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#include \"${prelude}\"\nnamespace QUZ_UNITY_FILE {"
    UNITY_BUILD_CODE_AFTER_INCLUDE "} // namespace QUZ_UNITY_FILE")
endfunction()
