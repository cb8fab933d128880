/*
 * Checks how media views are admitted to a prompt under audio and image budgets, how the resulting
 * plan becomes message content, and which evidence items are added to the passages. The plan tests
 * build items and views with Material, whose methods return item indexes, and pass those indexes
 * on as the passages and the evidence order. Admitted views are compared as ordered id lists, so a
 * change in priority shows up as well as a change in membership. The last test uses bare items and
 * compares indexes only.
 */
#include "ask_ai_turn/multimodal_plan.h"
#include "ask_ai_turn/multimodal_evidence.h"

#include <gtest/gtest.h>

namespace ask_ai_multimodal {
namespace multimodal_plan_test {

namespace json = core::json;
using ask_ai_media::MediaView;
using json::Value;

// Items and views built side by side: item i and its view share the id "s<i+1>".
struct Material {
  std::vector<Value> items;
  std::vector<MediaView> views;

  // The length decides the form: above 0 seconds the view is a WAV with a media_start, at 0 it is
  // a PNG without one, whatever kind says. The id is taken from the item count before the push, so
  // the first item is s1 at index 0.
  size_t media(std::string kind, std::string family, double seconds, bool attached = false, double start = 0) {
    const std::string id = "s" + std::to_string(items.size() + 1);
    Value receipt{{"id", id}, {"kind", kind}, {"canonical_id", family}, {"title", "T" + id}};
    if (seconds > 0) receipt["media_start"] = start;
    if (attached) receipt["explicit_attachment"] = true;
    items.push_back(receipt);
    views.push_back(MediaView{receipt, std::make_shared<const std::string>("x"), seconds > 0 ? "audio/wav" : "image/png",
                              seconds});
    return items.size() - 1;
  }
  // Adds an item but no view, so from here on positions in items and views differ and only the id
  // ties them together.
  size_t transcript(std::string family) {
    items.push_back(Value{{"id", "s" + std::to_string(items.size() + 1)}, {"kind", "transcript"},
                          {"canonical_id", family}, {"text", "words"}});
    return items.size() - 1;
  }
};

std::vector<std::string> admitted_ids(const MultimodalPlan& plan) {
  std::vector<std::string> out;
  for (const auto& v : plan.admitted) out.push_back(json::member_text(v.receipt, "id"));
  return out;
}

std::vector<std::pair<std::string, std::string>> omitted(const MultimodalPlan& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& o : plan.omitted) out.emplace_back(json::member_text(o["view"], "source_id"), json::member_text(o, "reason"));
  return out;
}

TEST(MultimodalPlan, RequiredAttachmentsMustFitTheBudgets) {
  struct Case {
    std::vector<double> attached;  // seconds; 0 is an image
    bool fits;
  };
  // Audio may fill 30 seconds exactly, but 40 is too much; two images fit and three do not.
  // Attachments that do not fit make the whole plan fail and are not listed as omitted.
  const Case cases[] = {{{10, 10, 10, 10}, false}, {{10, 10, 10}, true}, {{0, 0, 0}, false}, {{0, 0}, true}};
  for (const Case& c : cases) {
    Material m;
    std::vector<size_t> passages;
    for (size_t k = 0; k < c.attached.size(); ++k)
      passages.push_back(m.media(c.attached[k] > 0 ? "audio" : "image", "file" + std::to_string(k), c.attached[k], true));
    auto plan = plan_media_admission(m.views, passages, {}, m.items);
    ASSERT_EQ(plan.has_value(), c.fits) << c.attached.size();
    if (!plan) {
      EXPECT_EQ(plan.error().message, kTooManyAttached);
    } else {
      EXPECT_EQ(plan->admitted.size(), c.attached.size());
      EXPECT_TRUE(plan->omitted.empty());
    }
  }
  Material three;
  std::vector<size_t> passages;
  for (int k = 0; k < 3; ++k) passages.push_back(three.media("audio", "f" + std::to_string(k), 10, true));
  EXPECT_DOUBLE_EQ(plan_media_admission(three.views, passages, {}, three.items)->audio_seconds_total, 30.0);
}

TEST(MultimodalPlan, BudgetsWalkOnAndNameWhatWasLeftOut) {
  Material m;
  std::vector<size_t> passages;
  for (double d : {10.0, 10.0, 8.0, 10.0, 2.0}) passages.push_back(m.media("audio", "rec" + std::to_string(passages.size()), d));
  passages.push_back(m.media("image", "a", 0, true));
  passages.push_back(m.media("image", "b", 0, true));
  passages.push_back(m.media("image", "c", 0));
  const size_t unreached = m.media("audio", "rec9", 5);
  (void)unreached;
  auto plan = plan_media_admission(m.views, passages, {}, m.items);
  ASSERT_TRUE(plan) << plan.error().message;
  // The attached images s6 and s7 go first and use up the image budget, so s8 is left out. Audio
  // then runs 10, 20, 28; s4 would make 38 and is skipped, but the walk goes on and s5 brings it
  // to exactly 30. s9 was never among the passages, which gives it a different reason.
  EXPECT_EQ(admitted_ids(*plan), (std::vector<std::string>{"s6", "s7", "s1", "s2", "s3", "s5"}));
  EXPECT_DOUBLE_EQ(plan->audio_seconds_total, 30.0);
  EXPECT_EQ(omitted(*plan), (std::vector<std::pair<std::string, std::string>>{
                                {"s4", "audio_budget_exceeded"},
                                {"s8", "image_budget_exceeded"},
                                {"s9", "retrieval_not_selected"}}));
}

TEST(MultimodalPlan, MediaOnlyFamiliesComeFirstAndEvidenceOrdersWithinAKey) {
  Material m;
  const size_t covered_attached = m.media("audio", "rec1", 10, true);
  const size_t t1 = m.transcript("rec1");
  const size_t lone_attached = m.media("audio", "file", 5, true);
  const size_t covered = m.media("audio", "rec2", 10);
  const size_t t2 = m.transcript("rec2");
  const size_t lone_a = m.media("audio", "rec3", 5);
  const size_t lone_b = m.media("audio", "rec4", 5);
  const std::vector<size_t> passages{covered_attached, t1, lone_attached, covered, t2, lone_a, lone_b};
  // The evidence prefers rec4 over rec3; the passages' own order says the opposite.
  const std::vector<size_t> evidence{t1, t2, lone_b, covered, lone_a, covered_attached, lone_attached};
  auto plan = plan_media_admission(m.views, passages, evidence, m.items);
  ASSERT_TRUE(plan);
  // Attachments lead, and within them s3 beats s1 because its family has no transcript, although
  // the evidence ranks s1 higher. The same rule puts s7 and s6 before s4, and the evidence puts s7
  // before s6. The sum is 5 + 10 + 5 + 5 = 25 seconds, so the 10 of s4 no longer fit.
  EXPECT_EQ(admitted_ids(*plan), (std::vector<std::string>{"s3", "s1", "s7", "s6"}));
  EXPECT_EQ(omitted(*plan), (std::vector<std::pair<std::string, std::string>>{{"s4", "audio_budget_exceeded"}}));
}

TEST(MultimodalPlan, NoViewsGiveAnEmptyPlanAndPlainContentHasNoNotice) {
  Material m;
  m.transcript("rec1");
  auto empty = plan_media_admission({}, {0}, {}, m.items);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->admitted.empty());
  EXPECT_TRUE(empty->omitted.empty());
  EXPECT_EQ(empty->audio_seconds_total, 0);

  Material one;
  // Starts at 3590 s and lasts 10, so the label must read 59:50–60:00: minutes run past 59 and are
  // not turned into hours.
  one.media("audio", "rec1", 10, false, 3590);
  auto plan = plan_media_admission(one.views, {0}, {}, one.items);
  ASSERT_TRUE(plan);
  const Value payload{{"question", "What was decided?"},
                      {"materials", {{{"id", "s1"}, {"family", "Weekly sync"}}}}};
  const Value content = build_multimodal_user_content(payload, *plan);
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_EQ(content[1]["text"],
            "Source [s1] · Ts1 · 59:50–60:00 · Weekly sync. The next audio is original media in this evidence family, "
            "shared with any corresponding transcript. Cite only [sN]; show human-readable times if needed.");
  EXPECT_EQ(content[2]["type"], "input_audio");
  EXPECT_EQ(content[3], (Value{{"type", "text"}, {"text", "Current user question: What was decided?"}}));
}

TEST(MultimodalPlan, ContentCarriesTheNoticeAndTimeRanges) {
  Material m;
  // 6000 s is 100:00, and the end at 6004.5 s is cut down to 100:04. The payload has no materials,
  // so the family name in the label is empty.
  const size_t a = m.media("audio", "rec1", 4.5, false, 6000);
  const size_t img = m.media("image", "pic", 0);
  m.media("audio", "rec2", 10);
  auto plan = plan_media_admission(m.views, {a, img}, {}, m.items);
  ASSERT_TRUE(plan);
  const Value content = build_multimodal_user_content(Value{{"question", "Q"}}, *plan);
  // The payload text, the notice, a label and a media part for each of the two views, and the
  // question again at the end. The notice is there because s3 was not in the passages.
  ASSERT_EQ(content.size(), 7u);
  EXPECT_EQ(content[1]["text"], kOmittedNotice);
  EXPECT_TRUE(json::member_text(content[2], "text").starts_with("Source [s1] · Ts1 · 100:00–100:04 · . The next audio"));
  EXPECT_TRUE(json::member_text(content[4], "text").starts_with("Source [s2] · Ts2 · . The next image"));
  EXPECT_EQ(content[5]["type"], "image_url");
}

}  // namespace multimodal_plan_test
}  // namespace ask_ai_multimodal

namespace ask_ai_multimodal {
namespace multimodal_evidence_test {

using core::json::Value;

TEST(SupplementaryPassages, OneViewPerFamilyAtMostSixAndThreeOtherItems) {
  std::vector<Value> items;
  std::vector<size_t> evidence;
  for (int r = 0; r < 7; ++r) items.push_back(Value{{"kind", "audio"}, {"canonical_id", "rec" + std::to_string(r)}});
  items.push_back(Value{{"kind", "audio"}, {"canonical_id", "rec0"}});  // a second view of rec0
  for (int t = 0; t < 4; ++t) items.push_back(Value{{"kind", "transcript"}, {"canonical_id", "rec0"}});
  items.push_back(Value{{"kind", "image"}, {"canonical_id", "file"}, {"explicit_attachment", true}});
  // rec0's second view first, then rec0..rec6, the transcripts, the attachment last.
  evidence.push_back(7);
  for (size_t i = 0; i < 7; ++i) evidence.push_back(i);
  for (size_t i = 8; i < 13; ++i) evidence.push_back(i);
  std::vector<size_t> passages{9};
  add_supplementary_passages(passages, evidence, items);
  // The attachment 12 is added first and does not count towards the six. Item 7 then stands for
  // rec0, so 0 is skipped, and 1 to 5 fill the six places, leaving out 6. Of the transcripts the
  // first three, 8 to 10, are taken; 9 appears twice because the passage already there is not
  // taken into account.
  EXPECT_EQ(passages, (std::vector<size_t>{9, 12, 7, 1, 2, 3, 4, 5, 8, 9, 10}));
}

}  // namespace multimodal_evidence_test
}  // namespace ask_ai_multimodal
