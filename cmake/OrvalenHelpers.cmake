# Sources are globbed when CMake configures, not re-checked on every build, so that a
# built tree stays up to date (`ninja -n` has nothing to do); a new or removed source
# file is picked up by the next configure (`make build` and scripts/run-tests do one).

# orvalen_library(<target> <dir> [DEPS ...])
# Builds every .cpp under <dir> into a static library whose include root is <dir>.
function(orvalen_library target dir)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources ${dir}/*.cpp)
  set(scope PUBLIC)
  if(sources)
    add_library(${target} STATIC ${sources})
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT ${dir})
  endif()
  target_include_directories(${target} ${scope} ${ARG_INCLUDE_ROOT})
  target_link_libraries(${target} ${scope} ${ARG_DEPS})
endfunction()

# orvalen_test_tree(<prefix> <tests-dir> DEPS ...)
# One test executable per subfolder of <tests-dir> (and one for files directly in it),
# so a subsystem's tests build and run on their own: <prefix>_<subfolder>_tests.
# A subfolder may hold a CMakeLists.txt of its own instead, for tests that need more.
function(orvalen_test_tree prefix tests_dir)
  if(NOT ORVALEN_TESTS OR NOT EXISTS ${tests_dir})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB top_sources ${tests_dir}/*_test.cpp)
  if(top_sources)
    orvalen_test(${prefix}_tests SOURCES ${top_sources} DEPS ${ARG_DEPS})
  endif()
  file(GLOB children LIST_DIRECTORIES true ${tests_dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      get_filename_component(name ${child} NAME)
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child} ${CMAKE_CURRENT_BINARY_DIR}/tests/${name})
      else()
        file(GLOB_RECURSE sources ${child}/*.cpp)
        if(sources)
          orvalen_test(${prefix}_${name}_tests SOURCES ${sources} DEPS ${ARG_DEPS})
        endif()
      endif()
    endif()
  endforeach()
endfunction()

# orvalen_test(<target> SOURCES ... DEPS ... [LABELS ...])
function(orvalen_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  # Shared test helpers (tests/support) are included as "support/...", never by
  # climbing out of a tree; the broker's come from orvalen_broker_test_support.
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} orvalen_test_support GTest::gtest GTest::gmock
                                          GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ORVALEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVALEN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
