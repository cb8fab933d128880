/*
 * Keeps concurrent and repeated merge requests apart. A request is reduced to a normalized payload
 * and a key, and that key leads to the cancel flag, the claim record and any recording already
 * published for it. Process-wide state limits how many merges run and how much disk space they may
 * count on, and small owning objects return their share when destroyed. The registry and the
 * ledger each have their own mutex, while the count of running merges is atomic.
 */
#include "recording_merge/merge_requests.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "core/digest.h"
#include "core/unicode.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording_merge {

namespace {

using core::json::member;

std::atomic<unsigned> g_running{0};

// An entry can exist before its merge does, because request_cancel creates one for a key nobody
// has registered yet.
struct Registry {
  std::mutex mu;
  std::map<std::string, media_core::SharedCancelFlag, std::less<>> flags;
};
Registry& registry() {
  // Allocated once and never freed, so a merge still ending while the process shuts down finds a
  // live mutex and map. The ledger is kept the same way.
  static auto* r = new Registry;
  return *r;
}

struct Ledger {
  std::mutex mu;
  uint64_t reserved = 0;
  DiskSpaceProbe probe;
};
Ledger& ledger() {
  static auto* l = new Ledger;
  return *l;
}

std::optional<std::string> trimmed_text(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t(core::unicode::trim(v.get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Accepts a recording only if it is a merge, carries this very key and is not being purged. One in
// Trash is still returned, so that check_request_reuse can say so.
std::optional<Value> load_published_merge(storage::Connection& conn, const std::string& id, const std::string& key) {
  auto memo = workspace_database::load_record(conn, "memo", id);
  if (!memo) return std::nullopt;
  if (!core::json::is_true(member(*memo, "merged"))) return std::nullopt;
  if (!core::json::text_is(member(*memo, "merge_request_id"), key)) return std::nullopt;
  if (core::json::is_true(member(*memo, "purging"))) return std::nullopt;
  return std::move(*memo);
}

}  // namespace

// Duplicates are dropped and the first occurrence keeps its place: a, b, a becomes a, b, while a,
// a fails as too few. A missing list ends the same way, but an entry that is not a string is
// refused outright.
core::Result<MergeSelection> normalize_request(const Value& request) {
  MergeSelection out;
  const Value& ids = member(request, "source_memo_ids");
  if (ids.is_array())
    for (const Value& id : ids) {
      if (!id.is_string()) return core::fail(std::string(kInvalidSelection));
      const auto& text = id.get_ref<const std::string&>();
      if (std::find(out.ids.begin(), out.ids.end(), text) == out.ids.end()) out.ids.push_back(text);
    }
  if (out.ids.size() < 2) return core::fail(std::string(kTooFewSources));
  if (out.ids.size() > kMaxMergeSources)
    return core::fail(fmt::format("Merge at most {} recordings at once", kMaxMergeSources));
  Value selection = Value::array();
  for (const auto& id : out.ids) selection.push_back(id);
  out.payload = Value::object();
  out.payload["source_memo_ids"] = std::move(selection);
  if (auto title = trimmed_text(member(request, "title")))
    out.payload["title"] = *title;
  else
    out.payload["title"] = nullptr;
  // The prefix keeps a caller's own ID from ever matching an automatic key. A blank request_id
  // counts as none.
  if (auto rid = trimmed_text(member(request, "request_id"))) out.manual_key = "manual:" + *rid;
  return out;
}

// Repeating a request on unchanged sources gives the same key and so finds the earlier merge. A
// new title, order or folder, or a source going from revision 3 to 4, gives another key and a new
// merge.
std::string automatic_request_key(const Value& payload, std::span<const Value> sources) {
  std::string bytes = core::json::write_compact(payload);
  if (!sources.empty()) bytes += core::json::member_text(sources.front(), "folder_id");
  for (const Value& s : sources) {
    bytes += core::json::member_text(s, "id");
    bytes += core::json::write_compact(member(s, "revision"));
  }
  return "auto:" + core::sha256_hex(bytes);
}

// Stored claims are found by recomputing this ID, so altering either prefix would leave the
// existing ones unreachable.
std::string claim_record_id(std::string_view request_key) {
  return "merge-claim:" + core::sha256_hex("vesperlyn-merge-claim:" + std::string(request_key));
}

MergeSlot::~MergeSlot() {
  if (held_) g_running.fetch_sub(1, std::memory_order_acq_rel);
}

core::Result<MergeSlot> admit_merge() {
  unsigned current = g_running.load(std::memory_order_acquire);
  while (current < kMaxRunningMerges) {
    // A failed exchange reloads current, and the loop then tests the limit again, so two callers
    // cannot both take the last slot. At the limit the caller is refused at once and not queued.
    if (g_running.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return MergeSlot();
  }
  return core::fail(std::string(kTooManyMerges));
}

unsigned running_merges() { return g_running.load(std::memory_order_acquire); }

core::Result<CancelRegistration> register_cancel(const std::string& key, media_core::SharedCancelFlag caller_flag) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.flags.find(key);
  if (!caller_flag) {
    if (it == r.flags.end()) it = r.flags.emplace(key, std::make_shared<media_core::CancelFlag>(0)).first;
    return CancelRegistration(key, it->second, false);
  }
  // A cancel that arrived before this merge registered sits in the old entry; it is copied over
  // before the caller's flag replaces that entry.
  if (it != r.flags.end() && it->second->load() != 0) caller_flag->store(1);
  r.flags[key] = caller_flag;
  return CancelRegistration(key, std::move(caller_flag), true);
}

CancelRegistration::~CancelRegistration() {
  if (!flag_) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.flags.find(key_);
  // A later registration of the key may have put its own flag here, and that entry is not this
  // object's to remove. In the count below, two references are the registry's and this object's
  // own.
  if (it == r.flags.end() || it->second != flag_) return;
  // A registry-made flag stays while another merge of the key still holds it.
  if (!caller_owned_ && flag_.use_count() > 2) return;
  r.flags.erase(it);
}

core::Status check_cancelled(const CancelRegistration& registration) {
  if (registration.flag()->load() != 0) return core::fail(std::string(media_core::kMergeCancelled));
  return {};
}

// With no merge registered, the set flag waits in the registry, and the next merge of this key
// starts out cancelled. That merge's registration then removes the entry.
void request_cancel(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.flags.find(key);
  if (it == r.flags.end()) it = r.flags.emplace(key, std::make_shared<media_core::CancelFlag>(0)).first;
  it->second->store(1, std::memory_order_seq_cst);
}

bool cancel_registered(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.flags.contains(key);
}

void set_disk_space_probe(DiskSpaceProbe probe) {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  l.probe = std::move(probe);
}

namespace {
// The caller already holds the ledger's mutex. Calling available_disk_bytes here would lock it a
// second time and deadlock.
core::Result<uint64_t> probe_locked(Ledger& l, const std::filesystem::path& path) {
  if (l.probe) return l.probe(path);
  return media_core::available_disk_bytes(path);
}
}  // namespace

core::Result<uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  auto& l = ledger();
  DiskSpaceProbe probe;
  {
    std::lock_guard lock(l.mu);
    probe = l.probe;
  }
  if (probe) return probe(path);
  return media_core::available_disk_bytes(path);
}

// The lock is held from the probe to the update, so two merges cannot both count the same free
// bytes. With 3 GB reserved, a request for 2 GB needs 5 GB free, and that total is what the
// message shows. The sum saturates where it would overflow, and a refusal leaves the ledger as it
// was.
core::Result<DiskSpaceReservation> reserve_disk_space(const std::filesystem::path& path, uint64_t bytes) {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  const uint64_t free = TRY(probe_locked(l, path));
  const uint64_t needed =
      bytes > std::numeric_limits<uint64_t>::max() - l.reserved ? std::numeric_limits<uint64_t>::max() : l.reserved + bytes;
  if (free < needed)
    return core::fail(fmt::format("Free at least {:.1f} GB on this disk before merging recordings",
                                  static_cast<double>(needed) / 1'000'000'000.0));
  l.reserved = needed;
  return DiskSpaceReservation(bytes);
}

DiskSpaceReservation::~DiskSpaceReservation() {
  if (bytes_ == 0) return;
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  l.reserved = l.reserved > bytes_ ? l.reserved - bytes_ : 0;
}

uint64_t reserved_disk_bytes() {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  return l.reserved;
}

core::Result<Value> check_request_reuse(const Value& found, const Value& payload) {
  const Value& stored = member(found, "merge_request_payload");
  if (stored.is_object()) {
    if (!core::json::strict_equal(stored, payload)) return core::fail(std::string(kRequestMismatch));
  } else {
    // Without a stored payload the source IDs are compared in order. Such a record does not tell
    // which title was asked for, so only a request without a title can match.
    Value ids = Value::array();
    if (const Value& sources = member(found, "merge_sources"); sources.is_array())
      for (const Value& e : sources)
        if (const Value& id = member(e, "memo_id"); id.is_string()) ids.push_back(id);
    if (!core::json::strict_equal(ids, member(payload, "source_memo_ids")) || !member(payload, "title").is_null())
      return core::fail(std::string(kRequestMismatch));
  }
  if (!member(found, "deleted_at").is_null()) return core::fail(std::string(kRequestInTrash));
  return found;
}

// Looks up the key every 20 ms for up to 20 seconds, at least once. The writer lock is released
// between polls, since the other merge needs it to publish.
core::Result<Value> await_request_result(workspace::Workspace& ws, const std::string& key, const Value& payload,
                                         const core::Clock& clock) {
  const auto deadline = clock.mono_now() + std::chrono::seconds(20);
  for (;;) {
    std::optional<Value> found;
    {
      auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
      found = load_memo_following_merge(guard.connection(), key);
    }
    if (found) return check_request_reuse(*found, payload);
    if (clock.mono_now() >= deadline) return core::fail(std::string(kStillFinishing));
    clock.sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<Value> load_memo_following_merge(storage::Connection& conn, const std::string& key) {
  // The claim is tried first. If it is absent or its recording no longer qualifies, the newest
  // merged recording with this request key is tried. A failed query counts as nothing found.
  if (auto claimed = storage::merge_claim_memo_id(conn, claim_record_id(key)); claimed && *claimed)
    if (auto memo = load_published_merge(conn, **claimed, key)) return memo;
  if (auto latest = storage::find_merged_memo_by_request(conn, key); latest && *latest)
    if (auto memo = load_published_merge(conn, **latest, key)) return memo;
  return std::nullopt;
}

core::Status detach_merged_recording(storage::Connection& conn, std::string_view merged_id) {
  // When the recording is reported not to exist, its claims are left untouched. Otherwise the
  // references to it are removed first and its claims after that.
  const bool exists = TRY(storage::remove_merged_into_references(conn, merged_id));
  if (!exists) return {};
  // An equality on the stored member: a pattern would let "%" or "_" in an id reach other claims.
  // Claims of a recording in Trash are kept anyway, so one left behind here harms nothing.
  auto stmt = conn.prepare("DELETE FROM records WHERE kind='merge_claim' AND json_extract(payload,'$.memo_id') = ?1");
  if (stmt && stmt->bind_text(1, merged_id)) (void)stmt->execute();
  return {};
}

std::string database_error_text(const core::Error& error) { return workspace_database::display_error_message(error); }

}  // namespace recording_merge
