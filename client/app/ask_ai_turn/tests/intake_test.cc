/*
 * Checks normalize_request from both sides: which requests it refuses with which message, and
 * which members it overwrites in those it accepts. The tests start from valid() and change little,
 * so that a refusal can be traced to the changed member. The settings decide whether attachments
 * are allowed and may add a projector check.
 */
#include "ask_ai_turn/intake.h"

#include <gtest/gtest.h>

namespace ask_ai {
namespace {

using core::json::Value;

// Has to stay acceptable as it stands, or the refusal cases would fail for another reason than the
// one they name.
Value valid() {
  return Value{{"run_id", "6F9619FF-8B86-4011-B42D-00C04FC964FF"},
               {"question", "  What did we decide?  "},
               {"model", "qwen3.5-4b"},
               {"history", Value::array()},
               {"space", ""}};
}

// The model must match the one in valid(). The last two members stay empty; a test that needs a
// projector check sets it itself.
IntakeSettings settings(bool multimodal = false) { return IntakeSettings{"qwen3.5-4b", multimodal, {}, {}}; }

// Roles alternate from "user" at even places, so only the length can make such a history invalid.
Value history(size_t n) {
  Value h = Value::array();
  for (size_t i = 0; i < n; ++i) h.push_back(Value{{"role", i % 2 ? "assistant" : "user"}, {"content", "x"}});
  return h;
}

TEST(Intake, Refusals) {
  auto with = [](const char* key, Value v) {
    Value r = valid();
    r[key] = std::move(v);
    return r;
  };
  // Absent and null are different cases: valid() has no focus and is accepted, while a focus of
  // null is refused below.
  auto without = [](const char* key) {
    Value r = valid();
    r.erase(key);
    return r;
  };
  std::string long_text;
  // "é" takes two bytes in UTF-8, so this is 8,001 scalars in 16,002 bytes. Together with the
  // 8,000 accepted further down, it shows that the limit counts scalars, not bytes.
  for (int i = 0; i < 8001; ++i) long_text += "é";
  struct Case {
    const char* name;
    Value request;
    std::string error;
  } cases[] = {
      {"run id", with("run_id", "run-1"), "invalid UUID `run-1`"},
      {"8,001 scalars", with("question", long_text), std::string(kQuestionLength)},
      {"blank question", with("question", " \n\t "), std::string(kQuestionLength)},
      {"other model", with("model", "other"), std::string(kModelChanged)},
      {"65 history items", with("history", history(65)), std::string(kHistoryInvalid)},
      {"missing history", without("history"), std::string(kHistoryInvalid)},
      {"system role", with("history", Value::array({Value{{"role", "system"}, {"content", "x"}}})), std::string(kHistoryInvalid)},
      {"non-text content", with("history", Value::array({Value{{"role", "user"}, {"content", 1}}})), std::string(kHistoryInvalid)},
      {"64,001 bytes", with("history", Value::array({Value{{"role", "user"}, {"content", std::string(64001 - 29, 'a')}}})),
       std::string(kHistoryInvalid)},
      {"no space", without("space"), std::string(kSpaceRequired)},
      {"focus null", with("focus", nullptr), std::string(kScopeInvalid)},
      {"scope kind workspace", with("scope_kind", "workspace"), std::string(kScopeInvalid)},
      {"recording scope without focus", with("retrieval_scope", "recording"), std::string(kScopeInvalid)},
      {"nine attachments", with("attachments", Value::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})),
       std::string(kAttachmentsInvalid)},
      {"attachments without the preference", with("attachments", Value::array({"a"})), std::string(kEnableMultimodal)},
  };
  for (const auto& c : cases) {
    auto r = normalize_request(c.request, settings());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // Stands apart from the table because it changes two members: the starred filter and a focus are
  // refused in combination, though a focus of this shape is accepted on its own in the next test.
  Value starred_focus = valid();
  starred_focus["scope_filter"] = "starred";
  starred_focus["focus"] = Value{{"memo_id", "m"}, {"summary_id", "s"}, {"summary_revision", 1}};
  EXPECT_EQ(normalize_request(starred_focus, settings()).error().message, kScopeInvalid);
}

TEST(Intake, AcceptedRequestsAreNormalised) {
  std::string max_text;
  for (int i = 0; i < 8000; ++i) max_text += "é";
  Value r = valid();
  // The outer spaces bring the question to 8,002 scalars. It is accepted and returned with its
  // spaces, so they do not count towards the limit but are not removed either.
  r["question"] = " " + max_text + " ";
  // 64 entries are the most a history may have; the table above refuses 65.
  r["history"] = history(64);
  r["experimental_multimodal"] = true;
  // A caller cannot supply its own history sources: the list comes back empty. The multimodal flag
  // set above is likewise replaced with false.
  r["history_sources"] = Value::array({"forged"});
  auto out = normalize_request(r, settings());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["retrieval_scope"], "workspace");
  EXPECT_EQ((*out)["experimental_multimodal"], false);
  EXPECT_EQ((*out)["history_sources"], Value::array());
  EXPECT_EQ((*out)["question"], r["question"]);

  // A focus turns the scope into "recording" and empties both history and attachments, even with
  // the multimodal preference on. Revision 0 is a valid revision.
  Value focused = valid();
  focused["focus"] = Value{{"memo_id", "m"}, {"summary_id", "s"}, {"summary_revision", 0}};
  focused["history"] = history(2);
  focused["attachments"] = Value::array({"a"});
  auto f = normalize_request(focused, settings(true));
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ((*f)["retrieval_scope"], "recording");
  EXPECT_EQ((*f)["history"], Value::array());
  EXPECT_EQ((*f)["attachments"], Value::array());
  EXPECT_EQ((*f)["experimental_multimodal"], false);

  Value attached = valid();
  attached["attachments"] = Value::array({"a"});
  // With the preference on and no projector check set, an attachment is accepted.
  EXPECT_TRUE(normalize_request(attached, settings(true)));
  IntakeSettings no_projector = settings(true);
  // The failure of the check reaches the caller with its own message.
  no_projector.projector_check = [](std::string_view) -> core::Status { return core::fail("no projector"); };
  EXPECT_EQ(normalize_request(attached, no_projector).error().message, "no projector");
}

}  // namespace
}  // namespace ask_ai
