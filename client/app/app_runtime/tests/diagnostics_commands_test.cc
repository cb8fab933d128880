// The diagnostics export as the page's commands run it: a preview over the application's data
// folder, and the staged ZIP it names.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/diagnostics_commands.h"
#include "app_setup/router_wiring.h"
#include "core/digest.h"
#include "core/time.h"
#include "crash_metadata/source_revision.h"
#include "runtime_journal/journal.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using app::Json;

class DiagnosticsCommands : public ::testing::Test {
 protected:
  DiagnosticsCommands() : app_(shell_, dir_.path()) { app::register_built_services(app_); }
  ~DiagnosticsCommands() override { app_.tasks.shutdown(); }

  Json preview(const Json& options) {
    auto r = app::diagnostics_preview(app_, options);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json::object();
  }
  std::map<std::string, std::string> staged(const Json& preview) const {
    return vtest::read_zip(dir_.path() / "diagnostic-staging" /
                           (preview["preview_token"].get<std::string>() + ".zip"));
  }
  static bool has_warning(const Json& preview, std::string_view text) {
    for (const auto& w : preview["missing"])
      if (w == text) return true;
    return false;
  }
  void journal_file(const std::string& name, size_t bytes) {
    const fs::path folder = dir_.path() / runtime_journal::kJournalDirName;
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << std::string(bytes, '\n');
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
};

// A workspace at a location of its own keeps its Ask AI traces and its recordings' source media
// there: the preview reads them from that folder and stages the archive beside them.
TEST_F(DiagnosticsCommands, AWorkspaceAtItsOwnLocationGivesItsTracesAndSourceMedia) {
  const std::string memo = "22222222-2222-4222-8222-222222222222";
  const std::string run = "44444444-4444-4444-8444-444444444444";
  const fs::path w = dir_.path() / "elsewhere";
  auto opened = workspace::Workspace::open(w);
  ASSERT_TRUE(opened) << opened.error().message();
  auto state = workspace::router::manage_workspace(app_, std::move(*opened));
  ASSERT_EQ(state->data_dir(), w);
  const fs::path uploads = w / "uploads" / memo;
  fs::create_directories(uploads);
  std::ofstream(uploads / "Interview.wav", std::ios::binary) << "RIFF-the-audio";
  {
    auto locked = workspace_database::lock_writer(state->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(),
                                   Json{{"id", memo},
                                        {"title", "Weekly sync"},
                                        {"updated_at", core::now_rfc3339()},
                                        {"source_path", (uploads / "Interview.wav").string()},
                                        {"source_kind", "local"}}));
  }
  fs::create_directories(w / "ask-ai-traces");
  std::ofstream(w / "ask-ai-traces" / (run + ".json"))
      << Json{{"run_id", run}, {"started_at", core::now_rfc3339()}, {"calls", Json::array()},
              {"source_snapshot", Json::array({Json{{"memo_id", memo}}})}}
             .dump();

  Json p = preview(Json{{"scope", "7d"}, {"include_media", true}});
  ASSERT_TRUE(p.contains("preview_token")) << p.dump();
  EXPECT_EQ(p["media_count"], 1) << p.dump();
  EXPECT_EQ(p["missing"].dump().find("Source media omitted"), std::string::npos) << p["missing"].dump();
  const fs::path staged = w / "diagnostic-staging" / (p["preview_token"].get<std::string>() + ".zip");
  ASSERT_TRUE(fs::exists(staged));
  const auto zip = vtest::read_zip(staged);
  size_t traces = 0, media = 0;
  for (const auto& [name, bytes] : zip) {
    if (name.starts_with("ask-ai-traces/") && bytes.find(run) != std::string::npos) ++traces;
    if (bytes == "RIFF-the-audio") ++media;
  }
  EXPECT_EQ(traces, 1u);
  EXPECT_EQ(media, 1u);
}

// A journal file over the 8 MiB a source may have is left out, and the preview says so.
TEST_F(DiagnosticsCommands, AJournalSourceOverItsReadLimitIsNamedAmongTheMissing) {
  constexpr std::string_view kOverLimit = "A runtime journal source exceeded its read limit and was omitted";
  journal_file("journal-small.jsonl", 16);
  EXPECT_FALSE(has_warning(preview(Json{{"scope", "7d"}}), kOverLimit));
  journal_file("journal-large.jsonl", 8 * 1024 * 1024 + 1);
  const Json over = preview(Json{{"scope", "7d"}});
  EXPECT_TRUE(has_warning(over, kOverLimit)) << over["missing"].dump();
  const Json manifest = Json::parse(staged(over).at("manifest.json"));
  EXPECT_EQ(manifest["journal"]["truncated_sources"], 1);
  EXPECT_NE(manifest["warnings"].dump().find(kOverLimit), std::string::npos);
}

// The ZIP's records go through the document redaction with the user's choice, through the export
// as the page runs it: with personal content redacted the environment keeps its plain build words
// and loses its free text under a digested name. The manifest keeps its own statement, and the
// SDK's "credentials" status word masks nothing outside its own record.
TEST_F(DiagnosticsCommands, TheExportRedactsItsRecordsWithTheUsersChoice) {
  const std::string note_field = "field-" + core::sha256_hex("build_identity_note").substr(0, 12);
  for (const bool personal : {false, true}) {
    SCOPED_TRACE(personal ? "personal content redacted" : "credentials only");
    const Json p = preview(Json{{"scope", "7d"}, {"redact_personal", personal}});
    vtest::TempDir out;
    const fs::path dest = out.path() / "diagnostics.zip";
    auto exported = app::diagnostics_export(app_, Json{{"preview_token", p["preview_token"]}}, dest.string());
    ASSERT_TRUE(exported) << exported.error().message;
    const auto zip = vtest::read_zip(dest);
    const auto env = std::find_if(zip.begin(), zip.end(), [](const auto& e) { return e.first.starts_with("environment/"); });
    ASSERT_NE(env, zip.end());
    const Json environment = Json::parse(env->second);
    EXPECT_EQ(environment["app_version"], app::kAppVersion);
    // The build's own identity, as the journal's build record gives it.
    EXPECT_EQ(environment["source_commit"], std::string(crash_metadata::source_commit()));
    EXPECT_EQ(environment["source_dirty"], std::string(crash_metadata::source_dirty()));
    EXPECT_EQ(environment["build_id"].get<std::string>().size(), 64u);
    if (personal) {
      EXPECT_FALSE(environment.contains("build_identity_note"));
      EXPECT_EQ(environment[note_field], "[personal content removed]");
    } else {
      EXPECT_EQ(environment["build_identity_note"], "app_version alone does not identify a build");
    }
    const Json manifest = Json::parse(zip.at("manifest.json"));
    EXPECT_EQ(manifest["credentials"], "Removed from all diagnostic text in both modes");
    EXPECT_EQ(manifest["diagnostic_sdk"]["credentials"], "[credential removed]");
    EXPECT_EQ(manifest["build_identity"]["build_id"], environment["build_id"]);
    EXPECT_EQ(manifest["build_identity"]["source_commit"], std::string(crash_metadata::source_commit()));
    EXPECT_EQ(manifest["warnings"], p["missing"]);
    EXPECT_EQ((*exported)["warnings"], p["missing"]);
  }
}

}  // namespace
