/*
 * Installs models in list order and checks each catalogue asset against the file on disk.
 * install_one returns at its first failing step, and run_install_job turns either outcome into one
 * timed entry. After the loop come the result file, the journal record and the exit code, the last
 * two taken from the same failed flag.
 */
#include "evaluation_run/install_job.h"

#include "evaluation/result_file.h"
#include "runtime_journal/journal.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// The steps build on each other: verify yields the folder in which the files named by the
// catalogue entry are looked up. The returned sizes and digests are the ones measured here.
core::Result<Value> install_one(const InstallPort& port, const std::string& model) {
  TRY(port.install(model));
  const fs::path folder = TRY(port.verify(model));
  const Value entry = TRY(port.catalog_entry(model));
  const Value& assets = core::json::member(entry, "assets");
  if (!assets.is_array()) return core::fail("Missing catalog assets");
  Value verified = Value::array();
  for (const Value& asset : assets) {
    const Value& file = core::json::member(asset, "file");
    if (!file.is_string()) return core::fail("Missing asset filename");
    const fs::path path = folder / file.get<std::string>();
    std::error_code ec;
    // The error_code overload turns a missing or unreadable file into a failure of this model
    // instead of an exception that would leave the loop.
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    const std::string digest = TRY(port.sha256(path));
    const Value& bytes = core::json::member(asset, "bytes");
    const Value& sha = core::json::member(asset, "sha256");
    // The catalogue's own words must match exactly: 1.0e6 is not a size and upper-case is not this digest.
    const bool size_matches = bytes.is_number_unsigned() ? bytes.get<uint64_t>() == size
                              : bytes.is_number_integer() && bytes.get<int64_t>() >= 0 && static_cast<uint64_t>(bytes.get<int64_t>()) == size;
    if (!size_matches || !sha.is_string() || sha.get<std::string>() != digest)
      return core::fail("Installed asset changed during verification");
    verified.push_back(Value{{"bytes", size}, {"file", file}, {"sha256", digest}});
  }
  return Value{{"assets", std::move(verified)}, {"runtime", core::json::member(entry, "runtime")}};
}

}  // namespace

int run_install_job(const InstallPort& port, const std::vector<std::string>& models, const fs::path& run_dir) {
  bool failed = false;
  Value results = Value::array();
  for (const std::string& model : models) {
    const auto start = port.clock->mono_now();
    auto installed = install_one(port, model);
    const double elapsed = std::chrono::duration<double>(port.clock->mono_now() - start).count();
    // The entry is added before the break, so a failed model is listed too. With models A, B, C
    // and a failure in B, results holds A as installed and B as failed, C is absent and the exit
    // code is 1. An empty list counts as completed.
    results.push_back(Value{{"elapsed_seconds", elapsed},
                            {"error", installed ? Value() : Value(installed.error().message)},
                            {"installed", installed ? *installed : Value()},
                            {"model", model},
                            {"status", installed ? "installed" : "failed"}});
    if (!installed) {
      failed = true;
      break;
    }
  }
  const Value result{{"backend_policy", "process-only-auto"},
                     {"kind", "vesperlyn-evaluation-install-v1"},
                     {"resource_only", true},
                     {"results", std::move(results)},
                     {"schema_version", 1},
                     {"status", failed ? "failed" : "completed"}};
  // The status inside the result is already fixed; a failed write still changes the journal's
  // outcome and the exit code.
  if (!write_json_file(run_dir / "native-install-result.json", result)) failed = true;
  runtime_journal::record("evaluation", "installation_loop_returned",
                          Value{{"kind", "install"},
                                {"worker_complete", nullptr},
                                {"outcome", failed ? "failed" : "completed"},
                                {"reason_code", "installation_loop_returned"},
                                {"coverage", "installer_loop_returned_thread_exit_unobserved"}});
  return failed ? 1 : 0;
}

}  // namespace evaluation
