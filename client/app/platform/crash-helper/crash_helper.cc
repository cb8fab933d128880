/*
 * Runs one crash spool operation from command-line words and turns its outcome into one line of
 * JSON. run() parses the options, picks the branch for the subcommand, reads the JSON files that
 * branch needs and calls the spool library. TRY leaves the function with the error at the first
 * step that fails, so the order of the steps in a branch decides which error is reported.
 * main_outcome() wraps either result into the printed line and the exit status.
 */
#include "crash_helper.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "core/command_options.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/record.h"
#include "spool_import.h"
#include "spool_listing.h"
#include "spool_upload.h"

namespace calbrest_crash_helper {
namespace fs = std::filesystem;
namespace cc = calbrest_crash_core;
namespace j = core::json;

// Also serves as the error text when no subcommand is given, the name is unknown or the options
// cannot be parsed.
const char* const kUsage =
    "usage:\n"
    "  calbrest-crash-helper reconcile --config <capture-context.json>\n"
    "  calbrest-crash-helper import --config <capture-context.json> --file <report> --kind "
    "<minidump|panic_log|apple_diagnostic>\n"
    "  calbrest-crash-helper list --spool <directory>\n"
    "  calbrest-crash-helper upload --spool <directory> --report-id <id> --ticket <upload-ticket.json> "
    "[--consent-granted]\n"
    "  calbrest-crash-helper delete --spool <directory> --report-id <id>\n"
    "  calbrest-crash-helper cleanup --spool <directory> [--max-reports <count>] [--max-age-days <days>] "
    "[--max-total-bytes <bytes>]";

namespace {

namespace opts = core::command_options;
using opts::Options;
using opts::required;

core::Result<fs::path> required_path(const Options& o, const std::string& name) {
  return fs::path(TRY(required(o, name)));
}

// The default stands in for an absent option alone. A value that is present but is not a number is
// an error and does not fall back to it.
core::Result<uint64_t> optional_u64(const Options& o, const std::string& name, uint64_t def) {
  return TRY(opts::optional_u64(o, name)).value_or(def);
}

core::Result<cc::CrashKind> parse_kind(const std::string& word) {
  if (auto kind = cc::parse_kind(word)) return *kind;
  return core::fail("--kind must be minidump, panic_log or apple_diagnostic");
}

template <class T>
core::Result<T> read_json(const fs::path& path) {
  // A file that cannot be read keeps the system's own error text; the "invalid JSON" prefix is
  // added for content that does not parse into T.
  const std::string text = TRY(core::fs::read_file(path));
  auto record = j::from_text<T>(text);
  if (!record) return core::fail("invalid JSON: " + record.error().message);
  return std::move(*record);
}

// The printed object: every member sorted by name, records included.
std::string line(std::string_view event, std::string_view key, j::Value value) {
  j::Value out = j::Value::object();
  out["event"] = std::string(event);
  if (!key.empty()) out[std::string(key)] = std::move(value);
  return j::write_compact(out);
}

j::Value reports_value(const std::vector<cc::PendingReport>& reports) {
  j::Value a = j::Value::array();
  for (const auto& r : reports) a.push_back(j::to_value(r));
  return a;
}

}  // namespace

core::Result<std::string> run(const std::vector<std::string>& args, const core::Clock& clock) {
  if (args.empty()) return core::fail(kUsage);
  // Dropping the first word needs the empty check above. Options are parsed before the subcommand
  // is looked at, so malformed options fail the same way for every name. Whether a required option
  // is there is left to the branch.
  const Options o = TRY(opts::parse(std::span(args).subspan(1), {.flags = {"consent-granted"}, .usage = kUsage}));
  const std::string& sub = args[0];
  if (sub == "reconcile") {
    const auto context = TRY(read_json<cc::CaptureContext>(TRY(required_path(o, "config"))));
    return line("reconciled", "reports", reports_value(TRY(cc::reconcile(context, clock))));
  }
  if (sub == "import") {
    // The context is read before the kind and the file are looked at, so an unreadable config is
    // reported ahead of a missing or wrong --kind.
    const auto context = TRY(read_json<cc::CaptureContext>(TRY(required_path(o, "config"))));
    const auto kind = TRY(parse_kind(TRY(required(o, "kind"))));
    const fs::path file = TRY(required_path(o, "file"));
    return line("imported", "report", j::to_value(TRY(cc::import_report(context, file, kind, clock))));
  }
  if (sub == "list") {
    return line("reports", "reports", reports_value(TRY(cc::list_reports(TRY(required_path(o, "spool"))))));
  }
  if (sub == "upload") {
    const fs::path spool = TRY(required_path(o, "spool"));
    const std::string id = TRY(required(o, "report-id"));
    const fs::path ticket_path = TRY(required_path(o, "ticket"));
    // Everything that can fail without using up the ticket comes before its removal: a missing
    // option or a ticket that does not parse leaves the file in place for another try.
    auto ticket = TRY(read_json<cc::UploadTicket>(ticket_path));
    // The ticket is one-shot: gone before anything is sent, whatever the outcome.
    if (::unlink(ticket_path.c_str()) != 0)
      return core::fail("failed to remove ephemeral upload ticket: " + core::os_error_text(errno));
    // The presence of the flag is the consent. It is judged inside upload_report, after the ticket
    // is gone, so a refusal for lack of consent uses up the ticket as well.
    const bool consent = o.contains("consent-granted");
    const auto result = TRY(cc::upload_report(spool, id, std::move(ticket), consent, clock));
    return line("uploaded", "result", j::to_value(result));
  }
  if (sub == "delete") {
    const std::string id = TRY(required(o, "report-id"));
    TRY(cc::delete_report(TRY(required_path(o, "spool")), id));
    return line("deleted", "reportId", j::Value(id));
  }
  if (sub == "cleanup") {
    const fs::path spool = TRY(required_path(o, "spool"));
    // Without options, cleanup keeps to 20 reports, 30 days and 536,870,912 bytes, which is 512
    // MiB.
    const uint64_t max_reports = TRY(optional_u64(o, "max-reports", 20));
    const uint64_t max_age = TRY(optional_u64(o, "max-age-days", 30));
    const uint64_t max_bytes = TRY(optional_u64(o, "max-total-bytes", 536'870'912));
    const uint64_t removed = TRY(cc::cleanup_reports(spool, max_reports, max_age, max_bytes, clock));
    return line("cleaned", "removed", j::Value(removed));
  }
  return core::fail(kUsage);
}

// Failures become a line of the same form as successes, so a caller reads one JSON object either
// way and tells them apart by the exit status or the event member.
Outcome main_outcome(const std::vector<std::string>& args, const core::Clock& clock) {
  auto result = run(args, clock);
  if (result) return {0, *result + "\n"};
  j::Value failed = j::Value::object();
  failed["error"] = result.error().message;
  failed["event"] = "failed";
  return {1, j::write_compact(failed) + "\n"};
}

}  // namespace calbrest_crash_helper
