// The recovery rule of the confirmed recorder's reconnection, one condition at a time.
#include <gtest/gtest.h>

#include <functional>

#include "external_recorder/sync/selection_checks.h"
#include "external_recorder/sync/trusted_reconnect.h"

namespace {

using core::json::Value;
using external_recorder::sync::recovery_authorized;

// Starting view on which the unowned rule holds for "AA:01": the confirmed and the live device
// share that id, and the nulls stand for no stored error and no session. Each case alters at most
// one value of it, so a refusal can be put down to that value or to the owner arguments.
Value recovery_rule_view() {
  return Value{{"preferences", Value{{"connection_paused", false}}},
               {"trusted_device", Value{{"id", "AA:01"}}},
               {"management_error", nullptr},
               {"device", Value{{"id", "AA:01"}}},
               {"session_id", nullptr},
               {"phase", "disconnected"}};
}

}  // namespace

TEST(RecoveryRule, EachConditionRefusesOnItsOwn) {
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    // When true, "o-1" is passed as the owner id of the attempt; when false, none is passed, which
    // selects the unowned branch of the rule.
    bool owned;
    std::optional<std::string> current_owner;
    bool expected;
  };
  // The two branches differ by phase: auth_required is refused unowned but accepted for "o-1"
  // while it is the current owner. A null device passes because only a string id that differs
  // counts as another device.
  const std::vector<Case> cases = {
      {"unowned, disconnected", [](Value&) {}, false, std::nullopt, true},
      {"no device at all", [](Value& v) { v["device"] = nullptr; }, false, std::nullopt, true},
      {"connection paused", [](Value& v) { v["preferences"]["connection_paused"] = true; }, false, std::nullopt, false},
      {"another confirmed recorder", [](Value& v) { v["trusted_device"]["id"] = "BB:02"; }, false, std::nullopt, false},
      {"no confirmed recorder", [](Value& v) { v["trusted_device"] = nullptr; }, false, std::nullopt, false},
      {"stored state unsafe", [](Value& v) { v["management_error"] = "unsafe"; }, false, std::nullopt, false},
      {"another device live", [](Value& v) { v["device"]["id"] = "BB:02"; }, false, std::nullopt, false},
      {"a session is current", [](Value& v) { v["session_id"] = "s-1"; }, false, std::nullopt, false},
      {"unowned while an owner holds priority", [](Value&) {}, false, std::string("o-1"), false},
      {"unowned while a key is asked for", [](Value& v) { v["phase"] = "auth_required"; }, false, std::nullopt, false},
      {"owned by the current owner", [](Value&) {}, true, std::string("o-1"), true},
      {"owned, connected", [](Value& v) { v["phase"] = "connected"; }, true, std::string("o-1"), true},
      {"owned, auth_required", [](Value& v) { v["phase"] = "auth_required"; }, true, std::string("o-1"), true},
      {"owned, ready", [](Value& v) { v["phase"] = "ready"; }, true, std::string("o-1"), false},
      {"owned by an earlier owner", [](Value&) {}, true, std::string("o-2"), false},
      {"owned with no owner left", [](Value&) {}, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    Value view = recovery_rule_view();
    c.change(view);
    const std::optional<std::string_view> owner = c.owned ? std::optional<std::string_view>("o-1") : std::nullopt;
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> current =
        c.current_owner ? std::optional<std::string_view>(*c.current_owner) : std::nullopt;
    EXPECT_EQ(recovery_authorized(view, "AA:01", owner, current), c.expected) << c.what;
  }
}


// Ids may differ between listings, so the match has to rest on what the recording itself carries.
TEST(SelectionMatch, TheSameRecordingsAreFoundUnderTheNewListingsIds) {
  namespace rs = external_recorder::sync;
  namespace tr = external_recorder::transport;
  const tr::DeviceFile a{"old-a", "REC", "A.wav", 3'000, 12.0};
  const tr::DeviceFile b{"old-b", "REC", "B.wav", 5'000, 20.0};
  auto listing = [](std::vector<tr::DeviceFile> files) {
    Value list = Value::array();
    for (const auto& f : files) list.push_back(tr::serialize_device_file(f));
    return list;
  };
  // B is listed first on purpose: the expected ids still come out as new-a, new-b, the order in
  // which a and b were chosen.
  const Value fresh = listing({{"new-b", "REC", "B.wav", 5'000, 20.0}, {"new-a", "REC", "A.wav", 3'000, 12.0}});
  auto found = rs::match_selection_to_listing(fresh, {a, b});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, Value::array({"new-a", "new-b"}));

  struct Case {
    const char* what;
    Value files;
    std::vector<tr::DeviceFile> chosen;
  };
  // Each row breaks the one-to-one match in one way. A single byte is enough, 3'001 against 3'000,
  // and two chosen files may not share the one listed entry. The last row is not an array at all.
  const std::vector<Case> refused = {
      {"size changed", listing({{"n", "REC", "A.wav", 3'001, 12.0}}), {a}},
      {"gone", listing({{"n", "REC", "B.wav", 5'000, 20.0}}), {a}},
      {"listed twice", listing({{"n1", "REC", "A.wav", 3'000, 12.0}, {"n2", "REC", "A.wav", 3'000, 12.0}}), {a}},
      {"chosen twice under two ids", listing({{"n", "REC", "A.wav", 3'000, 12.0}}), {a, tr::DeviceFile{"x", "REC", "A.wav", 3'000, 12.0}}},
      {"not a listing", Value("files"), {a}},
  };
  for (const auto& c : refused) {
    auto r = rs::match_selection_to_listing(c.files, c.chosen);
    // An assertion, because error() is read next and a success would have none.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, rs::kSelectionChangedText) << c.what;
  }
}
