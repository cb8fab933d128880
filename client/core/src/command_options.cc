/*
 * Turns command words into a map from option name to text, and reads checked values back out of
 * it. parse() tests the words against the grammar; required() and optional_u64() then name the
 * option at fault in their errors.
 */
#include "core/command_options.h"

#include <charconv>
#include <string_view>

#include "core/unicode.h"

namespace core::command_options {

Result<Options> parse(std::span<const std::string> words, const Grammar& grammar) {
  Options out;
  for (size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    if (word.size() < 2 || !word.starts_with("--")) return fail(grammar.usage);
    std::string name = word.substr(2);
    if (grammar.flags.contains(name)) {
      out[name] = "true";
      ++i;
      continue;
    }
    if (i + 1 >= words.size()) return fail(grammar.usage);
    const std::string& value = words[i + 1];
    if (grammar.repeatable.contains(name)) {
      // Repeated values collect in one string, a line each: "--x a --x b" gives "a\nb" for x.
      auto [it, fresh] = out.emplace(name, value);
      if (!fresh) it->second += "\n" + value;
    } else if (!out.emplace(name, value).second) {
      return fail("duplicate option: --" + name);
    }
    i += 2;
  }
  return out;
}

Result<std::string> required(const Options& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end() || unicode::is_blank(it->second)) return fail("--" + name + " is required");
  return it->second;
}

Result<std::optional<uint64_t>> optional_u64(const Options& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return std::optional<uint64_t>();
  std::string_view v = it->second;
  if (v.starts_with('+')) v.remove_prefix(1);
  uint64_t out = 0;
  // Only one leading plus is dropped, so "+7" gives 7 while "++7" and an empty value fail here. A
  // number too large for 64 bits passes this test and fails through ec.
  const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (!digits || ec != std::errc() || p != v.data() + v.size()) return fail("--" + name + " must be an unsigned integer");
  return std::optional<uint64_t>(out);
}

}  // namespace core::command_options
