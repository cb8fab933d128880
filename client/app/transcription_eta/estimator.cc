/*
 * Predicts how long a transcription will take and learns from finished runs. An estimate
 * multiplies a fixed linear budget by the median ratio of measured to budgeted time from the
 * profile's stored samples, or by a constant factor when there are no usable ones. Recording a run
 * loads the history, appends the sample and replaces the file through a write temp, a candidate
 * and two renames. Loading can itself repair files, so both paths hold history_lock() from the
 * load until they are done with the files. Outcomes are also written as events.
 */
#include "transcription_eta/estimator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/digest.h"
#include "shared_objects/service_slots.h"

namespace transcription_eta {

namespace {

// Profile keys name the platform the measurements were taken on.
constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Multiplier used while no usable measurement exists; a budget of 36 seconds is then announced as
// 46.8 seconds.
constexpr double kPriorFactor = 1.3;

// Linear cost of a model: a is in seconds per run, b in seconds per second of audio.
struct Prior {
  double a, b;
};
Prior prior_of(std::string_view model) {
  if (model == "small-q5_1") return {7.0, 0.07};
  if (model == "large-v3-turbo-q5_0") return {12.0, 0.084};
  // A model id not listed above gets the largest costs of the table, so an unknown model is
  // estimated long rather than short.
  return {13.0, 0.137};
}

// Decides whether a measurement may enter the history or the calibration. Both values have their
// own range, and the processing time per audio second must lie between 0.001 and 360. For example,
// 60 seconds of audio in 30000 ms gives 0.5 and passes, while 10 seconds of audio in 4000000 ms
// gives 400 and is refused.
bool admitted(double x, uint64_t t) {
  if (!std::isfinite(x) || x < 0.1 || x > 43200 || t < 1 || t > 604'800'000) return false;
  const double ratio = (static_cast<double>(t) / 1000) / x;
  return std::isfinite(ratio) && ratio >= 0.001 && ratio <= 360;
}

// Sets the three profile members on top of the caller's event fields. The overlap flag is false
// both for a serial pass and for one that did not run.
nlohmann::json profile_fields(const TranscriptionEtaProfile& p, nlohmann::json fields) {
  fields["model_id"] = p.model_id;
  fields["speaker_overlap"] = p.speaker_pass == EtaSpeakerPass::Overlapped;
  fields["backend"] = backend_name(p.speaker_backend);
  return fields;
}

core::Result<fs::path> slot_root() {
  auto r = shared_objects::model_storage_root();
  if (!r) return std::unexpected(r.error());
  return fs::path(*r);
}

// JSON has no form for NaN or infinity, so such a duration is journalled as null.
nlohmann::json seconds_or_null(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }

HistoryWriteError write_error(std::string message, std::string reason, bool preserved,
                              std::optional<int> code = std::nullopt) {
  HistoryWriteError e{std::move(message), std::nullopt, std::move(reason), preserved};
  // The error type holds an unsigned code, so a negative one is left out instead of wrapping to a
  // huge number.
  if (code && *code >= 0) e.system_error_code = static_cast<uint32_t>(*code);
  return e;
}

// A failed check counts as present, so a commit stops rather than risk replacing a file it could
// not see.
bool exists_or_unknown(const fs::path& p) {
  auto e = path_exists(p);
  return !e || *e;
}

}  // namespace

// These names are hashed into profile_key as well as journalled; changing one would detach the
// samples already stored under the old key.
std::string_view backend_name(EtaSpeakerBackend b) {
  switch (b) {
    case EtaSpeakerBackend::SherpaOnnx: return "sherpa-onnx";
    case EtaSpeakerBackend::DiarizeHelper: return "diarize";
    case EtaSpeakerBackend::None: break;
  }
  return "none";
}

// Hashes everything that makes runs comparable into the key of the history's profile map. A new
// installation id, model, runtime, platform or backend therefore starts a calibration of its own.
std::string profile_key(const TranscriptionEtaProfile& p, std::string_view installation_id) {
  // Serial speaker passes get their own tag because their budget differs; an overlapped pass and a
  // profile without a speaker backend use the plain one.
  const bool serial = p.speaker_backend != EtaSpeakerBackend::None && p.speaker_pass == EtaSpeakerPass::Serial;
  const std::string_view parts[] = {serial ? "transcription-eta-profile-v2-serial" : "transcription-eta-profile-v2",
                                    installation_id, p.model_id, p.runtime, kPlatform, kArch, p.backend_preference,
                                    backend_name(p.speaker_backend)};
  core::Sha256 h;
  for (auto part : parts) {
    uint8_t len[8];
    uint64_t n = part.size();
    // Each part is preceded by its length as eight little-endian bytes. Without it the parts "ab",
    // "c" and "a", "bc" would feed the same bytes to the hash.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
    h.update(std::span<const uint8_t>(len, 8));
    h.update(part);
  }
  return h.finish_hex();
}

// Expected seconds before calibration. With large-v3-turbo-q5_0, SherpaOnnx and 100 seconds of
// audio, the model takes 12 + 8.4 and one second is added at the end. An overlapped speaker pass
// adds 100 * (0.21 - 0.084) + 2 = 14.6, for a total of 36; a serial one adds 23, for 44.4.
double budget(const TranscriptionEtaProfile& p, double x) {
  const Prior pr = prior_of(p.model_id);
  double s = 0;
  if (p.speaker_backend != EtaSpeakerBackend::None) {
    const double r = p.speaker_backend == EtaSpeakerBackend::SherpaOnnx ? 0.21 : 0.06;
    // An overlapped pass is charged only for the part of its rate that exceeds the model's own.
    // The clamp matters for DiarizeHelper, where 0.06 - 0.084 would be negative; only the fixed 2
    // seconds remain then.
    s = x * std::max(r - (p.speaker_pass == EtaSpeakerPass::Overlapped ? pr.b : 0.0), 0.0) + 2;
  }
  double v = pr.a + pr.b * x;
  v += s;
  v += 1;
  return v;
}

// Turns stored runs into ratios of measured to budgeted seconds. Each sample is tested again
// because the history admits more than admitted() does. The budget is at least the model's fixed
// cost, so the division never meets zero. A run of 72 seconds against a budget of 36 gives 2.0.
std::vector<double> calibration_factors(const TranscriptionEtaProfile& p, const std::vector<Sample>& samples) {
  std::vector<double> out;
  for (const auto& s : samples)
    if (admitted(s.audio_seconds, s.elapsed_ms))
      out.push_back((static_cast<double>(s.elapsed_ms) / 1000) / budget(p, s.audio_seconds));
  return out;
}

// Returns nothing only for an unusable audio duration. A missing, corrupt or unreachable history
// still gives an estimate, made from the prior factor.
std::optional<TranscriptionEtaEstimate> estimate(const core::Result<fs::path>& root, const TranscriptionEtaProfile& p,
                                                 const EtaTaskIds& ids, double x) {
  if (!std::isfinite(x) || x < 0.1 || x > 43200) {
    record_event("transcription_eta_lookup", ids,
                 profile_fields(p, {{"stage", "organize"},
                                    {"outcome", "missing"},
                                    {"reason_code", "invalid_audio_duration"},
                                    {"duration_seconds", seconds_or_null(x)},
                                    {"sample_count", 0},
                                    {"real_sample_count", 0},
                                    {"assumed_sample_count", 0},
                                    {"calculation_sample_count", 0}}));
    return std::nullopt;
  }
  std::string state;
  std::vector<double> factors;
  {
    // The lock covers the load as well, since load_history may rename or remove files. It is
    // released before the calculation and the event.
    std::lock_guard lock(history_lock());
    HistoryLookup l = load_history(root, ids);
    state = l.state;
    // A fresh history has a new installation id and no profiles, so the lookup below misses and
    // the prior applies; state still tells the event what was found on disk.
    const History h = l.history ? std::move(*l.history) : fresh_history();
    auto it = h.profiles.find(profile_key(p, h.installation_id));
    if (it != h.profiles.end()) factors = calibration_factors(p, it->second);
  }
  const double b = budget(p, x);
  std::string source = "budget_prior";
  double factor = kPriorFactor;
  uint64_t real = 0;
  if (!factors.empty()) {
    // strong_order is a total order over doubles, which keeps the comparator valid for std::sort
    // whatever the values are.
    std::sort(factors.begin(), factors.end(), [](double l, double r) { return std::strong_order(l, r) < 0; });
    const size_t n = factors.size();
    // An odd count takes the middle value, an even one the mean of the two middle ones: 0.8, 1.0,
    // 1.5 gives 1.0, and 0.8, 1.2 also gives 1.0. One extreme run among several hardly moves the
    // result.
    const double median = n % 2 ? factors[n / 2] : (factors[n / 2 - 1] + factors[n / 2]) * 0.5;
    // A median above 20, or one that pushes the estimate past 604800 seconds, is not used. The
    // prior factor then stays in force and real stays 0, so the samples are not credited in the
    // result.
    if (std::isfinite(median) && median > 0 && median <= 20 && b * median <= 604800) {
      source = "profile_calibration";
      factor = median;
      real = n;
    } else {
      source = "unusable_calibration";
    }
  }
  // Without real samples the prior counts as one assumed sample, so samples is at least 1.
  TranscriptionEtaEstimate e{b * factor, real, real == 0 ? 1u : 0u, std::max<uint64_t>(real, 1)};
  record_event("transcription_eta_lookup", ids,
               profile_fields(p, {{"stage", "organize"},
                                  {"outcome", "hit"},
                                  {"reason_code", source},
                                  {"duration_seconds", x},
                                  {"eta_seconds", e.eta_seconds},
                                  {"budget_seconds", b},
                                  {"calibration_factor", factor},
                                  {"sample_count", e.samples},
                                  {"real_sample_count", e.real_samples},
                                  {"assumed_sample_count", e.assumed_samples},
                                  {"calculation_sample_count", e.samples},
                                  {"history_state", state}}));
  return e;
}

// Adds one finished run to its profile and returns the number of samples the profile now holds.
// Bad input is refused before any file is touched, and a failed commit leaves the caller with an
// error and a journalled reason.
core::Result<uint64_t> record_sample(const core::Result<fs::path>& root, const TranscriptionEtaProfile& p,
                                     const EtaTaskIds& ids, uint64_t elapsed_ms, double x) {
  auto reject = [&](std::string reason, std::string text, nlohmann::json fields) -> core::Result<uint64_t> {
    fields["stage"] = "organize";
    fields["outcome"] = "rejected";
    fields["reason_code"] = reason;
    // Counts the caller did not supply are filled with 0, so every rejection event has the same
    // count members.
    for (const char* k : {"sample_count", "real_sample_count", "assumed_sample_count"})
      if (!fields.contains(k)) fields[k] = 0;
    record_event("transcription_eta_sample", ids, profile_fields(p, std::move(fields)));
    return core::fail(std::move(text));
  };
  // With a speaker backend set, the budget and the key depend on how the pass ran, so a run whose
  // pass did not happen cannot be compared with them.
  if (p.speaker_backend != EtaSpeakerBackend::None && p.speaker_pass == EtaSpeakerPass::NotRun)
    return reject("speaker_pass_not_run", "speaker_pass_not_run", {{"elapsed_ms", elapsed_ms}});
  if (!admitted(x, elapsed_ms))
    return reject("invalid_sample", "invalid_transcription_eta_sample",
                  {{"duration_seconds", seconds_or_null(x)}, {"elapsed_ms", elapsed_ms}});
  size_t before = 0, after = 0;
  std::expected<void, HistoryWriteError> committed;
  std::string state;
  {
    std::unique_lock lock(history_lock());
    HistoryLookup l = load_history(root, ids);
    state = l.state;
    if (l.history) {
      History h = std::move(*l.history);
      const std::string key = profile_key(p, h.installation_id);
      // Moving the key to the end makes the order run from least to most recently recorded. The
      // loop below therefore evicts the profile that has gone longest without a new run, and its
      // samples with it.
      std::erase(h.profile_order, key);
      h.profile_order.push_back(key);
      while (h.profile_order.size() > kMaxProfiles) {
        h.profiles.erase(h.profile_order.front());
        h.profile_order.erase(h.profile_order.begin());
      }
      auto& samples = h.profiles[key];
      std::erase_if(samples, [](const Sample& s) { return !storable(s); });
      before = samples.size();
      // Makes room for exactly one more: the newest kMaxSamples - 1 entries stay and the new run
      // goes last, so the list never exceeds kMaxSamples.
      if (samples.size() >= kMaxSamples) samples.erase(samples.begin(), samples.end() - (kMaxSamples - 1));
      samples.push_back({x, elapsed_ms});
      after = samples.size();
      committed = commit_history(root, h, ids);
    }
  }
  // Must come before the test of committed: without a history no commit ran, and committed still
  // has its default value, which means success.
  if (state == "unsupported_version" || state == "corrupt_history")
    return reject(state, state == "unsupported_version" ? "unsupported_transcription_eta_history_version"
                                                        : "corrupt_transcription_eta_history",
                  {{"duration_seconds", x}, {"elapsed_ms", elapsed_ms}});
  if (!committed) {
    const auto& e = committed.error();
    auto code = [&](bool low) -> nlohmann::json {
      if (!e.system_error_code) return nullptr;
      // The second code is the low 16 bits of the first; 0x12345 is reported as 0x2345.
      return low ? (*e.system_error_code & 0xFFFFu) : *e.system_error_code;
    };
    record_event("transcription_eta_sample", ids,
                 profile_fields(p, {{"stage", "organize"},
                                    {"outcome", "rejected"},
                                    {"reason_code", "history_write_failed"},
                                    {"duration_seconds", x},
                                    {"elapsed_ms", elapsed_ms},
                                    {"sample_count", before},
                                    {"real_sample_count", before},
                                    {"assumed_sample_count", 0},
                                    {"candidate_preserved", e.candidate_preserved},
                                    {"history_recovery_state", e.reason_code},
                                    {"system_error_code", code(false)},
                                    {"win32_error_code", code(true)}}));
    return core::fail(e.message);
  }
  record_event("transcription_eta_sample", ids,
               profile_fields(p, {{"stage", "organize"},
                                  {"outcome", "admitted"},
                                  {"reason_code", "local_transcription_committed"},
                                  {"duration_seconds", x},
                                  {"elapsed_ms", elapsed_ms},
                                  {"sample_count", after},
                                  {"real_sample_count", after},
                                  {"assumed_sample_count", 0}}));
  return after;
}

// A storage root that cannot be determined is passed on as an error value; the estimate then rests
// on the prior.
std::optional<TranscriptionEtaEstimate> estimate(const TranscriptionEtaProfile& p, const EtaTaskIds& ids, double x) {
  return estimate(slot_root(), p, ids, x);
}

// With a failed storage root an acceptable sample gets as far as commit_history, which refuses it
// as storage_unavailable.
core::Result<uint64_t> record_sample(const TranscriptionEtaProfile& p, const EtaTaskIds& ids, uint64_t elapsed_ms,
                                     double x) {
  return record_sample(slot_root(), p, ids, elapsed_ms, x);
}

// Clears the write temp's name for the next commit. An absent temp is fine, and an unparsable one
// of bounded size is moved to quarantine. One that holds a readable history or an unsupported
// version is left alone and blocks the commit, since it may contain data worth keeping.
std::expected<void, HistoryWriteError> check_write_temp(const fs::path& canonical, const EtaTaskIds& ids) {
  const fs::path temp = companion(canonical, "json.pending.tmp");
  auto e = path_exists(temp);
  if (!e)
    return std::unexpected(write_error("Transcription ETA write temp check failed: " + e.error().message,
                                       "candidate_temp_cleanup_failed", true, e.error().code));
  if (!*e) return {};
  HistoryLookup l = read_history_file(temp);
  // The temp disappeared between the check and the read, which leaves the name free as well.
  if (l.state == "no_history") return {};
  if (l.state == "corrupt_history") {
    struct stat st {};
    // Corrupt also covers links, directories and oversized files; those are not moved and end in
    // the conflict error below.
    if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kFileBound) {
      auto q = quarantine_file(temp, companion(canonical, "json.pending.tmp.incomplete"),
                               "transcription ETA incomplete-write-temp quarantine is full of protected files");
      if (!q)
        return std::unexpected(write_error("Transcription ETA incomplete write temp quarantine failed: " + q.error().message,
                                           "candidate_temp_cleanup_failed", true, q.error().code));
      record_recovery(RecoveryReport{*q ? "candidate_temp_quarantined_recycled" : "candidate_temp_quarantined", "applied",
                                     false, true, false, std::nullopt},
                      ids);
      return {};
    }
  }
  return std::unexpected(write_error("Transcription ETA history write temp is unresolved", "candidate_temp_conflict", true));
}

// Success means the canonical file was read back and equals history. The history must already be
// in the form parse_history produces, within its sample and profile limits, or that comparison
// fails after the file has been replaced.
std::expected<void, HistoryWriteError> commit_history(const core::Result<fs::path>& root, const History& history,
                                                      const EtaTaskIds& ids) {
  if (!root) return std::unexpected(write_error(root.error().message, "storage_unavailable", false));
  const fs::path canonical = *root / kHistoryName;
  const fs::path dir = canonical.parent_path();
  if (dir.empty())
    return std::unexpected(write_error("Transcription ETA history has no parent directory", "storage_unavailable", false));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(write_error("Transcription ETA history directory creation failed: " + core::os_error_text(ec.value()),
                                       "storage_unavailable", false, ec.value()));
  const std::string bytes = serialize(history);
  if (bytes.size() > kFileBound)
    return std::unexpected(write_error("Transcription ETA history exceeded its size bound", "candidate_size_rejected", false));
  const fs::path candidate = companion(canonical, "json.pending");
  const fs::path backup = companion(canonical, "json.backup");
  const fs::path temp = companion(canonical, "json.pending.tmp");
  // The renames below would replace an existing candidate, which may be the only copy of an
  // earlier run. It has to be settled by recover_history first.
  if (exists_or_unknown(candidate))
    return std::unexpected(write_error("Transcription ETA history has an uncommitted candidate", "candidate_retained", true));
  if (exists_or_unknown(backup))
    return std::unexpected(write_error("Transcription ETA history has an unresolved backup", "backup_unresolved", false));
  TRY(check_write_temp(canonical, ids));

  // O_EXCL makes creation fail if the name was taken after the check, and O_NOFOLLOW refuses a
  // symbolic link, so the bytes go to a newly created file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(write_error("Transcription ETA history candidate creation failed: " + core::os_error_text(err),
                                       "candidate_write_failed", false, err));
  }
  size_t off = 0;
  int err = 0;
  // write may take fewer bytes than offered, so the loop continues from the new offset; an
  // interrupted call is repeated.
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the renames; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0)
    return std::unexpected(write_error("Transcription ETA history candidate write failed; candidate preserved: " +
                                           core::os_error_text(err),
                                       "candidate_write_failed", true, err));
  // The candidate name is given only to a completely written file. If the process stops before the
  // next rename, recover_history finds the candidate and promotes it on a later load.
  fs::rename(temp, candidate, ec);
  if (ec)
    return std::unexpected(write_error("Transcription ETA history candidate publication failed: " + core::os_error_text(ec.value()),
                                       "candidate_publish_failed", exists_or_unknown(temp), ec.value()));
  fs::rename(candidate, canonical, ec);
  if (ec) {
    const int code = ec.value();
    // Recovery tries the promotion again. Its report gets the code of the rename that failed here,
    // and the content of the canonical file then decides whether the commit succeeded after all.
    auto r = recover_history(canonical);
    if (r) {
      if (code >= 0) r->system_error_code = static_cast<uint32_t>(code);
      record_recovery(*r, ids);
    }
    if (!published_matches(canonical, history))
      return std::unexpected(write_error("Transcription ETA history replacement failed: " + core::os_error_text(code),
                                         r ? r->reason_code : "replacement_failed", exists_or_unknown(candidate), code));
  }
  if (!published_matches(canonical, history)) {
    auto still = path_exists(candidate);
    return std::unexpected(write_error("Transcription ETA history replacement did not publish the exact candidate",
                                       "candidate_promotion_failed", still && *still));
  }
  // The new canonical is already confirmed, so a backup that cannot be removed is only reported
  // and the commit still succeeds.
  fs::remove(backup, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    record_recovery(RecoveryReport{"candidate_promoted_backup_cleanup_failed", "blocked", false, false, false,
                                   static_cast<uint32_t>(ec.value())},
                    ids);
  return {};
}

}  // namespace transcription_eta
