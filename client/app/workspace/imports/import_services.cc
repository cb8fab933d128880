/*
 * Keeps one process-wide set of service callbacks and routes the import code's calls through it.
 * Setting the services replaces the whole set, and each call takes its own snapshot first, so a
 * replacement does not disturb a call already running. A callback left empty leads to a built-in
 * fallback or to an error, depending on the call.
 */
#include "workspace/imports/import_services.h"

#include <mutex>

#include "core/journal.h"
#include "media_import/media_import.h"
#include "workspace/settings_route.h"
#include "workspace_database/memo_queries.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {
std::mutex g_import_mu;
std::shared_ptr<const ImportServices> g_import_services = std::make_shared<ImportServices>();
}  // namespace

// The new set is built before the lock is taken, so the lock covers just the pointer swap. Fields
// left empty in the argument are empty afterwards; nothing is merged from the previous set.
void set_import_services(ImportServices services) {
  auto next = std::make_shared<const ImportServices>(std::move(services));
  std::lock_guard lock(g_import_mu);
  g_import_services = std::move(next);
}

std::shared_ptr<const ImportServices> import_services() {
  // The lock covers copying the pointer, not the use of the callbacks, so a callback may call back
  // into these functions without deadlocking on it.
  std::lock_guard lock(g_import_mu);
  return g_import_services;
}

namespace import_calls {

core::Result<ProbedDuration> validate_import_file(const fs::path& file, std::string_view import_id) {
  auto s = import_services();
  if (s->validate_import_file) return s->validate_import_file(file, import_id);
  const auto admitted = TRY(media_import::admit_media_file(file, import_id, media_import::decoded_copy_path(file)));
  // An absent length becomes known = false with 0 seconds, which keeps it apart from a measured
  // length of 0.
  return ProbedDuration{admitted.seconds.has_value(), admitted.seconds.value_or(0), admitted.decoded_copy};
}

bool canonical_template_id(std::string_view template_id, const Value& preferences) {
  auto s = import_services();
  if (s->canonical_template_id) return s->canonical_template_id(template_id, preferences);
  auto catalog = workspace::settings_catalog();
  // With no check installed in the catalogue either, every id is refused, and choose_template then
  // falls back to its fixed template.
  return catalog->canonical_template_id && catalog->canonical_template_id(template_id, preferences);
}

core::Result<Value> read_preferences(storage::Connection& writer) {
  auto s = import_services();
  if (s->read_preferences) return s->read_preferences(writer);
  return workspace::read_preferences(writer);
}

core::Result<Value> submit_processing(const std::string& memo_id, const Value& options) {
  auto s = import_services();
  // submit_or_warn turns this error into a warning on the memo that is already saved.
  if (!s->submit_processing) return core::fail("The processing service is not running");
  return s->submit_processing(memo_id, options);
}

core::Result<bool> reconcile_publication_receipt(const fs::path& audio, std::string_view sha256) {
  auto s = import_services();
  // Installed with the recorder services; without them no receipt can confirm the audio.
  if (!s->reconcile_publication_receipt) return core::fail("Recorder publication receipts are not available");
  return s->reconcile_publication_receipt(audio, sha256);
}

core::Result<Value> claim_import_audio(const fs::path& file, int fd) {
  auto s = import_services();
  // Installed with the recorder services; the recorder's identity checks are the only owner.
  if (!s->claim_import_audio) return core::fail(std::string(kImportOwnershipUnavailable));
  return s->claim_import_audio(file, fd);
}

void remove_owned_import(std::optional<Value>& slot) {
  auto s = import_services();
  if (s->remove_owned_import) return s->remove_owned_import(slot);
  slot.reset();
}

core::Status require_import_ownership() {
  auto s = import_services();
  // Both are needed together: a claim without a way to remove the file could not be undone.
  if (!s->claim_import_audio || !s->remove_owned_import) return core::fail(std::string(kImportOwnershipUnavailable));
  return {};
}

}  // namespace import_calls

core::Status check_duplicate_name(storage::Connection& conn, std::string_view source_name,
                                  std::string_view import_id) {
  return media_import::reject_duplicate_name(conn, source_name, import_id);
}

}  // namespace workspace
