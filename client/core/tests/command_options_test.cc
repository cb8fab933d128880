/*
 * Tests the option parser under one shared grammar, and the readers that fetch values from parsed
 * options, down to the exact error texts.
 */
#include "core/command_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace opts = core::command_options;

namespace {

// url is not listed here, so it takes a value and may be given once.
const opts::Grammar kGrammar{.flags = {"force"}, .repeatable = {"header"}, .usage = "usage: tool …"};

core::Result<opts::Options> parse(std::vector<std::string> words) { return opts::parse(words, kGrammar); }

TEST(CommandOptions, ParsesValuesFlagsAndRepeatedNames) {
  auto o = parse({"--url", "https://x", "--force", "--header", "A:1", "--header", "B:2"});
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->at("url"), "https://x");
  EXPECT_EQ(o->at("force"), "true");
  EXPECT_EQ(o->at("header"), "A:1\nB:2");
}

TEST(CommandOptions, MalformedLinesFailWithTheirOwnWords) {
  // In order: a word without dashes, a dash without a name, an option without its value, and a
  // second use of a name that is not repeatable.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"url", "x"}, "usage: tool …"},
      {{"-"}, "usage: tool …"},
      {{"--url"}, "usage: tool …"},
      {{"--url", "a", "--url", "b"}, "duplicate option: --url"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.words);
    ASSERT_FALSE(o.has_value()) << c.words.front();
    EXPECT_EQ(o.error().message, c.message);
  }
}

TEST(CommandOptions, RequiredAndUnsignedValues) {
  // big is 2^64, one above the largest uint64_t; n shows that a leading plus sign is accepted.
  const opts::Options o{{"blank", " \t"}, {"n", "+42"}, {"neg", "-1"}, {"big", "18446744073709551616"}, {"empty", ""}};
  EXPECT_EQ(opts::required(o, "blank").error().message, "--blank is required");
  EXPECT_EQ(opts::required(o, "absent").error().message, "--absent is required");
  EXPECT_EQ(opts::optional_u64(o, "n").value(), std::optional<uint64_t>(42));
  // A missing name is no error: the result succeeds and holds an empty optional.
  EXPECT_EQ(opts::optional_u64(o, "absent").value(), std::nullopt);
  for (const char* name : {"neg", "big", "empty"})
    EXPECT_EQ(opts::optional_u64(o, name).error().message, std::string("--") + name + " must be an unsigned integer");
}

}  // namespace
