/*
 * Keeps the recorder's state as one JSON object and decides who may start work on the recorder. An
 * update runs `apply` under the live-state lock, which records the file listing history, raises
 * the revision and returns a copy; `publish_after` then works on that copy with the lock released,
 * storing a newer status summary and emitting the event. Operations pass through `claim`, which
 * checks quit, firmware fence, priority owner and busy flag in that order and hands back a guard
 * whose destruction frees the slot. Cancellation travels separately, through a flag made fresh for
 * each claim. The remaining methods are small tables, each behind its own mutex, that remember
 * what was linked, imported or checked.
 */
#include "external_recorder/recorder_service.h"

#include <cstdio>
#include <cstdlib>

#include "core/uuid.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/files/recorder_library.h"
#include "recording/recording_helpers.h"

namespace external_recorder {

using core::json::Value;

namespace {

// Does not return, so code after a failed lock check can use the guarded data without another
// branch.
[[noreturn]] void internal_fault(const char* what) {
  // A poisoned recorder lock means another holder died inside its critical section: the live
  // state can no longer be trusted, so the process stops rather than publish it.
  std::fprintf(stderr, "recorder state store: %s\n", what);
  std::abort();
}

// Lookups can be nested without checks: a missing key or a non-object yields one shared null, and
// looking up a member of that null yields null again. The result refers into `v`, so it must not
// outlive it or be kept across an erase of that member.
const Value& live_member(const Value& v, const char* key) {
  static const Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// A whole number built from a signed C++ int is stored as signed even when it is not negative, as
// the initial revision 0 is. Testing the stored type alone would reject it.
bool is_unsigned(const Value& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// JSON equality that tells 1 from 1.0 and a non-negative from a negative whole number.
bool same_value(const Value& a, const Value& b) {
  // Numbers are handled before the type comparison because 5 stored as signed and 5 stored as
  // unsigned have different types but must compare equal.
  if (a.is_number() || b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Reached with a whole number on one side and, for instance, a string on the other: neither is
    // a float, so the check above let the pair through.
    if (!a.is_number() || !b.is_number()) return false;
    // Settles the sign before either value is read as unsigned, where -1 would turn into
    // 18446744073709551615 and could match that number.
    if (is_unsigned(a) != is_unsigned(b)) return false;
    return is_unsigned(a) ? a.get<uint64_t>() == b.get<uint64_t>() : a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of `a` in `b` is enough; no second pass
    // from `b` is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

bool quit_in_progress() { return diagnostic_startup::quit_state().quit_in_progress.load(std::memory_order_acquire); }

// `wifi` and `preferences` are not among these members, so code reading them must accept their
// absence, as `live_member` does by giving null.
Value RecorderService::initial_live_state() {
  return Value{{"revision", 0},
               {"supported", true},
               {"platform", "linux"},
               {"unavailable_reason", nullptr},
               {"phase", "disconnected"},
               {"session_id", nullptr},
               {"bluetooth", "not_checked"},
               {"candidates", Value::array()},
               {"device", nullptr},
               {"files", Value::array()},
               {"files_current", false},
               {"files_read_at", nullptr},
               {"list_loading", false},
               {"recording", nullptr},
               {"live_capture", nullptr},
               {"storage", nullptr},
               {"device_info", nullptr},
               {"destination", nullptr},
               {"managed_storage", true},
               {"managed_storage_error", nullptr},
               {"error", nullptr},
               {"job", nullptr}};
}

// Plain `new` because the constructor is private, which `make_shared` could not reach. The object
// must be owned by a shared_ptr, since `claim` calls `shared_from_this` and `publish_after` calls
// `weak_from_this`.
std::shared_ptr<RecorderService> RecorderService::create(RecorderServicePorts ports, bool firmware_fence) {
  return std::shared_ptr<RecorderService>(new RecorderService(std::move(ports), firmware_fence));
}

RecorderService::RecorderService(RecorderServicePorts ports, bool firmware_fence)
    : ports_(std::move(ports)), live_(initial_live_state()) {
  fence_.store(firmware_fence, std::memory_order_release);
}
RecorderService::~RecorderService() = default;

// The history belongs to one pair of session and device at a time. Without a string for both, it
// is emptied, so listings from before a disconnect are not compared with later ones. With a limit
// of 4, a fifth distinct listing pushes out the oldest.
void record_state_transition(std::deque<Value>& history, const Value& live) {
  const Value& session = live_member(live, "session_id");
  const Value& device_id = live_member(live_member(live, "device"), "id");
  if (!session.is_string() || !device_id.is_string()) {
    history.clear();
    return;
  }
  Value record{{"device_id", device_id}, {"files", live_member(live, "files")}, {"session_id", session}};
  if (!history.empty()) {
    const Value& newest = history.back();
    if (newest["session_id"] == session && newest["device_id"] == device_id) {
      // Compares with the newest record only: listings A, A, B, A leave three records, A, B, A.
      if (same_value(newest, record)) return;
    } else {
      history.clear();
    }
  }
  history.push_back(std::move(record));
  while (history.size() > kTransitionHistoryLimit) history.pop_front();
}

void drop_spent_hotspot_secret(Value& live) {
  if (!live.is_object()) return;
  auto wifi = live.find("wifi");
  if (wifi == live.end() || !wifi->is_object()) return;
  const Value& phase = live_member(*wifi, "phase");
  if (phase == "ready" || phase == "closed") {
    wifi->erase("ssid");
    wifi->erase("password");
  }
}

// Works on its own copy and removes both members in whatever phase the hotspot is, unlike
// `drop_spent_hotspot_secret`, which waits for "ready" or "closed".
Value without_hotspot_secret(Value snapshot) {
  if (snapshot.is_object()) {
    if (auto wifi = snapshot.find("wifi"); wifi != snapshot.end() && wifi->is_object()) {
      wifi->erase("ssid");
      wifi->erase("password");
    }
  }
  return snapshot;
}

// Absent members come out as null, so the summary has the same shape for any snapshot and
// `publish_after` can index "revision" without looking for it first.
Value status_summary_of(const Value& snapshot) {
  return Value{{"device", {{"name", live_member(live_member(snapshot, "device"), "name")}}},
               {"phase", live_member(snapshot, "phase")},
               {"preferences", {{"connection_paused", live_member(live_member(snapshot, "preferences"), "connection_paused")}}},
               {"revision", live_member(snapshot, "revision")}};
}

// A pause outranks the phase: "connected" with `connection_paused` true gives
// "native.phase.paused".
std::string status_phase_key(const Value& summary) {
  if (live_member(live_member(summary, "preferences"), "connection_paused") == true) return "native.phase.paused";
  const Value& phase = live_member(summary, "phase");
  const std::string text = phase.is_string() ? phase.get<std::string>() : "disconnected";
  if (text == "needs_auth" || text == "auth_required") return "native.phase.authRequired";
  static constexpr std::string_view kKnown[] = {"ready",   "error",        "opening", "scanning",
                                                "connected", "connecting", "waiting_for_network",
                                                "disconnected", "paused",  "failed"};
  for (std::string_view known : kKnown) {
    if (text == known) {
      // The one phase in the list whose key is spelled differently from the phase; the others are
      // appended unchanged, so "ready" gives "native.phase.ready".
      if (text == "waiting_for_network") return "native.phase.waitingForNetwork";
      return "native.phase." + text;
    }
  }
  return text;
}

// A poisoned lock ends the process here, so a normal return carries a copy. It is taken before the
// lock is released and therefore matches exactly the revision just set.
std::optional<Value> RecorderService::apply(const std::function<void(Value&)>& change) {
  auto live = live_mu_.lock();
  if (!live) internal_fault("live-state lock poisoned");
  // Lets `request_operation_cancel`, when called from inside `change`, see that its own thread
  // holds the live-state lock and leave that lock alone.
  live_holder_.store(std::this_thread::get_id());
  struct Leave {
    std::atomic<std::thread::id>& holder;
    // `leave` is declared after the lock guard and so is destroyed first: the holder is cleared
    // while the lock is still held and cannot wipe out the id of the next thread. It also runs if
    // `change` throws.
    ~Leave() { holder.store(std::thread::id()); }
  } leave{live_holder_};
  // Runs with the live-state lock held, so `change` must not publish or ask this service for a
  // snapshot; both would want the same lock.
  change(live_);
  // A change may have replaced the whole state with something else; the string-key assignment of
  // the revision below needs an object.
  if (!live_.is_object()) live_ = Value::object();
  // Comes before the copy is made, so spent credentials are missing from the very publication that
  // reports "ready" or "closed".
  drop_spent_hotspot_secret(live_);
  {
    auto history = history_mu_.lock();
    if (!history) internal_fault("history lock poisoned");
    record_state_transition(history_, live_);
  }
  const Value& revision = live_member(live_, "revision");
  // 0 becomes 1 and 41 becomes 42. A revision that is missing, negative, not a whole number or
  // already at the 64-bit maximum restarts at 1.
  live_["revision"] = is_unsigned(revision) && revision.get<uint64_t>() < UINT64_MAX ? revision.get<uint64_t>() + 1
                                                                                    : uint64_t{1};
  return live_;
}

// Must run without the live-state lock, because the projection reads the live state itself.
// `state_snapshot` comes through here too, so a plain read also passes its stages to the journal.
Value RecorderService::compose_snapshot(Value copy) {
  if (ports_.project_batch_status) copy = ports_.project_batch_status(std::move(copy));
  // Journals after the projection, so projected members are seen, and from a stripped copy; the
  // snapshot returned to the caller keeps any credentials still present.
  if (ports_.journal_stage_changes) ports_.journal_stage_changes(without_hotspot_secret(copy));
  copy["diagnostics"] = ports_.journal_status
                            ? ports_.journal_status()
                            : Value{{"enabled", true}, {"status", "not_checked"}, {"writable", false}};
  return copy;
}

// Publications from several threads can reach this point out of order, since no lock spans `apply`
// and this call. The revision decides which summary stays: if 9 was stored first, a late 8 does
// not replace it.
void RecorderService::publish_after(std::optional<Value> copy) {
  if (!copy) return;
  Value snapshot = compose_snapshot(std::move(*copy));
  bool queue_refresh = false;
  {
    std::lock_guard lock(published_mu_);
    const Value& revision = live_member(snapshot, "revision");
    bool newer = false;
    if (is_unsigned(revision)) {
      const Value* stored = published_summary_ ? &(*published_summary_)["revision"] : nullptr;
      // The first summary counts as newer, as does one that follows a stored revision that is not
      // a whole number. Equal revisions do not.
      newer = stored == nullptr || !is_unsigned(*stored) || stored->get<uint64_t>() < revision.get<uint64_t>();
    }
    // Nothing is stored while no status entry is set, so `last_published_summary` stays empty
    // until a publication follows `set_status_entry`.
    if (status_entry_ && newer) {
      published_summary_ = status_summary_of(snapshot);
      queue_refresh = true;
    }
  }
  if (queue_refresh && ports_.post_to_main) {
    // A weak reference, so a queued refresh does not keep the service alive; if the service is
    // gone, the task simply ends.
    std::weak_ptr<RecorderService> weak = weak_from_this();
    // The flag outlives the posted task, which clears it when it runs or is dropped unrun.
    auto post = [post_to_main = ports_.post_to_main, pending = refresh_pending_](std::function<void()> task) {
      (void)post_to_main([pending, task = std::move(task)] { task(); });
    };
    // The task carries no summary and reads the newest one when it runs, so a single queued
    // refresh can serve several publications.
    recording::run_on_main_once(post, *refresh_pending_, [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(const Value&)> set_text;
      Value summary;
      {
        std::lock_guard lock(self->published_mu_);
        // The setter may have been replaced by an empty function between queueing and running.
        if (!self->status_entry_ || !self->published_summary_) return;
        set_text = self->status_entry_;
        summary = *self->published_summary_;
      }
      // Called on copies after the lock is released, so the setter may itself use
      // `set_status_entry` or `last_published_summary` without deadlocking.
      set_text(summary);
    });
  }
  // Not tied to the revision check above: the event goes out for an overtaken publication as well,
  // and its payload carries the revision by which a receiver can order them.
  if (ports_.emit) ports_.emit(kRecorderStateEvent, snapshot);
}

// Holds the lock only for the copy. The revision does not move and no event is sent.
Value RecorderService::state_snapshot() {
  Value copy;
  {
    auto live = live_mu_.lock();
    if (!live) internal_fault("live-state lock poisoned");
    copy = live_;
  }
  return compose_snapshot(std::move(copy));
}

Value RecorderService::live_state_copy() {
  auto live = live_mu_.lock();
  if (!live) internal_fault("live-state lock poisoned");
  return live_;
}

void RecorderService::link_source(std::string identity, std::string session_id, std::string sha256) {
  std::lock_guard lock(linked_mu_);
  // Linking the same identity and session again replaces the earlier hash.
  linked_.insert_or_assign(std::make_pair(std::move(identity), std::move(session_id)), std::move(sha256));
}

RecorderService::LinkedSources RecorderService::linked_sources() {
  std::lock_guard lock(linked_mu_);
  return linked_;
}

void RecorderService::clear_linked_sources() {
  std::lock_guard lock(linked_mu_);
  linked_.clear();
}

void RecorderService::note_imported_identity(std::string identity) {
  std::lock_guard lock(imported_mu_);
  imported_.insert(std::move(identity));
}

bool RecorderService::identity_imported(std::string_view identity) {
  std::lock_guard lock(imported_mu_);
  return imported_.find(identity) != imported_.end();
}

std::vector<std::string> RecorderService::imported_identities() {
  std::lock_guard lock(imported_mu_);
  return {imported_.begin(), imported_.end()};
}

void RecorderService::clear_imported_identities() {
  {
    std::lock_guard lock(imported_mu_);
    imported_.clear();
    intact_answers_.clear();
  }
  // Taken only after the imported lock is released, so the two are never nested and need no order
  // between them. A reader in between can find the identities gone and the associations still
  // there.
  std::lock_guard lock(associations_mu_);
  associations_.clear();
}

void RecorderService::note_source_association(std::string key, std::string memo_id, std::string playable_sha256) {
  std::lock_guard lock(associations_mu_);
  associations_[std::move(key)] = SourceAssociation{std::move(memo_id), std::move(playable_sha256)};
}

std::optional<RecorderService::SourceAssociation> RecorderService::source_association(std::string_view key) {
  std::lock_guard lock(associations_mu_);
  const auto found = associations_.find(key);
  if (found == associations_.end()) return std::nullopt;
  return found->second;
}

// Three outcomes: no value means the question was not answered in this session, while false is a
// recorded answer that the copy was not intact.
std::optional<bool> RecorderService::intact_answer(std::string_view key, std::string_view session_id) {
  std::lock_guard lock(imported_mu_);
  const auto found = intact_answers_.find(std::pair<std::string, std::string>(key, session_id));
  if (found == intact_answers_.end()) return std::nullopt;
  return found->second;
}

void RecorderService::note_intact_answer(std::string key, std::string session_id, bool intact) {
  std::lock_guard lock(imported_mu_);
  intact_answers_[{std::move(key), std::move(session_id)}] = intact;
}

std::deque<Value> RecorderService::transition_history() {
  auto history = history_mu_.lock();
  if (!history) internal_fault("history lock poisoned");
  return history_;
}

// An empty function switches the status entry off. A refresh that has already copied the previous
// setter may still call it once after this returns.
void RecorderService::set_status_entry(std::function<void(const Value&)> set_text) {
  std::lock_guard lock(published_mu_);
  status_entry_ = std::move(set_text);
}

std::optional<Value> RecorderService::last_published_summary() {
  std::lock_guard lock(published_mu_);
  return published_summary_;
}

void RecorderService::journal(std::string_view event, Value fields) {
  if (ports_.journal_event) ports_.journal_event(event, std::move(fields));
}

// --- operation slot ----------------------------------------------------------------------------

RecorderOperation::~RecorderOperation() {
  // Moving a guard empties the source's pointer, so only the guard that ends up holding the
  // service frees the slot. Until then the guard also keeps the service alive.
  if (service_) service_->release_operation(generation_);
}

core::Result<ClaimedOperation> RecorderService::claim(std::optional<std::string_view> owner_id,
                                                      const std::function<void()>* while_held) {
  std::unique_lock operation(operation_mu_);
  // Read under `operation_mu_`, so whoever holds `lock_operation_start` while raising the quit
  // flag knows that no claim is halfway through.
  if (quit_in_progress()) return core::fail(kQuitRefusalText);
  const bool firmware = owner_id && *owner_id == kFirmwareOwnerId;
  if (!firmware && fence_.load(std::memory_order_acquire)) return core::fail(kFenceRefusalText);
  {
    auto owner = owner_mu_.lock();
    if (!owner) return core::fail(kOwnershipUnavailableText);
    // With owner A recorded, only a claim bringing A's id passes. With none recorded, a claim
    // without an id or the firmware claim passes, but one bringing A's id is refused: A has been
    // released or replaced in the meantime.
    if (owner_) {
      if (!owner_id || *owner_id != owner_->owner_id) return core::fail(kOwnedElsewhereText);
    } else if (owner_id && !firmware) {
      return core::fail(kOwnedElsewhereText);
    }
    bool expected = false;
    // Done while the owner lock is still held, so no new owner can be recorded between the
    // ownership check and the taking of the slot.
    if (!busy_.compare_exchange_strong(expected, true)) return core::fail(kSlotBusyText);
  }
  // The new cancel flag is in place before the lock goes: a stop taken under it reaches this claim.
  auto flag = std::make_shared<std::atomic<uint32_t>>(0);
  {
    std::lock_guard lock(cancel_mu_);
    // Replacing the flag rather than resetting it means a stop that reached the previous
    // operation's flag cannot carry over to this one.
    cancel_ = flag;
  }
  // With `while_held` the lock stays until the function returns, so that callback must not begin
  // an operation itself.
  if (!while_held) operation.unlock();
  // `fetch_add` returns the old value, so the first claim is generation 1 and 0 means that no
  // operation has begun yet.
  const uint64_t generation = generation_.fetch_add(1) + 1;
  journal("operation_begin", Value{{"operation_generation", generation},
                                   {"owner_id", owner_id ? Value(std::string(*owner_id)) : Value(nullptr)}});
  ClaimedOperation claimed{RecorderOperation(shared_from_this(), generation), std::move(flag)};
  // The guard already exists here, so an exception from the callback frees the slot again.
  if (while_held) (*while_held)();
  return claimed;
}

// Unlike the other begin functions, this one does not take `fence_mu_`, so it is not ordered
// against a fence change or `under_admission` work in progress.
core::Result<ClaimedOperation> RecorderService::begin_operation(std::optional<std::string_view> owner_id) {
  return claim(owner_id);
}

core::Result<ClaimedOperation> RecorderService::begin_owned_operation(std::string_view owner_id) {
  // Held across the whole claim, so the fence cannot change between its check and the taking of
  // the slot. It comes before `operation_mu_`, the order each claim must keep.
  std::lock_guard fence(fence_mu_);
  return claim(owner_id);
}

core::Result<ClaimedOperation> RecorderService::begin_unowned_operation() {
  std::lock_guard fence(fence_mu_);
  return claim(std::nullopt);
}

core::Result<ClaimedOperation> RecorderService::begin_unowned_operation(const std::function<void()>& while_held) {
  std::lock_guard fence(fence_mu_);
  return claim(std::nullopt, &while_held);
}

core::Result<ClaimedOperation> RecorderService::begin_firmware_upgrade_operation() {
  std::lock_guard fence(fence_mu_);
  // The firmware id makes `claim` skip the fence; the quit, owner and busy checks still apply.
  return claim(std::string_view(kFirmwareOwnerId));
}

void RecorderService::release_operation(uint64_t generation) {
  // Journaled before the slot is freed, so the end of one operation is handed over before the next
  // one's begin.
  journal("operation_end", Value{{"operation_generation", generation}});
  busy_.store(false, std::memory_order_release);
}

void RecorderService::raise_firmware_fence() { set_firmware_fence(true); }

void RecorderService::lower_firmware_fence() { set_firmware_fence(false); }

void RecorderService::set_firmware_fence(bool active) {
  std::lock_guard fence(fence_mu_);
  if (fence_.exchange(active, std::memory_order_acq_rel) != active) journal("firmware_fence", Value{{"active", active}});
}

void RecorderService::request_operation_cancel() {
  // While the fence is up a stop request has no effect at all: nothing is journaled and no flag is
  // set.
  if (fence_.load(std::memory_order_acquire)) return;
  Value session_id = nullptr;
  if (live_holder_.load() != std::this_thread::get_id()) {
    // Both locks in this function are only tried, so it cannot block on them when called from
    // inside an update. A busy lock costs the journal entry its session or owner, not the stop
    // itself.
    if (auto live = live_mu_.try_lock(); live && *live) {
      if (const Value& s = live_member(live_, "session_id"); s.is_string()) session_id = s;
    }
  }
  Value owner_id = nullptr;
  if (auto owner = owner_mu_.try_lock(); owner && *owner && owner_) owner_id = owner_->owner_id;
  // A quit outranks an owner. If the owner lock was busy, `owner_id` is null and the reason reads
  // "user_or_policy".
  const char* reason = quit_in_progress() ? "shutdown" : !owner_id.is_null() ? "owner_handoff" : "user_or_policy";
  journal("operation_cancel_requested",
          Value{{"background_active", background_read_.load(std::memory_order_acquire)},
                {"batch_active", batch_active_.load(std::memory_order_acquire)},
                {"cancel_reason", reason},
                {"operation_generation", generation_.load()},
                {"owner_id", owner_id},
                {"session_id", session_id}});
  std::lock_guard lock(cancel_mu_);
  // With no operation running, this marks the flag of the last one, which the next claim replaces.
  cancel_->store(1);
}

bool RecorderService::transfer_in_progress() {
  // Answers for a batch without composing a snapshot. Otherwise the job's phase decides, and a job
  // still "canceling" counts as a transfer; with no job the phase is null and matches nothing.
  if (batch_active_.load(std::memory_order_acquire)) return true;
  const Value snapshot = state_snapshot();
  const Value& phase = live_member(live_member(snapshot, "job"), "phase");
  return phase == "saving" || phase == "downloading" || phase == "preparing" || phase == "verifying" ||
         phase == "canceling";
}

bool RecorderService::wait_for_operations_to_end(const core::Clock& clock, std::chrono::milliseconds limit) {
  if (!operation_running()) return true;
  // Asked once, before the polling starts; with the firmware fence up it does nothing and the loop
  // only waits.
  request_operation_cancel();
  const auto deadline = clock.mono_now() + limit;
  while (operation_running()) {
    // The time is checked between sleeps of 10 ms, so a limit of 25 ms runs out at about 30 ms. A
    // limit of 0 still sends the stop request.
    if (clock.mono_now() >= deadline) return false;
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// --- priority owner ------------------------------------------------------------------------------

core::Result<PriorityOwner> RecorderService::lock_priority_owner(PriorityOwnerKind kind) {
  auto owner = owner_mu_.lock();
  if (!owner) return core::fail(kOwnershipUnavailableText);
  // A queue clean-up may take over from a manual batch; each other combination is refused. The
  // batch's id then no longer matches, so its later owned claims and its release fail. The slot is
  // not consulted: an owner can be recorded while an operation is still running.
  if (owner_ && !(kind == PriorityOwnerKind::QueueCleanup && owner_->kind == PriorityOwnerKind::ManualBatch))
    return core::fail(kOwnerTakenText);
  owner_ = PriorityOwner{core::new_uuid_v4(), kind, std::nullopt, std::nullopt};
  return *owner_;
}

core::Result<PriorityOwner> RecorderService::lock_deletion_owner(std::string request_id) {
  auto owner = owner_mu_.lock();
  if (!owner) return core::fail(kOwnershipUnavailableText);
  if (owner_) return core::fail(kOwnerTakenText);
  owner_ = PriorityOwner{core::new_uuid_v4(), PriorityOwnerKind::Deletion, std::nullopt, std::move(request_id)};
  return *owner_;
}

bool RecorderService::release_deletion_owner(const std::optional<std::string>& plan_id) {
  auto owner = owner_mu_.lock();
  if (!owner || !owner_ || owner_->kind != PriorityOwnerKind::Deletion) return false;
  // Without a plan id any deletion owner is dropped. With "p1", an owner that has no plan noted
  // yet, or has "p2", stays.
  if (plan_id && owner_->deletion_plan_id != plan_id) return false;
  owner_.reset();
  return true;
}

bool RecorderService::has_priority_owner() {
  auto owner = owner_mu_.lock();
  // An unreadable owner counts as present, so callers hold back; `priority_owner_snapshot` reports
  // none in the same situation.
  if (!owner) return true;
  return owner_.has_value();
}

std::optional<PriorityOwner> RecorderService::priority_owner_snapshot() {
  auto owner = owner_mu_.lock();
  if (!owner) return std::nullopt;
  return owner_;
}

bool RecorderService::release_priority_owner(std::string_view owner_id, const std::function<void()>& while_held) {
  auto owner = owner_mu_.lock();
  if (!owner || !owner_ || owner_->owner_id != owner_id) return false;
  owner_.reset();
  // The owner is already cleared but the lock still held, so no claim or new owner gets in before
  // the callback ends. The callback must not call methods that take the owner lock.
  if (while_held) while_held();
  return true;
}

void RecorderService::open_library_at_start(const std::filesystem::path& data_root) {
  auto prepared = files::prepare_recorder_library(data_root);
  {
    std::lock_guard lock(library_mu_);
    // On failure the library stays unset, and `library_record` gives null.
    if (prepared) library_ = *prepared;
  }
  const Value error = prepared ? Value(nullptr)
                               : Value("Recorder library could not be opened safely: " + prepared.error().message);
  // Published after the library lock is released; success publishes too, writing null over the
  // error.
  update_and_publish([&](Value& live) { live["managed_storage_error"] = error; });
}

core::Result<std::filesystem::path> RecorderService::open_recorder_library() {
  std::lock_guard lock(library_mu_);
  return files::check_recorder_library(library_ ? *library_ : Value());
}

Value RecorderService::library_record() {
  std::lock_guard lock(library_mu_);
  return library_ ? *library_ : Value();
}

bool RecorderService::note_deletion_owner(std::string_view owner_id, std::string request_id,
                                          std::optional<std::string> plan_id) {
  auto owner = owner_mu_.lock();
  if (!owner || !owner_ || owner_->owner_id != owner_id) return false;
  owner_->deletion_request_id = std::move(request_id);
  // Replaced together with the request id, so passing no plan clears one noted earlier.
  owner_->deletion_plan_id = std::move(plan_id);
  return true;
}

}  // namespace external_recorder
