// Which processing a case's diagnostics bundle covers, and where it goes.
#include "evaluation_run/diagnostics_capture.h"

#include <gtest/gtest.h>

namespace evaluation {
namespace {

using core::json::Value;

// Stands in for the diagnostics service: each callback records what it was asked and gives a
// prepared answer. The callbacks point back into this object, so it must outlive the port, and
// `flush_answer` has to be set before `port()` is called.
struct CaptureFixture {
  std::vector<Value> previews;
  std::vector<std::pair<Value, std::string>> exports;
  Value preview_answer{{"preview_token", "tok"}, {"size_bytes", 10}};
  std::optional<bool> flush_answer;  // nothing: no SDK in the process
  int flushes = 0;

  DiagnosticsCapturePort port() {
    DiagnosticsCapturePort p;
    // Tests whether an answer was set and not what it is. A `flush_answer` of false still installs
    // the callback, which then reports a flush that did not finish.
    if (flush_answer)
      p.flush_sdk = [this](std::chrono::nanoseconds limit) {
        EXPECT_EQ(limit, std::chrono::seconds(2));
        ++flushes;
        return *flush_answer;
      };
    p.preview = [this](const Value& o) -> core::Result<Value> {
      previews.push_back(o);
      return preview_answer;
    };
    p.export_zip = [this](const Value& o, const std::string& path) -> core::Result<Value> {
      exports.emplace_back(o, path);
      return Value{{"size_bytes", 10}};
    };
    return p;
  }
};

// Three different ids in the three places one can come from, so the task id in the request shows
// which was chosen.
const Value kSource{{"id", "memo-1"},
                    {"generation", Value{{"id", "task-gen"}}},
                    {"processing_log_lineage", Value{{"task_id", "task-log"}}}};

TEST(DiagnosticsCapture, TheIdentifierRules) {
  // The generation's id comes first, and the log lineage steps in when that id is not a string, as
  // with 3. Recording scope takes the memo's own id and nothing else: the fourth row is refused
  // although it has a generation id.
  const struct {
    Value source;
    bool recording_scope;
    const char* task_id;  // nullptr: refused
  } cases[] = {
      {kSource, false, "task-gen"},
      {Value{{"processing_log_lineage", Value{{"task_id", "task-log"}}}, {"generation", Value{{"id", 3}}}}, false, "task-log"},
      {kSource, true, "memo-1"},
      {Value{{"generation", Value{{"id", "task-gen"}}}}, true, nullptr},
      {Value::object(), false, nullptr},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    auto r = capture_task_diagnostics(f.port(), "/run", "c7", c.source, true, c.recording_scope);
    if (!c.task_id) {
      ASSERT_FALSE(r) << c.source.dump();
      EXPECT_EQ(r.error().message, "Evaluation task lineage is unavailable");
      // The refusal comes before the preview, so the service is not asked at all.
      EXPECT_TRUE(f.previews.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    // The scope stays "task" even when the whole recording is meant. Only `task_id` changes, to
    // the memo's id.
    EXPECT_EQ(f.previews.at(0), (Value{{"include_media", false}, {"redact_personal", true}, {"scope", "task"}, {"task_id", c.task_id}}));
    EXPECT_EQ((*r)["options"], f.previews.at(0));
    EXPECT_EQ((*r)["recording_scope"], c.recording_scope);
  }
}

TEST(DiagnosticsCapture, TheExportCarriesThePreviewsTokenAndTheLabelNamesTheZip) {
  CaptureFixture f;
  // The label goes into the file name as it is, so "7-before-retry" becomes
  // diagnostics-7-before-retry.zip in the run's folder.
  auto r = capture_task_diagnostics(f.port(), "/run", "7-before-retry", kSource, false, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(f.exports.size(), 1u);
  EXPECT_EQ(f.exports[0].first["preview_token"], "tok");
  EXPECT_EQ(f.exports[0].first["redact_personal"], false);
  EXPECT_EQ(f.exports[0].second, "/run/diagnostics-7-before-retry.zip");
  // The token goes to the export alone. The options reported back are those the preview was asked
  // with.
  EXPECT_FALSE((*r)["options"].contains("preview_token"));
  EXPECT_EQ((*r)["preview"], f.preview_answer);
  EXPECT_EQ((*r)["export"]["size_bytes"], 10);
  // A preview without a token: the export is asked with null.
  CaptureFixture g;
  g.preview_answer = Value{{"size_bytes", 1}};
  ASSERT_TRUE(capture_task_diagnostics(g.port(), "/run", "case", kSource, true, false));
  // `at` fails on a missing key, so this shows that the token is sent as an explicit null.
  EXPECT_TRUE(g.exports.at(0).first.at("preview_token").is_null());
}

TEST(DiagnosticsCapture, TheSdkIsFlushedFirstWhenThereIsOne) {
  CaptureFixture f;
  // A flush that runs out of time ends the capture before the preview, so no bundle is made
  // without the events still waiting in the SDK.
  f.flush_answer = false;
  auto r = capture_task_diagnostics(f.port(), "/run", "c", kSource, true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Evaluation diagnostic flush timed out");
  EXPECT_TRUE(f.previews.empty());
  CaptureFixture g;
  g.flush_answer = true;
  ASSERT_TRUE(capture_task_diagnostics(g.port(), "/run", "c", kSource, true, false));
  EXPECT_EQ(g.flushes, 1);
}

}  // namespace
}  // namespace evaluation
