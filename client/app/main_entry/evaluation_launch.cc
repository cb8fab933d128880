/*
 * Checks the job file named on an evaluation command line and, once every check has passed, hands
 * its directories and contents to the evaluation runner. run_evaluation_mode picks the
 * installation or the job path; both load the file through read_job and return the first failed
 * check as error text. The directories passed on are canonical, so the runner does not depend on
 * links or on the working directory to find them.
 */
#include "main_entry/evaluation_launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "core/digest.h"
#include "core/fs.h"
#include "core/error.h"
#include "evaluation/launch_receipt.h"
#include "evaluation_run/job_run.h"
#include "model_catalog/speech_models.h"

namespace main_entry {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// `dir` is the canonical folder of the job file; the check that the data folder stays inside the
// run compares against it.
struct JobFile {
  fs::path dir;
  Value job;
};

core::Result<JobFile> read_job(const fs::path& file, const char* no_parent) {
  std::error_code ec;
  // Links are resolved first, so a link /a/job.json to /b/job.json makes /b the run directory. A
  // missing file fails here with the system's text.
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return core::fail(no_parent);
  const std::string text = TRY(core::fs::read_file(canonical));
  Value job = TRY(core::json::parse(text));
  return JobFile{canonical.parent_path(), std::move(job)};
}

// The mode of `path` (links followed or not), nothing when it is absent, or the system's text when
// its metadata cannot be read: an unreadable entry is never taken for a missing one.
core::Result<std::optional<mode_t>> entry_mode(const fs::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return st.st_mode;
  // ENOTDIR means that a parent in the path is not a directory, so the entry cannot exist either.
  // With links followed, a dangling link also counts as absent.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<mode_t>();
  return core::fail(core::os_error_text(errno));
}

// The integer 1: a fraction or any other value is refused.
bool schema_one(const Value& job) {
  const Value& v = core::json::member(job, "schema_version");
  // The type is tested first, so the conversion runs on integers only.
  return v.is_number_integer() && v.get<int64_t>() == 1;
}

}  // namespace

// The order of the checks decides which error a job with several faults reports: file, schema and
// target, receipt, then the data folder. Only a job that passes them all gets an EvaluationJob.
core::Result<EvaluationJob> check_evaluation_job(const fs::path& job_file) {
  auto [dir, job] = TRY(read_job(job_file, "Evaluation job needs a parent directory"));
  const std::string target = core::json::member_text(job, "target");
  if (!schema_one(job) || (target != "transcription" && target != "processing" && target != "compatibility"))
    return core::fail("Unsupported evaluation job");
  if (core::json::member_text(job, "execution_mode") == "live-replay") TRY(evaluation::verify_launch_receipt(dir, job));

  const fs::path data = dir / std::string(kEvaluationDataDir);
  const fs::path database = data / "voice.sqlite3";
  // Stays false for the other targets, and is handed on in the result.
  bool matches = false;
  if (target == "compatibility") {
    struct stat st {};
    const Value& expected = core::json::member(job, "previous_database_sha256");
    // A database that is a link or not a regular file is never hashed, so it ends as a mismatch.
    if (::lstat(database.c_str(), &st) == 0 && S_ISREG(st.st_mode) && expected.is_string()) {
      auto digest = core::sha256_file_hex(database);
      // A digest that cannot be computed also leaves this false. The texts are compared exactly,
      // so the expected digest must use the same letter case as sha256_file_hex.
      matches = digest && *digest == expected.get<std::string>();
    }
  }
  constexpr std::string_view kNotFresh = "Expected a fresh prepared evaluation resource directory";
  // An entry whose metadata cannot be read is reported with the system's text: it is neither
  // missing (a fresh folder) nor known to be wrong.
  const std::optional<mode_t> folder = TRY(entry_mode(data, /*follow_links=*/false));
  // The folder's type is not tested here. A plain file in its place is still refused below, since
  // the resources file cannot exist beneath it.
  if (!folder || S_ISLNK(*folder)) return core::fail(std::string(kNotFresh));
  const bool has_database = TRY(entry_mode(database, /*follow_links=*/true)).has_value();
  // The target decides what fresh means: compatibility needs the earlier database with its
  // expected digest, the others need none. A transcription job with a voice.sqlite3 already in
  // place is refused, and so is a compatibility job without one.
  if (target == "compatibility" ? !(has_database && matches) : has_database) return core::fail(std::string(kNotFresh));
  const std::optional<mode_t> resources = TRY(entry_mode(data / "evaluation-resources.json", /*follow_links=*/true));
  if (!resources || !S_ISREG(*resources)) return core::fail(std::string(kNotFresh));
  std::error_code ec;
  const fs::path canonical = fs::canonical(data, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  // Both sides are canonical, so a plain comparison shows whether the data folder sits directly in
  // the run directory.
  if (canonical.parent_path() != dir) return core::fail("Evaluation directory escaped run");
  return EvaluationJob{dir, canonical, std::move(job), matches};
}

// Unlike a job, an installation needs its launch receipt checked every time, and before its schema
// or kind is looked at.
core::Result<EvaluationInstall> check_evaluation_install(const fs::path& job_file) {
  auto [dir, job] = TRY(read_job(job_file, "Installation job needs a parent directory"));
  TRY(evaluation::verify_launch_receipt(dir, job));
  if (!schema_one(job) || core::json::member_text(job, "kind") != "vesperlyn-evaluation-install-v1")
    return core::fail("Unsupported resource-only installation job");
  // A null backend passes as well as "auto"; any other value is refused.
  if (const Value& backend = core::json::member(job, "backend"); !backend.is_null() && backend != "auto")
    return core::fail("Resource-only installation uses process-local auto backend");
  const Value& models = core::json::member(job, "models");
  if (!models.is_array()) return core::fail("Missing explicit installation model IDs");
  if (models.empty()) return core::fail("Select at least one authorized model");
  std::vector<std::string> ids;
  // The set finds repeats while `ids` keeps the job's order.
  std::set<std::string> seen;
  for (const Value& m : models) {
    if (!m.is_string()) return core::fail("Installation model must be an exact catalog ID");
    const std::string id = m.get<std::string>();
    // insert reports false for an ID already seen, so a list naming one catalog model twice is
    // refused as a whole, not shortened.
    if (!model_catalog::is_batch_model(id) || !seen.insert(id).second)
      return core::fail("Installation model is not authorized or is repeated");
    ids.push_back(id);
  }
  const Value& root = core::json::member(job, "resource_root");
  if (!root.is_string()) return core::fail("Explicit resource root is required");
  const fs::path resource_root = root.get<std::string>();
  constexpr std::string_view kNotARoot = "Installation root must be an existing absolute resource directory";
  if (!resource_root.is_absolute()) return core::fail(std::string(kNotARoot));
  struct stat st {};
  // lstat looks at the root itself, so a link to a directory fails the S_ISDIR test below. Links
  // among its parents are allowed and resolved by canonical.
  if (::lstat(resource_root.c_str(), &st) != 0) {
    // Nothing there is the fixed text; metadata that cannot be read is the system's own.
    if (errno == ENOENT || errno == ENOTDIR) return core::fail(std::string(kNotARoot));
    return core::fail(core::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::fail(std::string(kNotARoot));
  std::error_code ec;
  const fs::path canonical = fs::canonical(resource_root, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return EvaluationInstall{dir, canonical, std::move(ids), std::move(job)};
}

core::Result<int> run_evaluation_mode(const std::vector<std::string>& args) {
  // run_main checks the count before it calls this; the test here keeps args[2] in range for any
  // other caller.
  if (args.size() != 3) return core::fail("usage");
  // Any other mode text is run as a job, so the caller must have recognised the flag already.
  if (args[1] == "--evaluation-install") {
    const EvaluationInstall install = TRY(check_evaluation_install(args[2]));
    return evaluation::run_install({install.run_dir, install.resource_root, install.models});
  }
  const EvaluationJob job = TRY(check_evaluation_job(args[2]));
  // A failed run leaves through TRY, so reaching the next line means status 0.
  TRY(evaluation::run_job({job.run_dir, job.data_dir, job.job}));
  return 0;
}

}  // namespace main_entry
