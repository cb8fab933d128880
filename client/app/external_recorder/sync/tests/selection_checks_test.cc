// The check of a download selection against the live state and the listings kept by its
// transition history, one refusal at a time.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "external_recorder/sync/selection_checks.h"

namespace {

using core::json::Value;
namespace rs = external_recorder::sync;

// Live and earlier listings alike are built here with a fixed directory, so two calls with equal
// arguments give equal entries. The cases that compare a live entry with one from the history rely
// on that.
Value listed_entry(const char* id, const char* name, uint64_t size, double duration) {
  return Value{{"id", id}, {"directory", "REC"}, {"name", name}, {"size_bytes", size}, {"duration_sec", duration}};
}

// The baseline that passes every check. Its session and device ids must stay equal to the ones in
// selection(), or the valid case would be refused and other cases would fail for the wrong reason.
Value ready_live() {
  return Value{{"phase", "ready"},
               {"recording", false},
               {"session_id", "s-1"},
               {"device", Value{{"id", "AA:01"}}},
               {"files", Value::array({listed_entry("1", "A.wav", 3'000, 12.0), listed_entry("2", "B.wav", 5'000, 20.0)})}};
}

Value selection(Value ids) { return Value{{"session_id", "s-1"}, {"device_id", "AA:01"}, {"file_ids", std::move(ids)}}; }

}  // namespace

TEST(DownloadSelection, TheFirstFailingCheckDecides) {
  // A case edits the baseline in place through the three references. An error of nullptr means the
  // selection must be accepted; otherwise the text is the exact message expected.
  struct Case {
    const char* what;
    std::function<void(Value& live, Value& request, std::deque<Value>& history)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"valid", [](Value&, Value&, std::deque<Value>&) {}, nullptr},
      {"request without session", [](Value&, Value& r, std::deque<Value>&) { r.erase("session_id"); },
       rs::kConnectionChangedText},
      {"capture state unknown", [](Value& l, Value&, std::deque<Value>&) { l.erase("recording"); },
       rs::kConnectionChangedText},
      {"capturing", [](Value& l, Value&, std::deque<Value>&) { l["recording"] = true; }, rs::kConnectionChangedText},
      {"not ready", [](Value& l, Value&, std::deque<Value>&) { l["phase"] = "connected"; }, rs::kConnectionChangedText},
      {"other session", [](Value&, Value& r, std::deque<Value>&) { r["session_id"] = "s-0"; },
       rs::kConnectionChangedText},
      {"other recorder", [](Value&, Value& r, std::deque<Value>&) { r["device_id"] = "BB:02"; }, rs::kOtherRecorderText},
      {"no device named", [](Value&, Value& r, std::deque<Value>&) { r.erase("device_id"); }, nullptr},
      {"empty", [](Value&, Value& r, std::deque<Value>&) { r["file_ids"] = Value::array(); }, rs::kSelectToDownloadText},
      {"not an array", [](Value&, Value& r, std::deque<Value>&) { r["file_ids"] = "1"; }, rs::kSelectToDownloadText},
      {"a number", [](Value&, Value& r, std::deque<Value>&) { r["file_ids"] = Value::array({"1", 2}); },
       rs::kInvalidSelectionText},
      {"duplicate", [](Value&, Value& r, std::deque<Value>&) { r["file_ids"] = Value::array({"1", "1"}); },
       rs::kDuplicateSelectionText},
      {"the first failing element decides",
       [](Value&, Value& r, std::deque<Value>&) { r["file_ids"] = Value::array({"9", "1", "1"}); },
       rs::kListingChangedText},
      {"known only to an earlier listing",
       [](Value&, Value& r, std::deque<Value>& h) {
         // Id 7 is not among the live ids 1 and 2 but stands in the history, so the refusal
         // differs from the one for id 9 above, which no listing has ever held.
         h.push_back(Value{{"files", Value::array({listed_entry("7", "C.wav", 1'000, 5.0)})}});
         r["file_ids"] = Value::array({"7"});
       },
       rs::kSelectionChangedText},
      {"an id that named another size before",
       [](Value&, Value&, std::deque<Value>& h) {
         // The request stays valid here. Id 1 has 3000 bytes in the live listing and 2999 in the
         // earlier one, and a single byte of difference is enough to refuse.
         h.push_back(Value{{"files", Value::array({listed_entry("1", "A.wav", 2'999, 12.0)})}});
       },
       rs::kRecordingChangedText},
      {"the same id and metadata in an earlier listing",
       [](Value&, Value&, std::deque<Value>& h) {
         // Counterpart of the case before: an id seen earlier is accepted as long as its metadata
         // agrees, so reuse alone is no ground for refusal.
         h.push_back(Value{{"files", Value::array({listed_entry("1", "A.wav", 3'000, 12.0)})}});
       },
       nullptr},
      {"listed twice alike",
       [](Value& l, Value&, std::deque<Value>&) { l["files"].push_back(listed_entry("1", "A.wav", 3'000, 12.0)); },
       rs::kSelectionChangedText},
      {"an entry that cannot be read", [](Value& l, Value&, std::deque<Value>&) { l["files"][0]["name"] = ""; },
       "Missing name"},
  };
  for (const auto& c : cases) {
    // Live state, request and history are rebuilt for each case, so an edit such as an erased
    // member can't leak into the next one.
    Value live = ready_live();
    Value request = selection(Value::array({"1", "2"}));
    std::deque<Value> history;
    c.change(live, request, history);
    auto checked = rs::validate_download_selection(live, request, history);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << c.what << ": " << checked.error().message;
      // Id 1 comes first both in the request and in the listing, so this check does not tell which
      // of the two orders the result follows.
      EXPECT_EQ(checked->front().name, "A.wav") << c.what;
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().message, c.error) << c.what;
    }
  }
}

TEST(DownloadSelection, TenThousandRecordingsAreTheLimit) {
  // A first element that is no text shows that the size check let the selection through.
  Value ids = Value::array({Value(5)});
  // Adds the ids 1 to 9999 behind the number already there, which makes exactly 10000 elements.
  for (int i = 1; i < 10'000; ++i) ids.push_back(std::to_string(i));
  // selection() takes its argument by value, so ids is copied and can still grow for the second
  // call.
  auto at_limit = rs::validate_download_selection(ready_live(), selection(ids), {});
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message, rs::kInvalidSelectionText);
  // The 10001st element. The number at the front is still in place, so the different message also
  // shows that the size is judged before the elements.
  ids.push_back("10000");
  auto over = rs::validate_download_selection(ready_live(), selection(ids), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, rs::kSelectToDownloadText);
}
