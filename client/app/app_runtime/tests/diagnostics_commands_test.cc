// The diagnostics export as the page's commands run it: a preview over the application's data
// folder, and the staged ZIP it names.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/diagnostics_commands.h"
#include "core/digest.h"
#include "crash_metadata/source_revision.h"
#include "runtime_journal/journal.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"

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
