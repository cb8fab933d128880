#pragma once
// Test shorthand: a JSON value from text; a text that does not parse fails the test.
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"

namespace vtest {

inline core::json::Value json(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : core::json::Value();
}

}  // namespace vtest
