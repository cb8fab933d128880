#include <gtest/gtest.h>

#include "core/digest.h"
#include "diagnostic_sdk/contract.h"
#include "diagnostic_sdk/model.h"

namespace diagnostic_sdk {
namespace {

using model::clean_id;
using model::credential_like;
using model::field_value_valid;
using model::scrub_json;
using model::scrub_text;

TEST(CleanId, AcceptsOnlyTheThreeForms) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},
      {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", false},
      {"{1b4e28ba-2fa1-41d2-883f-0016d3cca427}", false},
      {"1b4e28ba2fa141d2883f0016d3cca427", false},
      {"20250301T081530Z-a1B2c3D4", true},
      {"20250332T081530Z-a1b2c3d4", false},
      {"20250229T081530Z-a1b2c3d4", false},
      {"20240229T081530Z-a1b2c3d4", true},
      {"20250301T081530Z_a1b2c3d4", false},
      {"evaluation-live-100", true},
      {"evaluation-live-99", false},
      {"evaluation-live-0100", false},
      {"evaluation-live-+100", false},
      {"evaluation-live-18446744073709551615", true},
      {"evaluation-live-18446744073709551616", false},
      {"abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_id(c.text).has_value(), c.accepted) << c.text;
    EXPECT_EQ(model::is_clean_id(c.text), c.accepted) << c.text;
  }
}

TEST(FormatTime, WritesUtcWithMillisecondsAsTheCalendarHasIt) {
  using namespace std::chrono;
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {1709251199123, "2024-02-29T23:59:59.123Z"},
      {1767225599999, "2025-12-31T23:59:59.999Z"},
      {1767225600000, "2026-01-01T00:00:00.000Z"},
      {4102444800000, "2100-01-01T00:00:00.000Z"},
      {7263215999999, "2200-02-28T23:59:59.999Z"},
      {-2203891200000, "1900-03-01T00:00:00.000Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(model::format_time(system_clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
  // Sub-millisecond parts are cut, never rounded.
  EXPECT_EQ(model::format_time(system_clock::time_point(microseconds(1999))), "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(model::format_time(system_clock::time_point(microseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(CredentialLike, PrefixesAtTheStartOnly) {
  EXPECT_TRUE(credential_like("Bearer abc"));
  EXPECT_TRUE(credential_like("BEARER"));
  EXPECT_TRUE(credential_like("sk-proj-123"));
  EXPECT_TRUE(credential_like("ghp_abcdef"));
  EXPECT_TRUE(credential_like("AKIAIOSFODNN7EXAMPLE"));
  EXPECT_TRUE(credential_like("eyJhbGciOiJIUzI1NiJ9"));
  EXPECT_FALSE(credential_like("sk"));
  EXPECT_FALSE(credential_like("my sk-proj-123"));
  EXPECT_FALSE(credential_like(""));
  EXPECT_FALSE(credential_like("event_queue_full"));
}

TEST(ScrubText, LineMarkersHideTheirValueLine) {
  EXPECT_EQ(scrub_text("my password:\nhunter2\nkept line\n"), "[redacted]\n[redacted]\nkept line\n");
  EXPECT_EQ(scrub_text("api_key is here\r\nnext"), "[redacted]\nnext");
  EXPECT_EQ(scrub_text(""), "");
}

TEST(ScrubText, PathsAddressesAndSecretTokens) {
  EXPECT_EQ(scrub_text("opened /home/ann/notes.txt and ~/x and https://a.example/q C:\\dir now"),
            "opened [redacted] and [redacted] and [redacted] [redacted] now");
  EXPECT_EQ(scrub_text("authorization Bearer abc123 done"), "[redacted] [redacted] [redacted] done");
  EXPECT_EQ(scrub_text("authorization Bearer  abc123 done"), "[redacted] [redacted]  [redacted] done");
  EXPECT_EQ(scrub_text("header authorization=abc123 done"), "header [redacted] done");
}

TEST(ScrubJson, DropsSecretNamedMembersAndBoundsDepth) {
  Json v = {{"access_token", "x"}, {"SourcePath", "/a"}, {"name", "Ann"}};
  EXPECT_EQ(scrub_json(v), (Json{{"name", "Ann"}}));
  Json deep = "leaf";
  for (int i = 0; i < 30; ++i) deep = Json::array({deep});
  Json out = scrub_json(deep);
  const Json* p = &out;
  for (int i = 0; i < 25; ++i) p = &(*p)[0];
  EXPECT_EQ(*p, Json("[redacted:depth]"));
}

TEST(FieldValueValid, RuleTable) {
  struct Case {
    const char* key;
    Json value;
    bool ok;
  } cases[] = {
      {"rss_mb", nullptr, false},          {"elapsed_ms", nullptr, true},
      {"elapsed_ms", 0, true},             {"elapsed_ms", -1, false},
      {"elapsed_ms", 1.5, false},          {"elapsed_ms", "12", false},
      {"exit_code", -65536, true},         {"exit_code", 4294967295LL, true},
      {"exit_code", -65537, false},        {"exit_code", 4294967296LL, false},
      {"exit_code", 2.0, false},           {"quiet_gain_db", 12.25, true},
      {"quiet_gain_db", 30, true},         {"quiet_gain_db", 30.5, false},
      {"quiet_gain_db", -0.1, false},      {"truncated", true, true},
      {"truncated", 3, true},              {"truncated", "yes", false},
      {"file", "main.cc", true},           {"file", "Main.cc", false},
      {"file", "a..b.cc", false},          {"file", "main.py", false},
      {"binary_sha256", "pending", true},  {"binary_sha256", std::string(64, 'a'), true},
      {"binary_sha256", std::string(64, 'A'), false},
      {"model_ref", "ABCDEF0123456789", true},
      {"source_commit", "a1b2c3d", true},  {"source_commit", "a1b2c3", false},
      {"app_version", "1.2.3", true},      {"app_version", "1.2.3-beta", false},
      {"target_version", "1.2.3-beta", true},
      {"target_version", "v1.2", false},
      {"model", "model-1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},
      {"model", "model-x", false},         {"model", "whisper-1", true},
      {"kind", "preview", true},           {"reason_code", "queue_full", true},
      {"task_id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},
      {"task_id", "not-an-id", false},
      {"stage", "with/slash", false},      {"stage", "Bearer", false},
      {"stage", "tab\there", false},       {"stage", "", false},
      {"stage", "sdk", true},              {"stage", std::string(257, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(field_value_valid(c.key, c.value), c.ok) << c.key << " " << c.value.dump();
}

TEST(SanitizeFields, KeepsKnownValidMembersAndCountsTheRest) {
  uint64_t dropped = 0;
  EXPECT_EQ(model::sanitize_fields(nullptr, dropped), Json::object());
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(model::sanitize_fields(Json::array({1}), dropped), Json::object());
  EXPECT_EQ(dropped, 1u);
  dropped = 0;
  EXPECT_EQ(model::sanitize_fields(Json{{"elapsed_ms", 5}, {"user_note", "hi"}}, dropped), (Json{{"elapsed_ms", 5}}));
  EXPECT_EQ(dropped, 1u);
}

// The form that takes the object over keeps, drops and counts exactly as the copying one.
TEST(SanitizeFields, TakingTheObjectOverMatchesTheCopy) {
  const Json inputs[] = {
      nullptr,
      Json::array({1}),
      "text",
      Json::object(),
      Json{{"elapsed_ms", 5}, {"user_note", "hi"}, {"task_id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
           {"memo_id", "not an id"}, {"stage", "transcribe"}, {"timed_out", "yes"}, {"zzz_unknown", 1}},
      Json{{"open_fds", nullptr}, {"rss_mb", 12}, {"timed_out", nullptr}, {"stage", std::string(257, 'a')}},
  };
  for (const Json& in : inputs) {
    uint64_t copied = 3, moved = 3;
    const Json expected = model::sanitize_fields(in, copied);
    Json owned = in;
    EXPECT_EQ(model::sanitize_fields(std::move(owned), moved), expected) << in.dump();
    EXPECT_EQ(moved, copied) << in.dump();
  }
}

Json stored_event(const std::string& session) {
  return Json{{"contract", 1}, {"session_id", session}, {"seq", 1},       {"at", "2025-03-01T08:15:30.123Z"},
              {"timezone", "UTC"}, {"level", "info"},    {"action", "app"}, {"stage", "start"},
              {"outcome", nullptr}, {"reason_code", nullptr}, {"operation_id", nullptr}, {"task_id", nullptr},
              {"attempt_id", nullptr}, {"memo_id", nullptr}, {"generation_id", nullptr}, {"fields", Json::object()}};
}

TEST(SanitizeEvent, RefusesForeignOrBrokenRecordsAndCountsBadMembers) {
  const std::string session = "20250301T081530Z-a1b2c3d4";
  uint64_t dropped = 0;
  ASSERT_TRUE(model::sanitize_event(stored_event(session), session, dropped));
  EXPECT_EQ(dropped, 0u);
  for (auto edit : std::vector<std::pair<const char*, Json>>{
           {"seq", 0}, {"contract", 2}, {"session_id", "20250301T081530Z-ffffffff"}, {"at", "yesterday"},
           {"level", "trace"}, {"stage", "nonsense"}}) {
    Json e = stored_event(session);
    e[edit.first] = edit.second;
    EXPECT_FALSE(model::sanitize_event(e, session, dropped)) << edit.first;
  }
  EXPECT_EQ(dropped, 0u);
  Json e = stored_event(session);
  e["outcome"] = "success";
  e["task_id"] = "abc";
  e["extra"] = 1;
  const auto out = model::sanitize_event(e, session, dropped);
  ASSERT_TRUE(out);
  EXPECT_TRUE((*out)["outcome"].is_null());
  EXPECT_TRUE((*out)["task_id"].is_null());
  EXPECT_FALSE(out->contains("extra"));
  EXPECT_EQ(dropped, 3u);
}

TEST(TruncateJson, LimitIsInclusive) {
  Json v = {{"a", "bcd"}};
  const size_t n = core::json::write_compact(v).size();
  EXPECT_FALSE(model::truncate_json(v, n).second);
  auto [placeholder, replaced] = model::truncate_json(v, n - 1);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(placeholder["original_bytes"], n);
}

TEST(DeviceKeyAndSlug, Forms) {
  DeviceInfo empty;
  const std::string key = model::device_key(empty);
  EXPECT_EQ(key, core::sha256_hex("||||").substr(0, 16));
  EXPECT_EQ(model::device_slug(empty, key), "device-" + key.substr(0, 8));
  DeviceInfo mac{"Studio-Mac (2)", "Mac15,3", "macOS", "15.1", "arm64"};
  EXPECT_EQ(model::device_slug(mac, "0123456789abcdef"), "studio-mac-2-mac15-3-macos-15-1-01234567");
  DeviceInfo punct{"--Ann's box!!", "", "", "", ""};
  EXPECT_EQ(model::device_slug(punct, "0123456789abcdef"), "ann-s-box-01234567");
  DeviceInfo long_name{std::string(100, 'a'), "", "", "", ""};
  EXPECT_EQ(model::device_slug(long_name, "0123456789abcdef"), std::string(48, 'a') + "-01234567");
}

TEST(TimeTexts, BoundsAcrossOffsets) {
  EXPECT_EQ(model::now_rfc3339().size(), 24u);
  EXPECT_TRUE(model::now_rfc3339().ends_with("Z"));
  std::vector<Json> events = {Json{{"at", "2025-01-01T10:00:00.000+02:00"}}, Json{{"at", "2025-01-01T08:00:00Z"}},
                              Json{{"at", "junk"}}, Json{{"at", "2025-01-01T09:30:00.5Z"}}};
  auto [lo, hi] = model::event_time_bounds(events);
  EXPECT_EQ(lo, "2025-01-01T08:00:00.000Z");
  EXPECT_EQ(hi, "2025-01-01T09:30:00.500Z");
  auto none = model::event_time_bounds({});
  EXPECT_FALSE(none.first || none.second);
}

TEST(DeviceInfoJson, ReadingRules) {
  Json d = {{"name", "n"}, {"model", "m"}, {"os", "linux"}, {"os_version", "12"}, {"arch", "x86_64"}, {"extra", 1}};
  EXPECT_TRUE(device_from_json(d));
  d.erase("os");
  ASSERT_FALSE(device_from_json(d));
  EXPECT_EQ(device_from_json(d).error().message, "missing field `os`");
  Json b = to_json(BuildInfo{"1", "b", "c", "false", "pending"});
  b["source_dirty"] = false;
  EXPECT_FALSE(build_from_json(b));
  EXPECT_TRUE(device_from_json(Json::array({"n", "m", "o", "v", "a"})));
}

TEST(Contract, EmbeddedAndItsChecks) {
  auto c = Contract::embedded();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->valid_level("warn"));
  EXPECT_FALSE(c->valid_level("WARN"));
  EXPECT_TRUE(c->valid_action_stage("sdk", "upload_skipped"));
  EXPECT_FALSE(c->valid_action_stage("App", "start"));
  EXPECT_FALSE(c->valid_outcome("success"));
  EXPECT_TRUE(c->valid_outcome("partial"));
  struct Broken {
    const char* text;
    const char* error;
  } broken[] = {
      {R"({"contract_version": 2})", "contract version does not match the SDK core"},
      {R"({"contract_version": 1.0})", "contract_version missing"},
      {R"({"contract_version": "1"})", "contract_version missing"},
      {R"({"contract_version": 1, "levels": ["debug","info","error"], "outcomes": [], "reason_codes": [],
           "triggers": [], "field_keys": [], "actions": {"app": ["start"]}})",
       "contract must contain level warn"},
      {R"({"contract_version": 1, "levels": [], "outcomes": [], "reason_codes": [], "triggers": [1]})",
       "triggers must contain strings"},
      {R"({"contract_version": 1, "levels": [], "outcomes": [], "reason_codes": [], "triggers": [],
           "field_keys": [], "actions": {"runtime": [1, 2]}})",
       "no stages for runtime"},
      {R"({"contract_version": 1, "levels": [], "outcomes": [], "reason_codes": [], "triggers": [],
           "field_keys": [], "actions": {"runtime": "observed"}})",
       "stages missing for runtime"},
  };
  for (const auto& b : broken) {
    auto r = Contract::from_text(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.error);
  }
  std::vector<std::string> codes(40, "audio_empty");
  codes[0] = "nonsense";
  EXPECT_EQ(known_gap_codes(codes, 32).size(), 31u);
}

}  // namespace
}  // namespace diagnostic_sdk
