// The strict JSON reader on any text: whatever it reads, every writer writes in a form it reads
// back to the same value, and the two reading paths (tree and skip) agree.
#include <cmath>
#include <string>

#include "core/json.h"
#include "core/json_reader.h"
#include "harness.h"

namespace cj = core::json;

namespace {

void reads_back(const cj::Value& v, const std::string& written, const char* form) {
  auto again = cj::parse(written);
  FUZZ_CHECK(again, std::string(form) + ": " + (again ? "" : again.error().message));
  FUZZ_CHECK(cj::strict_equal(v, *again), form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);

  auto lenient = cj::parse(input, {.refuse_duplicates = false});
  cj::Reader skipping(input);
  const bool skipped = skipping.skip() && skipping.end();
  FUZZ_CHECK(static_cast<bool>(lenient) == skipped);

  auto ordered = cj::parse_ordered(input);
  auto strict = cj::parse(input);
  FUZZ_CHECK(static_cast<bool>(ordered) == static_cast<bool>(strict));

  // A number alone against nlohmann's own reader: overflow refused by both, underflow and every
  // other float read to the same double by both. (nlohmann ends its input at a NUL byte.)
  const cj::Value theirs = input.find('\0') == std::string_view::npos
                               ? cj::Value::parse(input, nullptr, /*allow_exceptions=*/false)
                               : cj::Value(cj::Value::value_t::discarded);
  if (theirs.is_number_float()) {
    FUZZ_CHECK(strict, "refused: " + (strict ? std::string() : strict.error().message));
    const double a = strict->is_number_float() ? strict->get<double>() : 0.0, b = theirs.get<double>();
    FUZZ_CHECK(!strict->is_number_float() || (a == b && std::signbit(a) == std::signbit(b)));
  } else if (strict && strict->is_number_float()) {
    FUZZ_CHECK(!theirs.is_discarded(), "read although nlohmann refuses it");
  }
  if (!strict) return 0;
  FUZZ_CHECK(lenient && cj::strict_equal(*strict, *lenient));
  FUZZ_CHECK(cj::strict_equal(cj::to_sorted(*ordered), *strict));

  FUZZ_CHECK(cj::check_depth(*strict));
  reads_back(*strict, cj::write_compact(*strict), "compact");
  reads_back(*strict, cj::write_pretty(*strict), "pretty");
  reads_back(*strict, cj::write_compact(*ordered), "compact, declared order");
  // Sorted trees are already in canonical order.
  FUZZ_CHECK(cj::canonical(*strict) == cj::write_compact(*strict));
  FUZZ_CHECK(cj::canonical(*ordered) == cj::canonical(*strict));
  return 0;
}
