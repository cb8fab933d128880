/*
 * Decides which speech model transcribes batches and whether its files can be used. Verification
 * walks a model's asset list under one process-wide lock, comparing size and then SHA-256, and
 * remembers the stamp of a file that passed so that the next check skips the hash. The choice of a
 * model is built on top: a stored override, else a recommendation for the language, else a fixed
 * fallback, with another verified model stepping in when the candidate is not usable.
 */
#include "model_catalog/speech_models.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/poison_mutex.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "locale/language_tag.h"
#include "locale/locale_state.h"
#include "model_catalog/speech_entry.h"
#include "model_documents/model_documents.h"
#include "storage/sqlite.h"
#include "workspace/settings_route.h"

namespace model_catalog {

namespace fs = std::filesystem;
using core::json::member;
using core::json::Value;

namespace {

// A cheap sign that a file is unchanged since it was hashed. A difference in size, seconds or
// nanoseconds makes the stamps unequal and forces a new hash.
struct Stamp {
  uint64_t size = 0;
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const Stamp&) const = default;
};

// Files whose content matched their digest, for the life of the process. Nothing is erased: an
// outdated entry fails the stamp comparison and is overwritten after the next successful hash.
struct VerifiedCache {
  core::PoisonableMutex mu;
  std::map<fs::path, Stamp> entries;  // guarded by mu
};
VerifiedCache& verified_cache() {
  static VerifiedCache c;
  return c;
}

// Held by whoever hashes speech model files; guards no data.
core::PoisonableMutex& speech_hash_lock() {
  static core::PoisonableMutex mu;
  return mu;
}

// Only a literal false hides a model; an entry without the member is visible.
bool visible(const Value& m) { return !(member(m, "choice_visible") == false); }

bool lists(const Value& list, std::string_view code) {
  if (!list.is_array()) return false;
  for (const Value& v : list)
    if (core::json::as_string(v) == code) return true;
  return false;
}

// A missing or non-string setting behaves like "follow-interface", which resolves against the
// given locale.
std::string transcription_language(const Value& prefs, std::string_view locale) {
  const auto setting = core::json::as_string(member(prefs, "transcription_language"));
  return locale::resolve_language_code(setting.value_or("follow-interface"), locale);
}

bool verifies(std::string_view id) { return verify_speech_model(id, local_ai_models::always_continue).has_value(); }

core::Status verify_asset(const fs::path& dir, const Value& asset, const local_ai_models::ContinueCheck& check) {
  const auto file = core::json::as_string(member(asset, "file"));
  if (!file) return core::fail("Missing asset filename");
  const fs::path path = dir / std::string(*file);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail("Model is not downloaded");
  const Value& bytes = member(asset, "bytes");
  // The size may be stored as a signed or an unsigned JSON integer; a negative or non-integer one
  // is rejected before the unsigned read below.
  if (!bytes.is_number_unsigned() && !(bytes.is_number_integer() && bytes.get<int64_t>() >= 0))
    return core::fail("Model file has an unexpected size; retry download");
  if (static_cast<uint64_t>(st.st_size) != bytes.get<uint64_t>())
    return core::fail("Model file has an unexpected size; retry download");
  // Taken before hashing: if the file changes while it is read, the stored stamp is the older one
  // and the next check hashes again.
  const Stamp stamp{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  {
    // The cache lock is held for the look-up only, not during the hash, which can take long on a
    // large file.
    auto guard = TRY(verified_cache().mu.lock());
    auto it = verified_cache().entries.find(path);
    if (it != verified_cache().entries.end() && it->second == stamp) return {};
  }
  const std::string digest = TRY(local_ai_models::sha256_file(path, check));
  if (digest != core::json::as_string(member(asset, "sha256")).value_or(""))
    return core::fail("Model failed SHA-256 verification; retry download");
  auto guard = TRY(verified_cache().mu.lock());
  verified_cache().entries[path] = stamp;
  return {};
}

}  // namespace

bool is_whisper_model(std::string_view id) {
  auto entry = speech_model_entry(id);
  return entry && member(*entry, "runtime") == "whisper";
}

bool is_batch_model(std::string_view id) {
  for (const Value& m : model_documents::built_in_speech_models())
    if (core::json::as_string(member(m, "id")) == id) return member(m, "role") == "batch" && visible(m);
  return false;
}

core::Result<fs::path> speech_model_dir(std::string_view id) {
  // Called only to fail on an unknown id; the folder itself does not depend on the id.
  TRY(speech_model_entry(id));
  return TRY(local_ai_models::model_storage_root()) / "models" / "whisper";
}

core::Result<fs::path> verify_speech_model(std::string_view id, const local_ai_models::ContinueCheck& check) {
  if (check) TRY(check());
  // Polls instead of blocking, so that a caller waiting behind another hash can still be stopped
  // by `check` about every 20 ms.
  for (;;) {
    auto attempt = speech_hash_lock().try_lock();
    if (!attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (check) TRY(check());
      continue;
    }
    // The attempt has two layers: an empty one means the lock is taken, an error inside it means
    // the lock cannot be used.
    if (!*attempt) return std::unexpected(attempt->error());
    // Held until the function returns. A second caller for the same files then finds their stamps
    // cached and skips the hash.
    auto held = std::move(**attempt);
    const Value entry = TRY(speech_model_entry(id));
    const fs::path dir = TRY(speech_model_dir(id));
    const Value& assets = member(entry, "assets");
    if (!assets.is_array()) return core::fail("Invalid asset inventory");
    for (const Value& asset : assets) TRY(verify_asset(dir, asset, check));
    return dir;
  }
}

std::optional<std::string> stored_batch_override(const Value& prefs) {
  auto id = core::json::as_string(member(prefs, "batch_model_override"));
  if (id && is_batch_model(*id)) return std::string(*id);
  return std::nullopt;
}

std::string candidate_batch_model(const Value& prefs, std::string_view locale) {
  if (auto fixed = stored_batch_override(prefs)) return *fixed;
  const std::string language = transcription_language(prefs, locale);
  for (const Value& m : model_documents::built_in_speech_models())
    if (member(m, "role") == "batch" && visible(m) && lists(member(m, "recommended_for"), language))
      return std::string(*core::json::as_string(member(m, "id")));
  return std::string(kFallbackBatchModel);
}

BatchChoice effective_batch_model(const Value& prefs, std::string_view locale, const SpeechVerifier& verify_in) {
  const SpeechVerifier verify = verify_in ? verify_in : SpeechVerifier(verifies);
  const std::string candidate = candidate_batch_model(prefs, locale);
  // A stored override is returned without being verified, even if its files are missing; only an
  // unfixed candidate can be replaced.
  if (stored_batch_override(prefs) || verify(candidate)) return {candidate, false};
  const std::string language = transcription_language(prefs, locale);
  for (const Value& m : model_documents::built_in_speech_models()) {
    const auto id = core::json::as_string(member(m, "id"));
    if (!id || *id == candidate || member(m, "role") != "batch" || !visible(m)) continue;
    // With the language "auto", a model also qualifies by listing "auto" among its language
    // options.
    const bool speaks = lists(member(m, "languages"), language) ||
                        (language == "auto" && lists(member(m, "language_options"), "auto"));
    if (speaks && verify(*id)) return {std::string(*id), true};
  }
  // Nothing else verifies, so the candidate is named anyway and is not marked as a fallback.
  return {candidate, false};
}

core::Status validate_batch_model(std::string_view id) {
  if (!is_batch_model(id)) return core::fail(std::string(kChooseBatchModel));
  TRY(verify_speech_model(id, local_ai_models::always_continue));
  auto executable = TRY(local_ai_runtime::ProgramSpeechRuntimeHost().runtime_executable());
  if (!executable) return core::fail(std::string(kAsrRuntimeNotInstalled));
  return {};
}

std::string select_batch_model() {
  auto root = local_ai_models::data_root();
  if (!root) return std::string(kFallbackBatchModel);
  auto conn = storage::Connection::open((*root / "voice.sqlite3").string());
  if (!conn) return std::string(kFallbackBatchModel);
  const Value prefs = workspace::read_preferences(*conn);
  return effective_batch_model(prefs, locale::current_locale()).id;
}

}  // namespace model_catalog
