/*
 * Decides which media views go to the model with the question and lays out the user message around
 * them. plan_media_admission orders the passages' items, reserves room for attached files, then
 * fills the audio and image budgets and gives a reason for each view left out.
 * build_multimodal_user_content turns that plan into text and media parts. Items and views are
 * matched by comparing the item's id with the id in the view's receipt; a view of 0 seconds counts
 * as an image.
 */
#include "ask_ai_turn/multimodal_plan.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ask_ai_turn/turn_prompts.h"

namespace ask_ai_multimodal {

namespace json = core::json;
using ask_ai_media::MediaView;
using json::Value;

namespace {

bool explicit_attachment(const Value& item) { return json::is_true(json::member(item, "explicit_attachment")); }
std::string family(const Value& item) { return json::member_text(item, "canonical_id"); }

std::unordered_set<std::string> transcript_families(const std::vector<size_t>& passages, const std::vector<Value>& items) {
  std::unordered_set<std::string> out;
  for (size_t i : passages)
    if (i < items.size() && json::text_is(json::member(items[i], "kind"), "transcript")) out.insert(family(items[i]));
  return out;
}

// Points into `views`, so the result is good only while that vector is unchanged. Null means the
// item has no media view, as with a plain text item.
const MediaView* view_of(const std::vector<MediaView>& views, const Value& item) {
  const Value& id = json::member(item, "id");
  for (const MediaView& v : views)
    if (json::member(v.receipt, "id") == id) return &v;
  return nullptr;
}

// Converting NaN, infinity or a value of -1 or below to an unsigned integer is undefined, so these
// become 0 before the cast. 61.9 gives 61.
uint64_t whole_seconds(double value) {
  if (!std::isfinite(value) || value <= 0) return 0;
  return static_cast<uint64_t>(std::floor(value));
}

std::string time_range(const MediaView& view) {
  if (view.seconds <= 0) return "";
  const double start = json::as_number(json::member(view.receipt, "media_start")).value_or(0);
  // The end is rounded down from the sum, not added up from rounded parts: a start of 61.9 and a
  // length of 30.5 show seconds 61 and 92, not 91.
  return fmt::format(" · {}–{}", ask_ai_media::clock_text(whole_seconds(start)),
                     ask_ai_media::clock_text(whole_seconds(start + view.seconds)));
}

std::string family_label(const Value& payload, const Value& id) {
  const Value& materials = json::member(payload, "materials");
  if (!materials.is_array()) return "";
  for (const Value& m : materials)
    if (json::member(m, "id") == id) return json::member_text(m, "family");
  return "";
}

Value text_part(std::string text) { return Value{{"type", "text"}, {"text", std::move(text)}}; }

}  // namespace

// False sorts before true, so the order is: attached without a transcript, attached with one, then
// the same two for items not attached. Both indices must lie within `items`; they are not checked
// here.
bool media_order_is_less(const std::vector<Value>& items, const std::unordered_set<std::string>& families, size_t a,
                         size_t b) {
  auto key = [&](size_t i) {
    return std::pair<bool, bool>(!explicit_attachment(items[i]), families.contains(family(items[i])));
  };
  return key(a) < key(b);
}

core::Result<MultimodalPlan> plan_media_admission(const std::vector<MediaView>& views, const std::vector<size_t>& passages,
                                                  const std::vector<size_t>& evidence, const std::vector<Value>& items) {
  MultimodalPlan plan;
  if (views.empty()) return plan;
  // 1. Evidence order over the passages, then the passages evidence did not rank.
  std::unordered_set<size_t> selected;
  for (size_t i : passages)
    if (i < items.size()) selected.insert(i);
  std::vector<size_t> order;
  std::unordered_set<size_t> seen;
  // `selected` holds only valid passage indices, so evidence outside the passages drops out. With
  // ten items, evidence {4, 2, 7} and passages {2, 4, 9, 2} give {4, 2, 9}.
  for (size_t i : evidence)
    if (selected.contains(i) && seen.insert(i).second) order.push_back(i);
  for (size_t i : passages)
    if (i < items.size() && seen.insert(i).second) order.push_back(i);

  // 2. Attachments first, media-only families before those a transcript covers.
  const auto families = transcript_families(passages, items);
  // The sort must be stable: within one rank the evidence order from step 1 decides who gets the
  // budget first.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return media_order_is_less(items, families, a, b); });

  // 3–5. One required interval per attached file, and they must fit on their own.
  std::vector<size_t> required;
  std::unordered_set<std::string> required_families;
  // Only the first attached item of a family can become required; further intervals of the same
  // file compete in the normal admission. Items without a view are not added, so the loop below
  // can use view_of without a null check.
  for (size_t i : order)
    if (explicit_attachment(items[i]) && required_families.insert(family(items[i])).second && view_of(views, items[i]))
      required.push_back(i);
  double required_seconds = 0;
  size_t required_images = 0;
  for (size_t i : required) {
    const MediaView* v = view_of(views, items[i]);
    required_seconds += v->seconds;
    if (v->seconds == 0) ++required_images;
  }
  // Attached files are not dropped quietly: if their required views exceed a budget by themselves,
  // the whole plan fails.
  if (required_seconds > kAudioBudgetTolerance || required_images > kImageBudget)
    return core::fail(std::string(kTooManyAttached));

  // 6, 7. Admission within the budgets.
  std::vector<size_t> admission = required;
  const std::unordered_set<size_t> required_set(required.begin(), required.end());
  // Required views go ahead of the rest. If `order` is A1, A2, B1 with A and B attached, admission
  // is A1, B1, A2, so a second interval of A cannot use up the room B needs.
  for (size_t i : order)
    if (!required_set.contains(i)) admission.push_back(i);
  std::unordered_set<std::string> decided;  // receipt ids admitted or omitted
  size_t images = 0;
  for (size_t i : admission) {
    const MediaView* v = view_of(views, items[i]);
    if (!v) continue;
    const double d = v->seconds;
    // A view that does not fit is omitted, but the loop goes on, so a shorter one may still get
    // in. Were the limit 60 s, views of 40, 30 and 15 s would end with the first and third
    // admitted, 55 s in all.
    if (d > 0 && plan.audio_seconds_total + d > kAudioBudgetTolerance) {
      plan.omitted.push_back(Value{{"view", ask_ai_media::view_summary(*v)}, {"reason", "audio_budget_exceeded"}});
    } else if (d != 0 || images < kImageBudget) {
      plan.admitted.push_back(*v);
      plan.audio_seconds_total += d;
      if (d == 0) ++images;
    } else {
      plan.omitted.push_back(Value{{"view", ask_ai_media::view_summary(*v)}, {"reason", "image_budget_exceeded"}});
    }
    // Also noted for omitted views, so step 8 does not list them a second time with another
    // reason.
    decided.insert(json::member_text(v->receipt, "id"));
  }
  // 8. The views no passage reached.
  for (const MediaView& v : views)
    if (!decided.contains(json::member_text(v.receipt, "id")))
      plan.omitted.push_back(Value{{"view", ask_ai_media::view_summary(v)}, {"reason", "retrieval_not_selected"}});
  return plan;
}

// The question comes last, after the overview and the sources. The omission notice is one fixed
// text and does not name the views that were left out.
Value build_multimodal_user_content(const Value& payload, const MultimodalPlan& plan) {
  Value parts = Value::array();
  parts.push_back(text_part(ask_ai::scope_overview_text(payload)));
  if (!plan.omitted.empty()) parts.push_back(text_part(std::string(kOmittedNotice)));
  for (const MediaView& v : plan.admitted) {
    const Value& id = json::member(v.receipt, "id");
    // The label speaks of "the next" media, so the media part must follow it directly with nothing
    // pushed in between.
    parts.push_back(text_part(fmt::format(
        "Source [{}] · {}{} · {}. The next {} is original media in this evidence family, shared with any "
        "corresponding transcript. Cite only [sN]; show human-readable times if needed.",
        json::text_or_empty(id), json::member_text(v.receipt, "title"), time_range(v), family_label(payload, id),
        json::member_text(v.receipt, "kind"))));
    parts.push_back(ask_ai_media::content_part(v));
  }
  parts.push_back(text_part("Current user question: " + json::member_text(payload, "question")));
  return parts;
}

}  // namespace ask_ai_multimodal
