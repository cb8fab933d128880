// The installation run checks each installed file against the catalogue's own words and stops at
// the first model that fails.
#include "evaluation_run/install_job.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "testing/temp_dir.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// A folder of fake models with a catalogue to match, and a port whose callbacks point back into
// this object, so it must outlive the port. Hashing is real, while `install` only records the
// request and `verify` only names the folder. The checks on size and digest seen in these tests
// are therefore made by `run_install_job` itself.
struct InstallFixture {
  vtest::TempDir models, run;
  std::map<std::string, Value> catalog;
  std::vector<std::string> installed;
  // Model id to error text. A model that is not listed here installs without error.
  std::map<std::string, std::string> install_failures;
  runtime_journal::ScopedCapture journal;

  // A model folder with one file; its catalogue entry as given (digest and size filled in).
  Value add_model(const std::string& id, const std::string& bytes) {
    fs::create_directories(models.path() / id);
    std::ofstream(models.path() / id / "model.bin", std::ios::binary) << bytes;
    Value entry{{"id", id},
                {"runtime", "whisper"},
                {"assets", Value::array({Value{{"file", "model.bin"}, {"bytes", bytes.size()}, {"sha256", core::sha256_hex(bytes)}}})}};
    // The catalogue keeps its own copy. A test that alters the returned entry has to store it
    // again before the run sees the change.
    catalog[id] = entry;
    return entry;
  }
  InstallPort port() {
    InstallPort p;
    p.install = [this](const std::string& m) -> core::Status {
      // Recorded before the failure is looked up, so `installed` lists attempts, including those
      // that fail.
      installed.push_back(m);
      if (auto it = install_failures.find(m); it != install_failures.end()) return core::fail(it->second);
      return {};
    };
    p.verify = [this](const std::string& m) -> core::Result<fs::path> { return models.path() / m; };
    // `at` throws for an id without an entry, so a test must add each model whose catalogue entry
    // the run will ask for.
    p.catalog_entry = [this](const std::string& m) -> core::Result<Value> { return catalog.at(m); };
    p.sha256 = [](const fs::path& f) { return core::sha256_file_hex(f); };
    return p;
  }
  Value result() const { return Value::parse(*core::fs::read_file(run.path() / "native-install-result.json")); }
};

TEST(InstallJob, EveryModelInstalledAndVerified) {
  InstallFixture f;
  f.add_model("a", "weights-a");
  f.add_model("b", "weights-bb");
  // The return value reads like a process exit code: 0 when all models passed, 1 otherwise.
  EXPECT_EQ(run_install_job(f.port(), {"a", "b"}, f.run.path()), 0);
  const Value r = f.result();
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["backend_policy"], "process-only-auto");
  EXPECT_EQ(r["resource_only"], true);
  ASSERT_EQ(r["results"].size(), 2u);
  const Value& a = r["results"][0];
  EXPECT_EQ(a["status"], "installed");
  EXPECT_TRUE(a["error"].is_null());
  EXPECT_EQ(a["installed"]["runtime"], "whisper");
  // "weights-a" is 9 bytes long. Size and digest in the result match the file on disk as well as
  // the catalogue.
  EXPECT_EQ(a["installed"]["assets"][0], (Value{{"bytes", 9}, {"file", "model.bin"}, {"sha256", core::sha256_hex("weights-a")}}));
  EXPECT_TRUE(a["elapsed_seconds"].is_number_float());
  const auto end = f.journal.sink().events_named("installation_loop_returned");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].fields["outcome"], "completed");
}

TEST(InstallJob, TheFirstFailingModelEndsTheRun) {
  std::string upper = core::sha256_hex("w");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row spoils one thing in an otherwise good entry. The file "w" is one byte, so a size of
  // 1.0 is equal as a number and still refused: the size must be an integer, and the digest must
  // match in letter case too.
  const struct {
    const char* name;
    std::function<void(Value&)> change;
    const char* message;
  } cases[] = {
      {"size as a float", [](Value& e) { e["assets"][0]["bytes"] = 1.0; }, "Installed asset changed during verification"},
      {"upper-case digest", [&](Value& e) { e["assets"][0]["sha256"] = upper; }, "Installed asset changed during verification"},
      {"assets not a list", [](Value& e) { e["assets"] = Value::object(); }, "Missing catalog assets"},
      {"asset without a name", [](Value& e) { e["assets"][0].erase("file"); }, "Missing asset filename"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, since the result file can be written only once in a run folder.
    InstallFixture f;
    Value entry = f.add_model("a", "w");
    c.change(entry);
    f.catalog["a"] = entry;
    // The second model is sound, so the run can stop early only because of the first.
    f.add_model("b", "x");
    EXPECT_EQ(run_install_job(f.port(), {"a", "b"}, f.run.path()), 1) << c.name;
    const Value r = f.result();
    EXPECT_EQ(r["status"], "failed") << c.name;
    ASSERT_EQ(r["results"].size(), 1u) << c.name;
    EXPECT_EQ(r["results"][0]["error"], c.message) << c.name;
    EXPECT_TRUE(r["results"][0]["installed"].is_null());
    // The first model was installed before its check failed, and the second was never tried.
    EXPECT_EQ(f.installed, std::vector<std::string>{"a"}) << c.name;
  }
  // An install that fails: its text, nothing further attempted.
  InstallFixture f;
  f.add_model("a", "w");
  // The error text must reach the result file unchanged. Model "b" has no folder or catalogue
  // entry here, as the run must not get to it.
  f.install_failures["a"] = "This model is already downloading";
  EXPECT_EQ(run_install_job(f.port(), {"a", "b"}, f.run.path()), 1);
  EXPECT_EQ(f.result()["results"][0]["error"], "This model is already downloading");
}

TEST(InstallJob, AnEarlierResultFileFailsTheRunAfterEveryModelIsInstalled) {
  InstallFixture f;
  f.add_model("a", "w");
  // The result is written at the end, so a file already there cannot prevent the installation. It
  // does turn the exit code and the journal's outcome into a failure, and the old content stays.
  ASSERT_TRUE(core::fs::write_new_file(f.run.path() / "native-install-result.json", "old"));
  EXPECT_EQ(run_install_job(f.port(), {"a"}, f.run.path()), 1);
  EXPECT_EQ(f.installed, std::vector<std::string>{"a"});
  EXPECT_EQ(*core::fs::read_file(f.run.path() / "native-install-result.json"), "old");
  EXPECT_EQ(f.journal.sink().events_named("installation_loop_returned").at(0).fields["outcome"], "failed");
}

}  // namespace
}  // namespace evaluation
