/*
 * Wraps PCRE2 for matching UTF-8 text, reporting failures as results with an error code. Compiling
 * rewrites some escapes, builds the PCRE2 objects and records the group names. Searches go through
 * one matching routine that turns PCRE2's return codes and offsets into a Match; finding all and
 * replacing all are visitors over one iteration loop. A Match keeps a pointer to its Regex for
 * name lookups, so the Regex must stay alive and in place while names are used. Lazily built
 * patterns compile once and end the process if they are invalid.
 */
#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

namespace core {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative result means an unknown code or a message too long for the buffer, so the number is
  // reported instead.
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One JIT stack per thread: a JIT stack must never be shared by two matches running at once.
struct ThreadJitStack {
  pcre2_jit_stack* stack = nullptr;
  ~ThreadJitStack() {
    if (stack) pcre2_jit_stack_free(stack);
  }
};

// PCRE2 calls this when a match runs, so the stack belongs to the matching thread and not to the
// one that compiled the pattern. It starts at 64 KiB and can grow to 8 MiB. After a failed
// creation the next match tries again.
pcre2_jit_stack* thread_jit_stack(void*) {
  thread_local ThreadJitStack holder;
  if (!holder.stack) holder.stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
  return holder.stack;  // nullptr makes PCRE2 use its small machine-stack default
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Steps over one UTF-8 character by skipping continuation bytes: from 0 in a text starting with a
// two-byte character it returns 2. At the end it returns size + 1, which ends the loop in
// for_each_match.
size_t next_char_boundary(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size() + 1;
  size_t i = at + 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

// Owns the PCRE2 objects, so an early return from compile frees whatever was already created.
struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;
  uint32_t capture_count = 0;
  std::vector<std::pair<std::string, size_t>> names;

  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::string translate_pattern_escapes(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out.push_back(p[i++]);
      continue;
    }
    char c = p[i + 1];
    if (c == 'Q') {  // literal run up to \E: copied untouched
      size_t end = p.find("\\E", i + 2);
      // Without a closing `\E` the literal run extends to the end of the pattern, as in PCRE2.
      size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == 'u') {
      if (i + 2 < p.size() && p[i + 2] == '{') {
        size_t close = p.find('}', i + 3);
        if (close != std::string_view::npos) {
          out.append("\\x{").append(p.substr(i + 3, close - (i + 3))).append("}");
          i = close + 1;
          continue;
        }
      } else if (i + 6 <= p.size() && is_hex(p[i + 2]) && is_hex(p[i + 3]) &&
                 is_hex(p[i + 4]) && is_hex(p[i + 5])) {
        out.append("\\x{").append(p.substr(i + 2, 4)).append("}");
        i += 6;
        continue;
      }
    }
    out.push_back(p[i]);
    out.push_back(c);
    i += 2;
  }
  return out;
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::string(pattern);
  std::string translated = translate_pattern_escapes(pattern);

  // UTF makes a dot match a whole character instead of a byte; UCP makes classes such as `\w` and
  // `\d` follow Unicode properties.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
  if (options.extended) flags |= PCRE2_EXTENDED;

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), flags,
                             &error_code, &error_offset, nullptr);
  if (!impl->code) {
    return fail(fmt::format("invalid regular expression at offset {}: {}", error_offset,
                            pcre2_message(error_code)),
                "regex_invalid");
  }
  // Failure here is not an error: PCRE2 then matches with its interpreter.
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;

  impl->context = pcre2_match_context_create(nullptr);
  if (!impl->context) return fail("out of memory for a regular expression", "regex_invalid");
  // Both limits bound backtracking, so a costly pattern ends in a `regex_match_limit` error
  // instead of running on.
  pcre2_set_match_limit(impl->context, options.match_limit);
  pcre2_set_depth_limit(impl->context, options.depth_limit);
  if (impl->jit) pcre2_jit_stack_assign(impl->context, thread_jit_stack, nullptr);

  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &name_count);
  if (name_count > 0) {
    pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t k = 0; k < name_count; ++k) {
      PCRE2_SPTR entry = table + static_cast<size_t>(k) * entry_size;
      // Each name table entry starts with the group number in two bytes, high byte first, followed
      // by the zero-terminated name. Bytes 1 and 2 give group 258.
      size_t index = (static_cast<size_t>(entry[0]) << 8) | entry[1];
      impl->names.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
    }
  }
  return Regex(std::move(impl));
}

const std::string& Regex::pattern() const { return impl_->pattern; }
size_t Regex::capture_count() const { return impl_->capture_count; }
bool Regex::jit_compiled() const { return impl_->jit; }

std::optional<size_t> Regex::group_index(std::string_view name) const {
  for (const auto& [n, index] : impl_->names)
    if (n == name) return index;
  return std::nullopt;
}

// Gives nullopt both for a group number the pattern lacks and for a group that took no part in the
// match.
std::optional<Span> Match::span(size_t g) const {
  if (g >= groups_.size()) return std::nullopt;
  return groups_[g];
}

// An unset group and one that matched nothing both give an empty view; use span to tell them
// apart.
std::string_view Match::group(size_t g) const {
  auto s = span(g);
  if (!s) return {};
  return subject_.substr(s->start, s->size());
}

std::optional<Span> Match::span(std::string_view name) const {
  if (!regex_) return std::nullopt;
  auto index = regex_->group_index(name);
  return index ? span(*index) : std::nullopt;
}

std::string_view Match::group(std::string_view name) const {
  auto s = span(name);
  if (!s) return {};
  return subject_.substr(s->start, s->size());
}

// Returns false for no match, leaving `out` untouched, and an error for exceeded limits, invalid
// UTF-8 or other failures. The match data must have been created from this pattern so that it has
// room for all its groups.
Result<bool> Regex::match_at(std::string_view subject, size_t start, uint32_t flags, void* md_raw,
                             Match& out) const {
  auto* md = static_cast<pcre2_match_data*>(md_raw);
  // The whole subject is passed with a start offset, not a cut-off tail, so look-behinds and `\b`
  // can see the text before `start`.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       flags, md, impl_->context);
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    return fail(kRegexLimitText, "regex_match_limit");
  }
  // PCRE2 error codes are negative and count downwards, so ERR1 is the upper bound of the range
  // and ERR21 the lower.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
    return fail("regular expression subject is not valid UTF-8", "regex_invalid_subject");
  }
  if (rc < 0) return fail("regular expression match failed: " + pcre2_message(rc), "regex_match_failed");

  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
  size_t groups = impl_->capture_count + 1;
  out.subject_ = subject;
  out.regex_ = this;
  out.groups_.assign(groups, std::nullopt);
  // The return code is one more than the highest group that was set. For `(a)|(b)` on "a" it is 2,
  // so group 2 keeps its nullopt; on "b" it is 3 and group 1 is skipped as unset.
  for (size_t g = 0; g < groups && g < static_cast<size_t>(rc); ++g) {
    PCRE2_SIZE a = ovector[2 * g], b = ovector[2 * g + 1];
    if (a == PCRE2_UNSET) continue;
    if (b < a) b = a;  // \K inside a look-behind; never used by our patterns
    out.groups_[g] = Span{a, b};
  }
  return true;
}

Result<bool> Regex::is_match(std::string_view subject) const {
  auto m = TRY(find(subject));
  return m.has_value();
}

Result<std::optional<Match>> Regex::find(std::string_view subject, size_t start) const {
  // A start equal to the size is allowed, since an empty match can still occur there; beyond it
  // the answer is no match, not an error.
  if (start > subject.size()) return std::optional<Match>();
  MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!md) return fail("out of memory for a regular expression match", "regex_match_failed");
  Match m;
  bool found = TRY(match_at(subject, start, 0, md.get(), m));
  if (!found) return std::optional<Match>();
  return std::optional<Match>(std::move(m));
}

// Visits matches from left to right until the visitor returns false, which still counts as
// success.
Status Regex::for_each_match(std::string_view subject,
                             const std::function<bool(const Match&)>& visit) const {
  MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!md) return fail("out of memory for a regular expression match", "regex_match_failed");
  size_t offset = 0;
  uint32_t flags = 0;
  bool checked = false;  // the subject's UTF-8 is validated on the first call only
  while (offset <= subject.size()) {
    Match m;
    // The first call starts at 0 and so checks the entire subject. Repeating the check for each
    // match would make a long subject with many matches slow.
    uint32_t call_flags = flags | (checked ? PCRE2_NO_UTF_CHECK : 0);
    bool found = TRY(match_at(subject, offset, call_flags, md.get(), m));
    checked = true;
    if (!found) {
      // With no flags set this was an ordinary search of the rest, so nothing more can match.
      if (flags == 0) break;
      // The empty match at `offset` cannot be followed by a non-empty one there: step one character.
      flags = 0;
      offset = next_char_boundary(subject, offset);
      continue;
    }
    Span whole = *m.span(0);
    if (!visit(m)) break;
    offset = whole.end;
    // After an empty match, a plain search from the same offset would find it again forever. With
    // `a*` on "ba" the visits are empty at 0, "a" at 1 to 2, then empty at 2.
    flags = whole.start == whole.end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
  return {};
}

Result<std::vector<Match>> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  TRY(for_each_match(subject, [&](const Match& m) {
    out.push_back(m);
    return true;
  }));
  return out;
}

// Fills in `$1`, `$name`, `${name}` and `$$`. References to unknown or unset groups add nothing,
// and a dollar that starts none of these forms is kept literally.
std::string Regex::expand(const Match& match, std::string_view r) const {
  std::string out;
  size_t i = 0;
  auto is_name_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  auto append_ref = [&](std::string_view ref) {
    bool numeric = !ref.empty();
    size_t index = 0;
    for (char c : ref) {
      if (c < '0' || c > '9') {
        numeric = false;
        break;
      }
      index = index * 10 + static_cast<size_t>(c - '0');
      // Stops before a long digit run can overflow; an index this large is past any group and
      // yields empty text.
      if (index > 1'000'000) break;
    }
    out.append(numeric ? match.group(index) : match.group(ref));
  };
  while (i < r.size()) {
    if (r[i] != '$' || i + 1 >= r.size()) {
      out.push_back(r[i++]);
      continue;
    }
    char c = r[i + 1];
    if (c == '$') {
      out.push_back('$');
      i += 2;
    } else if (c == '{') {
      size_t close = r.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back(r[i++]);
        continue;
      }
      append_ref(r.substr(i + 2, close - (i + 2)));
      i = close + 1;
    } else if (is_name_char(c)) {
      // Takes the longest run of name characters, so `$1a` asks for a group called `1a`; write
      // `${1}a` for group 1 followed by an a.
      size_t j = i + 1;
      while (j < r.size() && is_name_char(r[j])) ++j;
      append_ref(r.substr(i + 1, j - (i + 1)));
      i = j;
    } else {
      out.push_back(r[i++]);
    }
  }
  return out;
}

Result<std::string> Regex::replace_all(std::string_view subject,
                                       const std::function<std::string(const Match&)>& replacer) const {
  std::string out;
  size_t copied = 0;
  TRY(for_each_match(subject, [&](const Match& m) {
    Span s = *m.span(0);
    // Copies the gap since the previous match. Replacing `b+` by "x" in "abbc" appends "a" and
    // "x", sets `copied` to 3, and the tail adds "c".
    out.append(subject.substr(copied, s.start - copied));
    out.append(replacer(m));
    copied = s.end;
    return true;
  }));
  out.append(subject.substr(copied));
  return out;
}

Result<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const Match& m) { return expand(m, replacement); });
}

Result<std::string> Regex::replace_first(std::string_view subject, std::string_view replacement) const {
  auto m = TRY(find(subject));
  if (!m) return std::string(subject);
  Span s = *m->span(0);
  std::string out(subject.substr(0, s.start));
  out.append(expand(*m, replacement));
  out.append(subject.substr(s.end));
  return out;
}

// Does not return. The precision arguments are needed because a string_view need not end in a zero
// byte.
void fatal_builtin(std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "fatal: %.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

const Regex& LazyRegex::get() const {
  // Threads arriving during the first build wait here until it is done, so they all get the same
  // Regex.
  std::call_once(once_, [this] {
    auto compiled = Regex::compile(pattern_, options_);
    if (!compiled) fatal_builtin(fatal_message_, compiled.error().message);
    regex_ = new Regex(std::move(*compiled));
    // Pairs with the acquire load in built(): a thread that reads true there also sees the
    // finished Regex.
    built_.store(true, std::memory_order_release);
  });
  return *regex_;
}

bool LazyRegex::built() const { return built_.load(std::memory_order_acquire); }

}  // namespace core
