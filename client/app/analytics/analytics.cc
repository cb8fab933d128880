/*
 * Keeps the user's analytics consent in step across three places: the record on disk, the
 * in-memory state and the library's collection switch. initialize puts one instance in a
 * process-wide slot and runs its startup; the free functions forward to that instance and give an
 * off or unavailable answer, or do nothing, when the slot is empty. A switch first marks
 * everything off under a new generation, then finishes in a step posted to the main thread, where
 * a step whose generation is no longer current changes nothing.
 */
#include "analytics/analytics.h"

#include <atomic>

#include "core/journal.h"
#include "core/oneshot.h"
#include "core/uuid.h"

namespace analytics {

namespace {

std::mutex g_slot_mu;
std::shared_ptr<Analytics> g_slot;  // guarded by g_slot_mu

struct LibraryAnswer {
  std::string_view event;
  std::string_view reason;
  bool ok;
};

// Only 1 and 2 count as success. Codes without a case of their own, such as the -8 used when no
// library function is set, get the general failure.
LibraryAnswer initialize_answer(int32_t code) {
  switch (code) {
    case 1: return {"completed", "tellomar_initialized", true};
    case 2: return {"completed", "tellomar_already_initialized", true};
    case -1: return {"failed", "tellomar_main_thread_required", false};
    case -2: return {"failed", "tellomar_config_missing", false};
    case -3: return {"failed", "tellomar_config_invalid", false};
    case -4: return {"failed", "tellomar_bundle_mismatch", false};
    case -5: return {"failed", "tellomar_collection_defaults_invalid", false};
    case -6: return {"failed", "tellomar_app_conflict", false};
    case -7: return {"failed", "tellomar_sdk_exception", false};
    default: return {"failed", "tellomar_initialization_failed", false};
  }
}

}  // namespace

Json unavailable_state() {
  return Json{{"available", false},       {"enabled", false},       {"needs_attention", true},
              {"policy_allowed", false},  {"policy_version", kAnalyticsPolicyVersion}, {"supported", true}};
}

void record_operation_journal(std::string_view event, std::string_view stage, bool success,
                              std::optional<std::string_view> operation_id) {
  Json fields{{"stage", stage}, {"outcome", event == "started" ? "started" : (success ? "success" : "failed")}};
  if (operation_id) fields["operation_id"] = *operation_id;
  runtime_journal::record("analytics", event, std::move(fields));
}

// The initialisers read options_, since options has been moved from. For that, options_ has to be
// declared ahead of the other members set here.
Analytics::Analytics(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::real_clock()),
      consent_path_(options_.data_dir / kConsentFileName),
      started_at_(clock_.mono_now()),
      policy_allowed_(options_.policy_allowed) {}

Analytics::~Analytics() { stop_worker(); }

std::shared_ptr<Analytics> Analytics::create(Options options) {
  return std::shared_ptr<Analytics>(new Analytics(std::move(options)));
}

std::shared_ptr<Analytics> Analytics::start(Options options) {
  auto state = create(std::move(options));
  state->run_startup();
  return state;
}

bool Analytics::save(bool enabled) { return save_consent(consent_path_, enabled).has_value(); }

int32_t Analytics::collection(int32_t on) {
  return options_.library.collection ? options_.library.collection(on) : -8;
}

void Analytics::run_startup() {
  const ConsentFileState file_state = read_consent(consent_path_);
  // With no record yet, collection starts on whenever the backend configuration allows it; a record
  // that cannot be used keeps it off.
  const bool first_run = file_state == ConsentFileState::Missing;
  const bool switch_on = file_state != ConsentFileState::Unusable && policy_allowed_ &&
                         (file_state == ConsentFileState::Enabled || first_run);
  {
    std::lock_guard lock(mu_);
    consent_persisted_ = file_state != ConsentFileState::Unusable;
  }
  if (switch_on) {
    std::unique_lock lock(mu_);
    bool ok = false;
    // A first run writes the record off before anything starts, and on only once collection is on.
    const auto switch_collection_on = [&] {
      if (first_run && !save(false)) {
        consent_persisted_ = false;
        return;
      }
      consent_persisted_ = true;
      // start_library comes first because the library refuses to switch collection on without a
      // configured application.
      if (!start_library() || collection(1) != 1) return;
      if (first_run) consent_persisted_ = save(true);
      // Collection counts as enabled only once the record says so too; if that write fails, the
      // failure branch below switches the library off again.
      enabled_ = consent_persisted_;
      ok = enabled_;
    };
    switch_collection_on();
    if (ok) {
      lock.unlock();
      record_operation_journal("completed", "startup", true);
    } else {
      enabled_ = false;
      collection_synced_ = collection(0) == 1;
      // When this write succeeds, the next run finds a disabled record instead of a missing or
      // enabled one and does not try again by itself.
      consent_persisted_ = save(false);
      lock.unlock();
      record_operation_journal("failed", "startup", false);
    }
  } else if (file_state == ConsentFileState::Unusable) {
    record_operation_journal("failed", "startup", false);
  } else {
    runtime_journal::record("analytics", "completed", Json{{"stage", "startup"}, {"outcome", "skipped"}});
  }

  auto body = [this] { run_event_worker(); };
  bool started = false;
  if (options_.start_worker) {
    started = options_.start_worker(body);
  } else {
    try {
      worker_ = std::thread(body);
      started = true;
    } catch (...) {
      started = false;
    }
  }
  if (!started) {
    std::unique_lock lock(mu_);
    // Undoes a startup that may have just switched collection on. The instance is marked
    // unavailable, so where policy allows analytics, set_enabled(true) then fails with
    // analytics_unavailable.
    enabled_ = false;
    available_ = false;
    collection_synced_ = collection(0) == 1;
    consent_persisted_ = save(false);
    lock.unlock();
    events_.close();
    record_operation_journal("failed", "startup", false);
  }
}

void Analytics::stop_worker() {
  events_.close();
  // A thread cannot join itself, so a call from the worker skips the join.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool Analytics::start_library() {
  const std::string operation_id = core::new_uuid_v4();
  const auto start = clock_.mono_now();
  runtime_journal::record("tellomar", "started", Json{{"operation_id", operation_id}, {"outcome", "started"}});
  // An app_id holding a NUL byte would be cut short by c_str, so it is not passed on and keeps
  // this code, reported as a bundle mismatch.
  int32_t code = -4;
  if (options_.app_id.find('\0') == std::string::npos)
    code = options_.library.initialize ? options_.library.initialize(options_.app_id.c_str()) : -8;
  const LibraryAnswer a = initialize_answer(code);
  runtime_journal::record("tellomar", a.event,
                          Json{{"operation_id", operation_id},
                               {"outcome", a.ok ? "success" : "failed"},
                               {"reason_code", a.reason},
                               {"elapsed_ms", core::elapsed_ms(start, clock_.mono_now())}});
  return a.ok;
}

// Needs mu_ held by the caller. It reads the record again, so a file changed from outside shows up
// as needs_attention.
Json Analytics::snapshot_locked() {
  bool attention = !(collection_synced_ && consent_persisted_);
  if (!attention && policy_allowed_) {
    const ConsentFileState s = read_consent(consent_path_);
    // A missing or unusable record matches neither state, so attention is then raised even while
    // collection is off.
    const bool matches = (s == ConsentFileState::Enabled && enabled_) || (s == ConsentFileState::Disabled && !enabled_);
    attention = !matches;
  }
  return Json{{"available", available_},         {"enabled", enabled_},
              {"needs_attention", attention},     {"policy_allowed", policy_allowed_},
              {"policy_version", kAnalyticsPolicyVersion}, {"supported", true}};
}

Json Analytics::consent_state() {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

core::Result<Json> Analytics::set_enabled(bool enabled) {
  // switch_mu_ is held for the whole switch and taken before mu_, so switches run one after
  // another. mu_ itself is released before the wait below, because the main-thread step needs it.
  std::lock_guard switching(switch_mu_);
  // Policy and availability bar only switching on; switching off goes through regardless.
  if (enabled) {
    if (!policy_allowed_) return core::fail("analytics_disabled_by_policy", "analytics_disabled_by_policy");
    std::lock_guard lock(mu_);
    if (!available_) return core::fail("analytics_unavailable", "analytics_unavailable");
    if (enabled_) return snapshot_locked();
  }
  uint64_t g = 0;
  {
    std::lock_guard lock(mu_);
    enabled_ = false;
    collection_synced_ = false;
    consent_persisted_ = false;
    // A new generation makes main-thread steps still queued from an earlier switch stale: if this
    // one is 7, a step carrying 6 replies false without touching the state.
    g = ++generation_;
    processing_tasks_.clear();
    pending_.clear();
  }
  const std::string operation_id = core::new_uuid_v4();
  record_operation_journal("started", "consent", true, operation_id);
  // Written as disabled first in both directions: a crash mid-switch leaves collection off.
  const auto saved = save_consent(consent_path_, false);

  auto [sender, reply] = core::make_oneshot<bool>();
  auto shared_sender = std::make_shared<core::OneShotSender<bool>>(std::move(sender));
  const bool persisted = saved.has_value();
  // If the off record could not be written, enabling is given up: the posted step only switches
  // collection off, and a true answer then ends in the save error below.
  const bool switch_on = enabled && persisted;
  const bool posted = options_.post_main && options_.post_main([this, g, persisted, switch_on, shared_sender] {
    apply_consent_on_main_thread(g, persisted, switch_on, [shared_sender](bool ok) { shared_sender->send(ok); });
  });
  std::optional<bool> answer;
  if (posted) {
    auto r = reply.wait(kMainThreadReplyLimit, clock_);
    if (r) answer = *r;
  }
  if (answer == true) {
    if (persisted) {
      record_operation_journal("completed", "consent", true, operation_id);
      std::lock_guard lock(mu_);
      return snapshot_locked();
    }
    record_operation_journal("failed", "consent", false, operation_id);
    return std::unexpected(saved.error());
  }
  uint64_t g2 = 0;
  {
    std::lock_guard lock(mu_);
    enabled_ = false;
    // The step may still be queued after the wait gave up. Raising the generation again keeps it
    // from switching on later; if it had already done so, the resets here and the step posted
    // below take it back.
    g2 = ++generation_;
    collection_synced_ = false;
    consent_persisted_ = save(false);
  }
  if (options_.post_main) (void)options_.post_main([this, g2] { collection_off_on_main_thread(g2); });
  record_operation_journal("failed", "consent", false, operation_id);
  return core::fail("analytics_apply_failed", "analytics_apply_failed");
}

void Analytics::apply_consent_on_main_thread(uint64_t generation, bool persisted, bool switch_on,
                                             std::function<void(bool)> reply) {
  // mu_ stays held while reply runs, so reply must not take it.
  std::lock_guard lock(mu_);
  if (generation_ != generation) return reply(false);
  consent_persisted_ = persisted;
  if (switch_on && !start_library()) {
    collection_synced_ = false;
    return reply(false);
  }
  const int32_t result = collection(switch_on ? 1 : 0);
  collection_synced_ = result == 1;
  if (result == 1 && switch_on) {
    // The on record is written last, after the library has confirmed. If the write fails,
    // collection is switched back off and the switch reports failure.
    consent_persisted_ = save(true);
    if (consent_persisted_) {
      enabled_ = true;
      return reply(true);
    }
    collection_synced_ = collection(0) == 1;
    return reply(false);
  }
  reply(result == 1);
}

void Analytics::collection_off_on_main_thread(uint64_t generation) {
  std::lock_guard lock(mu_);
  // A newer switch owns the state by now, so this late switch-off must not undo it.
  if (generation_ != generation) return;
  collection_synced_ = collection(0) == 1;
}

// Both values are read under one lock, so the flag belongs to that generation.
std::pair<bool, uint64_t> Analytics::enabled_generation() {
  std::lock_guard lock(mu_);
  return {enabled_, generation_};
}

// fn runs with mu_ held: it sees tasks, flag and generation as one consistent state, and must not
// call methods that lock mu_.
void Analytics::with_processing_tasks(
    const std::function<void(std::map<std::string, TrackedProcessingTask>&, bool, uint64_t)>& fn) {
  std::lock_guard lock(mu_);
  fn(processing_tasks_, enabled_, generation_);
}

std::shared_ptr<Analytics> instance() {
  // The returned shared pointer keeps the instance alive after the lock is released, even if a
  // ScopedInstance swaps the slot meanwhile.
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

std::pair<bool, uint64_t> enabled_generation() {
  auto state = instance();
  return state ? state->enabled_generation() : std::pair<bool, uint64_t>{false, 0};
}

void track(uint64_t generation, std::string_view name, Json params) {
  if (auto state = instance()) state->track(generation, name, std::move(params));
}

Json consent_snapshot() {
  auto state = instance();
  return state ? state->consent_state() : unavailable_state();
}

core::Result<Json> switch_collection(bool enabled) {
  auto state = instance();
  if (!state) return core::fail("analytics_unavailable", "analytics_unavailable");
  return state->set_enabled(enabled);
}

void record_ui_event(std::string_view kind) {
  if (auto state = instance()) state->ui_event(kind);
}

void record_result(std::string_view result_type, std::string_view action, bool success,
                   std::optional<std::string> format) {
  if (auto state = instance()) state->record_result(result_type, action, success, std::move(format));
}

void record_feature_blocked(std::string_view feature, std::string_view error) {
  if (auto state = instance()) state->record_feature_blocked(feature, error);
}

void initialize(Options options) {
  auto state = Analytics::create(std::move(options));
  {
    std::lock_guard lock(g_slot_mu);
    // A second call does nothing; its freshly built state is dropped without startup.
    if (g_slot) return;
    g_slot = state;
  }
  // Runs after g_slot_mu is released, so startup does not block access to the slot, and other
  // callers can already reach the instance while it starts.
  state->run_startup();
}

// Nested scopes must end in reverse order of creation, since each puts back the value it found.
ScopedInstance::ScopedInstance(std::shared_ptr<Analytics> state) {
  std::lock_guard lock(g_slot_mu);
  previous_ = std::exchange(g_slot, std::move(state));
}

ScopedInstance::~ScopedInstance() {
  std::lock_guard lock(g_slot_mu);
  g_slot = std::move(previous_);
}

}  // namespace analytics
