# Run by the build after a test program links (cmake -P): lists its tests and
# writes the ctest file that runs them, one process per test suite. Under the
# sanitizers a process start alone costs a test program half a second (the
# runtime registers and at exit scans a million globals), which one process per
# test paid a thousand times.
#   -D PROGRAM=path       the test program
#   -D OUTPUT=path        the ctest file to write
#   -D APART=a,b          suites whose tests each run in a process of their own:
#                         they share one process-wide thing that a test takes
#                         for itself (a fixed port, the desktop's running copy)
#   -D PROPERTIES=...     set_tests_properties arguments for every test, as one
#                         string ("ENVIRONMENT [==[A=1]==]")
#   -D TIMEOUT=seconds    how long listing may take
#   -D RECORD=folder      where each test writes GoogleTest's XML record of its
#                         cases, NAME.xml (a "/" of the name written "_")
# A suite is a test named after it that runs Suite.*; a test of a suite kept
# apart is named Suite.Test, as GoogleTest names it. Each test's record has a
# file of its own: tests of one program that ran side by side would otherwise
# write one file.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  TIMEOUT ${TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${status}):\n${listing}${listing_errors}")
endif()

string(REPLACE "," ";" APART "${APART}")
set(script "")
# A ctest test NAME that runs the program's tests that FILTER selects.
function(add_to_script name filter)
  string(REPLACE "/" "_" record "${name}")
  string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==]"
                       " [==[--gtest_output=xml:${RECORD}/${record}.xml]==])\n"
                       "set_tests_properties([==[${name}]==] PROPERTIES ${PROPERTIES})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()
set(suite "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A comment follows a typed or parameterized name: "Name/0.  # TypeParam = int".
  string(REGEX REPLACE "[ \t]*#.*$" "" line "${line}")
  if(line MATCHES "^([^ \t].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST APART AND NOT suite MATCHES "^DISABLED_")
      add_to_script("${suite}" "${suite}.*")
    endif()
  elseif(line MATCHES "^[ \t]+([^ \t]+)$" AND suite IN_LIST APART)
    set(test "${suite}.${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      add_to_script("${test}" "${test}")
    endif()
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
