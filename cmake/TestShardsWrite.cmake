# Run after a test executable's link (cmake -P, see TestShards.cmake): lists its tests and writes
# the CTest file of its shards to OUTPUT.
execute_process(
  COMMAND ${EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIR}
  TIMEOUT 60
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# "Suite.\n  Test\n" lines; a typed or parameterised one carries "  # TypeParam = ..." after it.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(tests "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(suite STREQUAL "")
      message(FATAL_ERROR "${EXECUTABLE}: test ${test} listed before its suite")
    endif()
    # A disabled test never runs unless asked for; CTest lists none either way.
    if(NOT suite MATCHES "^(.*/)?DISABLED_" AND NOT test MATCHES "^DISABLED_")
      list(APPEND tests "${suite}${test}")
    endif()
  elseif(line MATCHES "^([^ ]+\\.)$")
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(LENGTH tests count)
set(content "")
if(count EQUAL 0)
  string(APPEND content "add_test([==[${NAME}_HAS_NO_TESTS]==] ${NAME}_HAS_NO_TESTS)\n")
else()
  math(EXPR shards "(${count} + ${SHARD_SIZE} - 1) / ${SHARD_SIZE}")
  math(EXPR last "${shards} - 1")
  foreach(k RANGE ${last})
    # Consecutive runs of nearly equal length: a suite's tests stay together, as in a whole run.
    math(EXPR from "${k} * ${count} / ${shards}")
    math(EXPR to "(${k} + 1) * ${count} / ${shards}")
    math(EXPR n "${to} - ${from}")
    list(SUBLIST tests ${from} ${n} part)
    list(JOIN part ":" filter)
    math(EXPR number "${k} + 1")
    math(EXPR timeout "${TIMEOUT} + (${n} - 1) * ${EXTRA_TIMEOUT}")
    math(EXPR cost "${n} * ${COST_PER_TEST}")
    set(test_name "${NAME}/${number}of${shards}")
    string(APPEND content
      "add_test([==[${test_name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
      " LABELS [==[${LABEL}]==] TIMEOUT ${timeout} COST ${cost} PROCESSORS ${PROCESSORS})\n")
  endforeach()
endif()
file(WRITE "${OUTPUT}" "${content}")
