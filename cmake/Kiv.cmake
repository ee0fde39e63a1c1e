# Helpers that turn a directory into its library target and its test binary. A target is named
# after its directory relative to the repository root with "/" replaced by "_"
# (libs/base -> libs_base, orvane/internal/packstream -> orvane_internal_packstream).

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)

function(kiv_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# kiv_library(SOURCES a.cc b.cc DEPS other_target ...)
# Builds the directory's library; header-only when SOURCES is empty.
function(kiv_library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kiv_target_name(name)
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# kiv_test(SOURCES a_test.cc ... DEPS target ...)
# Builds the directory's test binary (<target>_test) on GoogleTest and registers it with CTest.
function(kiv_test)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kiv_target_name(name)
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(KIV_TSAN)
    # Only the concurrent code's tests are built and registered under ThreadSanitizer.
    if(NOT name MATCHES "${KIV_TSAN_TESTS}")
      set_target_properties(${name}_test PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY KIV_TSAN_TEST_TARGETS ${name}_test)
  endif()
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "KIV_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
