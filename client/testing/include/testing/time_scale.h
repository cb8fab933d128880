#pragma once
// How many times longer the tests' real-time limits are in this build: under the thread sanitizer
// the program, its web view and the children they start run several times slower than in the other
// trees, and a limit only says when a test has hung.
namespace vtest {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#else
inline constexpr int kTimeScale = 1;
#endif

}  // namespace vtest
