/*
 * Checks the regex wrapper from pattern text to match results, and the slots that put off building
 * a value until it is first needed. Options are given when a pattern is compiled and hold for
 * every later match. Compiling, matching and replacing all report failure as a value, so the error
 * cases read the result themselves while the others go through compile and all. The threaded tests
 * share one object among sixteen threads and join them before looking at what was built.
 */
#include "core/regex.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lazy.h"

namespace {

using core::Regex;
using core::RegexOptions;

Regex compile(std::string_view p, RegexOptions o = {}) {
  auto r = Regex::compile(p, o);
  EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().message);
  return std::move(*r);
}

// Copies each whole match into a string of its own, so the comparison doesn't depend on the
// subject or the match objects.
std::vector<std::string> all(const Regex& re, std::string_view s) {
  std::vector<std::string> out;
  auto ms = re.find_all(s);
  EXPECT_TRUE(ms.has_value());
  for (const auto& m : *ms) out.emplace_back(m.group(0));
  return out;
}

TEST(RegexEscapes, UnicodeEscapesBecomePcreHexEscapesOnce) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"([-\u{2010}-\u{2015}])", R"([-\x{2010}-\x{2015}])"},
      {R"([\u4e00-\u9fff])", R"([\x{4e00}-\x{9fff}])"},
      {R"(\\u4e00)", R"(\\u4e00)"},  // an escaped backslash followed by a plain u
      {R"(\Q\u4e00\E)", R"(\Q\u4e00\E)"},
      {R"(\x{4e00}\d)", R"(\x{4e00}\d)"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::translate_pattern_escapes(c.in), c.out) << c.in;
}

TEST(RegexUnicode, ClassesAndCaseFoldingAreUnicodeAware) {
  EXPECT_TRUE(*compile(R"(^\d+$)").is_match("１２３"));             // full-width digits
  EXPECT_TRUE(*compile(R"(a\sb)").is_match("a\u3000b"));            // ideographic space
  EXPECT_TRUE(*compile(R"(\bпривет\b)").is_match("скажи привет!"));  // Cyrillic word boundary
  EXPECT_TRUE(*compile(R"((?i)ПРИВЕТ)").is_match("привет"));
  EXPECT_TRUE(*compile(R"(\p{Sc})").is_match("€"));
  EXPECT_TRUE(*compile(R"([\u4e00-\u9fff]{2})").is_match("中文"));
  EXPECT_TRUE(*compile(R"(x\z)").is_match("x"));
  EXPECT_FALSE(*compile(R"(x\z)").is_match("x\n"));
}

TEST(RegexOptionsTest, DollarEndOnlyRefusesAFinalLineFeed) {
  // By default the dollar also matches just before a line feed that ends the subject.
  EXPECT_TRUE(*compile("a$").is_match("a\n"));
  EXPECT_FALSE(*compile("a$", {.dollar_endonly = true}).is_match("a\n"));
  EXPECT_TRUE(*compile("^b$", {.multiline = true}).is_match("a\nb\nc"));
  EXPECT_TRUE(*compile("a.b", {.dotall = true}).is_match("a\nb"));
  // The extended option ignores the space in the pattern, so it matches ab without one.
  EXPECT_TRUE(*compile("A B", {.caseless = true, .extended = true}).is_match("ab"));
}

TEST(RegexFindAll, EmptyMatchesAdvanceByWholeCharacters) {
  // The empty match at 0 moves the search on one character, aaa is found at 1 to 4, and the end of
  // the subject gives a last empty match.
  EXPECT_EQ(all(compile("a*"), "baaa"), (std::vector<std::string>{"", "aaa", ""}));
  // Each step over a multi-byte character lands on a character boundary.
  auto ms = compile("x*").find_all("中é");
  ASSERT_TRUE(ms.has_value());
  ASSERT_EQ(ms->size(), 3u);
  // Offsets are in bytes: the first character takes three and the second two, so the empty matches
  // lie at 0, 3 and 5.
  EXPECT_EQ(ms->at(1).span()->start, 3u);
  EXPECT_EQ(ms->at(2).span()->start, 5u);
  EXPECT_EQ(all(compile(R"(\d+)"), "a1 22 333"), (std::vector<std::string>{"1", "22", "333"}));
}

TEST(RegexCaptures, ByIndexAndByNameWithNonParticipatingGroups) {
  auto re = compile(R"((?<year>\d{4})-(\d{2})(?:-(\d{2}))?)");
  auto m = re.find("on 2025-03 ok");
  ASSERT_TRUE(m.has_value() && m->has_value());
  const auto& match = **m;
  EXPECT_EQ(match.group("year"), "2025");
  EXPECT_EQ(match.group(2), "03");
  // A group that took no part reads as an empty text, so only matched tells it apart from a group
  // that captured nothing.
  EXPECT_FALSE(match.matched(3));
  EXPECT_EQ(match.group(3), "");
  // The end is exclusive: 2025-03 has seven bytes and begins at 3.
  EXPECT_EQ(match.span(0), (core::Span{3, 10}));
}

TEST(RegexReplace, TemplatesAndCallbacks) {
  auto re = compile(R"((\w+)@(\w+))");
  EXPECT_EQ(*re.replace_all("a@b c@d", "$2@$1"), "b@a d@c");
  // The braces end the group number before the x, and $$ stands for one dollar sign.
  EXPECT_EQ(*re.replace_all("a@b", "${1}x$$"), "ax$");
  EXPECT_EQ(*re.replace_all("a@b", "[$9]"), "[]");  // a group that does not exist expands to nothing
  EXPECT_EQ(*re.replace_first("a@b c@d", "X"), "X c@d");
  EXPECT_EQ(*compile("(a)|(b)").replace_all("ab", "<$1$2>"), "<a><b>");
  auto upper = re.replace_all("x@y", [](const core::Match& m) { return std::string(m.group(1)) + "!"; });
  EXPECT_EQ(*upper, "x!");
}

TEST(RegexErrors, BadPatternAndBadSubjectAreErrorsNotCrashes) {
  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().reason_code, "regex_invalid");
  // The a before the bad byte would match, yet the whole call fails and no partial list is
  // returned.
  auto invalid_utf8 = compile("a").find_all(std::string("a\xff", 2));
  ASSERT_FALSE(invalid_utf8.has_value());
  EXPECT_EQ(invalid_utf8.error().reason_code, "regex_invalid_subject");
}

TEST(RegexLimits, CatastrophicBacktrackingEndsWithTheLimitError) {
  // The final b keeps the dollar from matching, and the nested repeats can split forty letters in
  // exponentially many ways. The limit turns that search into an error, which differs from the
  // answer "no match".
  auto re = compile(R"((a+)+$)", {.match_limit = 100'000});
  std::string subject(40, 'a');
  subject += 'b';
  auto r = re.is_match(subject);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, core::kRegexLimitText);
}

TEST(LazyRegexTest, SixteenConcurrentFirstUsersShareOneCompiledPattern) {
  static core::LazyRegex lazy(R"(\d+)", {}, "test pattern");
  EXPECT_FALSE(lazy.built());
  std::atomic<int> ready{0};
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<const Regex*> seen(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Each thread waits until all sixteen have arrived, so that the first calls to get overlap.
      ready.fetch_add(1);
      while (ready.load() < 16) std::this_thread::yield();
      seen[static_cast<size_t>(t)] = &lazy.get();
      // Matching concurrently from every thread.
      for (int k = 0; k < 200; ++k) EXPECT_EQ(lazy->find_all("1 22 333")->size(), 3u);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(lazy.built());
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(LazyRegexDeathTest, ABuiltInPatternThatDoesNotCompileStopsTheProcess) {
  // Constructing with a bad pattern does no harm yet; the process stops at the first get, and its
  // message has to carry the description given here.
  core::LazyRegex broken("(", {}, "bundled test pattern");
  EXPECT_DEATH(broken.get(), "bundled test pattern");
}

TEST(LazySlots, BuildOnceAndSetOnceKeepsTheFirstValue) {
  std::atomic<int> builds{0};
  // The first build gives 1 + 41 = 42. A second would give 43, so a repeated build shows in the
  // value as well as in the counter.
  core::Lazy<int> lazy([&] { return ++builds + 41; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) threads.emplace_back([&] { EXPECT_EQ(lazy.get(), 42); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(builds.load(), 1);

  core::SetOnce<std::string> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_FALSE(slot.set("first").has_value());
  // A refused set hands the value back to the caller, while a successful one returns nothing.
  auto refused = slot.set("second");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "second");
  EXPECT_EQ(*slot.get(), "first");
}

}  // namespace
