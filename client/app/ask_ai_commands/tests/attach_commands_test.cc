/*
 * Drives the attach and remove commands against a real workspace in a temporary folder and checks
 * their replies, the copied files and the service's attachment entries. The fixture opens the
 * workspace, registers the services the commands look up in the app, and writes a small source
 * clip. The multimodal setting has to be switched on through the settings route before an attach
 * succeeds. The tests also compare the version gate's count of active accesses before and after a
 * call, so an access that is not given back shows up.
 */
#include "ask_ai_commands/ask_ai_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app_runtime/service_state.h"
#include "app_setup/router_wiring.h"
#include "ask_ai_media/attachments.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "version_access/version_access.h"
#include "workspace/router/register.h"
#include "workspace/settings_route.h"
#include "workspace/workspace.h"

namespace {

using app::Json;
namespace fs = std::filesystem;

class AttachCommands : public ::testing::Test {
 protected:
  AttachCommands() : app_(shell_, dir_.path()) {
    auto ws = workspace::Workspace::open(dir_.path() / "ws");
    EXPECT_TRUE(ws) << ws.error().message();
    state_ = workspace::router::manage_workspace(app_, std::move(*ws));
    app_.state.manage(std::make_shared<app::AskAiService>());
    source_ = dir_.path() / "clip.wav";
    std::ofstream(source_, std::ios::binary) << "RIFF0000WAVE";
  }
  void set_multimodal(bool on) {
    // Goes through the same settings route as a PUT from the page, so the switch is stored in the
    // workspace before the next command reads it.
    auto stored = workspace::route_settings(*app_setup::router_ports(app_), *state_, "PUT",
                                           Json{{"ask_ai_experimental_multimodal", on}});
    ASSERT_TRUE(stored) << stored.error().message;
  }
  // The two commands' bodies, named as the page's commands reach them.
  core::Result<Json> call(const std::string& name, Json values) {
    const app::CallArgs args{std::move(values), "main", nullptr};
    if (name == "task::voice_ask_ai_attach") return ask_ai_commands::attach_media(app_, args);
    // EXPECT_EQ does not stop the call: a mistyped name is reported as a failure and still runs
    // the remove command.
    EXPECT_EQ(name, "ask_ai_media::remove_attachment");
    return ask_ai_commands::remove_media(app_, args);
  }
  bool media_folder_exists() { return fs::exists(state_->data_dir() / "ask-ai-media"); }

  // Members are built in this order and destroyed in reverse, so the folder and the shell must
  // stay above app_, which is constructed from them.
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> state_;
  fs::path source_;
};

TEST_F(AttachCommands, SwitchedOffRefusesAndCopiesNothing) {
  // Compared with a count taken beforehand rather than with zero, so the check does not depend on
  // accesses held elsewhere in the process.
  const uint64_t before = version_access::gate().active_accesses();
  auto refused = call("task::voice_ask_ai_attach", Json{{"path", source_.string()}, {"space", ""}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, ask_ai_commands::kEnableMultimodalFirst);
  EXPECT_FALSE(media_folder_exists());
  EXPECT_EQ(version_access::gate().active_accesses(), before);
}

TEST_F(AttachCommands, AttachThenRemoveThroughTheCommands) {
  set_multimodal(true);
  const uint64_t before = version_access::gate().active_accesses();
  auto attached = call("task::voice_ask_ai_attach", Json{{"path", source_.string()}, {"space", ""}});
  ASSERT_TRUE(attached) << attached.error().message;
  EXPECT_EQ((*attached)["kind"], "audio");
  EXPECT_EQ((*attached)["title"], "clip.wav");
  EXPECT_EQ(version_access::gate().active_accesses(), before);
  const std::string id = (*attached)["id"];
  EXPECT_TRUE(fs::exists(state_->data_dir() / "ask-ai-media" / id / "source.wav"));

  // The switch is still on and the file is valid, so the folder name is the one thing wrong with
  // this request.
  auto unknown_folder = call("task::voice_ask_ai_attach", Json{{"path", source_.string()}, {"space", "no-such-folder"}});
  ASSERT_FALSE(unknown_folder);
  EXPECT_EQ(unknown_folder.error().message, "Record not found");

  // The attachment was made with the space "", so a removal that names "f1" is refused. The entry
  // must survive that refusal, or the matching removal just below would fail.
  auto other = call("ask_ai_media::remove_attachment", Json{{"id", id}, {"space", "f1"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, ask_ai_media::kOtherWorkspace);
  ASSERT_TRUE(call("ask_ai_media::remove_attachment", Json{{"id", id}, {"space", ""}}));
  EXPECT_FALSE(fs::exists(state_->data_dir() / "ask-ai-media" / id));
  // Removal has to clear both sides: the folder on disk and the entry in the service's memory.
  EXPECT_TRUE(app_.state.get<app::AskAiService>()->attachments.entries.empty());
}

}  // namespace
