/*
 * Reads journal files back into an ordered list of events for one task, or for a time window when
 * no task is given, with a JSON summary of what was kept, dropped or skipped. The collect
 * functions fill the scope of known ids that read_scoped_events filters by. That function lists
 * the folder, takes the newest files within fixed limits, checks each line with valid_record,
 * strips unaccepted fields and then applies the time and task filters. Sequence numbers are noted
 * before those filters, so gap counting can tell a filtered record from an absent one. Damaged or
 * oversized input is counted and skipped.
 */
#include "runtime_journal/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "core/fs.h"
#include "core/saturating.h"
#include "core/time.h"
#include "record_orderings/service_orderings.h"
#include "runtime_journal/field_rules.h"
#include "runtime_journal/journal.h"
#include "runtime_journal/retention.h"

namespace runtime_journal {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxSources = 64;
constexpr uint64_t kMaxSourceBytes = 8'388'608;
// Three times the per-source limit, so three full-sized sources use up the whole read.
constexpr uint64_t kMaxTotalBytes = 25'165'824;
constexpr size_t kMaxLineBytes = 8192;
// Counts validated records, including those the time or task filter later drops, so it bounds
// parsing work and not just the result.
constexpr uint64_t kMaxRecords = 40'000;
constexpr int64_t kFutureToleranceSeconds = 60;

using core::sat_add;

// A candidate file with its modification time, which stays zero when lstat fails and so sorts
// behind files with a later time.
struct Source {
  fs::path path;
  int64_t sec = 0;
  int64_t nsec = 0;
};

std::optional<core::SysNanos> instant_of(const nlohmann::json& record) {
  auto it = record.find("at");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  auto t = core::parse_rfc3339(it->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return *t;
}

const std::string* text_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A parsed non-negative number is stored as unsigned, but a value built in code from an int is
// stored as signed, so both forms are accepted. A float such as 1.0 is refused.
bool positive_or_zero_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Call only after positive_or_zero_integer accepted the value: a negative number would wrap to a
// huge one.
uint64_t u64_of(const nlohmann::json& v) {
  return v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
}

// Reads at most budget + 1 bytes. The extra byte is how the caller learns that the file is too
// long: with a budget of 100, a 5000-byte file returns true with 101 bytes in `out`. On false,
// `out` may hold a partial or earlier content.
bool read_limited(const fs::path& p, uint64_t budget, std::string& out) {
  // Non-blocking: a FIFO in a journal file's place must not hold the start; only a regular file is read.
  core::fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.clear();
  char buf[65536];
  while (out.size() <= budget) {
    const ssize_t n = ::read(fd.get(), buf, std::min<uint64_t>(sizeof buf, budget + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool valid_record(const nlohmann::json& r) {
  // Exactly 11 members are required and 11 different names are checked below, so a record with an
  // unknown extra member is refused without a separate test.
  if (!r.is_object() || r.size() != 11) return false;
  auto get = [&](const char* k) -> const nlohmann::json* {
    auto it = r.find(k);
    return it == r.end() ? nullptr : &*it;
  };
  const auto* schema = get("schema");
  if (!schema || !positive_or_zero_integer(*schema) || u64_of(*schema) != 1) return false;
  const auto* at = get("at");
  if (!at || !at->is_string() || at->get_ref<const std::string&>().size() > 40 ||
      !core::parse_rfc3339(at->get_ref<const std::string&>()))
    return false;
  const auto* mono = get("mono_ms");
  if (!mono || !positive_or_zero_integer(*mono)) return false;
  const auto* seq = get("seq");
  if (!seq || !positive_or_zero_integer(*seq) || u64_of(*seq) == 0) return false;
  const auto* pid = get("pid");
  // The upper bound is the largest 32-bit value, matching the uint32_t pid in JournalContext.
  if (!pid || !positive_or_zero_integer(*pid) || u64_of(*pid) == 0 || u64_of(*pid) > 4'294'967'295ULL) return false;
  for (const char* k : {"run_id", "process_instance_id"}) {
    const auto* v = get(k);
    if (!v || !v->is_string() || !is_canonical_uuid(v->get_ref<const std::string&>())) return false;
  }
  const auto* module = get("module");
  if (!module || !module->is_string() || !is_known_module(module->get_ref<const std::string&>())) return false;
  const auto* event = get("event");
  if (!event || !event->is_string() || !is_known_event(event->get_ref<const std::string&>())) return false;
  const auto* level = get("level");
  if (!level || !level->is_string()) return false;
  const std::string& l = level->get_ref<const std::string&>();
  if (l != "error" && l != "warn" && l != "info" && l != "debug") return false;
  const auto* fields = get("fields");
  return fields && fields->is_object() && fields->size() <= 455;
}

// Gives a filtered copy without counting what was left out; a non-object yields an empty object.
// read_scoped_events applies the same two tests in place because it needs the count.
nlohmann::json refilter_record_fields(const nlohmann::json& fields, std::string_view module, std::string_view event) {
  nlohmann::json out = nlohmann::json::object();
  if (!fields.is_object()) return out;
  for (const auto& [k, v] : fields.items())
    if (field_admitted(module, event, k, v, true) && field_value_valid(k, v)) out[k] = v;
  return out;
}

// An id that is not canonical, or that arrives once the set is full, is ignored without any signal
// to the caller.
void collect_recording_id(JournalLineageScope& scope, std::string_view id) {
  if (scope.recording_ids.size() < kScopeIdLimit && is_canonical_uuid(id)) scope.recording_ids.emplace(id);
}
void collect_task_id(JournalLineageScope& scope, std::string_view id) {
  if (scope.task_ids.size() < kScopeIdLimit && is_canonical_uuid(id)) scope.task_ids.emplace(id);
}
bool scope_has_recording_id(const JournalLineageScope& scope, std::string_view id) {
  return scope.recording_ids.contains(std::string(id));
}
bool scope_has_task_id(const JournalLineageScope& scope, std::string_view id) {
  return scope.task_ids.contains(std::string(id));
}

// `since` and `now` are whole seconds since the epoch. Without a task_id, `scope` does not filter
// anything and only its sizes and flag reach the summary.
JournalReadout read_scoped_events(const fs::path& app_data_dir, const std::optional<std::string>& task_id,
                                  const JournalLineageScope& scope, int64_t since, int64_t now) {
  JournalReadout out;
  const fs::path dir = app_data_dir / kJournalDirName;
  struct stat dst {};
  // lstat does not follow links, so a symbolic link in the folder's place counts as absent. This
  // early summary has just four members, so its users cannot expect the counters here.
  if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    out.summary = {{"available", false}, {"gap", "journal_directory_absent"}, {"source", "runtime-journal"},
                   {"source_count", 0}};
    return out;
  }
  std::vector<Source> sources;
  if (DIR* d = ::opendir(dir.c_str())) {
    size_t entries = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Every name counts towards the limit, even leases and unrelated files. Stopping adds one to
      // limited_sources, however many names remain.
      if (++entries > kMaxEntries) {
        out.limited_sources += 1;
        break;
      }
      const bool data = name.starts_with("journal-") && !name.ends_with(".lease");
      if (!data && name != "startup-attempts.jsonl") continue;
      Source s{dir / std::string(name)};
      struct stat st {};
      if (::lstat(s.path.c_str(), &st) == 0) {
        s.sec = st.st_mtim.tv_sec;
        s.nsec = st.st_mtim.tv_nsec;
      }
      sources.push_back(std::move(s));
    }
    ::closedir(d);
  }
  // Newest first, so the source and byte limits below fall on the oldest files.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec; });
  if (sources.size() > kMaxSources) {
    out.limited_sources += sources.size() - kMaxSources;
    sources.resize(kMaxSources);
  }
  // Holds the seq values of all validated records per run, including those filtered out
  // afterwards; the gap count depends on that.
  std::map<std::string, std::set<uint64_t>> retained;
  // Sort keys of the kept events, taken once (every kept record has a valid time).
  struct EventKey {
    core::SysNanos at;
    uint64_t seq;
    std::string run;
    size_t index;
  };
  std::vector<EventKey> keys;
  uint64_t total = 0;
  std::string content;
  for (const auto& src : sources) {
    auto st = require_regular_file(src.path);
    if (!st) {
      ++out.unreadable;
      continue;
    }
    const auto size = static_cast<uint64_t>(st->st_size);
    // Skips this source but goes on, since a smaller, older one may still fit: with 20 MiB read, a
    // 5 MiB file is passed over and a 3 MiB file after it is read. The test also keeps `total`
    // within its limit before the subtraction below, which would otherwise wrap.
    if (size > kMaxSourceBytes || sat_add(total, size) > kMaxTotalBytes) {
      ++out.truncated_sources;
      continue;
    }
    const uint64_t budget = std::min(kMaxSourceBytes, kMaxTotalBytes - total);
    if (!read_limited(src.path, budget, content)) {
      ++out.unreadable;
      continue;
    }
    total += content.size();
    // The file may have grown since its size was taken. It is then dropped whole, though the bytes
    // read still count towards the total.
    if (content.size() > budget) {
      ++out.truncated_sources;
      continue;
    }
    ++out.source_count;
    size_t pos = 0;
    while (pos < content.size()) {
      size_t nl = content.find('\n', pos);
      // A last line without a line feed is still tried; if it was cut short, it fails to parse and
      // counts as malformed.
      if (nl == std::string::npos) nl = content.size();
      const std::string_view line(content.data() + pos, nl - pos);
      pos = nl + 1;
      if (line.empty()) continue;
      // Ends this source only. Later sources are still opened, and each one with a non-empty line
      // adds to limited_sources again.
      if (out.validated_events >= kMaxRecords) {
        ++out.limited_sources;
        break;
      }
      if (line.size() > kMaxLineBytes) {
        ++out.malformed;
        continue;
      }
      nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
      if (r.is_discarded() || !valid_record(r)) {
        ++out.malformed;
        continue;
      }
      const std::string module = r["module"].get<std::string>();
      const std::string event = r["event"].get<std::string>();
      auto& fields = r["fields"];
      for (auto it = fields.begin(); it != fields.end();) {
        if (field_admitted(module, event, it.key(), *it, true) && field_value_valid(it.key(), *it)) {
          ++it;
        } else {
          it = fields.erase(it);
          ++out.rejected_fields;
        }
      }
      ++out.validated_events;
      const std::string run = r["run_id"].get<std::string>();
      // A repeated seq is counted, but the record itself stays a candidate for the result.
      if (!retained[run].insert(u64_of(r["seq"])).second) ++out.retained_sequence_duplicates;
      // Has a value here because valid_record already parsed the same text.
      const auto at = instant_of(r);
      const int64_t secs = std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
      // Times are rounded down to seconds and both ends are inclusive. With since 900 and now
      // 1000, 899.9 becomes 899 and is dropped, 1060.5 becomes 1060 and is kept, and 1061 is
      // dropped.
      if (secs < since || secs > now + kFutureToleranceSeconds) {
        ++out.filtered_events;
        continue;
      }
      if (task_id) {
        const auto& f = r["fields"];
        const std::string* task = text_member(f, "task_id");
        bool keep = task && (*task == *task_id || scope.task_ids.contains(*task));
        if (!keep) {
          // A record that matches by recording instead of by task is kept if it names no task. If
          // it names a task outside the scope, it is kept only when selected_owned_recording is
          // set.
          const bool owned_ok = !task || scope.selected_owned_recording;
          bool decided = false;
          for (const char* key : {"memo_id", "session_id"}) {
            if (decided) break;
            const std::string* rec = text_member(f, key);
            if (rec && scope.recording_ids.contains(*rec)) {
              keep = owned_ok;
              decided = true;
            }
          }
        }
        if (!keep) {
          ++out.filtered_events;
          continue;
        }
      }
      // The key must be built before the record is moved away. Keys and events grow together, so
      // keys.size() is also this event's position in out.events.
      keys.push_back(EventKey{*at, u64_of(r["seq"]), r["run_id"].get<std::string>(), keys.size()});
      out.events.push_back(std::move(r));
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const EventKey& a, const EventKey& b) {
    return record_orderings::journal_event_before({a.at, a.run, a.seq}, {b.at, b.run, b.seq});
  });
  {
    std::vector<nlohmann::json> sorted;
    sorted.reserve(out.events.size());
    for (const auto& k : keys) sorted.push_back(std::move(out.events[k.index]));
    // From here on, EventKey::index no longer gives a position in out.events, as it refers to the
    // order before sorting.
    out.events = std::move(sorted);
  }
  if (!out.events.empty()) {
    out.first_at = out.events.front()["at"].get<std::string>();
    out.last_at = out.events.back()["at"].get<std::string>();
  }
  // Per run: the selected events' seq span, and their times in seq order.
  std::map<std::string, std::vector<const EventKey*>> by_run;
  // These pointers lead into `keys`, which must not be resized or reordered from here on.
  for (const auto& k : keys) by_run[k.run].push_back(&k);
  for (auto& [run, evs] : by_run) {
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    for (const auto* e : evs) {
      lo = std::min(lo, e->seq);
      hi = std::max(hi, e->seq);
    }
    const auto& seqs = retained[run];
    std::optional<uint64_t> prev;
    // Counts seq values absent between the run's first and last selected events. If 3 and 9 were
    // selected and 3, 4, 7 and 9 retained, the steps add 0, 2 and 1, giving 3; the filtered 4 and
    // 7 are not gaps.
    for (auto it = seqs.lower_bound(lo); it != seqs.end() && *it <= hi; ++it) {
      if (prev) out.sequence_gaps = sat_add(out.sequence_gaps, *it - *prev - 1);
      prev = *it;
    }
    std::stable_sort(evs.begin(), evs.end(), [](const EventKey* a, const EventKey* b) { return a->seq < b->seq; });
    // The later of equal seq stands for it.
    std::vector<const EventKey*> ordered;
    for (const auto* e : evs) {
      if (!ordered.empty() && ordered.back()->seq == e->seq)
        ordered.back() = e;
      else
        ordered.push_back(e);
    }
    // Counts steps where seq rises but the recorded time falls. Seq 5, 6, 7 at seconds 5, 3, 4
    // gives one regression, since each event is compared with its direct predecessor.
    for (size_t i = 1; i < ordered.size(); ++i)
      if (ordered[i]->at < ordered[i - 1]->at) ++out.scoped_clock_regressions;
  }
  // A task_id that is not canonical still filtered the events as given, but the summary shows null
  // in its place.
  const bool canonical_task = task_id && is_canonical_uuid(*task_id);
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
  // `available` means at least one source was read, even if no event was selected. `health`
  // describes this process's own journal at the time of the call, not the files just read.
  out.summary = {
      {"source", "runtime-journal"},
      {"available", out.source_count > 0},
      {"source_count", out.source_count},
      {"event_count", out.events.size()},
      {"unreadable", out.unreadable},
      {"malformed", out.malformed},
      {"truncated_sources", out.truncated_sources},
      {"first_at", opt(out.first_at)},
      {"last_at", opt(out.last_at)},
      {"retention", kRetentionPolicyText},
      {"rejected_fields", out.rejected_fields},
      {"sequence_gaps", out.sequence_gaps},
      {"sequence_gap_basis",
       "sorted_unique_process_sequences_between_scoped_endpoints_including_scope_excluded_retained_records"},
      {"sequence_gap_attribution",
       "process_evidence_gap_not_proof_of_missing_task_event; edges_and_unreadable_sources_unknown"},
      {"retained_sequence_duplicates", out.retained_sequence_duplicates},
      {"scoped_clock_regressions", out.scoped_clock_regressions},
      {"filtered_events", out.filtered_events},
      {"validated_events", out.validated_events},
      {"limited_sources", out.limited_sources},
      {"missing_events", "unknown_before_first_retained_sequence_or_unflushed_tail"},
      {"association", task_id ? "explicit_task_and_owned_recording_lineage" : "app_global_time_scope"},
      {"lineage_recording_count", scope.recording_ids.size()},
      {"lineage_task_count", scope.task_ids.size()},
      {"selected_owned_recording", scope.selected_owned_recording},
      {"task_scope", canonical_task ? nlohmann::json(*task_id) : nlohmann::json()},
      {"health", status()},
  };
  return out;
}

}  // namespace runtime_journal
