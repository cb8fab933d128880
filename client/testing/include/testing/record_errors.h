#pragma once
// Test shorthand for tables of malformed record texts: the message a read fails with, or "<ok>"
// when it reads, so one EXPECT_EQ compares a case's text with its expected error.
#include <string>
#include <string_view>

namespace vtest {

// `r` is a core::Result (or any expected whose error has a `message`).
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : std::string(r.error().message);
}

// Reads `text` through T::from_json.
template <class T>
std::string read_error(std::string_view text) {
  return error_text(T::from_json(text));
}

}  // namespace vtest
