// What earlier runs left behind: unclean sessions (their active marker still there) and report
// directories whose assembly was interrupted or that the queue does not know.
#include <sys/stat.h>

#include <algorithm>

#include "sdk_shared.h"

namespace diagnostic_sdk {
namespace {

bool file_exists(const std::filesystem::path& p) {
  struct stat st {};
  // Uses lstat, so a dangling symbolic link counts as existing. A failure of any kind reads as
  // absent.
  return ::lstat(p.c_str(), &st) == 0;
}

// Requires pid, launch time and run id to agree, because the system may give the same pid to a
// later process. A member missing on either side means no match.
bool same_identity(const Json& session_identity, const Json& previous) {
  const auto pid = core::json::as_unsigned(core::json::member(session_identity, "pid"));
  const Json& previous_pid = core::json::member(previous, "pid");
  if (!pid || !previous_pid.is_number_integer() || core::json::as_unsigned(previous_pid) != pid) return false;
  for (const char* text_member : {"process_launch_at", "run_id"}) {
    const auto a = core::json::as_string(core::json::member(session_identity, text_member));
    const auto b = core::json::as_string(core::json::member(previous, text_member));
    if (!a || !b || *a != *b) return false;
  }
  return true;
}

}  // namespace

// Makes a plan for each unclean session worth reporting and leaves a recovered.json in its
// directory. The plans are returned to the caller; nothing is queued here, and the active marker
// stays in place.
std::vector<ReportPlan> recover_unclean_sessions(const SdkOptions& options) {
  std::vector<ReportPlan> plans;
  for (const auto& dir : store::session_dirs(options.root)) {
    struct stat st {};
    // The marker counts only as a regular file; a link or directory of that name is passed over.
    if (::lstat((dir / "active").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string session_id = dir.filename().native();
    // An unreadable session.json becomes null, so the identity cannot match and the session can be
    // reported only as a previous one.
    const Json session = store::read_json(dir / "session.json").value_or(Json(nullptr));
    const Json& identity = core::json::member(session, "process_identity");
    const bool matched = options.crash_identified && options.previous_identity &&
                         same_identity(identity, *options.previous_identity);
    const auto events = store::read_session_events(dir);
    // An existing supplement_queued.json suppresses the plan. Otherwise a matched crash is
    // reported even without events, while an unmatched session needs at least one event to be
    // worth a report.
    if (!file_exists(dir / "supplement_queued.json") && (matched || !events.events.empty())) {
      ReportPlan plan = ReportPlan::make(matched ? ReportTrigger::CrashIdentified : ReportTrigger::PreviousSession)
                            .gap("attachments_unavailable_previous_session");
      plan.source_session_id = session_id;
      if (matched && options.crash_details) plan.crash = options.crash_details;
      plans.push_back(std::move(plan));
    }
    // Written also for sessions that got no plan, so the finding stays on disk in either case.
    Json recovered = Json::object();
    recovered["detected_at"] = model::now_rfc3339();
    recovered["state"] = "unclean_unconfirmed";
    recovered["crash_identified"] = matched;
    recovered["note"] = "an active marker proves the prior exit was not observed; it does not prove a crash";
    recovered["previous_identity_present"] = options.previous_identity.has_value();
    (void)store::write_json_atomic(dir / "recovered.json", recovered);
  }
  return plans;
}

// Puts report directories that the queue does not know back into it, after closing off those whose
// snapshot was interrupted. A directory that fails a check is skipped and left on disk.
void requeue_finished_reports(SdkShared& shared) {
  std::vector<std::pair<std::string, std::filesystem::path>> dirs;
  std::error_code ec;
  std::filesystem::directory_iterator it(shared.root / "reports", ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      const std::string name = it->path().filename().native();
      if (!store::valid_report_id(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      dirs.emplace_back(name, it->path());
    }
  }
  // Directory order is arbitrary, so sorting by id makes it predictable which reports remain when
  // the limit cuts the list.
  std::sort(dirs.begin(), dirs.end());
  if (dirs.size() > store::kQueueLimit) dirs.resize(store::kQueueLimit);
  for (const auto& [report_id, dir] : dirs) {
    auto manifest = store::read_json(dir / "manifest.json");
    if (!manifest) continue;
    const auto id = core::json::as_string(core::json::member(*manifest, "report_id"));
    const auto session = core::json::as_string(core::json::member(*manifest, "session_id"));
    // The manifest must name the directory it lies in; otherwise a copied or damaged manifest
    // could be queued under the wrong id.
    if (!id || *id != report_id || !session || !store::valid_session_id(*session)) {
      set_last_error(*shared.stats, "invalid_report_identity");
      continue;
    }
    const auto trigger_text = core::json::as_string(core::json::member(*manifest, "trigger"));
    const auto trigger = trigger_text ? trigger_from_name(*trigger_text) : std::nullopt;
    if (!trigger) continue;
    if (!core::json::is_true(core::json::member(*manifest, "snapshot_ready"))) {
      Json& m = *manifest;
      // On a missing member m["gaps"] creates null, so a manifest without a gaps array is skipped
      // here as well.
      if (!m["gaps"].is_array()) continue;
      // A coverage or log window that is not an object cannot be repaired in place.
      if ((m.contains("coverage") && !m["coverage"].is_object()) ||
          (m.contains("log_window") && !m["log_window"].is_object()))
        continue;
      // The snapshot stopped partway, so audio is given up and the report is marked incomplete.
      // What was already collected can still be sent.
      m["audio"] = nullptr;
      m["gaps"].push_back("audio_snapshot_interrupted");
      m["coverage"]["complete"] = false;
      m["log_window"]["reconstructable_with_prior_reports"] = false;
      m["snapshot_ready"] = true;
      // The repaired manifest must be on disk before the report is queued; if the write fails, the
      // directory keeps its old manifest and is left out of the queue.
      if (!store::write_json_atomic(dir / "manifest.json", m)) continue;
    }
    // Taken per report and after the file work above, so the queue is not blocked while manifests
    // are read and repaired.
    auto guard = shared.queue_mu.lock();
    if (!guard) continue;
    // The limit is checked again because the queue may already hold other entries. A known id is
    // left alone, which keeps its present state.
    if (shared.queue.find_mut(report_id) || shared.queue.reports.size() >= store::kQueueLimit) continue;
    auto entry = store::QueueEntry::pending(report_id, std::string(*session), std::string(trigger_name(*trigger)));
    const Json& coverage = core::json::member(*manifest, "coverage");
    // Read after the repair, so chain_complete below is false for an interrupted snapshot. Missing
    // sequence numbers count as 0.
    entry.first_seq = core::json::as_unsigned(core::json::member(coverage, "first_seq")).value_or(0);
    entry.last_seq = core::json::as_unsigned(core::json::member(coverage, "last_seq")).value_or(0);
    entry.chain_complete =
        core::json::is_true(core::json::member(core::json::member(*manifest, "log_window"), "reconstructable_with_prior_reports"));
    // Waits for upload only if automatic reporting is on and a remote sink exists.
    entry.cos_state = shared.auto_report && shared.remote_sink ? "pending" : "disabled";
    // Saving follows each entry, so a stop partway keeps the reports queued before it.
    shared.queue.reports.push_back(std::move(entry));
    (void)shared.queue.save(shared.root);
  }
}

}  // namespace diagnostic_sdk
