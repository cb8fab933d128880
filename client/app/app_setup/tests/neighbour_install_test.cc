/*
 * Drives memory and translation through the page's handlers, the route functions and the
 * translation job ports of an application that has its built services but no open workspace. The
 * fixture registers the services once per test, yet the translation queue, the version gate and
 * the live session generation outlive it, so the tests compare against a value read beforehand
 * instead of a fixed number. The last test leaves the fixture aside to control when the
 * application ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <functional>
#include <utility>

#include "app_runtime/built_services.h"
#include "app_setup/memory_install.h"
#include "app_setup/translation_install.h"
#include "ask_ai_models/catalog.h"
#include "commands/handlers.h"
#include "commands/tests/run_handler.h"
#include "inference_queue/inference_queue.h"
#include "shell/headless/headless_shell.h"
#include "testing/model_storage_root.h"
#include "testing/temp_dir.h"
#include "version_access/version_access.h"
#include "workspace/router/register.h"
#include "app_setup/router_wiring.h"

namespace app_setup {
namespace {

using core::json::Value;

// Memory and translation as the application installs them, with no workspace open.
class NeighbourInstall : public ::testing::Test {
 protected:
  // The application is built from the shell and the data folder, so both stand before it and are
  // destroyed after it.
  shell::HeadlessShell shell;
  vtest::TempDir data;
  app::App app{shell, data.path()};
  NeighbourInstall() { app::register_built_services(app); }
  // The handler is picked by member pointer, so a test names the page's command and gets its
  // result or error back directly.
  core::Result<Value> command(commands::Handler commands::CommandHandlers::*member, Value values) {
    return commands_test::run_handler(app, member, std::move(values));
  }
};

TEST_F(NeighbourInstall, TheMemoryQuestionReachesTheChatThroughThePagesHandler) {
  // The question is two blanks: it is refused with the length text, so blanks do not count as a
  // question.
  auto bad = command(&commands::CommandHandlers::voice_memory_ask, Value{{"space", "s"}, {"question", "  "}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, memory::kAskLength);
  // No processing service: the model was never prepared.
  auto unprepared = command(&commands::CommandHandlers::voice_memory_ask,
                            Value{{"space", "s"}, {"question", "What was decided?"}, {"history", nullptr}});
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().message, memory::kPrepareModel);
}

TEST_F(NeighbourInstall, WithoutAWorkspaceEveryRouteAnswersTheWorkspaceError) {
  // The error every route has to give is taken from the lookup itself, not written out here, so a
  // change of its wording does not break the test.
  const auto none = workspace::router::managed_state(app);
  ASSERT_FALSE(none);
  const std::pair<const char*, std::function<core::Result<app::Json>()>> routes[] = {
      {"memory", [this] { return handle_memory_request(app, "GET", "memory", Value(), "space=s"); }},
      {"start", [this] { return start_transcript_translation(app, "m1", Value{{"language", "de"}}); }},
      {"save", [this] { return save_translation_edit(app, "m1", "de", Value::object()); }},
      {"list", [this] { return list_memo_translations(app, "m1"); }},
      {"await", [this] { return await_translation(app, "m1", "j1", std::nullopt); }},
  };
  // Each route is called only here, inside the loop, and its name is printed with a failure to
  // tell which of the five differed.
  for (const auto& [what, route] : routes) {
    auto r = route();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().message, none.error().message) << what;
  }
  EXPECT_TRUE(translation_capabilities().is_object());
  resume_translations_at_launch(app);  // nothing to resume without a workspace
  recover_interrupted_memory_extractions(app);
}

TEST_F(NeighbourInstall, AJobFailedDuringALiveSessionThatHasEndedSeesTheSessionHappen) {
  // The job notes the generation before it runs and compares it after a failure: a session that
  // began and ended in between must change it, or the failure is kept instead of queued again.
  const translation::JobPorts ports = translation_job_ports(app);
  ASSERT_TRUE(ports.live_session_generation);
  const uint64_t before = ports.live_session_generation();
  // This queue is made here and is not taken from the application, so the generation has to move
  // for a session on another queue too.
  const auto queue = inference_queue::InferenceQueue::create();
  inference_queue::begin_live_session(queue, false);
  inference_queue::end_live_session(queue, false);
  EXPECT_NE(ports.live_session_generation(), before);
}

TEST_F(NeighbourInstall, AJobQueuedAgainWaitsWhileAnInstallHandOffIsPending) {
  // Both counts are process-wide and may not start at zero, hence the readings before the call.
  const uint64_t accesses = version_access::gate().active_accesses();
  const size_t queued = translation::translation_service().jobs().queued();
  // Draining is raised for this one call and lowered before the checks, so later tests do not run
  // into it. While it is up, queueing the job must neither keep a version access open nor lengthen
  // the queue.
  version_access::set_install_draining(true);
  queue_translation_job("m1", "t1");
  version_access::set_install_draining(false);
  EXPECT_EQ(version_access::gate().active_accesses(), accesses);
  EXPECT_EQ(translation::translation_service().jobs().queued(), queued);
}

// A model whose weights are there but not yet verified (right after a start) is the one chosen.
TEST_F(NeighbourInstall, TheTranslationModelIsTheFirstInstalledOneEvenBeforeItIsVerified) {
  (void)vtest::model_storage_root();
  const translation::JobPorts ports = translation_job_ports(app);
  ASSERT_TRUE(ports.preferred_model);
  auto entry = ask_ai_models::catalog_entry("qwen3.5-2b");
  ASSERT_TRUE(entry);
  const auto weights = ask_ai_models::weights_path(*entry);
  ASSERT_TRUE(weights) << weights.error().message;
  // With no weights in place the port still names a model, and it is this one; the two later
  // answers are read against it.
  EXPECT_EQ(ports.preferred_model(), "qwen3.5-4b");
  std::filesystem::create_directories(weights->parent_path());
  { std::ofstream(*weights, std::ios::binary | std::ios::trunc) << "x"; }
  // Truncating upwards stretches the one-byte file to the catalogue's size without writing the
  // weights. The size matches while the content does not, which is the state of a model not yet
  // verified.
  ASSERT_EQ(::truncate(weights->c_str(), static_cast<off_t>(entry->size_bytes)), 0);
  EXPECT_EQ(ports.preferred_model(), "qwen3.5-2b");
  // One byte short of the catalogue's size is enough to fall back to the first answer.
  ASSERT_EQ(::truncate(weights->c_str(), static_cast<off_t>(entry->size_bytes - 1)), 0);
  EXPECT_EQ(ports.preferred_model(), "qwen3.5-4b") << "a file of another size is not installed";
  // The weights lie under the model storage root, not in this test's data folder, so nothing else
  // here would remove them.
  std::filesystem::remove(*weights);
}

}  // namespace
}  // namespace app_setup

namespace app_setup {
namespace {

// The translation queue is the process's; its worker reaches the application through the ports.
TEST(TranslationQueueAtTheApplicationsEnd, AJobQueuedOnceTheApplicationIsGoneStartsNothingThatReachesIt) {
  {
    shell::HeadlessShell shell;
    vtest::TempDir data;
    // Declared last, the application is destroyed first when the block closes, while its shell and
    // folder still exist.
    auto app = std::make_unique<app::App>(shell, data.path());
    app::register_built_services(*app);
    ASSERT_NE(translation::translation_service().engine(), nullptr);
  }
  auto& jobs = translation::translation_service().jobs();
  const size_t queued = jobs.queued();
  // Enqueued after the block, so no application is left to serve it. wait_idle returns all the
  // same, and the count stays one higher: from 0 it would read 1.
  jobs.enqueue(translation::TranslationJob{"m-after", "t-after", nullptr});
  jobs.wait_idle();
  EXPECT_EQ(jobs.queued(), queued + 1) << "the job waits for the next application's ports";
}

}  // namespace
}  // namespace app_setup
