/*
 * Estimates how long a summary will take and learns from finished ones. The time budget for the
 * source length is scaled by the median ratio of earlier runs with the same profile, a hash of the
 * installation and the summary's settings. The history is one JSON file, read and replaced as a
 * whole, so loading, changing and writing must happen under one hold of history_lock. With a
 * corrupt or unsupported file, estimates use a default factor and new samples are rejected, so the
 * file is not overwritten. revise_estimate stands apart and corrects a running estimate from its
 * progress.
 */
#include "summary_eta/summary_eta.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/digest.h"
#include "core/journal.h"
#include "core/json.h"
#include "core/owned_file.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "local_ai_models/storage.h"
#include "processing_progress/progress_plan.h"

namespace summary_eta {

namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr uint64_t kMaxSourceChars = 10'000'000;
constexpr uint64_t kMaxElapsedMs = 604'800'000;
// The same seven days as kMaxElapsedMs, here in seconds.
constexpr double kMaxEtaSeconds = 604'800;

// Every call draws a new installation id. The id is part of each profile fingerprint, so keys
// computed with it match no earlier profile; it becomes lasting once a sample is written.
History fresh_history() {
  History h;
  h.version = 1;
  h.installation_id = core::new_uuid_v4();
  return h;
}

double seconds_per_char(const Sample& s) {
  return static_cast<double>(s.elapsed_ms) / 1000.0 / static_cast<double>(s.source_chars);
}

// Both values can be in range and their ratio still absurd: 1000 characters in 50 ms is 0.00005 s
// per character and is refused. The range check comes first because it also rules out a division
// by zero.
bool plausible(const Sample& s) {
  if (!valid_sample(s)) return false;
  const double spc = seconds_per_char(s);
  return std::isfinite(spc) && spc >= 0.0001 && spc <= 60;
}

// The share of the budget a run really needed: 30 s against a budget of 40 s gives 0.75. Empty
// when the sample or the budget cannot give a meaningful ratio.
std::optional<double> usable_factor(const Sample& s) {
  if (!plausible(s)) return std::nullopt;
  const double budget = budget_seconds(s.source_chars);
  if (!(budget > 0)) return std::nullopt;
  const double factor = static_cast<double>(s.elapsed_ms) / 1000.0 / budget;
  if (!std::isfinite(factor) || factor <= 0) return std::nullopt;
  return factor;
}

// JSON has no infinity or NaN, so such a value is journalled as null.
Value number(double v) { return std::isfinite(v) ? Value(v) : Value(); }

// The stage and the three ids are set last and replace members of the same name from the caller.
void journal(std::string_view event, const SummaryEtaContext& c, Value fields) {
  fields["stage"] = "summary";
  fields["task_id"] = c.task_id;
  fields["memo_id"] = c.memo_id;
  fields["attempt_id"] = c.attempt_id;
  runtime_journal::record("pipeline", event, std::move(fields));
}

void normalise(History& h) {
  prune_history_profiles(h.profiles);
  for (auto& [key, samples] : h.profiles) {
    std::erase_if(samples, [](const Sample& s) { return !valid_sample(s); });
    // Samples are appended as they are recorded, so the newest stand at the end and the surplus is
    // cut from the front.
    if (samples.size() > kMaxSamples) samples.erase(samples.begin(), samples.end() - kMaxSamples);
  }
  std::vector<std::string> order;
  for (const std::string& key : h.profile_order) {
    if (!h.profiles.contains(key)) continue;
    if (!order.empty() && order.back() == key) continue;
    order.push_back(key);
    if (order.size() == kMaxProfiles) break;
  }
  h.profile_order = std::move(order);
  // Eviction on recording works through profile_order; a profile missing from it could not be
  // chosen there, so it is removed now.
  for (auto it = h.profiles.begin(); it != h.profiles.end();) {
    if (std::find(h.profile_order.begin(), h.profile_order.end(), it->first) == h.profile_order.end())
      it = h.profiles.erase(it);
    else
      ++it;
  }
}

std::string os_error(int e) { return std::strerror(e); }

// Writes a sibling file completely, syncs it and renames it over the target. A reader therefore
// finds either the old history or the new one, and a failure before the rename leaves the old one
// in place.
core::Status write_history(const History& h) {
  const fs::path target = TRY(history_path());
  if (!target.has_parent_path()) return core::fail("Summary ETA history has no parent directory");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return core::fail(fmt::format("Summary ETA history directory creation failed: {}", ec.message()));
  auto text = core::json::to_checked_text(h);
  if (!text) return core::fail(fmt::format("Summary ETA history serialization failed: {}", text.error().message));
  // load_history treats a larger file as corrupt, so writing one would make the history unusable.
  // The check comes before the candidate file is created.
  if (text->size() > kHistoryBound) return core::fail("Summary ETA history exceeded its size bound");
  fs::path candidate = target;
  candidate.replace_extension("json.tmp");
  // A candidate left by an interrupted run would make the exclusive creation below fail.
  fs::remove(candidate, ec);
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(fmt::format("Summary ETA history candidate creation failed: {}", os_error(errno)));
  size_t written = 0;
  int failure = 0;
  // write may accept just part of the data, so the loop goes on from the count reached; an
  // interruption by a signal is retried.
  while (written < text->size()) {
    const ssize_t n = ::write(fd, text->data() + written, text->size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // The data has to reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (!failure && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure) {
    fs::remove(candidate, ec);
    return core::fail(fmt::format("Summary ETA history candidate write failed: {}", os_error(failure)));
  }
  if (::rename(candidate.c_str(), target.c_str()) != 0) {
    // Kept before the cleanup, which may change errno.
    const int e = errno;
    fs::remove(candidate, ec);
    return core::fail(fmt::format("Summary ETA history publication failed: {}", os_error(e)));
  }
  return {};
}

Value counts(uint64_t sample, uint64_t real, uint64_t assumed, uint64_t calculation) {
  return Value{{"sample_count", sample},
               {"real_sample_count", real},
               {"assumed_sample_count", assumed},
               {"calculation_sample_count", calculation}};
}

}  // namespace

std::string_view history_state_text(HistoryState state) {
  switch (state) {
    case HistoryState::Loaded: return "loaded";
    case HistoryState::NoHistory: return "no_history";
    case HistoryState::UnsupportedVersion: return "unsupported_version";
    case HistoryState::CorruptHistory: return "corrupt_history";
  }
  return "corrupt_history";
}

// load_history and write_history do not take this lock themselves, and the mutex is not recursive.
// The caller holds it around them, and for an update around both together.
std::mutex& history_lock() {
  static std::mutex mu;
  return mu;
}

core::Result<fs::path> history_path() {
  const fs::path root = TRY(local_ai_models::model_storage_root());
  return root / kHistoryName;
}

bool valid_sample(const Sample& s) {
  return s.source_chars >= 1 && s.source_chars <= kMaxSourceChars && s.elapsed_ms >= 1 && s.elapsed_ms <= kMaxElapsedMs;
}

// Adds up the millisecond budgets of the planned units and converts to seconds. The result can be
// zero if the plan has no units, so callers test it before dividing.
double budget_seconds(uint64_t source_chars) {
  uint64_t total = 0;
  for (const auto& unit : processing_progress::summary_eta_profile(source_chars)) total += unit.budget_ms;
  return static_cast<double>(total) / 1000.0;
}

std::string profile_fingerprint(const SummaryEtaIdentity& id, std::string_view installation_id) {
  core::Sha256 digest;
  // Each part is hashed after its length, so "ab" with "c" differs from "a" with "bc". Changing
  // the order, the number or the spelling of the parts gives every profile a new key, and the
  // samples stored under the old ones are no longer found.
  for (std::string_view part : {std::string_view("summary-eta-profile-v2"), installation_id,
                                std::string_view(id.route), std::string_view(id.model_identity),
                                std::string_view(id.runtime), std::string_view(id.runtime_version),
                                std::string_view(id.template_id), std::string_view(id.template_version),
                                std::string_view("linux"), std::string_view(core::paths::kBuildArchitecture)}) {
    uint64_t n = part.size();
    uint8_t le[8];
    // Lowest byte first, whatever the machine's own order: a length of 300 is written as 44, 1 and
    // six zeros.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(n >> (8 * i));
    digest.update(std::span<const uint8_t>(le, 8));
    digest.update(part);
  }
  return digest.finish_hex();
}

// Returns a usable history in every case: the stored one only with Loaded, otherwise a fresh one
// with the reason in state. Callers that write must look at the state first.
LoadedHistory load_history() {
  LoadedHistory out{fresh_history(), HistoryState::NoHistory};
  auto path = history_path();
  if (!path) return out;
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is gone does not pass for a missing file.
  const auto status = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(status)) {
    // Failing to look, for lack of permission for instance, is not the same as having no history;
    // treating it as corrupt keeps a new sample from replacing a file that could not be seen.
    if (ec && ec != std::errc::no_such_file_or_directory) out.state = HistoryState::CorruptHistory;
    return out;
  }
  const auto st = fs::status(*path, ec);
  if (ec || !fs::is_regular_file(st)) {
    out.state = HistoryState::CorruptHistory;
    return out;
  }
  const auto size = fs::file_size(*path, ec);
  if (ec || size > kHistoryBound) {
    out.state = HistoryState::CorruptHistory;
    return out;
  }
  // Only the program's own file: a link or a second name is set aside and counts as no history.
  auto text = core::fs::read_owned_file_or_set_aside(*path, "summary-history", kHistoryBound, core::fs::kOwnedReadableByOthers);
  // A refused file leaves the state at NoHistory, so the next sample may start a new history; any
  // other read error falls through and counts as corrupt.
  if (!text && core::fs::is_owned_file_refusal(text.error())) return out;
  auto parsed = text ? core::json::parse(*text) : core::Result<Value>(std::unexpected(text.error()));
  if (!parsed) {
    out.state = HistoryState::CorruptHistory;
    return out;
  }
  // The record may also be stored as an array, where the version comes first. It is read ahead of
  // the other members so that a document of another version is reported as unsupported even if its
  // layout no longer fits.
  const Value& version =
      parsed->is_array() ? (parsed->empty() ? Value() : (*parsed)[0]) : core::json::member(*parsed, "version");
  const auto v = core::json::as_unsigned(version);
  if (!v) {
    out.state = HistoryState::CorruptHistory;
    return out;
  }
  if (*v != 1) {
    out.state = HistoryState::UnsupportedVersion;
    return out;
  }
  auto history = core::json::from_text<History>(*text);
  // A malformed installation id spoils the whole document, since all profile keys are derived from
  // it.
  if (!history || !core::canonical_uuid(history->installation_id)) {
    out.state = HistoryState::CorruptHistory;
    return out;
  }
  normalise(*history);
  out.history = std::move(*history);
  out.state = HistoryState::Loaded;
  return out;
}

std::optional<SummaryEtaEstimate> estimate_summary_duration(const SummaryEtaIdentity& identity,
                                                            const SummaryEtaContext& context, uint64_t source_chars) {
  if (source_chars == 0 || source_chars > kMaxSourceChars) {
    Value fields = counts(0, 0, 0, 0);
    fields["outcome"] = "miss";
    fields["reason_code"] = "invalid_source_chars";
    journal("summary_eta_lookup", context, std::move(fields));
    return std::nullopt;
  }
  SummaryEtaEstimate e;
  e.budget_seconds = budget_seconds(source_chars);
  HistoryState state;
  {
    // Covers the load and the arithmetic on it; the lock is released before the journal is
    // written.
    std::lock_guard lock(history_lock());
    LoadedHistory loaded = load_history();
    state = loaded.state;
    std::vector<double> factors;
    const auto profile = loaded.history.profiles.find(profile_fingerprint(identity, loaded.history.installation_id));
    if (profile != loaded.history.profiles.end())
      for (const Sample& s : profile->second)
        if (auto f = usable_factor(s)) factors.push_back(*f);
    std::sort(factors.begin(), factors.end());
    // Without samples half the budget is assumed. Otherwise the median is used, which a single
    // unusual run hardly moves: 0.6, 0.7 and 2.4 give 0.7, while 0.6 and 1.0 give 0.8.
    double factor = 0.5;
    if (!factors.empty()) {
      const size_t n = factors.size();
      factor = n % 2 ? factors[n / 2] : (factors[n / 2 - 1] + factors[n / 2]) / 2;
    }
    // Limits what the history can do to the budget: for 100 s the estimate stays between 20 s and
    // 250 s.
    e.calibration_factor = std::clamp(factor, 0.2, 2.5);
    e.real_sample_count = factors.size();
    e.assumed = factors.empty();
    // The assumed factor counts as one sample in the calculation, while real_sample_count stays 0.
    e.calculation_sample_count = std::max<uint64_t>(1, factors.size());
    e.eta_seconds = e.budget_seconds * e.calibration_factor;
  }
  Value fields = counts(e.calculation_sample_count, e.real_sample_count, e.assumed ? 1 : 0, e.calculation_sample_count);
  fields["source_chars"] = source_chars;
  fields["budget_seconds"] = number(e.budget_seconds);
  fields["calibration_factor"] = number(e.calibration_factor);
  fields["history_state"] = std::string(history_state_text(state));
  // Written as a negated comparison so that NaN fails too; a budget of zero also ends here as a
  // miss.
  if (!(e.eta_seconds > 0) || !std::isfinite(e.eta_seconds) || e.eta_seconds > kMaxEtaSeconds) {
    fields["outcome"] = "miss";
    fields["reason_code"] = "invalid_estimate";
    journal("summary_eta_lookup", context, std::move(fields));
    return std::nullopt;
  }
  fields["outcome"] = "hit";
  fields["reason_code"] = e.assumed ? "budget_prior" : "profile_calibration";
  fields["eta_seconds"] = number(e.eta_seconds);
  journal("summary_eta_lookup", context, std::move(fields));
  return e;
}

core::Result<uint64_t> record_summary_sample(const SummaryEtaIdentity& identity, const SummaryEtaContext& context,
                                             uint64_t source_chars, uint64_t elapsed_ms) {
  const Sample sample{source_chars, elapsed_ms};
  // Journals the refusal and turns it into the error result, so every failure of this function
  // leaves one event.
  auto rejected = [&](std::string_view reason, std::string message, bool with_state = false) -> core::Result<uint64_t> {
    Value fields = counts(0, 0, 0, 0);
    fields.erase("calculation_sample_count");
    fields["source_chars"] = source_chars;
    fields["elapsed_ms"] = elapsed_ms;
    fields["outcome"] = "rejected";
    fields["reason_code"] = std::string(reason);
    if (with_state) fields["history_state"] = "corrupt_history";
    journal("summary_eta_sample", context, std::move(fields));
    return core::fail(std::move(message));
  };
  if (!plausible(sample)) return rejected("invalid_sample", "invalid_summary_eta_sample");

  size_t count = 0;
  {
    std::unique_lock lock(history_lock());
    LoadedHistory loaded = load_history();
    if (loaded.state == HistoryState::UnsupportedVersion) {
      // Released first so that the journal is not written under the history lock.
      lock.unlock();
      return rejected("unsupported_version", "unsupported_summary_eta_history_version");
    }
    if (loaded.state == HistoryState::CorruptHistory) {
      lock.unlock();
      return rejected("corrupt_history", "corrupt_summary_eta_history", true);
    }
    History& h = loaded.history;
    const std::string key = profile_fingerprint(identity, h.installation_id);
    // Moving the key to the back keeps the order from least to most recently recorded, so the
    // eviction below takes the front and cannot reach the profile just used unless the limit is
    // zero.
    std::erase(h.profile_order, key);
    h.profile_order.push_back(key);
    while (h.profile_order.size() > kMaxProfiles) {
      h.profiles.erase(h.profile_order.front());
      h.profile_order.erase(h.profile_order.begin());
    }
    auto& samples = h.profiles[key];
    std::erase_if(samples, [](const Sample& s) { return !valid_sample(s); });
    // Makes room for the one about to be added: if the limit were 5 and 5 were stored, the oldest
    // would go and the new one would be the fifth.
    if (samples.size() >= kMaxSamples) samples.erase(samples.begin(), samples.end() - (kMaxSamples - 1));
    samples.push_back(sample);
    count = samples.size();
    // The sample counts as admitted once the file has been replaced; on failure the changes exist
    // only in this local copy and are lost with it.
    if (auto written = write_history(h); !written) {
      lock.unlock();
      return rejected("history_write_failed", written.error().message);
    }
  }
  const double budget = budget_seconds(source_chars);
  Value fields = counts(count, count, 0, 0);
  fields.erase("calculation_sample_count");
  fields["source_chars"] = source_chars;
  fields["elapsed_ms"] = elapsed_ms;
  fields["budget_seconds"] = number(budget);
  fields["calibration_factor"] = number(budget > 0 ? static_cast<double>(elapsed_ms) / 1000.0 / budget : 0.0);
  fields["outcome"] = "admitted";
  fields["reason_code"] = identity.route == "cloud" ? "cloud_summary_committed" : "local_summary_committed";
  journal("summary_eta_sample", context, std::move(fields));
  return count;
}

// Corrects the estimated total from elapsed seconds t and finished fraction p. The state changes
// only when an update is accepted, and before holds the estimate from ahead of the call.
Revision revise_estimate(RevisionState& state, double t, double p) {
  Revision r{false, state.estimate_seconds};
  if (!std::isfinite(t) || !std::isfinite(p)) return r;
  p = std::clamp(p, 0.0, 1.0);
  // Early progress says little, so nothing happens before 20 s or 5 percent. After that the
  // fraction must have grown by 0.02 since the last accepted update, so repeated or falling values
  // are ignored.
  if (t < 20 || p < 0.05 || p < state.last_fraction + 0.02) return r;
  state.last_fraction = p;
  const double e = state.estimate_seconds;
  // t / p is the total if the pace holds. With an estimate of 100, t = 60 and p = 0.4 it is 150,
  // limited to 140; going half the way gives 120.
  const double projection = std::clamp(t / p, 0.6 * e, 1.4 * e);
  const double candidate = e + (projection - e) * 0.5;
  // From the halfway point on, the projection may shorten the estimate but no longer lengthen it.
  double next = p < 0.5 ? candidate : std::min(candidate, e);
  // Applied last, so it outranks the rule above: the total stays at least one second ahead of the
  // time already spent, even if that raises a late estimate.
  next = std::max(next, t + 1);
  state.estimate_seconds = next;
  // Reports whether the move is worth showing, at least 5 percent. Going from 100 to 103 is stored
  // in the state but not flagged; the floor of 1.0 avoids dividing by a tiny estimate.
  r.changed = std::abs(r.before - next) / std::max(r.before, 1.0) >= 0.05;
  return r;
}

}  // namespace summary_eta
