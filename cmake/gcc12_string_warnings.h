// Forced first into every C++ file of an optimised GCC 12 build (cmake/Warnings.cmake). GCC 12's
// -Warray-bounds, -Wrestrict, -Wmaybe-uninitialized and -Wstringop-overflow/-overread report
// overlaps and overruns inside libstdc++'s inlined string code that no input can reach (a
// concatenation of temporaries, an insert at the front, the payload of an optional string; fixed
// in GCC 13).
// The warnings are quieted only for the code of these headers: a diagnostic pragma applies to the
// lines it encloses, so the same warnings in our own code still stand out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <optional>
#include <string>
#include <string_view>
#pragma GCC diagnostic pop
