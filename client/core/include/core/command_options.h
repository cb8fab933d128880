#pragma once
// The option grammar the helper programs share: `<command> --name value … --flag`, every
// name at most once unless it may repeat, and the failures they print in the same words.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "core/error.h"

namespace core::command_options {

using Options = std::map<std::string, std::string>;

struct Grammar {
  std::set<std::string> flags;       // take no value; stored as "true"
  std::set<std::string> repeatable;  // values joined by '\n'
  std::string usage;                 // the failure for a malformed line
};

// Parses the words after the command word.
Result<Options> parse(std::span<const std::string> words, const Grammar& grammar);

// "--<name> is required" when absent or blank.
Result<std::string> required(const Options& options, const std::string& name);

// Decimal digits with an optional '+'; "--<name> must be an unsigned integer" otherwise.
Result<std::optional<uint64_t>> optional_u64(const Options& options, const std::string& name);

}  // namespace core::command_options
