#pragma once
// Regular expressions on PCRE2, always in UTF mode with Unicode properties (UCP): \d, \s, \w, \b
// and case folding are Unicode-aware. A `Regex` is compiled once (JIT where the platform has it)
// and is then immutable: any number of threads may match with it at once (match data is per call,
// the JIT stack per thread).
//
// Every match runs under a match limit and a depth limit, so a pathological subject ends with
// the error "regular expression match limit exceeded" instead of hanging the caller.
//
// Pattern text may use the escapes "\u{XXXX}" and "\uXXXX"; they are translated once, when the
// pattern is built, into PCRE2's "\x{XXXX}".
//
// Offsets are byte offsets into the UTF-8 subject. A subject with invalid UTF-8 is refused with an
// error (never matched partially).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;
  bool dotall = false;
  // "$" matches only at the very end of the subject, never before a final line feed.
  bool dollar_endonly = false;
  bool extended = false;
  uint32_t match_limit = 10'000'000;
  uint32_t depth_limit = 250'000;
};

// Options of the program's built-in patterns: their "^" and "$" anchor at the ends of the whole
// input, and "$" never before a final line feed. Flags beyond that are inline in the pattern text.
inline constexpr RegexOptions kBuiltinRegexOptions{.dollar_endonly = true};

inline constexpr const char* kRegexLimitText = "regular expression match limit exceeded";

struct Span {
  size_t start = 0;
  size_t end = 0;
  size_t size() const { return end - start; }
  bool operator==(const Span&) const = default;
};

class Regex;

// One match with its capture groups. Holds a view of the subject: valid while the subject is.
class Match {
 public:
  // Number of groups including group 0.
  size_t size() const { return groups_.size(); }
  bool matched(size_t group) const { return group < groups_.size() && groups_[group].has_value(); }
  std::optional<Span> span(size_t group = 0) const;
  // The group's text; empty when the group did not take part.
  std::string_view group(size_t group = 0) const;
  std::optional<Span> span(std::string_view name) const;
  std::string_view group(std::string_view name) const;
  std::string_view subject() const { return subject_; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;
  const Regex* regex_ = nullptr;
};

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern, const RegexOptions& options = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  const std::string& pattern() const;
  // Capture groups, group 0 not counted.
  size_t capture_count() const;
  // Index of a named group, or nothing.
  std::optional<size_t> group_index(std::string_view name) const;
  bool jit_compiled() const;

  Result<bool> is_match(std::string_view subject) const;
  // First match at or after byte offset `start` (which must be at a character boundary).
  Result<std::optional<Match>> find(std::string_view subject, size_t start = 0) const;
  // All non-overlapping matches, left to right; an empty match advances by one character.
  Result<std::vector<Match>> find_all(std::string_view subject) const;
  // Calls `visit` for each match as find_all finds it; `visit` returns false to stop early.
  Status for_each_match(std::string_view subject, const std::function<bool(const Match&)>& visit) const;

  // Replacement texts refer to groups as "$1", "${1}", "$name" or "${name}"; "$$" is a dollar
  // sign; a group that did not take part (or does not exist) expands to nothing.
  Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;
  Result<std::string> replace_first(std::string_view subject, std::string_view replacement) const;
  Result<std::string> replace_all(std::string_view subject,
                                  const std::function<std::string(const Match&)>& replacer) const;
  // Expands a replacement text against one match.
  std::string expand(const Match& match, std::string_view replacement) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  Result<bool> match_at(std::string_view subject, size_t start, uint32_t flags, void* match_data,
                        Match& out) const;
  std::unique_ptr<Impl> impl_;
};

// Translates "\u{XXXX}" and "\uXXXX" into "\x{XXXX}"; other text (escaped backslashes included)
// is copied unchanged.
std::string translate_pattern_escapes(std::string_view pattern);

// A built-in pattern compiled exactly once per process, on first use, by whichever thread gets
// there first; concurrent first users wait for that one build. A built-in pattern that does not
// compile is a defect of the program: the process stops with `fatal_message`. The compiled form is
// never freed: a detached thread may still match while the process runs its exit handlers.
class LazyRegex {
 public:
  constexpr LazyRegex(std::string_view pattern, RegexOptions options, const char* fatal_message)
      : pattern_(pattern), options_(options), fatal_message_(fatal_message) {}
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;

  const Regex& get() const;
  const Regex& operator*() const { return get(); }
  const Regex* operator->() const { return &get(); }
  std::string_view pattern_text() const { return pattern_; }
  // Whether the first use has happened (for tests of laziness).
  bool built() const;

 private:
  std::string_view pattern_;
  RegexOptions options_;
  const char* fatal_message_;
  mutable std::once_flag once_;
  mutable const Regex* regex_ = nullptr;
  mutable std::atomic<bool> built_{false};
};

// Stops the process for a defect in built-in data: writes "fatal: <message>: <detail>" to standard
// error and aborts.
[[noreturn]] void fatal_builtin(std::string_view message, std::string_view detail);

}  // namespace core
