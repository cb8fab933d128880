/*
 * Runs the model check against a fake environment whose spawned tasks wait in a queue until drain,
 * so a single thread decides what happens before, during and after a check. A check writes its
 * findings to the service's status and sweeps over the deferred recordings. The cases look at when
 * a request made during a check leads to another one, and at what the status says afterwards.
 */
#include "pipeline/stages/model_check.h"

#include <gtest/gtest.h>

#include <deque>

namespace pipeline {
namespace {

using core::json::Value;

// The functions in env capture this, so a Check must stay where it was built and not be copied or
// moved.
struct Check {
  AiService service;
  ModelCheckEnvironment env;
  std::deque<std::function<void()>> tasks;
  Value preferences = Value::object();
  Value catalog{{"summary", true}};
  int checks = 0, sweeps = 0;
  std::function<void()> during_check;

  Check() {
    env.read_preferences = [this]() -> core::Result<Value> { return preferences; };
    env.effective_batch_model = [](const Value&) { return std::pair<std::string, bool>{"large-v3-turbo-q5_0", false}; };
    env.whisper_model_path = [this](const std::string&) -> core::Status {
      ++checks;
      // The hook is cleared before it is called, so it acts in the first check only and not in the
      // one it causes.
      if (during_check) std::exchange(during_check, nullptr)();
      return {};
    };
    env.answer_catalog_entry = [this](const std::string&) -> core::Result<Value> { return catalog; };
    env.resolve_installed_model = [](const std::string&) -> core::Status { return {}; };
    env.speaker_backend = []() -> core::Result<Value> { return core::fail("no backend"); };
    env.batch_asr_readiness = [] { return Value{{"ready", true}, {"error", nullptr}}; };
    env.installed_runtime = [](std::string_view c) { return c == "llm" ? Value{{"installed", true}} : Value(); };
    env.resume_deferred = [this] { ++sweeps; };
    env.spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void drain() {
    while (!tasks.empty()) {
      // The task leaves the queue before it runs, since it may queue another; the loop goes on
      // until none is left.
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
};

TEST(ModelCheck, RequestsDuringACheckCoalesce) {
  Check c;
  begin_model_check(c.service, c.env);
  begin_model_check(c.service, c.env);
  EXPECT_EQ(c.tasks.size(), 1u);
  EXPECT_EQ(c.service.status_json()["checking"], true);
  c.drain();
  EXPECT_EQ(c.checks, 1);
  EXPECT_EQ(c.sweeps, 1);
  Value status = c.service.status_json();
  EXPECT_EQ(status["checking"], false);
  EXPECT_EQ(status["llm_model"], "qwen3.5-4b");
  EXPECT_EQ(status["model"], true);
  // The speech model is verified but its runtime is not installed.
  EXPECT_EQ(status["asr"], false);
  // A runtime that is not installed shows as asr false without an error text.
  EXPECT_TRUE(status["asr_error"].is_null());
  EXPECT_TRUE(status["asr_runtime"].is_null());
  EXPECT_EQ(status["speaker_error"], "no backend");
}

TEST(ModelCheck, ChangedAnswerModelDuringACheckRunsExactlyOneMore) {
  Check c;
  c.during_check = [&] {
    c.preferences["default_ai_model"] = "other";
    begin_model_check(c.service, c.env);  // dropped: a check runs
  };
  begin_model_check(c.service, c.env);
  c.drain();
  // One check for the default model and one for the changed choice; a third would mean that the
  // second check had triggered another.
  EXPECT_EQ(c.checks, 2);
  EXPECT_EQ(c.service.status_json()["llm_model"], "other");
}

// The speech runtime's installation ends while the start's check runs, after the check looked for
// it: the installation's request for a check is not lost, so the status ends ready and the last
// sweep over waiting recordings runs with it.
TEST(ModelCheck, AnInstallationEndingDuringACheckIsSeenByOneMoreCheck) {
  Check c;
  bool installed = false;
  c.env.installed_runtime = [&](std::string_view component) {
    if (component != "asr") return Value{{"installed", true}};
    // The answer is fixed before the installation ends, so the first check finds no runtime
    // although it is there by the time the call returns.
    const Value found = installed ? Value{{"installed", true}} : Value();
    if (!installed) {
      // The installation ends just after the check looked, and asks for a check as it ends.
      installed = true;
      begin_model_check(c.service, c.env);
    }
    return found;
  };
  Value seen_by_sweep;
  c.env.resume_deferred = [&] {
    ++c.sweeps;
    // Read inside the sweep, because the status has to be up to date before waiting recordings are
    // resubmitted; the last sweep's value is the one kept.
    seen_by_sweep = c.service.status_json()["asr"];
  };
  begin_model_check(c.service, c.env);
  c.drain();
  EXPECT_EQ(c.checks, 2);
  EXPECT_EQ(c.sweeps, 2);
  EXPECT_EQ(seen_by_sweep, true);
  EXPECT_EQ(c.service.status_json()["asr"], true);
  EXPECT_EQ(c.service.status_json()["checking"], false);
}

TEST(ModelCheck, AnswerModelRefusals) {
  Check c;
  // An entry without a summary key is refused as no answer model at all, while summary set to
  // false marks one that only answers questions; the two get different errors.
  c.catalog = Value{{"embedding", true}};
  run_model_check(c.service, c.env);
  EXPECT_EQ(c.service.status_json()["model_error"], kChooseManagedAnswerModel);
  c.catalog = Value{{"summary", false}};
  run_model_check(c.service, c.env);
  EXPECT_EQ(c.service.status_json()["model_error"], kAskAiOnlyModel);
  EXPECT_EQ(c.service.status_json()["model"], false);
}

}  // namespace
}  // namespace pipeline
