#pragma once
// Test shorthand: a JSON value from text; a text that does not parse fails the test. Arrays
// nested to a given depth, deeper than the reader reads if need be.
#include <cstddef>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/json.h"

namespace vtest {

inline core::json::Value json(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : core::json::Value();
}

// `levels` arrays, each the only element of the one around it, the innermost holding null:
// `[[null]]` for 2.
inline core::json::Value nested_arrays(size_t levels) {
  core::json::Value v = nullptr;
  for (size_t i = 0; i < levels; ++i) {
    core::json::Value outer = core::json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

}  // namespace vtest
