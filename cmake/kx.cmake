# kx_add_library(<name> <dir> [EXCLUDE <regex>]): a static library of every
# .cpp/.c below <dir>, tests/ and fuzz/ (and paths matching EXCLUDE) left out.
# New modules only add files; no list to edit.
function(kx_add_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "/(tests|fuzz)/")
  if(ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT _srcs)
    # A subsystem with no sources of its own still links.
    set(_srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_srcs} "")
  endif()
  add_library(${name} STATIC ${_srcs})
endfunction()

# Test files compile several to a unit: most of a test file's compile time
# goes to the test framework's headers and the templates every file
# instantiates again, which a unit compiles once (eight files: 12 CPU-s
# against 33 one by one). Each file keeps its helpers in a namespace of its
# own (an unnamed one, or one named after the file where two files share a
# helper's name). 0 compiles them one by one.
set(KX_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled in one unit (0: one by one)")

# kx_add_tests(<subsystem> <dir> LIBS ...): one test binary of every .cpp in <dir>,
# its tests run in groups (kx_discover_tests) and labelled <subsystem>.
# SERIAL names tests (Suite.Case) that judge real-time playback by what the
# CPU manages: they run alone, not beside the other tests.
# KX_TEST_SUITES_<subsystem>, a list of suite names, builds only the files that
# hold those suites (and the files with no tests: shared helpers); a build that
# runs a few suites of a big binary then compiles no more than it needs.
function(kx_add_tests subsystem dir)
  if(NOT KX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SERIAL" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(KX_TEST_SUITES_${subsystem})
    string(REPLACE ";" "|" _suites "${KX_TEST_SUITES_${subsystem}}")
    set(_kept)
    foreach(_src ${_srcs})
      file(STRINGS ${_src} _any REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
      file(STRINGS ${_src} _wanted REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST)\\((${_suites}) *,")
      if(_wanted OR NOT _any)
        list(APPEND _kept ${_src})
      endif()
    endforeach()
    set(_srcs ${_kept})
  endif()
  if(NOT _srcs)
    return()
  endif()
  set(_bin ${subsystem}_tests)
  add_executable(${_bin} ${_srcs})
  if(KX_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${_bin} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KX_TEST_UNITY_BATCH})
  endif()
  target_link_libraries(${_bin} PRIVATE ${ARG_LIBS} testing_support GTest::gtest GTest::gtest_main)
  kx_discover_tests(${_bin} PREFIX "${subsystem}." TIMEOUT 300
    PROPERTIES LABELS ${subsystem} ENVIRONMENT KX_BACKEND=headless
    SERIAL ${ARG_SERIAL})
endfunction()

# kx_discover_tests(<target> PREFIX <p> TIMEOUT <s> PROPERTIES ... [SERIAL ...]):
# once <target> is linked, its tests become ctest tests of a group each (a
# suite, or a part of a big suite; cmake/kx_test_groups.cmake says why), named
# "<p><Suite>" or "<p><Suite>.part<i>of<n>"; a SERIAL test (Suite.Case) is
# "<p><Suite>.<Case>" and runs alone. TIMEOUT is per test in the group.
set(KX_TEST_GROUP_SIZE 8 CACHE STRING "At most this many tests run in one test process")
function(kx_discover_tests target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "PROPERTIES;SERIAL" ${ARGN})
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(_settings ${_dir}/${target}_groups_settings.cmake)
  set(_groups ${_dir}/${target}_groups.cmake)
  set(_include ${_dir}/${target}_groups_include.cmake)
  list(JOIN ARG_PROPERTIES " " _props)
  file(WRITE ${_settings}
    "set(OUTPUT [==[${_groups}]==])\n"
    "set(PREFIX [==[${ARG_PREFIX}]==])\n"
    "set(WORKING_DIRECTORY [==[${_dir}]==])\n"
    "set(GROUP_SIZE ${KX_TEST_GROUP_SIZE})\n"
    "set(TIMEOUT ${ARG_TIMEOUT})\n"
    "set(PROPERTIES [==[${_props}]==])\n"
    "set(SERIAL [==[${ARG_SERIAL}]==])\n")
  file(WRITE ${_include}
    "if(EXISTS [==[${_groups}]==])\n"
    "  include([==[${_groups}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${target}> -D SETTINGS=${_settings}
            -P ${CMAKE_SOURCE_DIR}/cmake/kx_test_groups.cmake
    BYPRODUCTS ${_groups}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()

# kx_add_fuzzers(<subsystem> <dir> LIBS ...): one libFuzzer binary per .cpp in
# <dir>, named fuzz_<subsystem>_<file>, all in <build>/fuzzers.
function(kx_add_fuzzers subsystem dir)
  if(NOT KX_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(_src ${_srcs})
    get_filename_component(_stem ${_src} NAME_WE)
    set(_bin fuzz_${subsystem}_${_stem})
    add_executable(${_bin} ${_src})
    target_link_libraries(${_bin} PRIVATE ${ARG_LIBS})
    target_link_options(${_bin} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${_bin} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  endforeach()
endfunction()

# kx_add_benchmarks(<dir> LIBS ...): one Google Benchmark binary per .cpp in
# <dir>, all in <build>/benchmarks; bench/run runs them and prints ratios.
function(kx_add_benchmarks dir)
  if(NOT KX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(_src ${_srcs})
    get_filename_component(_stem ${_src} NAME_WE)
    add_executable(bench_${_stem} ${_src})
    target_link_libraries(bench_${_stem} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
    set_target_properties(bench_${_stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  endforeach()
endfunction()
