# What keeps the build fast and small as the program grows: the compiler cache, a fast linker,
# precompiled outside headers and, where nobody steps through a debugger (CI), line tables only.

# Compilations that use a precompiled header are cached only with these sloppinesses: ccache cannot
# see which macros or time stamps the precompiled header depends on.
find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
if(CCACHE_PROGRAM AND ENV_PROGRAM)
  set(launcher ${ENV_PROGRAM}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()

# lld links the shared library of the whole program several times faster than the BFD linker. A
# versioned lld (Debian's lld-16) is taken before the default one (14): it links the sanitizer tree's
# library in half the time, and from version 15 it packs the relative relocations (RELR), a third of
# that library's size on disk (the sanitizer checks' data holds millions of addresses).
set(VESPERLYN_LINKER "lld" CACHE STRING "Linker for -fuse-ld= (lld, gold, bfd); falls back to the default when missing")
if(VESPERLYN_LINKER)
  include(CheckLinkerFlag)
  set(linker_prefix "")
  if(VESPERLYN_LINKER STREQUAL "lld")
    foreach(v 19 18 17 16 15)
      if(EXISTS /usr/lib/llvm-${v}/bin/ld.lld)
        # -B makes the compiler driver take this folder's ld.lld for -fuse-ld=lld.
        set(linker_prefix "-B/usr/lib/llvm-${v}/bin")
        break()
      endif()
    endforeach()
  endif()
  set(CMAKE_REQUIRED_LINK_OPTIONS ${linker_prefix})
  check_linker_flag(CXX "-fuse-ld=${VESPERLYN_LINKER}" VESPERLYN_HAVE_LINKER_${VESPERLYN_LINKER})
  if(VESPERLYN_HAVE_LINKER_${VESPERLYN_LINKER})
    add_link_options(${linker_prefix} "-fuse-ld=${VESPERLYN_LINKER}")
    # lld 14 only warns about the option it does not know, so only a versioned one is asked.
    if(linker_prefix)
      set(CMAKE_REQUIRED_LINK_OPTIONS ${linker_prefix} "-fuse-ld=${VESPERLYN_LINKER}")
      check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VESPERLYN_HAVE_RELR)
    endif()
    if(VESPERLYN_HAVE_RELR)
      add_link_options("-Wl,-z,pack-relative-relocs")
    endif()
  else()
    message(STATUS "Linker ${VESPERLYN_LINKER} not found; using the default one")
  endif()
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
# Crash reports and the journal name the running build by its ELF build-id note, which lld (unlike
# Debian's default linker) writes only when asked.
add_link_options("-Wl,--build-id=sha1")

# Debug information of debug builds: "full" (-g) or "lines" (-g1: file and line for stack traces
# and sanitizer reports, a fraction of the disk).
set(VESPERLYN_DEBUG_INFO "full" CACHE STRING "Debug information in debug builds: full or lines")
if(VESPERLYN_DEBUG_INFO STREQUAL "lines")
  set(CMAKE_C_FLAGS_DEBUG "-g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
elseif(NOT VESPERLYN_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VESPERLYN_DEBUG_INFO must be 'full' or 'lines'")
endif()

# Precompiled headers: only outside headers that never change with our code (the JSON library, fmt,
# GoogleTest, the common standard headers), so editing one of our headers rebuilds no more than it
# did. One header serves each library; all test executables share one, built once by
# vesperlyn_test_pch. GCC drops a precompiled header when a file is compiled with other
# code-generation flags (-pthread, -fPIC against -fPIE) or macros the header tests; CMake adds
# -Winvalid-pch, which says so (a warning, never an error: the file still compiles, only slower).
option(VESPERLYN_PCH "Precompile the outside headers most files include" ON)
set(VESPERLYN_PCH_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(VESPERLYN_PCH_TEST_HEADERS ${VESPERLYN_PCH_LIBRARY_HEADERS} <fstream> <gtest/gtest.h>)

# Gives a library of ours the library header set (or reuses the one of another library with the
# same flags: vesperlyn_precompile_library_headers(<target> [REUSE_FROM <other>])).
function(vesperlyn_precompile_library_headers name)
  cmake_parse_arguments(ARG "" "REUSE_FROM" "" ${ARGN})
  if(NOT VESPERLYN_PCH)
    return()
  endif()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${name} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    target_precompile_headers(${name} PRIVATE ${VESPERLYN_PCH_LIBRARY_HEADERS})
  endif()
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-error=invalid-pch>)
endfunction()

# The test executables' shared header, compiled once with the flags a test executable of the
# program gets (it links what they link).
function(vesperlyn_test_pch_owner)
  if(NOT VESPERLYN_PCH OR TARGET vesperlyn_test_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/generated/vesperlyn_test_pch.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Owner of the test executables' precompiled header.\n")
  endif()
  add_library(vesperlyn_test_pch OBJECT ${source})
  # Executables compile with -fPIE, and the header must match.
  set_target_properties(vesperlyn_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vesperlyn_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(vesperlyn_test_pch PRIVATE
    vesperlyn_options vesperlyn_testing vesperlyn_app_lib GTest::gmock GTest::gtest)
  target_precompile_headers(vesperlyn_test_pch PRIVATE ${VESPERLYN_PCH_TEST_HEADERS})
endfunction()

# Every test executable reuses the shared header, those that define macros of their own too (paths of
# the stand-in servers and probes): GCC accepts a precompiled header under extra command-line macros
# that the header never mentions, and -Winvalid-pch names any that it does.
function(vesperlyn_precompile_test_headers name)
  if(NOT VESPERLYN_PCH)
    return()
  endif()
  vesperlyn_test_pch_owner()
  target_precompile_headers(${name} REUSE_FROM vesperlyn_test_pch)
  # The header is compiled with the macros that vesperlyn_testing passes on (fmt's, and cpp-httplib's
  # among its flags); GCC drops it for a file compiled without them, so an executable that does not
  # link that library gets the macros alone.
  get_target_property(libs ${name} LINK_LIBRARIES)
  if(NOT "vesperlyn_testing" IN_LIST libs)
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:vesperlyn_testing,INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:PkgConfig::HTTPLIB,INTERFACE_COMPILE_OPTIONS>)
  endif()
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-error=invalid-pch>)
endfunction()
