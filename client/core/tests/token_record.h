#pragma once
// A record the core tests share: three required fields that also read in array form.
#include <string>

#include "core/record.h"

namespace core_test {

struct Token {
  std::string text;
  double start = 0;
  double end = 0;
  static const core::json::Schema<Token>& schema() {
    static const auto s = core::json::Schema<Token>("Token")
                              .field(core::json::required("text", &Token::text))
                              .field(core::json::required("start", &Token::start))
                              .field(core::json::required("end", &Token::end))
                              .allow_array_form();
    return s;
  }
};

}  // namespace core_test
