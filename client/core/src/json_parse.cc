// Whole-text parsing: a vectorised validator (simdjson's DOM) reads the text, and the tree is built
// from its tape. It is trusted only where it gives the pull reader's answer: any text it refuses,
// any duplicate member, a nest at the depth limit and any "-0" go to the pull reader, which gives
// the value or the error text with its line and column.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <type_traits>

#include <simdjson.h>

#include "core/json.h"
#include "core/json_reference.h"

namespace core::json {

namespace {

// A parser keeps its buffers between texts; beyond this size they are let go after the text, so
// a thread that once read a large document does not keep several times its size.
constexpr size_t kKeptCapacity = size_t{4} << 20;

// The validator's kernels are static objects of the library. A thread still parsing while the
// process exits (a detached child-process reader, say) would call into them after their
// destruction; from the moment exit begins, texts go to the pull reader alone. The flag's handler
// is registered after the kernels exist, so it runs before they are destroyed.
std::atomic<bool> process_exiting{false};

bool validator_usable() {
  static const bool registered = [] {
    (void)simdjson::get_active_implementation()->name();
    std::atexit([] { process_exiting.store(true, std::memory_order_release); });
    return true;
  }();
  (void)registered;
  return !process_exiting.load(std::memory_order_acquire);
}

simdjson::dom::parser& thread_parser() {
  thread_local std::unique_ptr<simdjson::dom::parser> parser;
  if (!parser) parser = std::make_unique<simdjson::dom::parser>();
  return *parser;
}

void release_large_parser(size_t text_size) {
  if (text_size <= kKeptCapacity) return;
  thread_parser() = simdjson::dom::parser();
}

// Whether "-0" may stand as a number in the text (also matches it inside strings, which only
// sends the text to the pull reader). The validator reads it as the integer 0, the pull reader as
// the float -0.0.
bool may_hold_negative_zero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    if (at + 2 >= text.size()) return true;
    const char next = text[at + 2];
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

template <class J>
class TreeBuilder {
 public:
  TreeBuilder(const ParseOptions& options) : options_(options) {}

  // False where the pull reader must decide.
  bool build(simdjson::dom::element e, J& out, size_t depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::NULL_VALUE: out = nullptr; return true;
      case element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
      case element_type::INT64: {
        const int64_t i = e.get_int64().value_unsafe();
        if (i >= 0) {
          saw_zero_ |= i == 0;
          out = static_cast<uint64_t>(i);
        } else {
          out = i;
        }
        return true;
      }
      case element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
      case element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
      case element_type::STRING: out = std::string(e.get_string().value_unsafe()); return true;
      case element_type::ARRAY: {
        if (!readable_depth(depth + 1, options_.max_depth)) return false;
        simdjson::dom::array array;
        if (e.get_array().get(array) != simdjson::SUCCESS) return false;
        out = J::array();
        auto& elements = *out.template get_ptr<typename J::array_t*>();
        elements.reserve(array.size());
        for (simdjson::dom::element child : array) {
          elements.emplace_back();
          if (!build(child, elements.back(), depth + 1)) return false;
        }
        return true;
      }
      case element_type::OBJECT: {
        if (!readable_depth(depth + 1, options_.max_depth)) return false;
        out = J::object();
        auto& members = *out.template get_ptr<typename J::object_t*>();
        simdjson::dom::object object;
        if (e.get_object().get(object) != simdjson::SUCCESS) return false;
        for (simdjson::dom::key_value_pair field : object) {
          J value;
          if (!build(field.value, value, depth + 1)) return false;
          if constexpr (std::is_same_v<J, Value>) {
            // Our writers emit members in key order, so a stored document appends at the end.
            if (members.empty() || std::string_view(members.rbegin()->first) < field.key) {
              members.emplace_hint(members.end(), std::string(field.key), std::move(value));
              continue;
            }
          }
          auto [it, inserted] = members.emplace(std::string(field.key), std::move(value));
          if (!inserted) {
            if (options_.refuse_duplicates) return false;
            it->second = std::move(value);
          }
        }
        return true;
      }
    }
    return false;
  }

  bool saw_zero() const { return saw_zero_; }

 private:
  const ParseOptions& options_;
  bool saw_zero_ = false;
};

template <class J>
std::optional<J> fast_parse(std::string_view text, const ParseOptions& options) {
  // An empty view may carry no pointer at all, which the parser would copy from; the reference
  // reader gives the error of an empty text.
  if (text.empty() || !validator_usable()) return std::nullopt;
  auto& parser = thread_parser();
  std::optional<J> out;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
    TreeBuilder<J> builder(options);
    J value;
    const bool built = builder.build(root, value, 0);
    if (built && !(builder.saw_zero() && may_hold_negative_zero(text))) out = std::move(value);
  }
  release_large_parser(text.size());
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  if (auto value = fast_parse<Value>(text, options)) return std::move(*value);
  return reference_parse(text, options);
}

Result<Ordered> parse_ordered(std::string_view text, const ParseOptions& options) {
  if (auto value = fast_parse<Ordered>(text, options)) return std::move(*value);
  return reference_parse_ordered(text, options);
}

}  // namespace core::json
