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
# In the ThreadSanitizer build (QUZ_TSAN) a program is made only of the
# test files that define a suite of tests/tsan_suites.txt, and a program
# without one is not made at all: that build runs those suites only.

include_guard(GLOBAL)

set(QUZ_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuzSuites.cmake)

# The sanitizer defaults (tests/support/sanitizer_options.cpp) must be in
# every program, though nothing calls them: the runtime looks them up.
add_library(quz_sanitizer_options OBJECT ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_options.cpp)

# The rest of tests/support, as an archive.
file(GLOB quz_support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER quz_support_sources EXCLUDE REGEX "/sanitizer_options\\.cpp$")
add_library(quz_testsupport STATIC ${quz_support_sources})
target_include_directories(quz_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(quz_testsupport PUBLIC quz_deps GTest::gtest)

if(QUZ_TSAN)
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
  target_link_libraries(${name} PRIVATE quz_sanitizer_options ${arg_LIBRARIES} GTest::gtest_main)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${name} PRIVATE -no-pie)

  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND}
            -D PROGRAM=$<TARGET_FILE:${name}> -D NAME=${name} -D OUT=${ctest_file}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=${arg_TIMEOUT}
            -D ENVIRONMENT=${arg_ENVIRONMENT}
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

