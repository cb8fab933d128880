/*
 * Reads, checks and repairs the on-disk history of transcription runs. A load first lets
 * recover_history settle the canonical file, its backup and its candidate, then tries to bring a
 * finished write temp into the same path, and finally returns the parsed canonical. Files are
 * classified by state strings, and damaged ones are moved to a small set of quarantine slots. The
 * file operations do not lock by themselves: callers hold history_lock() around a load or a
 * commit. Repairs are journalled through record_recovery, which suppresses a repeated reason.
 */
#include "transcription_eta/history_store.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "core/journal.h"
#include "core/json.h"
#include "core/owned_file.h"
#include "core/uuid.h"

namespace transcription_eta {

namespace {

// Separate from history_lock(), which callers already hold when a recovery is recorded; std::mutex
// is not recursive, so taking that one again would deadlock.
std::mutex& reason_lock() {
  static std::mutex mu;
  return mu;
}
// Reason of the last journalled recovery, or empty. Read and written only under reason_lock().
std::optional<std::string>& remembered_reason() {
  static std::optional<std::string> r;
  return r;
}

std::optional<uint32_t> code_of(const std::optional<int>& code) {
  if (code && *code >= 0) return static_cast<uint32_t>(*code);
  return std::nullopt;
}

IoError io_error(std::string_view what, const std::error_code& ec) {
  return IoError{std::string(what) + core::os_error_text(ec.value()), ec.value()};
}

// rename replaces an existing target in one step, so a reader sees either the old or the new file.
// Callers that must not lose the target check it first.
std::expected<void, IoError> rename_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(io_error("", ec));
  return {};
}

std::expected<void, IoError> remove_absent_ok(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error("", ec));
  return {};
}

// Parse steps 4 to 6 of the reader on text already within the bound.
HistoryLookup parse_history(std::string_view text) {
  const HistoryLookup corrupt{"corrupt_history", std::nullopt};
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return corrupt;
  const auto& v = *parsed;
  auto ver = v.find("version");
  // A missing, fractional or negative version is corrupt, while a non-negative integer other than
  // 1 is unsupported: -1 and 1.0 are corrupt, 2 is unsupported. The difference matters because
  // corrupt files may be quarantined and recycled, but unsupported ones are left in place.
  if (ver == v.end() || !ver->is_number_integer() || (ver->is_number_integer() && !ver->is_number_unsigned() && ver->get<int64_t>() < 0))
    return corrupt;
  if (ver->get<uint64_t>() != 1) return {"unsupported_version", std::nullopt};
  History h;
  h.version = 1;
  auto id = v.find("installation_id");
  auto order = v.find("profile_order");
  auto profiles = v.find("profiles");
  if (id == v.end() || !id->is_string() || order == v.end() || !order->is_array() || profiles == v.end() ||
      !profiles->is_object())
    return corrupt;
  h.installation_id = id->get<std::string>();
  // The id is part of every profile key and is compared between the files during recovery, so a
  // malformed one invalidates the document.
  if (!core::canonical_uuid(h.installation_id)) return corrupt;
  for (const auto& k : *order) {
    if (!k.is_string()) return corrupt;
    h.profile_order.push_back(k.get<std::string>());
  }
  for (const auto& [key, samples] : profiles->items()) {
    if (!samples.is_array()) return corrupt;
    std::vector<Sample> list;
    for (const auto& s : samples) {
      if (!s.is_object()) return corrupt;
      auto a = s.find("audio_seconds");
      auto e = s.find("elapsed_ms");
      // A sample of the wrong shape makes the whole file corrupt. One of the right shape but out
      // of range is only dropped during normalisation.
      if (a == s.end() || !a->is_number() || e == s.end() || !e->is_number_unsigned()) return corrupt;
      list.push_back({a->get<double>(), e->get<uint64_t>()});
    }
    h.profiles[key] = std::move(list);
  }
  // Normalise.
  summary_eta::prune_history_profiles(h.profiles);
  for (auto& [key, list] : h.profiles) {
    std::erase_if(list, [](const Sample& s) { return !storable(s); });
    // New samples are appended, so trimming from the front keeps the latest ones.
    if (list.size() > kMaxSamples) list.erase(list.begin(), list.end() - kMaxSamples);
  }
  std::vector<std::string> kept;
  // Names without a profile are dropped and a directly repeated name is kept once: A, A, B becomes
  // A, B.
  for (auto& k : h.profile_order)
    if (h.profiles.contains(k) && (kept.empty() || kept.back() != k)) kept.push_back(k);
  if (kept.size() > kMaxProfiles) kept.resize(kMaxProfiles);
  h.profile_order = std::move(kept);
  // Profiles missing from the order go too. Eviction works from the order, so an unlisted profile
  // would otherwise never be removed.
  std::erase_if(h.profiles, [&](const auto& p) {
    return std::find(h.profile_order.begin(), h.profile_order.end(), p.first) == h.profile_order.end();
  });
  return {"loaded", std::move(h)};
}

// The state of one file of the set for the recovery pass.
enum class FileState { Absent, Loaded, Vanished, Unsupported, Corrupt };

// What recovery found under one name. The history is filled only for Loaded; Vanished means the
// name existed at the check but was gone at the read.
struct Seen {
  FileState state = FileState::Absent;
  std::optional<History> history;
};

Seen look(const fs::path& p) {
  HistoryLookup l = read_history_file(p);
  if (l.state == "loaded") return {FileState::Loaded, std::move(l.history)};
  if (l.state == "no_history") return {FileState::Vanished, std::nullopt};
  if (l.state == "unsupported_version") return {FileState::Unsupported, std::nullopt};
  return {FileState::Corrupt, std::nullopt};
}

RecoveryReport report(std::string reason, std::string outcome, bool restored, bool preserved, bool published,
                      std::optional<int> code = std::nullopt) {
  return RecoveryReport{std::move(reason), std::move(outcome), restored, preserved, published, code_of(code)};
}

}  // namespace

// Guards the file set between threads of this process. It is not recursive, and nothing called
// during a load or commit takes it.
std::mutex& history_lock() {
  static std::mutex mu;
  return mu;
}

// Builds a sibling in the same directory: for h.json the extension json.backup gives
// h.json.backup. Staying in one directory keeps the renames within one file system.
fs::path companion(const fs::path& canonical, std::string_view extension) {
  fs::path p = canonical;
  p.replace_extension(std::string(extension));
  return p;
}

// Each call draws a new installation id and saves nothing; the id becomes lasting only when a
// commit writes it.
History fresh_history() {
  History h;
  h.version = 1;
  h.installation_id = core::new_uuid_v4();
  return h;
}

// Range test for single values, looser than the estimator's test, which also limits their ratio.
// 10 seconds of audio in 4000000 ms is storable but is skipped in calibration.
bool storable(const Sample& s) {
  return std::isfinite(s.audio_seconds) && s.audio_seconds >= 0.1 && s.audio_seconds <= 43200 && s.elapsed_ms >= 1 &&
         s.elapsed_ms <= 604'800'000;
}

// Must write every member parse_history demands, because a commit succeeds only if the file reads
// back equal to the history given here.
std::string serialize(const History& h) {
  core::json::Ordered o;
  o["version"] = h.version;
  o["installation_id"] = h.installation_id;
  o["profile_order"] = h.profile_order;
  core::json::Ordered profiles = core::json::Ordered::object();
  for (const auto& [key, list] : h.profiles) {
    core::json::Ordered arr = core::json::Ordered::array();
    for (const auto& s : list) {
      core::json::Ordered so;
      so["audio_seconds"] = s.audio_seconds;
      so["elapsed_ms"] = s.elapsed_ms;
      arr.push_back(std::move(so));
    }
    profiles[key] = std::move(arr);
  }
  o["profiles"] = std::move(profiles);
  return core::json::write_compact(o);
}

// Maps every outcome to a state. Only a missing file gives no_history, and that comes with a fresh
// history ready for use; other failures to read give corrupt_history without one.
HistoryLookup read_history_file(const fs::path& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is not regular and reads as corrupt. The
  // size is tested before any content is loaded.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {"no_history", fresh_history()};
    return {"corrupt_history", std::nullopt};
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kFileBound) return {"corrupt_history", std::nullopt};
  // Another file than the program's own (a second name, another owner's) reads as corrupt, so that
  // the quarantine moves it aside; it is never followed or waited on.
  auto text = core::fs::read_owned_file(path, kFileBound, core::fs::kOwnedReadableByOthers);
  if (!text) {
    // The file can disappear after lstat, which is the same case as not finding it at all.
    if (text.error().reason_code == core::fs::kOwnedMissing) return {"no_history", fresh_history()};
    return {"corrupt_history", std::nullopt};
  }
  return parse_history(*text);
}

// Compares parsed histories, not bytes. Reading normalises, so an expected value with too many
// samples or an unlisted profile would never match.
bool published_matches(const fs::path& path, const History& expected) {
  HistoryLookup l = read_history_file(path);
  return l.state == "loaded" && l.history && *l.history == expected;
}

// Keeps three answers apart: present, absent, and an error when the name could not be checked. A
// dangling link counts as present.
std::expected<bool, IoError> path_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(IoError{core::os_error_text(errno), errno});
}

// Moves a damaged file to the first free of three slots and returns false. When all are taken it
// replaces the first slot that holds a readable but corrupt file and returns true. If none
// qualifies, the source stays where it is and the error has no code.
std::expected<bool, IoError> quarantine_file(const fs::path& source, const fs::path& slot_base,
                                             std::string_view full_message) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kFileBound)
    return std::unexpected(IoError{"transcription ETA quarantine source is not a bounded regular file", std::nullopt});
  const fs::path slots[] = {slot_base, fs::path(slot_base.string() + ".1"), fs::path(slot_base.string() + ".2")};
  for (const auto& slot : slots) {
    auto e = path_exists(slot);
    if (!e) return std::unexpected(e.error());
    if (!*e) {
      TRY(rename_over(source, slot));
      return false;
    }
  }
  for (const auto& slot : slots) {
    // A slot that holds a loadable history or an unsupported version is never recycled.
    if (read_history_file(slot).state != "corrupt_history") continue;
    // Unreadable or oversized slots read as corrupt too but are protected: check them first.
    struct stat ss {};
    if (::lstat(slot.c_str(), &ss) != 0 || !S_ISREG(ss.st_mode) || static_cast<uint64_t>(ss.st_size) > kFileBound) continue;
    std::ifstream probe(slot, std::ios::binary);
    if (!probe) continue;
    TRY(remove_absent_ok(slot));
    TRY(rename_over(source, slot));
    return true;
  }
  // Not an operating-system error: the report carries no error codes.
  return std::unexpected(IoError{std::string(full_message), std::nullopt});
}

// Settles canonical, backup and candidate and reports what it did. Nothing is returned when no
// repair was needed or a name could not be checked. All three are classified before anything
// moves, and a blocked report stops the pass at that point. The order is fixed: restore the
// backup, remove a stale backup, then promote the candidate, which holds the newest data.
std::optional<RecoveryReport> recover_history(const fs::path& canonical, std::optional<HistoryLookup>* seen) {
  const fs::path backup = companion(canonical, "json.backup");
  const fs::path candidate = companion(canonical, "json.pending");
  Seen c, b, p;
  for (auto [path, state] : {std::pair{&canonical, &c}, {&backup, &b}, {&candidate, &p}}) {
    auto e = path_exists(*path);
    if (!e) return std::nullopt;
    if (*e) *state = look(*path);
  }
  const bool c_existed = c.state != FileState::Absent, b_existed = b.state != FileState::Absent;
  const bool p_exists = p.state != FileState::Absent;
  auto bad = [](FileState s) { return s == FileState::Vanished || s == FileState::Corrupt; };
  if (bad(c.state)) return report("canonical_unresolved", "blocked", false, p_exists, false);
  if (c.state == FileState::Unsupported) return report("canonical_unsupported", "blocked", false, p_exists, false);
  if (bad(b.state)) return report("backup_unresolved", "blocked", false, p_exists, false);
  if (b.state == FileState::Unsupported) return report("backup_unsupported", "blocked", false, p_exists, false);
  if (p.state == FileState::Vanished || p.state == FileState::Unsupported)
    return report(p.state == FileState::Vanished ? "candidate_unresolved" : "candidate_unsupported", "blocked", false,
                  true, false);
  // A corrupt candidate is moved aside and the pass ends here, so a backup lying next to it waits
  // for a later pass.
  if (p.state == FileState::Corrupt) {
    auto q = quarantine_file(candidate, companion(canonical, "json.pending.incomplete"),
                             "transcription ETA incomplete-candidate quarantine is full of protected files");
    if (!q) return report("candidate_unresolved", "blocked", false, true, false, q.error().code);
    return report(*q ? "candidate_quarantined_recycled" : "candidate_quarantined", "applied", false, true, false);
  }
  if (!c_existed && !b_existed && !p_exists) return std::nullopt;
  // With the canonical as the only file nothing will change, so the content already parsed is
  // handed out and load_history can skip a second read.
  if (seen && c.state == FileState::Loaded && !b_existed && !p_exists) *seen = HistoryLookup{"loaded", *c.history};
  // At least one file is loaded at this point, so the last choice is never empty. The canonical's
  // id takes precedence, then the backup's.
  const std::string& ref = c.history ? c.history->installation_id
                           : b.history ? b.history->installation_id
                                       : p.history->installation_id;
  // Profile keys contain the installation id, so a file with another id belongs to a different
  // history and must not replace this one.
  if (b.history && b.history->installation_id != ref)
    return report("backup_identity_mismatch", "blocked", false, p_exists, false);
  if (p.history && p.history->installation_id != ref)
    return report("candidate_identity_mismatch", "blocked", false, true, false);
  bool restored = false;
  // The backup is restored even when a candidate waits, so that a failed promotion still leaves a
  // valid canonical in place.
  if (!c_existed && b.history) {
    if (auto r = rename_over(backup, canonical); !r)
      return report("backup_restore_failed", "blocked", false, p_exists, false, r.error().code);
    if (!published_matches(canonical, *b.history)) return report("backup_restore_failed", "blocked", false, p_exists, false);
    restored = true;
  }
  bool stale_removed = false;
  if (c.history || restored) {
    auto e = path_exists(backup);
    if (!e || *e) {
      // The backup is deleted only after both files read as loaded again; otherwise the last good
      // copy could be lost.
      if (read_history_file(canonical).state != "loaded" || read_history_file(backup).state != "loaded")
        return report("backup_unresolved", "blocked", restored, p_exists, false);
      if (auto r = remove_absent_ok(backup); !r)
        return report("backup_cleanup_failed", "blocked", restored, p_exists, false, r.error().code);
      stale_removed = b_existed;
    }
  }
  if (p.history) {
    if (auto r = rename_over(candidate, canonical); !r) {
      // If the check fails too, the candidate is reported as preserved, because its loss is not
      // established.
      auto still = path_exists(candidate);
      return report("candidate_promotion_failed", "blocked", restored, !still || *still, false, r.error().code);
    }
    if (!published_matches(canonical, *p.history)) {
      auto still = path_exists(candidate);
      return report("candidate_promotion_failed", "blocked", restored, still && *still, false);
    }
    if (auto r = remove_absent_ok(backup); !r)
      return report("candidate_promoted_backup_cleanup_failed", "blocked", restored, false, true, r.error().code);
    // Published means there was neither a canonical nor a backup before; promoted means the
    // candidate followed an earlier history.
    return report(!c_existed && !b_existed ? "candidate_published" : "candidate_promoted", "applied", restored, false,
                  true);
  }
  if (restored) return report("backup_restored", "applied", true, false, false);
  if (stale_removed) return report("stale_backup_removed", "applied", false, false, false);
  return std::nullopt;
}

void record_event(std::string_view event, const EtaTaskIds& ids, nlohmann::json fields) {
  fields["task_id"] = ids.task_id;
  fields["memo_id"] = ids.memo_id;
  fields["attempt_id"] = ids.attempt_id;
  runtime_journal::record("pipeline", event, std::move(fields));
}

// Journals a recovery unless the previous one had the same reason, so a lasting condition does not
// repeat its event. The lock is released before the journal is called.
void record_recovery(const RecoveryReport& r, const EtaTaskIds& ids) {
  {
    std::lock_guard lock(reason_lock());
    if (remembered_reason() == r.reason_code) return;
    remembered_reason() = r.reason_code;
  }
  auto code = [&](bool low) -> nlohmann::json {
    if (!r.system_error_code) return nullptr;
    return low ? (*r.system_error_code & 0xFFFFu) : *r.system_error_code;
  };
  record_event("transcription_eta_history_recovery", ids,
               {{"stage", "organize"},
                {"outcome", r.outcome},
                {"reason_code", r.reason_code},
                {"recovery_attempted", true},
                {"history_recovery_state", r.reason_code},
                {"backup_restored", r.backup_restored},
                {"candidate_preserved", r.candidate_preserved},
                {"candidate_published", r.candidate_published},
                {"system_error_code", code(false)},
                {"win32_error_code", code(true)}});
}

// Afterwards the next recovery is journalled even if its reason equals the last one.
void forget_recovery_reason() {
  std::lock_guard lock(reason_lock());
  remembered_reason().reset();
}

// The caller holds history_lock(), since this may rename and delete files. Without a storage root
// it returns a fresh history, which lets an estimate go on with its prior.
HistoryLookup load_history(const core::Result<fs::path>& root, const EtaTaskIds& ids) {
  if (!root) return {"no_history", fresh_history()};
  const fs::path canonical = *root / kHistoryName;
  std::optional<HistoryLookup> seen;
  if (auto r = recover_history(canonical, &seen)) record_recovery(*r, ids);
  const fs::path temp = companion(canonical, "json.pending.tmp");
  const fs::path candidate = companion(canonical, "json.pending");
  std::optional<RecoveryReport> temp_report;
  // A corrupt temp is passed over here; check_write_temp quarantines it at the next commit.
  if (auto e = path_exists(temp); e && *e) {
    HistoryLookup t = read_history_file(temp);
    if (t.state == "loaded") {
      auto ce = path_exists(candidate);
      // The temp takes the candidate's name only if that is known to be free. A second recovery
      // pass then promotes it, which completes a commit that stopped before its first rename.
      if (ce && !*ce) {
        if (auto r = rename_over(temp, candidate); !r) {
          temp_report = report("candidate_temp_publish_failed", "blocked", false, true, false, r.error().code);
        } else if (auto again = recover_history(canonical)) {
          temp_report = again;
        } else {
          auto still = path_exists(candidate);
          temp_report = report("candidate_temp_unresolved", "blocked", false, !still || *still, false);
        }
      } else {
        temp_report = report("candidate_temp_conflict", "blocked", false, true, false);
      }
    } else if (t.state == "unsupported_version") {
      temp_report = report("candidate_temp_unsupported", "blocked", false, true, false);
    }
  }
  if (temp_report)
    record_recovery(*temp_report, ids);
  else
    forget_recovery_reason();
  // A write temp that was published may have replaced the canonical since the pass read it.
  if (seen && !temp_report) return std::move(*seen);
  return read_history_file(canonical);
}

}  // namespace transcription_eta
