#pragma once
// Errors are values: a fixed English text the user or caller sees unchanged, and, where the
// failure has a machine-readable name, a snake-case reason code.
#include <expected>
#include <string>
#include <utility>

namespace core {

struct Error {
  std::string message;
  std::string reason_code;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string reason) : message(std::move(msg)), reason_code(std::move(reason)) {}

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, std::string reason) {
  return std::unexpected(Error(std::move(message), std::move(reason)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Text of errno as the operating system words it ("No such file or directory (os error 2)").
std::string os_error_text(int err);
// An error whose message is that text.
inline Error os_error(int err) { return Error(os_error_text(err)); }

namespace detail {
// The value of a checked result, through a function without [[nodiscard]]: a TRY whose value is
// not used (a Status, or a result read only to be checked) then warns with no compiler (Clang
// warns about the standard library's operator* as the last expression of a statement expression).
template <class E>
decltype(auto) try_value(E&& result) {
  return *std::forward<E>(result);
}
}  // namespace detail

}  // namespace core

// Propagates the error of a Result/Status; evaluates to the value (or void). A named result is
// copied from, a temporary moved from. Each expansion gets its own variable name, so TRY nests.
#define CORE_TRY_CAT2(a, b) a##b
#define CORE_TRY_CAT(a, b) CORE_TRY_CAT2(a, b)
#define CORE_TRY_IMPL(expr, var)                                     \
  __extension__({                                                    \
    auto&& var = (expr);                                             \
    if (!var) return std::unexpected(var.error());                   \
    ::core::detail::try_value(std::forward<decltype(var)>(var));    \
  })
#define TRY(expr) CORE_TRY_IMPL(expr, CORE_TRY_CAT(try_result_, __COUNTER__))

// For results whose failure would be a programmer error.
#define MUST(expr)                                                  \
  __extension__({                                                   \
    auto&& must_result_ = (expr);                                   \
    if (!must_result_) ::core::must_failed(#expr, must_result_.error().message, __FILE__, __LINE__); \
    ::core::detail::try_value(std::move(must_result_));             \
  })

namespace core {
[[noreturn]] void must_failed(const char* expr, const std::string& message, const char* file, int line);
}
