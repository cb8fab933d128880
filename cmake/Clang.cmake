# Clang beside GCC (the fuzz build needs it). Debian's libstdc++ 12 offers std::expected only to
# compilers announcing C++20 concepts in full (__cpp_concepts >= 202002); Clang 16 to 18 implement
# what <expected> needs but still announce 201907, so the macro is raised for them. Older Clangs
# cannot compile <expected> at all.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  # Non-trivial members, moved and copied: older Clangs fail exactly there.
  set(vesperlyn_expected_probe "#include <expected>\n#include <string>\nstd::expected<std::string, std::string> f() { return std::string(\"a\"); }\nint main() { auto r = f(); auto c = r; return c->size() == 1 ? 0 : 1; }\n")
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
  check_cxx_source_compiles("${vesperlyn_expected_probe}" VESPERLYN_CLANG_HAS_EXPECTED)
  if(NOT VESPERLYN_CLANG_HAS_EXPECTED)
    set(CMAKE_REQUIRED_FLAGS "-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L")
    check_cxx_source_compiles("${vesperlyn_expected_probe}" VESPERLYN_CLANG_EXPECTED_WITH_CONCEPTS)
    if(NOT VESPERLYN_CLANG_EXPECTED_WITH_CONCEPTS)
      message(FATAL_ERROR "Clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile std::expected from this "
                          "libstdc++; use Clang 16 or later (Debian: clang-16)")
    endif()
    target_compile_options(vesperlyn_options INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
  unset(CMAKE_REQUIRED_FLAGS)
endif()
