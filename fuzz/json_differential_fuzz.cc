// The strict reader against the pull reader it falls back to, on any text: the same value (down to
// integer against float and the sign of zero) or the same error text with its line and column, in
// both orders of members and both duplicate rules, and under a small depth limit.
#include <cmath>
#include <string>

#include "core/json.h"
#include "core/json_reference.h"
#include "harness.h"

namespace cj = core::json;

namespace {

template <class J>
bool identical(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case cj::Value::value_t::number_float: {
      const double x = a.template get<double>(), y = b.template get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case cj::Value::value_t::array:
    case cj::Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
        if (a.is_object() && it.key() != jt.key()) return false;
        if (!identical(it.value(), jt.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

template <class Answer>
void agree(const Answer& fast, const Answer& reference, const char* form) {
  FUZZ_CHECK(static_cast<bool>(fast) == static_cast<bool>(reference),
             std::string(form) + ": " + (fast ? reference.error().message : fast.error().message));
  if (fast) {
    FUZZ_CHECK(identical(*fast, *reference), form);
  } else {
    FUZZ_CHECK(fast.error().message == reference.error().message,
               std::string(form) + ": " + fast.error().message + " | " + reference.error().message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const cj::ParseOptions forms[] = {{}, {.refuse_duplicates = false}, {.max_depth = 4}};
  for (const auto& options : forms) {
    agree(cj::parse(input, options), cj::reference_parse(input, options), "sorted");
    agree(cj::parse_ordered(input, options), cj::reference_parse_ordered(input, options), "ordered");
  }
  return 0;
}
