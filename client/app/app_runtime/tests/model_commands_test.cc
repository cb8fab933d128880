/*
 * Runs the model commands through their real handlers while the services behind them are replaced
 * by fakes, and checks which services were called, in what order and with what arguments. A test
 * sets answers by name, sends a command and waits for its reply, then reads the recorded calls.
 * The record and the answers share one mutex and pile up within a test, so a test that sends
 * several commands clears the record wherever it reads the calls again. The last test leaves the
 * fakes out and checks the handlers against the program's own ports.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/model_commands.h"
#include "app_setup/model_ports.h"
#include "commands/handlers.h"
#include "core/oneshot.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

using app::Json;
using R = core::Result<Json>;

// Each fake port notes the neighbour it stands for (by its old operation name) and its arguments;
// the tests read the order of the calls. The commands run through their real handlers.
class ModelCommands : public ::testing::Test {
 protected:
  // The body runs after every member is initialised, so `ports_` is ready here although it is
  // declared last. The fakes are handed over after the install step so that they are the ports in
  // place when a command runs.
  ModelCommands() : app_(shell_, dir_.path()) {
    app::register_built_services(app_);
    app_setup::install_model_commands(app_);
    // The handlers find these ports in place of the program's own.
    app_.state.manage(ports_);
  }
  // The fake ports hold a bare `this`. Members declared after `app_` are destroyed before it, so
  // the tasks must end here, while the mutex, the calls and the answers still exist.
  ~ModelCommands() override { app_.tasks.shutdown(); }

  // Takes the lock because a port need not be called on the thread that later reads the record.
  void note(const std::string& name, Json args) {
    std::lock_guard lock(mu_);
    calls_.push_back({name, std::move(args)});
  }
  // Each port answers what `answers_` holds under its neighbour's name at the time of the call.
  R answer(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(name);
    // A name without an answer succeeds with null rather than failing, so a test that wants a
    // failure must set it with `fake`.
    return it == answers_.end() ? R(Json(nullptr)) : it->second;
  }
  // Replaces any earlier answer, so a test calls `fake_neighbours` first and then overrides single
  // entries; the other way round the defaults would win.
  void fake(const std::string& name, R value) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(name, std::move(value));
  }
  // Restores the defaults for the names listed here only. It leaves the recorded calls alone, as
  // well as answers under other names, such as the catalogue view.
  void fake_neighbours() {
    fake("pipeline::resolve_asr_install_model", Json("large-v3-turbo-q5_0"));
    fake("pipeline::resolve_llm_install_model", Json("qwen3.5-4b"));
    fake("model_catalog::install_model", Json(nullptr));
    fake("model_catalog::install_model_task", Json{{"refreshed", true}});
    fake("model_catalog::select_batch_model", Json("small-q5_1"));
    // Fails by default, so a live install that still succeeds proves that the recorder's failure
    // does not reach the reply.
    fake("Recorder::send_command", core::fail("Recorder stopped responding"));
    fake("local_speaker_diarization::await_speaker_model_download", Json(nullptr));
    fake("AiService::begin_model_check", Json(nullptr));
    // The recording service holds no model until a test says so.
    fake("Recorder::active_live_model", core::fail("recorder holds no model"));
  }
  std::shared_ptr<app::ModelCommandPorts> make_ports() {
    auto p = std::make_shared<app::ModelCommandPorts>();
    // Builds a port without arguments: it records an empty object, then looks up the answer. Only
    // the name's pointer is kept, so callers pass string literals. The ports below capture this
    // helper by value because it is a local that is gone once `make_ports` returns.
    const auto plain = [this](const char* name) {
      return [this, name]() -> R {
        note(name, Json::object());
        return answer(name);
      };
    };
    const auto with_model = [this](const char* name) {
      return [this, name](const std::string& model) -> R {
        note(name, Json{{"model", model}});
        return answer(name);
      };
    };
    p->resolve_asr_install_model = plain("pipeline::resolve_asr_install_model");
    p->resolve_llm_install_model = plain("pipeline::resolve_llm_install_model");
    // The port reports only success or failure, so the answer's value is dropped and just its
    // error is passed on.
    p->install_model = [with_model](const std::string& model) -> core::Status {
      auto r = with_model("model_catalog::install_model")(model);
      if (!r) return std::unexpected(r.error());
      return {};
    };
    p->install_model_task = with_model("model_catalog::install_model_task");
    // This port returns a plain string and has no way to report an error: a failed or non-string
    // answer becomes an empty string.
    p->select_batch_model = [plain]() -> std::string {
      auto r = plain("model_catalog::select_batch_model")();
      return r && r->is_string() ? r->get<std::string>() : std::string();
    };
    // Asked without a note: the recorder's answer only picks the model.
    p->active_live_model = [this] { return answer("Recorder::active_live_model"); };
    p->recorder_command = [this](std::string_view command, Json args) -> R {
      note("Recorder::send_command", Json{{"command", std::string(command)}, {"args", std::move(args)}});
      return answer("Recorder::send_command");
    };
    p->await_speaker_models = [plain]() -> core::Status {
      auto r = plain("local_speaker_diarization::await_speaker_model_download")();
      if (!r) return std::unexpected(r.error());
      return {};
    };
    // Nothing is returned to the handler, so the recorded call is the only trace a test can check.
    p->begin_model_check = [plain] { (void)plain("AiService::begin_model_check")(); };
    p->catalog_view = [plain] { return plain("model_catalog::catalog_view")(); };
    return p;
  }
  // Sends one command as the program would and blocks until its reply arrives, for at most 30
  // seconds, so a test can read the recorded calls straight afterwards.
  R command(const char* name, Json values) {
    using Member = commands::Handler commands::CommandHandlers::*;
    // Maps the command's name to its handler member. A name that is not listed makes `at` throw,
    // so a test for another command needs an entry here first.
    const std::map<std::string, Member> members{
        {"voice_install_model", &commands::CommandHandlers::voice_install_model},
        {"voice_model_install", &commands::CommandHandlers::voice_model_install},
        {"voice_model_catalog", &commands::CommandHandlers::voice_model_catalog},
        {"voice_onboarding_sources", &commands::CommandHandlers::voice_onboarding_sources}};
    app::CallArgs a;
    a.values = std::move(values);
    const commands::Handler& handler = commands::handlers(app_).*members.at(name);
    EXPECT_TRUE(handler) << name;
    // The handler replies through a callback, which may come later; the one-shot channel turns
    // that into a value to wait for. The sender is moved into the callback, which is why the
    // lambda is mutable.
    auto [tx, rx] = core::make_oneshot<Json>();
    handler(app_, a, [tx = std::move(tx)](R r) mutable { tx.send(std::move(r)); });
    return rx.wait(std::chrono::seconds(30));
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }
  // Returns the arguments of the first call under this name, or null if there was none. A port
  // called without arguments gives an empty object instead, so null does mean it was never called.
  Json args_of(const std::string& name) {
    std::lock_guard lock(mu_);
    for (const auto& c : calls_)
      if (c.first == name) return c.second;
    return nullptr;
  }

  // The declaration order matters: `app_` is built from the shell and the folder, so both come
  // before it and outlive it.
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> calls_;  // guarded by mu_
  std::map<std::string, R> answers_;                 // guarded by mu_
  std::shared_ptr<app::ModelCommandPorts> ports_ = make_ports();
};

// Near misses in case, a trailing space, an empty name and a missing final "s" are all refused, so
// the name is neither trimmed nor case-folded. The empty record shows that the refusal comes
// before any recorded port is called.
TEST_F(ModelCommands, ComponentNamesMatchByteForByteElseNothingRuns) {
  fake_neighbours();
  for (const char* c : {"ASR", "Asr", "asr ", "", "speaker"}) {
    auto r = command("voice_install_model", Json{{"component", c}});
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().message, "Unknown model component");
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(ModelCommands, EachComponentInstallsItsModelThenStartsOneModelCheck) {
  struct Case {
    const char* component;
    std::vector<std::string> calls;
    const char* installed;  // the model the installer got, or none
  };
  const Case cases[] = {
      {"asr",
       {"pipeline::resolve_asr_install_model", "model_catalog::install_model", "AiService::begin_model_check"},
       "large-v3-turbo-q5_0"},
      {"llm",
       {"pipeline::resolve_llm_install_model", "model_catalog::install_model_task", "AiService::begin_model_check"},
       "qwen3.5-4b"},
      // The recording service holds no model (its placeholder answers): the batch model is installed
      // and the worker still gets "apply-live-default", whose failure is ignored.
      {"live_asr",
       {"model_catalog::select_batch_model", "model_catalog::install_model", "Recorder::send_command",
        "AiService::begin_model_check"},
       "small-q5_1"},
      {"speakers", {"local_speaker_diarization::await_speaker_model_download", "AiService::begin_model_check"}, nullptr},
  };
  for (const auto& c : cases) {
    {
      // All cases share one fixture, so the previous case's calls must go before the exact
      // comparison below.
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    fake_neighbours();
    auto r = command("voice_install_model", Json{{"component", c.component}});
    ASSERT_TRUE(r) << c.component << ": " << r.error().message;
    EXPECT_EQ(*r, Json(nullptr)) << c.component;  // the llm refresh value is discarded
    // Compares the whole list, so a missing step, a changed order or a second model check fails
    // the test.
    EXPECT_EQ(names(), c.calls) << c.component;
    if (c.installed) {
      // Relies on the table's order: in each case that names a model, the install is the second
      // call. For "llm" that is `install_model_task`, which should get "qwen3.5-4b".
      Json a = args_of(c.calls[1]);
      EXPECT_EQ(a["model"], c.installed) << c.component;
    }
    // Compared as a string view because `==` on two `const char*` would compare addresses.
    if (std::string_view(c.component) == "live_asr") {
      EXPECT_EQ(args_of("Recorder::send_command"), (Json{{"command", "apply-live-default"}, {"args", nullptr}}));
    }
  }
}

TEST_F(ModelCommands, LiveComponentInstallsTheModelTheRecorderHolds) {
  fake_neighbours();
  fake("Recorder::active_live_model", Json("base-q8_0"));
  ASSERT_TRUE(command("voice_install_model", Json{{"component", "live_asr"}}));
  EXPECT_EQ(args_of("model_catalog::install_model")["model"], "base-q8_0");
  EXPECT_EQ(args_of("model_catalog::select_batch_model"), Json(nullptr));  // never asked

  // An empty identifier counts as holding none.
  {
    // Without this, `args_of` would find the first install again and still report "base-q8_0".
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  fake("Recorder::active_live_model", Json(""));
  ASSERT_TRUE(command("voice_install_model", Json{{"component", "live_asr"}}));
  EXPECT_EQ(args_of("model_catalog::install_model")["model"], "small-q5_1");
}

TEST_F(ModelCommands, AFailedStepIsTheReplyAndLaterStepsDoNotRun) {
  fake_neighbours();
  fake("pipeline::resolve_llm_install_model", core::fail("preferences unreadable"));
  auto r = command("voice_install_model", Json{{"component", "llm"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "preferences unreadable");
  // Neither the install nor the model check follows the failed lookup.
  EXPECT_EQ(names(), std::vector<std::string>{"pipeline::resolve_llm_install_model"});

  {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The failed "llm" lookup set above stays in force, but the live install does not use it.
  fake("model_catalog::install_model", core::fail("This model is already downloading"));
  r = command("voice_install_model", Json{{"component", "live_asr"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This model is already downloading");
  // The list ends at the failed install: the recorder gets no "apply-live-default" and no model
  // check starts.
  EXPECT_EQ(names(), (std::vector<std::string>{"model_catalog::select_batch_model", "model_catalog::install_model"}));

  {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  fake("local_speaker_diarization::await_speaker_model_download", core::fail("Speaker model download failed"));
  r = command("voice_install_model", Json{{"component", "speakers"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Speaker model download failed");
  EXPECT_EQ(names(), std::vector<std::string>{"local_speaker_diarization::await_speaker_model_download"});
}

// Unlike the recorder's empty identifier, an empty preferred "llm" model is not replaced by
// another choice: it goes to the installer, whose error becomes the reply.
TEST_F(ModelCommands, EmptyPreferredModelReachesTheInstallerAsIs) {
  fake_neighbours();
  fake("pipeline::resolve_llm_install_model", Json(""));
  fake("model_catalog::install_model_task", core::fail("Unknown local Ask AI model"));
  auto r = command("voice_install_model", Json{{"component", "llm"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown local Ask AI model");
  EXPECT_EQ(args_of("model_catalog::install_model_task")["model"], "");
}

TEST_F(ModelCommands, InstallByIdentifierPassesTheIdAndStartsNoCheck) {
  fake_neighbours();
  // The spaces around the identifier must survive: the installer is expected to get " large-v3 "
  // exactly.
  auto r = command("voice_model_install", Json{{"model", " large-v3 "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(names(), std::vector<std::string>{"model_catalog::install_model"});
  EXPECT_EQ(args_of("model_catalog::install_model")["model"], " large-v3 ");

  fake("model_catalog::install_model", core::fail("This model is already downloading"));
  r = command("voice_model_install", Json{{"model", "large-v3"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This model is already downloading");
}

TEST_F(ModelCommands, CatalogueViewIsTheReplyUnchangedOrItsError) {
  const Json view{{"speech", Json::array({Json{{"id", "large-v3"}}})}, {"ai", Json::array()},
                  {"preferences", Json{{"default_ai_model", nullptr}}}};
  fake("model_catalog::catalog_view", view);
  auto r = command("voice_model_catalog", Json::object());
  ASSERT_TRUE(r);
  // Compares the serialised text, so the reply must match the view in full, including its empty
  // list and its null preference.
  EXPECT_EQ(r->dump(), view.dump());

  fake("model_catalog::catalog_view", core::fail("database is locked"));
  r = command("voice_model_catalog", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database is locked");
}

TEST_F(ModelCommands, OnboardingSourcesCheckTheOperationAndTheListFirst) {
  auto r = command("voice_onboarding_sources", Json{{"operationId", "abc"}, {"models", Json::array()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid setup operation");
  Json nine = Json::array();
  // The same model nine times is still too many, so repeated entries count towards the limit.
  for (int i = 0; i < 9; ++i) nine.push_back("large-v3-turbo-q5_0");
  r = command("voice_onboarding_sources",
              Json{{"operationId", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"models", nine}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too many setup models");
  // With a well-formed operation and nothing to look up, the command succeeds with null.
  r = command("voice_onboarding_sources",
              Json{{"operationId", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"models", Json::array()}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json(nullptr));
}

}  // namespace

namespace {

// The program's own ports: every handler is filled and answers from the program's own state.
TEST(ModelCommandHandlers, EveryModelCommandIsFilledAndAnswersFromTheProgramsPorts) {
  // There is no fixture here: the folder and the shell are declared first so that they outlive the
  // application.
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  app_setup::install_model_commands(app);
  const auto& h = commands::handlers(app);
  for (const commands::Handler* member :
       {&h.disk_space_check, &h.voice_batch_selection_receipt, &h.voice_transcription_choice, &h.voice_model_cancel,
        &h.voice_model_remove, &h.voice_ask_ai_install, &h.voice_ask_ai_models, &h.voice_model_catalog,
        &h.voice_model_install, &h.voice_install_model, &h.voice_onboarding_sources})
    EXPECT_TRUE(*member);

  // The member pointer selects the handler; the command's name serves only to label a failed
  // check.
  struct Case {
    commands::Handler commands::CommandHandlers::* member;
    const char* command;
    Json values;
    const char* refusal;
  };
  // Each row is a request that must be refused, and the wording tells which check stopped it. The
  // unknown component gets its own message although no workspace is open either.
  const Case cases[] = {
      // No workspace is open in this application.
      {&commands::CommandHandlers::voice_ask_ai_models, "voice_ask_ai_models", Json::object(), "The workspace is not open"},
      {&commands::CommandHandlers::voice_model_remove, "voice_model_remove", Json{{"model", "large-v3"}},
       "The workspace is not open"},
      {&commands::CommandHandlers::voice_install_model, "voice_install_model", Json{{"component", "nope"}},
       "Unknown model component"},
      {&commands::CommandHandlers::voice_model_cancel, "voice_model_cancel", Json{{"model", "large-v3"}},
       "This download is no longer running"},
  };
  for (const Case& c : cases) {
    app::CallArgs a;
    a.values = c.values;
    // A fresh channel for each case, since the sender is moved into that case's callback.
    auto [tx, rx] = core::make_oneshot<Json>();
    (h.*c.member)(app, a, [tx = std::move(tx)](R r) mutable { tx.send(std::move(r)); });
    auto answer = rx.wait(std::chrono::seconds(30));
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error().message, c.refusal) << c.command;
  }
  // Ends the tasks while the shell and the folder still exist, as the fixture's destructor does
  // for the other tests.
  app.tasks.shutdown();
}

}  // namespace
