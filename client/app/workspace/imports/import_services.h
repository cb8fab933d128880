#pragma once
// What the imports use of other subsystems, registered by those subsystems at start-up (tests
// install their own and restore the old set). Diagnostics and analytics left empty record nothing.
// The media check and the processing submission left empty answer a clear error, so an import
// without them fails instead of passing a file unchecked.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

using core::json::Value;

struct ProbedDuration {
  bool known = false;
  double seconds = 0;
  // The recording's audio when it is not the upload itself: what decodes of it, counted above.
  std::filesystem::path audio;
};

struct ImportServices {
  // media_import::validate_import_file (file, import id): the probed duration or the refusal.
  // Where the upload does not decode whole, its decoded audio is written beside it (`audio`).
  std::function<core::Result<ProbedDuration>(const std::filesystem::path&, std::string_view import_id)>
      validate_import_file;
  // summaries::canonical_template_id. Empty: the settings catalogue's.
  std::function<bool(std::string_view template_id, const Value& preferences)> canonical_template_id;
  // model_catalog::read_preferences on the writer. Empty: workspace::read_preferences.
  std::function<core::Result<Value>(storage::Connection&)> read_preferences;
  // pipeline::submit_processing_request (memo id, "generate", options, flag clear).
  std::function<core::Result<Value>(const std::string& memo_id, const Value& options)> submit_processing;
  // pipeline::resume_automatic_processing, started detached. Empty: nothing is started.
  std::function<void()> resume_automatic_processing;

  // Diagnostics and analytics; none of them fails towards the caller.
  std::function<void(const std::string& id, std::string_view kind, uint64_t bytes)> record_import_begin;
  std::function<void(const std::string& id)> record_import_cancelled;
  std::function<void(const std::string& id, std::string_view reason, const std::string& message)>
      record_import_failed;
  std::function<void(const std::string& id, const std::string& operation_id, uint64_t bytes)>
      record_import_committed;
  std::function<void(const std::string& key, std::string_view outcome, uint64_t bytes,
                     std::optional<double> audio_seconds, std::string_view format,
                     std::string_view error_code)>
      finish_import;

  // Recorder files. external_recorder::files::reconcile_publication_receipt (audio path, expected
  // SHA-256 or empty): confirmed or not; an error counts as not confirmed.
  std::function<core::Result<bool>(const std::filesystem::path&, std::string_view sha256)>
      reconcile_publication_receipt;
  // external_recorder::files::record_import_ownership (new file, its open descriptor). Empty: the
  // import is refused with kImportOwnershipUnavailable, since nothing could remove its partial
  // audio safely.
  std::function<core::Result<Value>(const std::filesystem::path&, int fd)> claim_import_audio;
  // external_recorder::files::clean_up_partial_import (slot). Empty: the slot is emptied and the
  // file kept (no record can have been made without the claim above).
  std::function<void(std::optional<Value>& slot)> remove_owned_import;
};

void set_import_services(ImportServices services);
// The current snapshot; never null.
std::shared_ptr<const ImportServices> import_services();

// Calls through the snapshot with the behaviour documented above for empty services.
namespace import_calls {
core::Result<ProbedDuration> validate_import_file(const std::filesystem::path& file,
                                                  std::string_view import_id);
bool canonical_template_id(std::string_view template_id, const Value& preferences);
core::Result<Value> read_preferences(storage::Connection& writer);
core::Result<Value> submit_processing(const std::string& memo_id, const Value& options);
core::Result<bool> reconcile_publication_receipt(const std::filesystem::path& audio, std::string_view sha256);
core::Result<Value> claim_import_audio(const std::filesystem::path& file, int fd);
void remove_owned_import(std::optional<Value>& slot);
// kImportOwnershipUnavailable unless both ownership calls are installed: checked before the audio
// file is created, so a refused import leaves no file behind.
core::Status require_import_ownership();
}  // namespace import_calls

inline constexpr std::string_view kImportOwnershipUnavailable = "Recorder import ownership is not available";

// media_import::check_duplicate_name: "import_duplicate_name" (after its journal event) when a
// memo with that source name exists.
core::Status check_duplicate_name(storage::Connection& conn, std::string_view source_name,
                                  std::string_view import_id);

}  // namespace workspace
