// Whole summary documents of a one-part and a three-part transcript against the scripted model
// server, compared with golden files after masking what changes from run to run (identifiers and
// times). SUMMARY_GOLDEN_UPDATE=1 rewrites the golden files instead.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "fake_llm_support.h"
#include "summary_generation/run_context.h"
#include "summary_generation/summary_orderings.h"
#include "summary_generation/summary_templates.h"
#include "summary_generation/summary_job.h"
#include "testing/temp_dir.h"

namespace summary_generation {
namespace summary_document_golden_test {

using core::json::Value;
using summary_test::FakeLlmServer;
using summary_test::sse_delta;
using summary_test::sse_finish;

// Accepts 36 characters with dashes at exactly the four places of the 8-4-4-4-12 form and hex
// digits of either case elsewhere. Version bits are not looked at.
bool looks_like_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing dash and a dash in the wrong place.
    if (dash != (s[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Walks the document and replaces values in place. Times are found by their key, whatever their
// format, and identifiers by their shape, wherever they stand. An identifier inside a longer
// string is not masked, so such a text would make the golden file differ on each run.
void mask(Value& v) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if ((key == "created_at" || key == "updated_at") && member.is_string()) member = "<time>";
      else mask(member);
    }
  } else if (v.is_array()) {
    for (auto& e : v) mask(e);
  } else if (v.is_string() && looks_like_uuid(v.get<std::string>())) {
    v = "<id>";
  }
}

std::string golden_path(const char* name) { return std::string(SUMMARY_GOLDEN_DIR) + "/" + name; }

// Takes the document by value, so masking leaves the caller's copy alone. Files are written and
// read in binary mode to keep line endings the same on all platforms.
void expect_golden(Value doc, const char* name) {
  mask(doc);
  const std::string text = doc.dump(2) + "\n";
  // The variable only has to exist; even "0" or an empty value switches to rewriting. Nothing is
  // compared in that mode.
  if (std::getenv("SUMMARY_GOLDEN_UPDATE")) {
    std::ofstream(golden_path(name), std::ios::binary) << text;
    return;
  }
  std::ifstream in(golden_path(name), std::ios::binary);
  // A fatal assertion leaves only this helper, not the calling test.
  ASSERT_TRUE(in) << "missing golden file " << name;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << name << " differs";
}

// The status hook holds a reference to the caller's vector, which must outlive the run that uses
// the hooks.
SummaryJobHooks hooks(std::vector<std::string>& statuses) {
  SummaryJobHooks h;
  h.status = [&statuses](std::string_view s) {
    statuses.emplace_back(s);
    return core::Status{};
  };
  h.progress = [](std::string_view, uint64_t, uint64_t) { return core::Status{}; };
  return h;
}

Value segment(uint64_t id, const char* speaker, double start, double end, std::string text) {
  return {{"id", id}, {"speaker", speaker}, {"start", start}, {"end", end}, {"text", std::move(text)}};
}

Value recording(Value segments) {
  return {{"id", "memo-1"},
          {"revision", 2},
          {"asr_complete", true},
          {"speaker_names", {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}}},
          {"segments", std::move(segments)}};
}

// Keeps a temporary directory, a summary scope and a journal capture alive for the length of a
// test. The scope permits model requests to the loopback address only, so a test cannot reach
// another host.
class SummaryDocumentGolden : public ::testing::Test {
 protected:
  SummaryDocumentGolden()
      : scope_(SummaryScope::enter({}, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); })) {}

  // The context and seed scopes must cover both building the request and running it, so they are
  // locals that last until the return. The fixed seed keeps runs repeatable. A function that
  // returns a value cannot use fatal assertions, so a failure is recorded and an empty object
  // returned, which the tests have to check for.
  Value summarize(const FakeLlmServer& server, const Value& rec, uint64_t window) {
    ModelContextScope context({.access_key = "", .context_window = window, .task_id = "task-1", .memo_id = "memo-1"});
    SeedScope seed(42);
    auto request = build_summary_request(rec, Value{{"model_identity", "local-model"}}, "task-1", "en");
    if (!request) {
      ADD_FAILURE() << request.error().message;
      return Value::object();
    }
    std::vector<std::string> statuses;
    // Never set, so the run is not cancelled.
    static const std::atomic<int> clear{0};
    auto doc = summarize_recording(server.base_url(), *request, clear, hooks(statuses));
    if (!doc) {
      ADD_FAILURE() << doc.error().message;
      return Value::object();
    }
    return *doc;
  }

  vtest::TempDir dir_;
  SummaryScope scope_;
  runtime_journal::ScopedCapture capture_;
};

TEST_F(SummaryDocumentGolden, OnePart) {
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"},)"
      R"({"lines":[2,3],"text":"Bob will send the budget deck by Friday.","topic":"Follow-up"}]}],"title":"Weekly sync"})";
  // The scripted answers stand in the order of the calls: summary, action items, overview. Adding
  // or reordering a model call means changing this list and the request count below.
  FakeLlmServer server(dir_, Value::array({Value{{"lines", {sse_delta(summary), sse_finish("stop")}}},
                                           Value{{"lines", {sse_delta("- Bob sends the budget deck by Friday"), sse_finish("stop")}}},
                                           Value{{"lines", {sse_delta("## Budget\nThe budget was approved."), sse_finish("stop")}}}}));
  const Value rec = recording(Value::array({segment(1, "SPEAKER_00", 0, 4, "The budget of 5 million is approved."),
                                            segment(2, "SPEAKER_01", 4, 8, "Great, I will send the budget deck by Friday."),
                                            segment(3, "SPEAKER_00", 8, 12, "Thanks Bob.")}));
  const Value doc = summarize(server, rec, 16384);
  // Stops after a failed run, whose document is an empty object. Without this, update mode would
  // write that object as the golden file.
  ASSERT_TRUE(doc.contains("markdown"));
  EXPECT_EQ(server.requests().size(), 3u);
  expect_golden(doc, "one_part_document.json");
}

TEST_F(SummaryDocumentGolden, ThreeParts) {
  // Three long turns of different speakers and a small window: one source part per turn.
  const char* speakers[] = {"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"};
  Value segments = Value::array();
  // Each text grows to at least 2000 bytes: a 33-byte opening and 73 repeats of 27 bytes make
  // 2004. Together with the small window this gives three parts, so shortening the text or raising
  // the window could merge them.
  for (uint64_t id = 1; id <= 3; ++id) {
    std::string text = "Topic " + std::to_string(id) + " was discussed at length. ";
    while (text.size() < 2000) text += "More detail about topic " + std::to_string(id) + ". ";
    segments.push_back(segment(id, speakers[id - 1], 60.0 * static_cast<double>(id), 60.0 * static_cast<double>(id) + 50, text));
  }
  auto part = [](int id) {
    const std::string n = std::to_string(id);
    return R"({"sections":[{"heading":"Key discussion","points":[{"lines":[)" + n + R"(],"text":"Topic )" + n +
           R"( was discussed in depth.","topic":"Topic )" + n + R"("}]}],"title":"Part title"})";
  };
  // Each part takes two answers, summary then action items, before the next part begins, and one
  // overview closes the run: 3 × 2 + 1 = 7 requests. Only the second part reports an action; the
  // others answer that there is none.
  Value answers = Value::array();
  for (int id = 1; id <= 3; ++id) {
    answers.push_back(Value{{"lines", {sse_delta(part(id)), sse_finish("stop")}}});
    const std::string actions = id == 2 ? "- Bob shares more detail about topic 2" : "No action items.";
    answers.push_back(Value{{"lines", {sse_delta(actions), sse_finish("stop")}}});
  }
  answers.push_back(Value{{"lines", {sse_delta("## Overview\nThree topics were covered."), sse_finish("stop")}}});
  FakeLlmServer server(dir_, answers);
  const Value doc = summarize(server, recording(segments), 6200);
  ASSERT_TRUE(doc.contains("provenance"));
  // Checked apart from the golden file so that a change in how the transcript is split shows up
  // directly.
  EXPECT_EQ(doc["provenance"].value("source_parts", 0), 3);
  EXPECT_EQ(server.requests().size(), 7u);
  expect_golden(doc, "three_part_document.json");
}

}  // namespace summary_document_golden_test
}  // namespace summary_generation
