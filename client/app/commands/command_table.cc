/*
 * Ties each command name the page may call to where it runs, which parameters it reads and which
 * handler serves it. make_index sorts the table rows by name length while the program is built,
 * and find_command uses that index to compare a name with only the rows of its own length.
 * dispatch_command takes the row found and picks the thread from it, then run_command reads the
 * arguments by it and calls our own body or the handler. Everything here is constant data, so
 * lookups need no lock and a returned row stays valid while a task still holds it.
 */
#include "commands/command_table.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "local_ai/hardware_profile_record.h"

namespace commands {

namespace {

using K = ParamKind;

// Each array lists one command's parameters in reading order, so moving an entry changes which
// argument is read first. CommandSpec::params is only a span over the array; the arrays sit at
// namespace scope so that they live as long as the table. A command without parameters has no
// array and uses {} in its row.
constexpr Param p_disk_space_check[] = {{"requiredBytes", K::U64}};
constexpr Param p_voice_batch_selection_receipt[] = {{"model", K::Text}, {"operationId", K::Text}, {"outcome", K::Text}, {"elapsedMs", K::U64}, {"reasonCode", K::OptText}};
// The kind is limited to the two names of CopyKind, while memoId is plain text: a value that is
// not a UUID passes as far as the journal step, which then leaves it out.
constexpr Param p_voice_copy_text[] = {{"app", K::App}, {"text", K::Text}, {"kind", K::CopyKind}, {"memoId", K::Text}};
// No app entry is needed for a handler to reach the application: run_command passes app::App to
// each body and handler as its own argument. The app and state entries describe what the shell
// supplies, not what the page sends.
constexpr Param p_voice_library_response_invalid[] = {{"operationId", K::Text}};
constexpr Param p_voice_locale_state[] = {{"app", K::App}};
constexpr Param p_voice_mcp_copy[] = {{"app", K::App}, {"text", K::Text}};
constexpr Param p_voice_mcp_copy_report[] = {{"stage", K::Text}, {"outcome", K::Text}, {"reasonCode", K::OptText}};
constexpr Param p_voice_refresh_locale[] = {{"app", K::App}};
constexpr Param p_voice_system_locale[] = {{"app", K::App}};
constexpr Param p_voice_transcription_choice[] = {{"action", K::Text}, {"operationId", K::Text}, {"model", K::Text}, {"language", K::Text}};
constexpr Param p_get_local_llm_hardware_profile[] = {{"app", K::App}};
// A closed set of three event names, unlike the free event text that voice_log and
// voice_capture_ui_log read.
constexpr Param p_voice_analytics_ui_event[] = {{"event", K::UiEvent}};
constexpr Param p_voice_ask_ai_cancel[] = {{"app", K::App}, {"runId", K::Text}};
constexpr Param p_voice_ask_ai_remove_attachment[] = {{"app", K::App}, {"id", K::Text}, {"space", K::Text}};
constexpr Param p_voice_ask_ai_trace[] = {{"app", K::App}, {"runId", K::Text}};
// The destination is a Path and not a Text, so a name holding a NUL is refused while the arguments
// are read, before the command's body runs.
constexpr Param p_voice_ask_ai_trace_export[] = {{"app", K::App}, {"runId", K::Text}, {"destination", K::Path}};
constexpr Param p_voice_capture_ui_log[] = {{"event", K::Text}, {"fields", K::OptJson}};
// Listing the window here is what gives the handler the caller's label in CallArgs::window; a
// command without such an entry should not rely on that field.
constexpr Param p_voice_frontend_committed[] = {{"window", K::Window}};
constexpr Param p_voice_log[] = {{"event", K::Text}, {"fields", K::OptJson}};
constexpr Param p_voice_mcp_audit_export[] = {{"state", K::StateWorkspace}, {"destination", K::Path}};
constexpr Param p_voice_model_cancel[] = {{"model", K::Text}};
constexpr Param p_voice_model_remove[] = {{"app", K::App}, {"model", K::Text}};
constexpr Param p_voice_onboarding_window[] = {{"app", K::App}, {"action", K::Text}};
constexpr Param p_voice_quarrix_crash_status[] = {{"state", K::StateQuarrix}};
constexpr Param p_voice_set_locale_preference[] = {{"app", K::App}, {"preference", K::Text}};
constexpr Param p_voice_upload_begin[] = {{"state", K::StateWorkspace}, {"filename", K::Text}, {"size", K::U64}};
constexpr Param p_voice_upload_cancel[] = {{"state", K::StateWorkspace}, {"id", K::Text}};
// The bytes come as a JSON array of integers, so a three-byte chunk looks like [0, 127, 255]. The
// offset is read before them.
constexpr Param p_voice_upload_chunk[] = {{"state", K::StateWorkspace}, {"id", K::Text}, {"offset", K::U64}, {"bytes", K::Bytes}};
constexpr Param p_voice_upload_finish[] = {{"app", K::App}, {"state", K::StateWorkspace}, {"id", K::Text}, {"options", K::JsonValue}};
// The body is a JsonValue, so the page must send the key even when it has nothing to say; null is
// then a valid value. The recorder, recording and firmware commands use OptJson instead, where the
// key may be left out.
constexpr Param p_voice_api[] = {{"app", K::App}, {"state", K::StateWorkspace}, {"path", K::Text}, {"method", K::Text}, {"body", K::JsonValue}};
constexpr Param p_voice_analytics_set_enabled[] = {{"enabled", K::Bool}};
constexpr Param p_voice_ask_ai_attach[] = {{"app", K::App}, {"path", K::Path}, {"space", K::Text}};
constexpr Param p_voice_ask_ai_install[] = {{"app", K::App}, {"model", K::Text}};
constexpr Param p_voice_ask_ai_models[] = {{"app", K::App}};
// The channel reaches the handler as the shared pointer CallArgs::channel, so work that goes on
// after the handler returns can keep its own copy and still stream to the page.
constexpr Param p_voice_ask_ai_start[] = {{"app", K::App}, {"request", K::JsonValue}, {"onEvent", K::Channel}};
constexpr Param p_voice_assistant_history_load[] = {{"app", K::App}};
constexpr Param p_voice_assistant_history_save[] = {{"app", K::App}, {"document", K::JsonValue}};
constexpr Param p_voice_change_workspace_location[] = {{"app", K::App}, {"window", K::Window}, {"labels", K::Labels}};
constexpr Param p_voice_diagnostics_export[] = {{"app", K::App}, {"options", K::JsonValue}, {"path", K::Path}};
constexpr Param p_voice_diagnostics_preview[] = {{"app", K::App}, {"options", K::JsonValue}};
// The first five entries are required and the twelve after them are optional. A new entry should
// be optional too if pages that do not send it must keep working.
constexpr Param p_voice_export[] = {{"window", K::Window}, {"state", K::StateWorkspace}, {"id", K::Text}, {"format", K::Text}, {"destination", K::Path}, {"summaryId", K::OptText}, {"expectedRevision", K::OptU64}, {"includeSources", K::OptBool}, {"locale", K::OptText}, {"redaction", K::OptJson}, {"translation", K::OptJson}, {"pdfPreparationFailed", K::OptBool}, {"pdfPreparationError", K::OptText}, {"pdfReadingText", K::OptText}, {"classifyExportWriteFailure", K::OptBool}, {"classifyExportDestinationConflict", K::OptBool}, {"omitTranscriptSpeakerLabels", K::OptBool}};
constexpr Param p_voice_firmware_upgrade[] = {{"app", K::App}, {"action", K::Text}, {"body", K::OptJson}};
constexpr Param p_voice_install_model[] = {{"app", K::App}, {"component", K::Text}};
constexpr Param p_voice_memory_ask[] = {{"app", K::App}, {"space", K::Text}, {"question", K::Text}, {"history", K::OptList}};
constexpr Param p_voice_model_catalog[] = {{"app", K::App}};
constexpr Param p_voice_model_install[] = {{"app", K::App}, {"model", K::Text}};
constexpr Param p_voice_model_source_open[] = {{"modelId", K::Text}, {"source", K::Text}, {"licenseId", K::OptText}};
constexpr Param p_voice_onboarding_sources[] = {{"operationId", K::Text}, {"models", K::ListTexts}};
constexpr Param p_voice_quarrix_crash_upload[] = {{"state", K::StateQuarrix}};
constexpr Param p_voice_recorder[] = {{"app", K::App}, {"action", K::Text}, {"body", K::OptJson}};
constexpr Param p_voice_recording[] = {{"app", K::App}, {"action", K::Text}, {"body", K::OptJson}};
constexpr Param p_voice_reveal_export[] = {{"destination", K::Path}, {"id", K::Text}};
constexpr Param p_voice_update_handoff_stop[] = {{"window", K::Window}};
constexpr Param p_voice_update_restart_ack[] = {{"window", K::Window}, {"requestId", K::Text}, {"operationId", K::Text}, {"approved", K::Bool}};

// The profile's members in the order of its record; a value that is not one is written as it is.
std::string write_hardware_profile(const app::Json& value) {
  // Reading the value into the record and writing it back is what fixes the member order, because
  // write_compact would sort the members. A value that does not fit the record takes the fallback,
  // so the page still gets an answer. answer() calls this only for a successful result.
  auto profile = core::json::from_value<local_ai::LocalLlmHardwareProfile>(value);
  return profile ? profile->to_json() : core::json::write_compact(value);
}

// In the order of the command table; the byte length selects the candidates at lookup.
constexpr CommandSpec kCommands[] = {
    {"disk_space_check", Runs::Inline, p_disk_space_check, &CommandHandlers::disk_space_check},
    {"voice_batch_selection_receipt", Runs::Inline, p_voice_batch_selection_receipt, &CommandHandlers::voice_batch_selection_receipt},
    {"voice_copy_text", Runs::Inline, p_voice_copy_text},
    {"voice_library_response_invalid", Runs::Inline, p_voice_library_response_invalid, &CommandHandlers::voice_library_response_invalid},
    {"voice_locale_preference", Runs::Inline, {}, &CommandHandlers::voice_locale_preference},
    {"voice_locale_state", Runs::Inline, p_voice_locale_state, &CommandHandlers::voice_locale_state},
    {"voice_mcp_copy", Runs::Inline, p_voice_mcp_copy},
    {"voice_mcp_copy_report", Runs::Inline, p_voice_mcp_copy_report},
    {"voice_refresh_locale", Runs::Inline, p_voice_refresh_locale, &CommandHandlers::voice_refresh_locale},
    {"voice_system_locale", Runs::Inline, p_voice_system_locale, &CommandHandlers::voice_system_locale},
    {"voice_transcription_choice", Runs::Inline, p_voice_transcription_choice, &CommandHandlers::voice_transcription_choice},
    {"get_local_llm_hardware_profile", Runs::Sync, p_get_local_llm_hardware_profile, &CommandHandlers::get_local_llm_hardware_profile,
     write_hardware_profile},
    {"voice_analytics_status", Runs::Sync, {}, &CommandHandlers::voice_analytics_status},
    {"voice_analytics_ui_event", Runs::Sync, p_voice_analytics_ui_event, &CommandHandlers::voice_analytics_ui_event},
    {"voice_ask_ai_cancel", Runs::Sync, p_voice_ask_ai_cancel},
    {"voice_ask_ai_remove_attachment", Runs::Sync, p_voice_ask_ai_remove_attachment, &CommandHandlers::voice_ask_ai_remove_attachment},
    {"voice_ask_ai_trace", Runs::Sync, p_voice_ask_ai_trace},
    {"voice_ask_ai_trace_export", Runs::Sync, p_voice_ask_ai_trace_export},
    {"voice_capture_ui_log", Runs::Sync, p_voice_capture_ui_log, &CommandHandlers::voice_capture_ui_log},
    {"voice_frontend_committed", Runs::Sync, p_voice_frontend_committed, &CommandHandlers::voice_frontend_committed},
    {"voice_log", Runs::Sync, p_voice_log},
    {"voice_mcp_audit_export", Runs::Sync, p_voice_mcp_audit_export, &CommandHandlers::voice_mcp_audit_export},
    {"voice_model_cancel", Runs::Sync, p_voice_model_cancel, &CommandHandlers::voice_model_cancel},
    {"voice_model_remove", Runs::Sync, p_voice_model_remove, &CommandHandlers::voice_model_remove},
    {"voice_onboarding_window", Runs::Sync, p_voice_onboarding_window},
    {"voice_quarrix_crash_status", Runs::Sync, p_voice_quarrix_crash_status},
    {"voice_set_locale_preference", Runs::Sync, p_voice_set_locale_preference, &CommandHandlers::voice_set_locale_preference},
    {"voice_upload_begin", Runs::Sync, p_voice_upload_begin, &CommandHandlers::voice_upload_begin},
    {"voice_upload_cancel", Runs::Sync, p_voice_upload_cancel, &CommandHandlers::voice_upload_cancel},
    {"voice_upload_chunk", Runs::Sync, p_voice_upload_chunk, &CommandHandlers::voice_upload_chunk},
    {"voice_upload_finish", Runs::Sync, p_voice_upload_finish, &CommandHandlers::voice_upload_finish},
    {"voice_open_official_website", Runs::SyncStartsTask, {}, &CommandHandlers::voice_open_official_website},
    {"voice_open_storage_settings", Runs::SyncStartsTask, {}, &CommandHandlers::voice_open_storage_settings},
    {"voice_api", Runs::Task, p_voice_api, &CommandHandlers::voice_api},
    {"voice_analytics_set_enabled", Runs::Task, p_voice_analytics_set_enabled, &CommandHandlers::voice_analytics_set_enabled},
    {"voice_ask_ai_attach", Runs::Task, p_voice_ask_ai_attach, &CommandHandlers::voice_ask_ai_attach},
    {"voice_ask_ai_install", Runs::Task, p_voice_ask_ai_install, &CommandHandlers::voice_ask_ai_install},
    {"voice_ask_ai_models", Runs::Task, p_voice_ask_ai_models, &CommandHandlers::voice_ask_ai_models},
    {"voice_ask_ai_start", Runs::Task, p_voice_ask_ai_start, &CommandHandlers::voice_ask_ai_start},
    {"voice_assistant_history_load", Runs::Task, p_voice_assistant_history_load, &CommandHandlers::voice_assistant_history_load},
    {"voice_assistant_history_save", Runs::Task, p_voice_assistant_history_save, &CommandHandlers::voice_assistant_history_save},
    {"voice_change_workspace_location", Runs::Task, p_voice_change_workspace_location, &CommandHandlers::voice_change_workspace_location},
    {"voice_diagnostics_export", Runs::Task, p_voice_diagnostics_export, &CommandHandlers::voice_diagnostics_export},
    {"voice_diagnostics_preview", Runs::Task, p_voice_diagnostics_preview, &CommandHandlers::voice_diagnostics_preview},
    {"voice_export", Runs::Task, p_voice_export, &CommandHandlers::voice_export},
    {"voice_firmware_upgrade", Runs::Task, p_voice_firmware_upgrade, &CommandHandlers::voice_firmware_upgrade},
    {"voice_install_model", Runs::Task, p_voice_install_model, &CommandHandlers::voice_install_model},
    {"voice_memory_ask", Runs::Task, p_voice_memory_ask, &CommandHandlers::voice_memory_ask},
    {"voice_model_catalog", Runs::Task, p_voice_model_catalog, &CommandHandlers::voice_model_catalog},
    {"voice_model_install", Runs::Task, p_voice_model_install, &CommandHandlers::voice_model_install},
    {"voice_model_source_open", Runs::Task, p_voice_model_source_open, &CommandHandlers::voice_model_source_open},
    {"voice_onboarding_sources", Runs::Task, p_voice_onboarding_sources, &CommandHandlers::voice_onboarding_sources},
    {"voice_quarrix_crash_upload", Runs::Task, p_voice_quarrix_crash_upload, &CommandHandlers::voice_quarrix_crash_upload},
    {"voice_recorder", Runs::Task, p_voice_recorder, &CommandHandlers::voice_recorder},
    {"voice_recording", Runs::Task, p_voice_recording, &CommandHandlers::voice_recording},
    {"voice_reveal_export", Runs::Task, p_voice_reveal_export, &CommandHandlers::voice_reveal_export},
    {"voice_update_handoff_stop", Runs::Task, p_voice_update_handoff_stop, &CommandHandlers::voice_update_handoff_stop},
    {"voice_update_restart_ack", Runs::Task, p_voice_update_restart_ack, &CommandHandlers::voice_update_restart_ack},
};
// Taken from the table itself, so the index arrays grow with it.
constexpr size_t kCount = std::size(kCommands);
// The shortest names, such as voice_api, have 9 bytes. find_command turns away shorter input
// before it looks at the index, so a shorter command name needs this bound lowered with it.
constexpr size_t kMinLength = 9;
// The longest name, voice_change_workspace_location, has 31 bytes. This bound also sizes the start
// array, so a longer name means raising it.
constexpr size_t kMaxLength = 31;

// Indices of kCommands grouped by name length: kByLength[kStart[n] .. kStart[n + 1]).
struct LengthIndex {
  // Holds row numbers of kCommands. They run from 0 to 57, so one byte is enough; more than 256
  // rows would need a wider type.
  std::array<uint8_t, kCount> by_length{};
  // Has 33 entries, 0 to 32. The extra one at the end lets the range of the longest length read
  // start[n + 1] like the others.
  std::array<uint8_t, kMaxLength + 2> start{};
};

// Makes one pass over the table per length and appends the matching rows, so rows of equal length
// keep their table order. The two 9-byte names are voice_log in row 20 and voice_api in row 33,
// which gives by_length[0] = 20, by_length[1] = 33, start[9] = 0 and start[10] = 2.
constexpr LengthIndex make_index() {
  LengthIndex index;
  size_t k = 0;
  for (size_t len = 0; len <= kMaxLength; ++len) {
    // Set before the rows of this length are added. A length that no name has gets the same start
    // as the next one, which makes its range empty: start[10] and start[11] are both 2.
    index.start[len] = static_cast<uint8_t>(k);
    for (size_t i = 0; i < kCount; ++i)
      if (kCommands[i].name.size() == len) index.by_length[k++] = static_cast<uint8_t>(i);
  }
  // Closes the range of the longest length and at the same time records how many rows were
  // indexed.
  index.start[kMaxLength + 1] = static_cast<uint8_t>(k);
  return index;
}

// Being constexpr, the index is complete before the program runs, so there is no first-use setup
// that threads could race on.
constexpr LengthIndex kIndex = make_index();
// Stops the build when a row is added or dropped, so the number is changed on purpose together
// with the comments that state it.
static_assert(kCount == 58);
// The loop in make_index skips a name longer than kMaxLength, and the total then falls short of
// kCount. Without this check such a command would build but never be found.
static_assert(kIndex.start[kMaxLength + 1] == kCount, "every name is 9 to 31 bytes long");

}  // namespace

// For "voice_api" the length 9 gives the range 0 to 2: row 20, voice_log, differs, then row 33
// matches and its address is returned.
const CommandSpec* find_command(std::string_view name) noexcept {
  const size_t len = name.size();
  // Must come before the index is read: start ends at 32, so a longer name would reach past it. It
  // also turns away the empty name, whose data pointer may be null.
  if (len < kMinLength || len > kMaxLength) return nullptr;
  for (size_t k = kIndex.start[len]; k < kIndex.start[len + 1]; ++k) {
    const CommandSpec& cmd = kCommands[kIndex.by_length[k]];
    // Both names have len bytes here, so memcmp stays inside each and no terminating NUL is
    // needed. The comparison is case-sensitive.
    if (std::memcmp(cmd.name.data(), name.data(), len) == 0) return &cmd;
  }
  // dispatch_command returns false on this null, which leaves the request unanswered for the shell
  // to reject.
  return nullptr;
}

// The span views the table itself, in table order and not in the order of the length index.
std::span<const CommandSpec> all_commands() noexcept { return kCommands; }

}  // namespace commands
