// A whole summary whose every clock reading is three seconds after the last, as when each model
// call is slow: the progress texts of the running calls are published, the speed is computed
// from elapsed time, and the document comes out as on a fast machine.
#include <gtest/gtest.h>

#include <mutex>

#include "core/journal.h"
#include "fake_llm_support.h"
#include "summary_generation/run_context.h"
#include "summary_generation/summary_job.h"
#include "summary_generation/summary_orderings.h"
#include "summary_generation/summary_templates.h"
#include "testing/temp_dir.h"

namespace summary_generation {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class SteppingClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)) + step(); }
  MonoTime mono_now() const override { return MonoTime() + step(); }
  bool sleep_for(std::chrono::nanoseconds, const core::CancelFlag* = nullptr) const override { return true; }

 private:
  std::chrono::seconds step() const {
    std::lock_guard lock(mu_);
    now_ += 3s;
    return now_;
  }
  mutable std::mutex mu_;
  mutable std::chrono::seconds now_{0};
};

// A last chunk with usage but without the server's speed: the speed comes from elapsed time.
std::string finish_without_speed() {
  return "data: " + core::json::write_compact(Value{{"choices", {{{"delta", Value::object()}, {"finish_reason", "stop"}}}},
                                                   {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 30}}}});
}

TEST(SlowCalls, EveryStatusPathRunsAndTheDocumentIsComplete) {
  vtest::TempDir dir;
  auto scope = SummaryScope::enter({}, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); });
  runtime_journal::ScopedCapture capture;
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget was approved.","topic":"Budget"}]}],"title":"Sync"})";
  // Answers in several pieces, so the progress check runs between them.
  summary_test::FakeLlmServer server(
      dir, Value::array({Value{{"lines", {summary_test::sse_delta(summary.substr(0, 40)), summary_test::sse_delta(summary.substr(40)),
                                          finish_without_speed()}}},
                         Value{{"lines", {summary_test::sse_delta("- Bob sends "), summary_test::sse_delta("the deck"), finish_without_speed()}}},
                         Value{{"lines", {summary_test::sse_delta("## Budget\n"), summary_test::sse_delta("Approved."), finish_without_speed()}}}}));
  const Value rec = {{"id", "memo-1"}, {"revision", 1}, {"asr_complete", true},
                     {"speaker_names", {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}}},
                     {"segments",
                      {{{"id", 1}, {"speaker", "SPEAKER_00"}, {"start", 0.0}, {"end", 4.0}, {"text", "The budget is approved."}},
                       {{"id", 2}, {"speaker", "SPEAKER_01"}, {"start", 4.0}, {"end", 8.0}, {"text", "I will send the deck."}}}}};
  ModelContextScope context({.access_key = "", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
  auto request = build_summary_request(rec, Value{{"model_identity", "local-model"}}, "task-1", "en");
  ASSERT_TRUE(request) << request.error().message;

  const SteppingClock clock;
  std::vector<std::string> statuses;
  SummaryJobHooks hooks;
  hooks.status = [&statuses](std::string_view s) {
    statuses.emplace_back(s);
    return core::Status{};
  };
  hooks.progress = [](std::string_view, uint64_t, uint64_t) { return core::Status{}; };
  hooks.clock = &clock;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["markdown"], "## Key discussion\n\nThe budget was approved. [S1]\n\n- [ ] Bob sends the deck [S2]");
  EXPECT_EQ((*doc)["structure"]["cards"].size(), 1u);

  for (const char* running : {"Writing summary · ", "Listing action items · ", "Writing overview · "}) {
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) { return s.starts_with(running) && s.ends_with(" characters"); }))
        << running;
  }
  // The speed from elapsed time: 30 tokens over whole multiples of three seconds.
  bool speed_seen = false;
  for (const auto& e : capture.sink().events_named("model_call_terminal"))
    if (e.fields.contains("tokens_per_second") && e.fields["tokens_per_second"].is_number()) {
      speed_seen = true;
      EXPECT_GT(e.fields["tokens_per_second"].get<double>(), 0.0);
      EXPECT_LT(e.fields["tokens_per_second"].get<double>(), 10.0);
    }
  EXPECT_TRUE(speed_seen);
}

}  // namespace
}  // namespace summary_generation
