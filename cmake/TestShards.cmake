# Registers a GoogleTest executable with CTest: one CTest entry per test (gtest_discover_tests), or,
# with VESPERLYN_TEST_SHARDS, one entry per shard of about VESPERLYN_TEST_SHARD_SIZE tests run in one
# process. A process of the sanitizer tree spends 0.5 to 1 s relocating the check data of the
# program's library before its first test, which one process per test pays about 2,000 times.
#
# The shards are cut after the build, from the executable's own --gtest_list_tests (the same moment
# gtest_discover_tests lists it), into runs of consecutive tests, each named on the command line
# (--gtest_filter), never through GTEST_SHARD_* variables, which children inherit: tests that start
# their own executable again for one case would find themselves sharded too. A shard fails when one
# of its tests fails (GoogleTest names it in the output), is retried whole by --repeat, keeps the
# executable's label, and may take the per-test timeout plus VESPERLYN_TEST_SHARD_EXTRA_TIMEOUT
# seconds for each further test. A display test opens windows and takes seconds: each has a process
# of its own and starts before the short ones, so that none is left running alone at the end. It
# also keeps two processors busy (the program, its web page's process, the X server), and is counted
# as two, so that a run never starts as many of them as there are processors: on a machine of eight,
# eight pages at once starved the program's own short waits (a five-second device query, a walk's
# minute).
option(VESPERLYN_TEST_SHARDS "Run each test executable's tests in a few processes, not one per test" OFF)
set(VESPERLYN_TEST_SHARD_SIZE 20 CACHE STRING "Tests per process when VESPERLYN_TEST_SHARDS is on")
set(VESPERLYN_TEST_TIMEOUT 600 CACHE STRING "Seconds one test may take")
set(VESPERLYN_TEST_SHARD_EXTRA_TIMEOUT 30 CACHE STRING "Seconds a shard gets for each test after its first")

set(VESPERLYN_TEST_SHARDS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestShardsWrite.cmake)

# The thread sanitizer's tree runs several times slower: its limits grow as the tests' own real-time
# limits do there (client/testing/include/testing/time_scale.h).
set(VESPERLYN_TEST_TIME_SCALE 1)
if(VESPERLYN_SANITIZE STREQUAL "thread")
  set(VESPERLYN_TEST_TIME_SCALE 5)
endif()

function(vesperlyn_register_tests name label)
  math(EXPR test_timeout "${VESPERLYN_TEST_TIMEOUT} * ${VESPERLYN_TEST_TIME_SCALE}")
  math(EXPR extra_timeout "${VESPERLYN_TEST_SHARD_EXTRA_TIMEOUT} * ${VESPERLYN_TEST_TIME_SCALE}")
  set(processors 1)
  if(label STREQUAL "display")
    set(processors 2)
  endif()
  if(NOT VESPERLYN_TEST_SHARDS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT ${test_timeout} PROCESSORS ${processors})
    return()
  endif()
  set(size ${VESPERLYN_TEST_SHARD_SIZE})
  set(cost 1)
  if(label STREQUAL "display")
    set(size 1)
    set(cost 100)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(shards_file ${base}_shards.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${shards_file}
    COMMAND ${CMAKE_COMMAND}
            -D "EXECUTABLE=$<TARGET_FILE:${name}>"
            -D "NAME=${name}"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "LABEL=${label}"
            -D "SHARD_SIZE=${size}"
            -D "COST_PER_TEST=${cost}"
            -D "TIMEOUT=${test_timeout}"
            -D "EXTRA_TIMEOUT=${extra_timeout}"
            -D "PROCESSORS=${processors}"
            -D "OUTPUT=${shards_file}"
            -P ${VESPERLYN_TEST_SHARDS_SCRIPT}
    VERBATIM)
  set(include_file ${base}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${shards_file}\")\n"
    "  include(\"${shards_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
