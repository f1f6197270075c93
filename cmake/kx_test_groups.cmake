# Run after a test program is linked (cmake -P): lists its tests and writes the
# ctest file that runs them in groups, one process per group.
#
# A process of the sanitizer build costs far more to start and end than most
# tests take, and a process caches fonts, codecs and the like for all its
# tests: run one by one, the tests cost several times the CPU of the same tests
# run a group to a process. A group is a suite, or a part of at most
# GROUP_SIZE of its tests; SERIAL tests run alone, each a group of its own.
#
# Inputs: PROGRAM, and SETTINGS, a file written when the build is configured
# that sets OUTPUT, PREFIX, WORKING_DIRECTORY, GROUP_SIZE, TIMEOUT (per test),
# PROPERTIES (set_tests_properties arguments for every group) and SERIAL
# (Suite.Case;...).

cmake_minimum_required(VERSION 3.22)
include("${SETTINGS}")

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                OUTPUT_VARIABLE _out RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${_rc}):\n${_out}")
endif()

# Comments after '#' (parameter values) may hold any character: cut them
# before the text becomes a list.
string(REGEX REPLACE " *#[^\n]*" "" _out "${_out}")
string(REPLACE ";" "" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")

set(_suites)
set(_suite "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    list(APPEND _suites "${_suite}")
    set(_tests_${_suite})
  elseif(_suite AND _line MATCHES "^  ([A-Za-z_0-9/]+)$")
    list(APPEND "_tests_${_suite}" "${_suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(_text "")
macro(_kx_group name filter count)
  math(EXPR _timeout "${TIMEOUT} * ${count}")
  if(_timeout GREATER 1800)
    set(_timeout 1800)
  endif()
  string(APPEND _text
    "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " TIMEOUT ${_timeout} COST ${count} ${PROPERTIES})\n")
endmacro()

foreach(_suite IN LISTS _suites)
  set(_kept)
  foreach(_test IN LISTS _tests_${_suite})
    if(_test IN_LIST SERIAL)
      _kx_group("${PREFIX}${_test}" "${_test}" 1)
      string(APPEND _text "set_tests_properties([==[${PREFIX}${_test}]==] PROPERTIES RUN_SERIAL TRUE)\n")
    else()
      list(APPEND _kept "${_test}")
    endif()
  endforeach()
  list(LENGTH _kept _n)
  if(_n EQUAL 0)
    continue()
  endif()
  math(EXPR _parts "(${_n} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  math(EXPR _last "${_parts} - 1")
  foreach(_part RANGE ${_last})
    math(EXPR _first "${_part} * ${GROUP_SIZE}")
    list(SUBLIST _kept ${_first} ${GROUP_SIZE} _group)
    list(LENGTH _group _count)
    list(JOIN _group ":" _filter)
    if(_parts EQUAL 1)
      set(_name "${PREFIX}${_suite}")
    else()
      math(EXPR _number "${_part} + 1")
      set(_name "${PREFIX}${_suite}.part${_number}of${_parts}")
    endif()
    _kx_group("${_name}" "${_filter}" ${_count})
  endforeach()
endforeach()

file(WRITE "${OUTPUT}" "${_text}")
