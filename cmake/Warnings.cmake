# One place for warnings and sanitizers; every target of ours links vesperlyn_options.
add_library(vesperlyn_options INTERFACE)
target_compile_options(vesperlyn_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  -Wno-missing-field-initializers)
# -pthread on every compile line (the GTK flags give it to most of them anyway): with one set of
# flags the libraries and the tests can share their precompiled headers.
target_compile_options(vesperlyn_options INTERFACE -pthread)
target_link_options(vesperlyn_options INTERFACE -pthread)
# In a unity batch every file is an included one, where GCC takes a test fixture of an anonymous
# namespace under a test class for a header mistake (-Wsubobject-linkage).
if(VESPERLYN_UNITY)
  target_compile_options(vesperlyn_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
if(VESPERLYN_WERROR)
  target_compile_options(vesperlyn_options INTERFACE -Werror)
  # GCC 12 at -O3 reports overruns inside libstdc++'s inlined string code that no input can reach
  # (a concatenation of temporaries, a moved string): warnings, not errors, in optimised builds.
  target_compile_options(vesperlyn_options INTERFACE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=array-bounds$<SEMICOLON>-Wno-error=stringop-overflow$<SEMICOLON>-Wno-error=stringop-overread$<SEMICOLON>-Wno-error=restrict>)
endif()
# GCC 12's optimiser reports overruns and overlaps inside libstdc++'s own string code that no input
# can reach (known false positives, fixed in GCC 13). A forced first header quiets them for the
# lines of the string headers alone, so the same warning in our code still shows. GCC 12 keeps no
# diagnostic pragma in a precompiled header, so such a build goes without them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND CMAKE_BUILD_TYPE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(vesperlyn_options INTERFACE
    "$<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_CURRENT_LIST_DIR}/gcc12_string_warnings.h>")
  set(VESPERLYN_PCH OFF)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/Clang.cmake)

if(VESPERLYN_SANITIZE STREQUAL "address")
  target_compile_options(vesperlyn_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vesperlyn_options INTERFACE -fsanitize=address,undefined)
elseif(VESPERLYN_SANITIZE STREQUAL "thread")
  target_compile_options(vesperlyn_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vesperlyn_options INTERFACE -fsanitize=thread)
elseif(NOT VESPERLYN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESPERLYN_SANITIZE must be empty, 'address' or 'thread'")
endif()

# What every library of the program's own code shares when it is built as a shared library:
# calls inside the library bind locally in optimised builds (exported functions stay inlinable;
# nobody interposes them), and a symbol missing from its link line is an error at the library's
# own link rather than in whichever executable loads it first. The library's references to its own
# functions (the inline and template ones included, which every vtable and std::function holds) are
# bound at link time too: the dynamic loader would otherwise look each of them up at every start.
function(vesperlyn_library_defaults name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-fno-semantic-interposition>)
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
    # Nothing reads the <target>_EXPORTS macro; without it the libraries share a precompiled header.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    vesperlyn_no_undefined(${name})
  endif()
endfunction()

# A symbol missing from a shared library's own link line is an error there, not in whichever
# executable loads it first. Clang's sanitized builds skip the check: Clang leaves its sanitizer
# runtimes to the executable, so a sanitized library keeps their symbols open. GCC links them into
# the library, and the sanitizer tree is the one GCC tree CI builds.
function(vesperlyn_no_undefined name)
  if(NOT VESPERLYN_SANITIZE OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# Adds a GoogleTest executable from a list of sources and registers its tests with CTest.
function(vesperlyn_add_test_executable name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vesperlyn_options ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  vesperlyn_precompile_test_headers(${name})
  # One label per executable ("unit" unless given): gtest_discover_tests flattens a list of labels.
  set(label unit)
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  vesperlyn_register_tests(${name} ${label})
endfunction()
