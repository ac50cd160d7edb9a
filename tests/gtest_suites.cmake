# Read by ctest (see live_gtest_entries in tests/CMakeLists.txt): one entry
# per test suite of a test program, `<program>.<Suite>`, running exactly the
# suite's tests that the filter picks. The program is asked for its tests
# (--gtest_list_tests) when its list is older than the program or than the
# file that includes this one; the list is kept beside it.
# Set by the includer: SUITES_PROGRAM, SUITES_PREFIX, SUITES_FILTER,
# SUITES_ARGS, SUITES_WORKING_DIRECTORY, SUITES_PROPERTIES, SUITES_LIST_FILE,
# SUITES_INCLUDER.
if(NOT EXISTS "${SUITES_PROGRAM}")
  add_test("${SUITES_PREFIX}_NOT_BUILT" "${SUITES_PREFIX}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${SUITES_LIST_FILE}" OR NOT "${SUITES_LIST_FILE}" IS_NEWER_THAN "${SUITES_PROGRAM}"
   OR NOT "${SUITES_LIST_FILE}" IS_NEWER_THAN "${SUITES_INCLUDER}")
  set(filter)
  if(SUITES_FILTER)
    set(filter "--gtest_filter=${SUITES_FILTER}")
  endif()
  execute_process(COMMAND "${SUITES_PROGRAM}" --gtest_list_tests ${filter}
                  WORKING_DIRECTORY "${SUITES_WORKING_DIRECTORY}" TIMEOUT 60
                  OUTPUT_VARIABLE listed ERROR_VARIABLE said RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SUITES_PROGRAM} --gtest_list_tests failed (${result}):\n${listed}\n${said}")
  endif()
  # "Suite." lines, each followed by "  Test" lines; parameters and types
  # come as "  # ..." comments, which are no part of a name.
  string(REGEX REPLACE "[ \t]+#[^\n]*" "" listed "${listed}")
  string(REPLACE ";" "" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(tests_of_${suite})
    elseif(suite AND line MATCHES "^  ([^ ]+)$")
      list(APPEND tests_of_${suite} "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(script "")
  foreach(suite IN LISTS suites)
    list(LENGTH tests_of_${suite} count)
    if(count EQUAL 0)
      continue()
    endif()
    list(JOIN tests_of_${suite} ":" picked)
    string(APPEND script "add_test([==[${SUITES_PREFIX}.${suite}]==] [==[${SUITES_PROGRAM}]==]"
                         " [==[--gtest_filter=${picked}]==]")
    foreach(arg IN LISTS SUITES_ARGS)
      string(APPEND script " [==[${arg}]==]")
    endforeach()
    string(APPEND script ")\nset_tests_properties([==[${SUITES_PREFIX}.${suite}]==] PROPERTIES"
                         " WORKING_DIRECTORY [==[${SUITES_WORKING_DIRECTORY}]==] ${SUITES_PROPERTIES})\n")
  endforeach()
  file(WRITE "${SUITES_LIST_FILE}" "${script}")
endif()
include("${SUITES_LIST_FILE}")
