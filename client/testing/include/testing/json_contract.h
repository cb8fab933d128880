#pragma once
// A declaration of JSON shapes (client/frontend/contract/page_contract.json) and the check of a
// value against one of its entries. A shape is a type name ("string", "integer", "number",
// "boolean", "null", "any", or several joined by "|"), or an object with "object" (members),
// "array" (the elements' shape), "map" (an object keyed by names the program chooses, every
// member of one shape), "enum" (the texts allowed), "words" (the texts allowed, each with the
// page's message for it), "scale" ("percent": a whole number 0..100; "fraction": 0..1) or "ref"
// (a named shape of "shapes"),
// any of them with "nullable". Members listed in "optional" may be absent; members the value has
// beyond the declared ones are not looked at.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vtest {

class JsonContract {
 public:
  static core::Result<JsonContract> load(const std::filesystem::path& file);
  explicit JsonContract(core::json::Value document);

  const core::json::Value& document() const { return document_; }
  // The names of one section ("events" or "replies").
  std::vector<std::string> names(std::string_view section) const;
  // What in `value` departs from the entry `name` of `section`, a line each ("$.a.b: ..."); empty
  // when it matches. An undeclared entry or a malformed shape is a departure too.
  std::vector<std::string> check(std::string_view section, std::string_view name, const core::json::Value& value) const;

 private:
  void check_shape(const core::json::Value& shape, const core::json::Value& value, const std::string& at,
                   std::vector<std::string>& out, int depth) const;
  core::json::Value document_;
};

// The departures joined for a test's message; empty when there are none.
std::string joined(const std::vector<std::string>& problems);

}  // namespace vtest
