#include "updates/update_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <system_error>
#include <thread>

#include "core/fs.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "shared/small_file.h"
#include "updates/handoff.h"
#include "updates/helper_files.h"
#include "updates/private_directory.h"
#include "updates/required_state.h"
#include "updates/update_files.h"

namespace updates {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

constexpr const char* kModule = "updates";

std::unexpected<core::Error> code(std::string_view c) { return core::fail(std::string(c), std::string(c)); }

// The stored identity when it is exactly a canonical, non-nil UUID; a new one written when there
// is none; empty text when it cannot be had. An existing file is never rewritten.
std::string load_install_id(const fs::path& path) {
  auto text = shared::read_small_regular_file(path, {.max_bytes = 37, .set_aside_role = "install-id"});
  if (!text) {
    // A file that was not the program's own has been set aside: a fresh one takes its place.
    std::error_code ec;
    const bool gone = !fs::exists(fs::symlink_status(path, ec));
    if (text.error().kind != shared::SmallFileFailure::Missing && !gone) return {};
    std::string fresh = core::new_uuid_v4();
    return write_update_file_atomic(path, fresh) ? fresh : std::string();
  }
  if (!core::unicode::is_valid_utf8(*text)) return {};
  auto canonical = core::canonical_uuid(*text);
  if (!canonical || *canonical != *text || *canonical == "00000000-0000-0000-0000-000000000000") return {};
  return *text;
}

// Sets the flag named `event`; false for a name that is none of the eight.
bool mark_sent(SentEvents& e, std::string_view event) {
  bool* flags[] = {&e.offered, &e.download_started, &e.downloaded, &e.verified,
                   &e.install_started, &e.succeeded, &e.failed, &e.rollback};
  const std::string_view names[] = {"offered", "download_started", "downloaded", "verified",
                                    "install_started", "succeeded", "failed", "rollback"};
  for (size_t i = 0; i < 8; ++i)
    if (names[i] == event) {
      *flags[i] = true;
      return true;
    }
  return false;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The members of `v` with the given names; anything else (an object's other members) as it is.
Value stored_members_named(const Value& v, std::initializer_list<const char*> names) {
  if (!v.is_object()) return v;
  Value known = Value::object();
  for (const char* name : names)
    if (v.contains(name)) known[name] = v[name];
  return known;
}

// The stored files of the service skip members of other names, at every level; the records
// themselves refuse them, so the text is narrowed to the known members first.
std::optional<std::string> stored_transaction_known_members(const std::string& text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Value known = stored_members_named(*parsed, {"schema_version", "artifact", "transaction_id", "state"});
  if (known.contains("artifact"))
    known["artifact"] = stored_members_named(known["artifact"], {"version", "url", "sha256", "size_bytes", "notes"});
  return known.dump();
}

std::optional<std::string> stored_event_state_known_members(const std::string& text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Value known =
      stored_members_named(*parsed, {"schema_version", "release_id", "from_version", "to_version", "events", "pending"});
  if (known.contains("pending") && known["pending"].is_array()) {
    Value pending = Value::array();
    for (const Value& p : known["pending"]) {
      Value one = stored_members_named(p, {"event", "error_code", "association"});
      if (one.is_object() && one.contains("association"))
        one["association"] = stored_members_named(one["association"], {"release_id", "from_version", "to_version"});
      pending.push_back(std::move(one));
    }
    known["pending"] = std::move(pending);
  }
  return known.dump();
}

std::optional<Transaction> read_transaction(const fs::path& path, bool& failed) {
  failed = false;
  if (!exists_no_follow(path)) return std::nullopt;
  auto raw = shared::read_small_regular_file(path, {.max_bytes = kMaxUpdateFileBytes, .set_aside_role = "update-transaction"});
  const std::optional<std::string> text = raw ? stored_transaction_known_members(*raw) : std::nullopt;
  auto t = text ? Transaction::from_json(*text) : core::Result<Transaction>(code(kUpdateStateUnavailable));
  if (!t || t->schema_version != 1 || (t->transaction_id && !core::canonical_uuid(*t->transaction_id))) {
    failed = true;
    return std::nullopt;
  }
  return *t;
}

// The checks a stored lifecycle-event state must pass before the service takes it.
bool stored_event_state_usable(const EventState& e) {
  static const std::string_view kNames[] = {"offered", "download_started", "downloaded", "verified",
                                            "install_started", "succeeded", "failed", "rollback"};
  auto association_ok = [](const std::optional<std::string>& release, const std::string& from, const std::string& to) {
    return (!release || release_id_valid(*release)) && parse_version(from) && parse_version(to);
  };
  if (e.schema_version != 1 || e.pending.size() > 8 || !association_ok(e.release_id, e.from_version, e.to_version))
    return false;
  for (const auto& p : e.pending) {
    if (std::find(std::begin(kNames), std::end(kNames), p.event) == std::end(kNames)) return false;
    // The bound counts characters, not bytes.
    if (p.error_code && (p.error_code->empty() || core::unicode::decode_utf8(*p.error_code).size() > 128)) return false;
    if (p.association && !association_ok(p.association->release_id, p.association->from_version, p.association->to_version))
      return false;
  }
  return true;
}

}  // namespace

core::Result<Version> parse_version(std::string_view text) {
  Version v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.', at);
    if ((i < 2) != (dot != std::string_view::npos)) return code("update_response_invalid");
    const std::string_view part = text.substr(at, i < 2 ? dot - at : std::string_view::npos);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return code("update_response_invalid");
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return code("update_response_invalid");
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) return code("update_response_invalid");
      n = n * 10 + d;
    }
    *parts[i] = n;
    at = dot + 1;
  }
  return v;
}

UpdateService::UpdateService(UpdateServiceOptions options)
    : options_(std::move(options)), updates_dir_(options_.app_data_dir / "updates") {}

fs::path UpdateService::handoff_dir() const { return updater_dir(options_.app_data_dir); }

std::unique_ptr<UpdateService> UpdateService::create(UpdateServiceOptions options) {
  std::unique_ptr<UpdateService> svc(new UpdateService(std::move(options)));
  svc->install_id_ = load_install_id(svc->updates_dir_ / "install-id");
  StatusState& s = svc->state_;
  if (auto prefs = read_update_preferences(svc->updates_dir_ / "preferences-v1.json")) {
    s.status.auto_update_enabled = prefs->auto_update_enabled;
    s.prompted_versions = prefs->prompted_versions;
  } else {
    runtime_journal::record(kModule, "update_preferences_failed",
                            {{"stage", "read"}, {"update_error", kUpdateStateUnavailable}});
  }
  if (svc->install_id_.empty()) {
    s.status.state = "failed";
    s.status.reason_code = "failed";
    s.status.error_code = kUpdateStateUnavailable;
  }
  bool failed = false;
  if (auto t = read_transaction(svc->updates_dir_ / kTransactionFileName, failed)) {
    s.candidate = t->artifact;
    s.transaction_id = t->transaction_id;
  } else if (failed) {
    s.status.error_code = kUpdateStateUnavailable;
  }
  const fs::path events_path = svc->updates_dir_ / kEventStateFileName;
  if (exists_no_follow(events_path)) {
    auto raw = shared::read_small_regular_file(events_path,
                                               {.max_bytes = kMaxUpdateFileBytes, .set_aside_role = "update-events"});
    const std::optional<std::string> text = raw ? stored_event_state_known_members(*raw) : std::nullopt;
    auto stored_state = text ? EventState::from_json(*text) : core::Result<EventState>(code(kUpdateStateUnavailable));
    const bool usable = stored_state && stored_event_state_usable(*stored_state);
    if (usable) s.event_state = std::move(*stored_state);
    else runtime_journal::record(kModule, "update_quarrix_state_failed", {{"update_channel", kUpdateChannel}});
  }
  svc->refresh_helper_capability();
  svc->recover_interrupted_update();
  svc->restore_required_state();
  std::vector<PendingEvent> stored;
  {
    std::lock_guard lock(svc->status_mu_);
    if (svc->state_.event_state) stored = svc->state_.event_state->pending;
  }
  for (const auto& e : stored) svc->queue_event(svc->outgoing_update_event(e));
  svc->starting_ = false;
  return svc;
}

void UpdateService::refresh_helper_capability() {
  const bool found = locate_update_helper(options_.executable).has_value();
  std::lock_guard lock(status_mu_);
  state_.status.helper_capability = found ? "ready" : "missing";
  state_.status.helper_schema_version = found ? std::optional<uint32_t>(1) : std::nullopt;
  state_.status.auto_install_supported = found && state_.status.supported;
}

std::vector<std::string> UpdateService::blockers() {
  return options_.ports.install_blockers ? options_.ports.install_blockers() : std::vector<std::string>{};
}
void UpdateService::set_draining(bool on) {
  if (options_.ports.set_update_draining) options_.ports.set_update_draining(on);
}
void UpdateService::set_install_draining(bool on) {
  if (options_.ports.set_install_draining) options_.ports.set_install_draining(on);
}

void UpdateService::restore_required_state() {
  auto stored = load_required_state(updates_dir_);
  if (!stored) {
    set_install_draining(false);
    record_required_state_failed(stored.error().message);
    return;
  }
  if (!*stored) {
    set_install_draining(false);
    return;
  }
  const RequiredState& r = **stored;
  if (required_state_applies(r)) {
    set_install_draining(true);
    std::lock_guard lock(status_mu_);
    state_.status.forced = true;
    if (state_.status.state == "idle") {
      state_.status.target_version = r.target_version;
      state_.status.reason_code = "policy_required";
    }
    runtime_journal::record(kModule, "update_required_state_restored",
                            {{"update_channel", kUpdateChannel},
                             {"target_version", json_from_optional_string(r.target_version)},
                             {"release_id", json_from_optional_string(r.release_id)},
                             {"forced", true}});
    return;
  }
  set_install_draining(false);
  if (r.required) {
    auto lifted = record_required_state(updates_dir_, false, std::nullopt, std::nullopt);
    if (!lifted) record_required_state_failed(lifted.error().message);
    else if (*lifted) record_required_state_cleared(r);
  }
  std::lock_guard lock(status_mu_);
  state_.status.forced = false;
}

core::Status UpdateService::record_required_after_check(const std::optional<UpdateOffer>& offer) {
  const bool forced = offer && offer->forced;
  auto rewritten = record_required_state(updates_dir_, forced, offer ? std::optional(offer->artifact.version) : std::nullopt,
                                         offer ? offer->release_id : std::nullopt);
  set_install_draining(forced);
  if (!rewritten) {
    {
      std::lock_guard lock(status_mu_);
      StatusState& s = state_;
      s.candidate.reset();
      s.transaction_id.reset();
      s.status.forced = forced;
      s.status.target_version.reset();
      s.status.size_bytes.reset();
      s.status.update_url.reset();
      s.status.progress.reset();
      s.status.downloaded_bytes = 0;
      s.status.install_ready = s.status.can_install = false;
    }
    record_required_state_failed(rewritten.error().message);
    return std::unexpected(rewritten.error());
  }
  if (*rewritten && !forced) {
    if (auto again = load_required_state(updates_dir_); again && *again) record_required_state_cleared(**again);
  }
  return {};
}

bool UpdateService::draining() { return options_.ports.update_draining && options_.ports.update_draining(); }

core::Status UpdateService::save_update_state(const StatusState& s) {
  Transaction t;
  t.artifact = s.candidate;
  t.transaction_id = s.transaction_id;
  t.state = s.status.state;
  return write_update_file_atomic(updates_dir_ / kTransactionFileName, t.to_json());
}

void UpdateService::journal_status(const StatusState& s, std::string_view event) {
  const UpdateStatus& st = s.status;
  Value release = s.event_state && s.event_state->release_id ? Value(*s.event_state->release_id) : Value(nullptr);
  runtime_journal::record(kModule, event,
                          {{"operation_id", json_from_optional_string(st.operation_id)},
                           {"transaction_id", json_from_optional_string(s.transaction_id)},
                           {"update_channel", kUpdateChannel},
                           {"target_version", json_from_optional_string(st.target_version)},
                           {"update_status", st.state},
                           {"update_reason", st.reason_code},
                           {"forced", st.forced},
                           {"install_ready", st.install_ready},
                           {"can_install", st.can_install},
                           {"auto_update_enabled", st.auto_update_enabled},
                           {"helper_capability", st.helper_capability},
                           {"downloaded_bytes", st.downloaded_bytes},
                           {"expected_size_bytes", st.size_bytes ? Value(*st.size_bytes) : Value(nullptr)},
                           {"release_id", release},
                           {"update_error", json_from_optional_string(st.error_code)}});
}

void UpdateService::journal_helper_observation(const StatusState& s, const State& helper, bool active, bool approved) {
  const bool known_error = helper.error && (*helper.error == "update_relaunch_failed" ||
                                            *helper.error == "update_install_failed" || *helper.error == "update_failed");
  runtime_journal::record(kModule, "update_helper_observed",
                          {{"operation_id", json_from_optional_string(s.status.operation_id)},
                           {"target_version", helper.target_version},
                           {"helper_state", helper.state},
                           {"helper_error", known_error ? Value(*helper.error) : Value(nullptr)},
                           {"helper_active", active},
                           {"install_approved", approved},
                           {"downloaded_bytes", helper.received_bytes},
                           {"expected_size_bytes", helper.total_bytes ? Value(*helper.total_bytes) : Value(nullptr)}});
}

void UpdateService::post_event(StatusState& s, std::string_view event, const std::optional<std::string>& error_code) {
  if (install_id_.empty() || !s.event_state) return;
  EventState copy = *s.event_state;
  const EventAssociation current{copy.release_id, copy.from_version, copy.to_version};
  auto same_release = [&](const PendingEvent& p) { return !p.association || *p.association == current; };
  SentEvents probe = copy.events;
  bool already = false;
  // The flag of this event (mark() answers false for a name that is none of the eight).
  {
    SentEvents before = probe;
    if (!mark_sent(probe, event)) return;
    already = before == probe;
  }
  if (event == "failed") {
    if (copy.events.rollback) return;
    for (const auto& p : copy.pending)
      if (p.event == "rollback" && same_release(p)) return;
  }
  if (already) return;
  for (const auto& p : copy.pending)
    if (p.event == event && same_release(p)) return;
  if (copy.pending.size() >= 8) {
    runtime_journal::record(kModule, "update_quarrix_event_failed",
                            {{"update_channel", kUpdateChannel}, {"update_event", std::string(event)},
                             {"release_id", json_from_optional_string(current.release_id)},
                             {"update_error", "update_event_queue_full"}});
    return;
  }
  copy.pending.push_back({std::string(event), error_code, current});
  if (!write_update_file_atomic(updates_dir_ / kEventStateFileName, copy.to_json())) {
    journal_status(s, "update_quarrix_state_failed");
    return;
  }
  s.event_state = std::move(copy);
  if (options_.ports.lifecycle_event) options_.ports.lifecycle_event(event, error_code);
  if (!starting_) queue_event(outgoing_update_event(s.event_state->pending.back()));
}

void UpdateService::queue_event(const Value& body) {
  if (!options_.ports.send_event) return;
  if (events_.try_push(body)) return;
  // A closed queue has no sender left to read it.
  const char* error = events_.closed() ? "update_service_unavailable" : "update_event_queue_full";
  runtime_journal::record(kModule, "update_quarrix_event_failed",
                          {{"update_channel", kUpdateChannel}, {"update_event", core::json::member(body, "event")},
                           {"release_id", core::json::member(body, "release_id")},
                           {"update_error", error}});
  // At start-up the stored event stays pending for the next start; say so once more.
  if (starting_)
    runtime_journal::record(kModule, "update_quarrix_state_failed",
                            {{"update_channel", kUpdateChannel}, {"update_error", error}});
}

Value UpdateService::outgoing_update_event(const PendingEvent& e) const {
  const auto& a = e.association;
  return Value{{"architecture", kArchitecture},
               {"error_code", json_from_optional_string(e.error_code)},
               {"event", e.event},
               {"from_version", a ? Value(a->from_version) : Value(nullptr)},
               {"install_id", install_id_},
               {"platform", kPlatform},
               {"release_id", a ? json_from_optional_string(a->release_id) : Value(nullptr)},
               {"to_version", a ? Value(a->to_version) : Value(nullptr)}};
}

core::Status UpdateService::acknowledge_update_event(const Value& body) {
  const auto event = core::json::as_string(core::json::member(body, "event"));
  static const std::string_view kNames[] = {"offered", "download_started", "downloaded", "verified",
                                            "install_started", "succeeded", "failed", "rollback"};
  if (!event || std::find(std::begin(kNames), std::end(kNames), *event) == std::end(kNames))
    return code("update_response_invalid");
  std::lock_guard lock(status_mu_);
  StatusState& s = state_;
  const auto code_of = core::json::as_string(core::json::member(body, "error_code"));
  const std::optional<std::string> error_code = code_of ? std::optional<std::string>(std::string(*code_of)) : std::nullopt;
  if (!s.event_state) return code("update_event_stale");
  const auto release = core::json::as_string(core::json::member(body, "release_id"));
  const auto from = core::json::as_string(core::json::member(body, "from_version"));
  const auto to = core::json::as_string(core::json::member(body, "to_version"));
  if (!from || !to) return code("update_response_invalid");
  const EventAssociation sent{release ? std::optional<std::string>(std::string(*release)) : std::nullopt,
                              std::string(*from), std::string(*to)};
  EventState copy = *s.event_state;
  auto it = std::find_if(copy.pending.begin(), copy.pending.end(), [&](const PendingEvent& p) {
    return p.event == *event && p.error_code == error_code && (!p.association || *p.association == sent);
  });
  if (it == copy.pending.end()) return code("update_event_stale");
  copy.pending.erase(it);
  if (sent == EventAssociation{copy.release_id, copy.from_version, copy.to_version}) (void)mark_sent(copy.events, *event);
  TRY(write_update_file_atomic(updates_dir_ / kEventStateFileName, copy.to_json()));
  s.event_state = std::move(copy);
  return {};
}

void UpdateService::run_event_sender() {
  for (;;) {
    auto body = events_.pop();
    if (!body) return;
    core::Status sent = options_.ports.send_event(*body);
    for (auto wait : {std::chrono::milliseconds(250), std::chrono::milliseconds(1000)}) {
      if (sent) break;
      if (!options_.clock->sleep_for(wait, &stop_)) break;
      sent = options_.ports.send_event(*body);
    }
    const Value event = core::json::member(*body, "event");
    const Value release = core::json::member(*body, "release_id");
    if (!sent) {
      runtime_journal::record(kModule, "update_quarrix_event_failed",
                              {{"update_channel", kUpdateChannel}, {"update_event", event}, {"release_id", release},
                               {"update_error", sent.error().message}, {"count", 3}});
      continue;
    }
    if (auto acked = acknowledge_update_event(*body); !acked)
      runtime_journal::record(kModule, "update_quarrix_state_failed",
                              {{"update_channel", kUpdateChannel}, {"update_error", acked.error().message}});
    runtime_journal::record(kModule, "update_quarrix_event_sent",
                            {{"update_channel", kUpdateChannel}, {"update_event", event}, {"release_id", release}});
  }
}

Value idle_update_status_json() { return update_status_json(UpdateStatus{}); }

Value UpdateService::current_status() {
  const std::vector<std::string> work = blockers();
  std::lock_guard restart(restart_mu_);
  std::lock_guard lock(status_mu_);
  UpdateStatus& st = state_.status;
  drop_work_blockers(st.blocked_reasons);
  if (st.install_ready) {
    st.blocked_reasons.insert(st.blocked_reasons.end(), work.begin(), work.end());
    st.can_install = st.auto_install_supported && st.state == "ready" && !state_.operation_in_flight &&
                     st.blocked_reasons.empty() && restart_.helper.has_value();
  } else {
    st.can_install = false;
  }
  st.release_notes = state_.candidate ? state_.candidate->notes : std::nullopt;
  st.notice_pending = st.last_checked_at && !st.forced && state_.candidate &&
                      std::find(state_.prompted_versions.begin(), state_.prompted_versions.end(),
                                state_.candidate->version) == state_.prompted_versions.end();
  return update_status_json(st);
}

core::Status UpdateService::apply_check_result(const std::optional<UpdateOffer>& offer) {
  std::lock_guard lock(status_mu_);
  StatusState& s = state_;
  UpdateStatus& st = s.status;
  if (offer) {
    s.event_state =
        event_state_for_release(s.event_state, {offer->release_id, kRunningVersion, offer->artifact.version});
    s.candidate = offer->artifact;
    st.target_version = offer->artifact.version;
    st.size_bytes = offer->artifact.size_bytes;
    st.update_url = offer->artifact.url;
    st.state = "available";
    st.reason_code = "candidate_available";
  } else {
    s.candidate.reset();
    st.target_version.reset();
    st.size_bytes.reset();
    st.update_url.reset();
    st.state = "up_to_date";
    st.reason_code = "no_update";
  }
  st.forced = offer && offer->forced;
  st.downloaded_bytes = 0;
  st.progress.reset();
  s.operation_in_flight = false;
  if (!save_update_state(s)) return code(kUpdateStateUnavailable);
  st.last_checked_at = core::now_rfc3339(*options_.clock);
  if (offer) {
    if (!write_update_file_atomic(updates_dir_ / kEventStateFileName, s.event_state->to_json()))
      journal_status(s, "update_quarrix_state_failed");
    post_event(s, "offered");
  }
  journal_status(s, "update_check_finished");
  if (offer) journal_status(s, "update_candidate_verified");
  return {};
}

bool UpdateService::reset_restart_record(RestartRecord& record) {
  ++record.generation;
  record.request.reset();
  record.restart_approved = record.quit_approved = record.interrupt_approved = false;
  if (record.helper && !stop_update_helper(*record.helper, *options_.clock)) return false;
  const fs::path dir = handoff_dir();
  if (update_lock_held(dir)) return false;
  record.helper.reset();
  std::error_code ec;
  for (const char* name : {"installing", "restart-requested", "relaunch-after-install", kApprovalName})
    fs::remove(dir / name, ec);
  return true;
}

bool UpdateService::fail_update(RestartRecord& record, std::string_view error, std::string_view event) {
  const bool stopped = reset_restart_record(record);
  if (stopped) set_draining(false);
  std::lock_guard lock(status_mu_);
  StatusState& s = state_;
  const bool was_checking = s.status.state == "checking";
  s.operation_in_flight = !stopped;
  const std::string text = error == "update_download_cancelled" ? "cancelled" : "failed";
  s.status.state = text;
  s.status.reason_code = text;
  s.status.error_code = std::string(error);
  s.status.install_ready = false;
  if (!stopped) {
    s.status.auto_install_supported = false;
    s.status.helper_capability = "incompatible";
  }
  (void)save_update_state(s);
  journal_status(s, event);
  if (!was_checking && error != kUpdateInstallBlocked && error != "update_download_cancelled")
    post_event(s, "failed", std::string(error));
  if (stopped) journal_status(s, "update_helper_stopped");
  return stopped;
}

void UpdateService::fail_update_locked(std::string_view error, std::string_view event) {
  std::lock_guard restart(restart_mu_);
  (void)fail_update(restart_, error, event);
}

core::Result<Value> UpdateService::prepare_update(bool automatic) {
  refresh_helper_capability();
  struct Started {
    HandoffInput input;
    uint64_t generation = 0;
  };
  // Nothing when the preparation does not start (or failed before the hand-off): answer the status.
  auto begin = [&]() -> core::Result<std::optional<Started>> {
    std::lock_guard restart(restart_mu_);
    std::unique_lock lock(status_mu_);
    StatusState& s = state_;
    UpdateStatus& st = s.status;
    const bool wanted = automatic ? st.auto_update_enabled && st.auto_install_supported && !st.install_ready
                                  : !st.install_ready;
    if (!st.supported || !wanted || s.operation_in_flight || restart_.helper || update_lock_held(handoff_dir()) ||
        restart_.exit_allowed || draining())
      return std::optional<Started>();
    if (!st.last_checked_at) {
      runtime_journal::record(kModule, "update_download_failed",
                              {{"operation_id", json_from_optional_string(st.operation_id)},
                               {"target_version", json_from_optional_string(st.target_version)},
                               {"update_error", "update_candidate_missing"}});
      return code("update_candidate_missing");
    }
    if (!st.auto_install_supported) {
      runtime_journal::record(kModule, "update_download_failed",
                              {{"operation_id", core::new_uuid_v4()}, {"update_channel", kUpdateChannel},
                               {"target_version", json_from_optional_string(st.target_version)},
                               {"update_status", "failed"}, {"update_reason", "helper_unavailable"},
                               {"helper_capability", st.helper_capability}, {"update_error", "update_helper_missing"}});
      return code("update_helper_missing");
    }
    if (!s.candidate) return code("update_candidate_missing");
    const Artifact candidate = *s.candidate;
    {
      const EventAssociation association =
          s.event_state && s.event_state->from_version == kRunningVersion && s.event_state->to_version == candidate.version
              ? EventAssociation{s.event_state->release_id, s.event_state->from_version, s.event_state->to_version}
              : EventAssociation{std::nullopt, kRunningVersion, candidate.version};
      s.event_state = event_state_for_release(s.event_state, association);
    }
    s.operation_in_flight = true;
    st.state = "available";
    st.reason_code = "candidate_available";
    st.downloaded_bytes = 0;
    st.progress.reset();
    st.error_code.reset();
    st.blocked_reasons.clear();
    st.operation_id = core::new_uuid_v4();
    st.install_ready = st.can_install = false;
    s.transaction_id = core::new_uuid_v4();
    const uint64_t generation = ++restart_.generation;
    if (!save_update_state(s)) {
      lock.unlock();
      (void)fail_update(restart_, kUpdateStateUnavailable, "update_download_failed");
      return std::optional<Started>();
    }
    return std::optional<Started>(Started{{.version = candidate.version, .url = candidate.url,
                                           .sha256 = candidate.sha256, .notes = candidate.notes,
                                           .size_bytes = candidate.size_bytes, .forced = st.forced},
                                          generation});
  };
  const std::optional<Started> started = TRY(begin());
  if (started) {
    const HandoffInput& input = started->input;
    const uint64_t generation = started->generation;
    // Held by the hand-off from its check of the generation through the take-over wait to the
    // record of its outcome: a quit or a reset meanwhile waits, and then finds the helper recorded.
    std::unique_lock restart(restart_mu_, std::defer_lock);
    HandoffContext ctx{.dir = handoff_dir(), .executable = options_.executable, .main_pid = options_.main_pid,
                       .clock = options_.clock, .restart_lock = &restart};
    ctx.still_current = [this, generation] {
      return restart_.generation == generation && !restart_.exit_allowed && !restart_.helper;
    };
    auto handed = hand_off_update(input, ctx);
    if (!restart.owns_lock()) restart.lock();
    if (!handed) {
      if (restart_.generation == generation) (void)fail_update(restart_, handed.error().message, "update_download_failed");
    } else if (handed->has_value()) {
      restart_.helper = std::move(**handed);
      std::lock_guard lock(status_mu_);
      journal_status(state_, "update_helper_started");
    }
  }
  if (started) observe_update_helper();
  return current_status();
}

core::Result<Value> UpdateService::run_update_check() {
  if (options_.ports.ask_backend) return run_update_check(options_.ports.ask_backend);
  return run_update_check([](const std::string&) -> core::Result<std::optional<UpdateOffer>> {
    return core::fail("quarrix_configuration_invalid", "quarrix_configuration_invalid");
  });
}

core::Result<Value> UpdateService::run_update_check(const AskBackend& ask) {
  bool may_run = false;
  {
    std::lock_guard restart(restart_mu_);
    std::lock_guard lock(status_mu_);
    StatusState& s = state_;
    UpdateStatus& st = s.status;
    may_run = st.supported && !st.install_ready && !s.operation_in_flight && !restart_.helper &&
                         !update_lock_held(handoff_dir()) && !restart_.exit_allowed && !draining();
    if (may_run) {
      if (install_id_.empty() || st.error_code == kUpdateStateUnavailable) return code(kUpdateStateUnavailable);
      s.operation_in_flight = true;
      st.state = st.reason_code = "checking";
      st.error_code.reset();
      st.blocked_reasons.clear();
      st.operation_id = core::new_uuid_v4();
      st.install_ready = st.can_install = false;
      journal_status(s, "update_check_started");
    }
  }
  if (!may_run) return current_status();
  auto offer = ask(install_id_);
  core::Status applied = offer ? record_required_after_check(*offer) : core::Status(std::unexpected(offer.error()));
  if (applied) applied = apply_check_result(*offer);
  if (!applied) fail_update_locked(applied.error().message, "update_check_failed");
  else if (*offer) return prepare_update(true);
  return current_status();
}

core::Result<Value> UpdateService::cancel_update() {
  {
    std::lock_guard restart(restart_mu_);
    std::unique_lock lock(status_mu_);
    if (restart_.request || restart_.exit_allowed || draining()) return code(kUpdateInstallBlocked);
    const std::string& state = state_.status.state;
    if (state == "ready" || state == "verifying" || state == "downloading") {
      lock.unlock();
      (void)fail_update(restart_, "update_download_cancelled", "update_download_cancelled");
    }
  }
  return current_status();
}

Value UpdateService::stop_update_handoff() {
  std::lock_guard restart(restart_mu_);
  return Value{{"stopped", fail_update(restart_, "update_download_cancelled", "update_download_cancelled")}};
}

core::Result<Value> UpdateService::set_update_preferences(const Value& body) {
  if (!body.is_object() || body.empty()) return code("update_preferences_invalid");
  for (const auto& [key, value] : body.items())
    if (key != "auto_update_enabled" || !value.is_boolean()) return code("update_preferences_invalid");
  const bool enabled = body["auto_update_enabled"].get<bool>();
  bool start_install = false;
  {
    std::lock_guard lock(status_mu_);
    StatusState& s = state_;
    if (!s.status.supported) return code("update_platform_unsupported");
    const std::string operation_id = core::new_uuid_v4();
    start_install = enabled && !s.status.auto_update_enabled && s.status.last_checked_at && s.candidate &&
                    s.status.state == "available";
    const fs::path path = updates_dir_ / "preferences-v1.json";
    auto prefs = read_update_preferences(path);
    core::Status written = prefs ? core::Status() : core::Status(code(kUpdateStateUnavailable));
    if (prefs) {
      prefs->auto_update_enabled = enabled;
      written = save_update_preferences(path, *prefs);
    }
    if (!written) {
      if (auto again = read_update_preferences(path)) s.status.auto_update_enabled = again->auto_update_enabled;
      runtime_journal::record(kModule, "update_preferences_failed",
                              {{"operation_id", operation_id}, {"stage", "write"},
                               {"update_error", kUpdateStateUnavailable}});
      return code(kUpdateStateUnavailable);
    }
    s.status.auto_update_enabled = enabled;
    runtime_journal::record(kModule, "update_preferences_changed",
                            {{"operation_id", operation_id}, {"auto_update_enabled", enabled}});
  }
  if (start_install) return prepare_update(true);
  return current_status();
}

void UpdateService::start_supervision() {
  if (supervising_.exchange(true)) return;
  if (options_.ports.send_event) sender_ = std::thread([this] { run_event_sender(); });
  supervisor_ = std::thread([this] {
    while (options_.clock->sleep_for(std::chrono::milliseconds(500), &stop_) && !stop_.cancelled())
      observe_update_helper();
  });
}

UpdateService::~UpdateService() {
  stop_.cancel();
  events_.close();
  if (supervisor_.joinable()) supervisor_.join();
  if (sender_.joinable()) sender_.join();
}

namespace {

std::mutex g_instance_mu;
UpdateService* g_instance = nullptr;  // published once, never freed

}  // namespace

void setup_update_service(UpdateServiceOptions options) {
  {
    std::lock_guard lock(g_instance_mu);
    if (g_instance) return;
  }
  auto svc = UpdateService::create(std::move(options));
  UpdateService* published = nullptr;
  {
    std::lock_guard lock(g_instance_mu);
    if (g_instance) return;
    g_instance = svc.release();
    published = g_instance;
  }
  published->start_supervision();
}

UpdateService* update_service() {
  std::lock_guard lock(g_instance_mu);
  return g_instance;
}

}  // namespace updates
