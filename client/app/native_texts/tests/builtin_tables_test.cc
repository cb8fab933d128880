/*
 * Checks the built-in tables through their public functions: the extension list, the three file
 * name expressions and the backend configuration check. The expressions are tried one by one by
 * index, so their order is part of what is tested. The configuration cases start from one accepted
 * document and change a single member at a time.
 */
#include "native_texts/builtin_tables.h"

#include <gtest/gtest.h>

namespace native_texts {
namespace {

// The membership test takes the bare extension: a caller has to strip the dot and lower the case
// first.
TEST(ImportExtensions, TwentyFiveExactCaseSensitive) {
  EXPECT_EQ(import_extensions().size(), 25u);
  EXPECT_EQ(import_extensions().front(), "mp3");
  EXPECT_EQ(import_extensions().back(), "mts");
  EXPECT_TRUE(is_import_extension("mp3"));
  EXPECT_FALSE(is_import_extension("MP3"));
  EXPECT_FALSE(is_import_extension(".mp3"));
}

// Gives the captured groups without group 0, the whole match. A failed search and a search without
// a match both give an empty list. `pattern` must be below the number of compiled expressions.
std::vector<std::string> groups_of(size_t pattern, std::string_view text) {
  auto m = recorder_file_time_patterns()[pattern].find(text);
  std::vector<std::string> out;
  if (!m || !*m) return out;
  for (size_t g = 1; g < (*m)->size(); ++g) out.emplace_back((*m)->group(g));
  return out;
}

TEST(RecorderFileTimePatterns, ThreeFormsInOrder) {
  // Must stop the test on failure, since a dropped expression would shift the indexes used below
  // or put them out of range.
  ASSERT_EQ(recorder_file_time_patterns().size(), 3u);
  EXPECT_EQ(groups_of(0, "REC_2025-03-01_14-05-09.wav"),
            (std::vector<std::string>{"2025", "03", "01", "14", "05", "09"}));
  EXPECT_EQ(groups_of(1, "REC20250301140509.wav"), (std::vector<std::string>{"2025", "03", "01", "14", "05", "09"}));
  EXPECT_TRUE(groups_of(0, "2025.03.01").empty());
  // The second expression needs fourteen digits with no dots between them, so a dotted date is
  // left to the third.
  EXPECT_TRUE(groups_of(1, "2025.03.01").empty());
  EXPECT_EQ(groups_of(2, "2025.03.01"), (std::vector<std::string>{"2025", "03", "01"}));
}

TEST(BackendClientConfigCheck, BuiltInPassesAndBadFormsAreRefused) {
  ASSERT_TRUE(backend_client_config_check().has_value());
  EXPECT_EQ(backend_client_config_check()->channel, "test");
  auto doc = [](std::string base, std::string channel = "test", std::string policy = "ask", std::string app = "a") {
    return R"({"baseUrl":")" + base + R"(","appId":")" + app + R"(","channel":")" + channel +
           R"(","crashUploadPolicy":")" + policy + R"(","telemetryEnabled":true})";
  };
  EXPECT_TRUE(check_backend_client_config(doc("https://h.example/quarrix")).has_value());
  EXPECT_TRUE(check_backend_client_config(doc("https://h.example/quarrix", "prod")).has_value());
  for (const auto& bad : {doc("https://h.example/quarrix/"), doc("https://h.example/quarrix?x=1"),
                          doc("https://h.example/q#f"), doc("http://h.example/quarrix"), doc("https:///quarrix"),
                          doc("https://h.example/q", "beta"), doc("https://h.example/q", "test", "never"),
                          doc("https://h.example/q", "test", "ask", ""), std::string("{")}) {
    auto r = check_backend_client_config(bad);
    ASSERT_FALSE(r.has_value()) << "accepted: " << bad;
    EXPECT_EQ(r.error().message, "quarrix_configuration_invalid");
  }
}

}  // namespace
}  // namespace native_texts
