#include "diagnostics/workspace_evidence.h"

#include <fmt/format.h>

#include "core/digest.h"
#include "diagnostics/evidence.h"
#include "core/unicode.h"
#include "diagnostics/diagnostic_paths.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/read_snapshots.h"
#include "locale/catalogue.h"
#include "locale/locale.h"

namespace diagnostics {
namespace {

using core::json::Value;

constexpr int64_t kReceiptRows = 5000;
constexpr size_t kPayloadLimit = 8'388'608;

struct ReceiptTable {
  const char* table;
  const char* key;
  const char* kind;
};
constexpr ReceiptTable kReceiptTables[] = {{"cloud_audio_runs", "owner_id", "cloud_audio_run"},
                                           {"cloud_runs", "memo_id", "cloud_run"}};

Value checked(const Value& object, const FieldCheck& field_ok) {
  Value out = Value::object();
  if (!field_ok) return out;
  for (const auto& [key, value] : object.items())
    if (field_ok(key, value)) out[key] = value;
  return out;
}

bool row_in_scope(const DiagnosticCollection& c, const DiagnosticExportOptions& o, const std::string& id,
                  const std::string& key, const Value& payload, int64_t now) {
  if (o.task_id) {
    const Value& task = core::json::member(payload, "task_id");
    return c.filter.recording_ids.contains(key) || id == *o.task_id ||
           (task.is_string() && task.get<std::string>() == *o.task_id);
  }
  auto at = rfc3339_seconds(core::json::member(payload, "updated_at"));
  if (!at) at = rfc3339_seconds(core::json::member(payload, "created_at"));
  return in_scope(o, "", at, now);
}

Value receipt(const ReceiptTable& t, const std::string& id, const std::string& key, const Value& payload,
              const FieldCheck& field_ok) {
  using core::json::member;
  const Value& task = member(payload, "task_id");
  const Value& run = member(payload, "run_id");
  const Value& saved = member(payload, "local_result_saved");
  Value r = checked(Value{{"task_id", task.is_string() ? task : Value(id)},
                          {"memo_id", key},
                          {"provider_ref", core::sha256_hex(run.is_string() ? run.get<std::string>() : id)},
                          {"status", member(payload, "status")},
                          {"count", member(payload, "send_attempts")},
                          {"started_at", member(payload, "created_at")},
                          {"committed", saved.is_boolean() ? saved.get<bool>() : false},
                          {"metadata_only", true}},
                    field_ok);
  r["kind"] = t.kind;
  const Value& request_id = member(payload, "provider_request_id");
  if (request_id.is_string()) r["digest"] = core::sha256_hex(request_id.get<std::string>());
  const Value ref = checked(Value{{"digest", member(payload, "provider_request_ref")}}, field_ok);
  if (ref.contains("digest") && ref["digest"].is_string()) r["digest"] = ref["digest"];
  return r;
}

}  // namespace

core::Result<bool> add_recording(DiagnosticCollection& c, workspace_database::WorkspaceWriter& writer,
                                 const std::filesystem::path& data_dir, std::string_view recording_id,
                                 const DiagnosticExportOptions& o) {
  if (c.recording_ids.contains(std::string(recording_id))) return true;
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  auto view = storage::load_memo_source_view(guard.connection(), recording_id);
  if (!view) {
    if (view.error().message == storage::kRecordNotFound) return false;
    return std::unexpected(view.error());
  }
  if (o.task_id) c.filter.add_recording_id(recording_id);
  c.recording_ids.emplace(recording_id);
  TRY(add_section_record(c, "recordings", *view, o.redact_personal));
  guard.release();
  // The source media of a recording goes into the archive with the source-media rules.
  if (!o.include_media) return true;
  // The file is looked at with the writer released: large media never holds database writers up.
  auto source = resolve_source_media(data_dir, *view);
  if (!source) {
    c.warnings.insert("Source media omitted for a selected recording: " + source.error().message);
    return true;
  }
  auto size = source_media_size(*source);
  if (!size) {
    c.warnings.insert("Source media omitted for a selected recording: " + size.error().message);
    return true;
  }
  std::string ext = source->extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !core::unicode::is_valid_utf8(ext)) ext = "media";
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.media.push_back({std::string(recording_id), fmt::format("media/source-{}.{}", c.media.size() + 1, ext), *source,
                     *size});
  TRY(check_size_budget(c));
  return true;
}

core::Status collect_recordings(DiagnosticCollection& c, workspace_database::ReadPool& pool,
                                workspace_database::WorkspaceWriter& writer, const std::filesystem::path& data_dir,
                                const DiagnosticExportOptions& o, int64_t now) {
  // The inventory is a long read: it runs on a read connection and never waits for the writer.
  const auto in_window = [&](std::string_view id, std::optional<core::Clock::WallTime> time) {
    std::optional<int64_t> seconds;
    if (time) seconds = std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
    return in_scope(o, id, seconds, now);
  };
  auto inventory = workspace_database::read_diagnostics_inventory({pool, writer}, in_window);
  if (!inventory)
    return core::fail(workspace_database::read_pool_error(inventory.error().message, [](std::string_view key) {
      return locale::translate(locale::current_locale(), key);
    }));
  for (const auto& notice : inventory->notices) c.warnings.insert(notice);
  if (o.task_id)
    for (const auto& id : inventory->pending_deletion) {
      c.selectable.insert(id);
      c.selected_found = true;
    }
  for (const auto& id : inventory->included) {
    c.selectable.insert(id);
    if (o.task_id) c.selected_found = true;
    if (!TRY(add_recording(c, writer, data_dir, id, o))) c.warnings.insert("A deleted or unavailable recording was omitted");
  }
  return {};
}

core::Status collect_cloud_receipts(DiagnosticCollection& c, workspace_database::WorkspaceWriter& writer,
                                    const DiagnosticExportOptions& o, int64_t now) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  storage::Connection& db = guard.connection();
  uint64_t exported = 0, inspected = 0;
  for (const auto& t : kReceiptTables) {
    // The table and column names are the fixed ones above, never outside text.
    auto stmt = db.prepare(fmt::format("SELECT id,{},payload FROM {} ORDER BY created_at DESC LIMIT {}", t.key, t.table,
                                       kReceiptRows));
    if (!stmt) {
      c.warnings.insert(fmt::format("Cloud receipt table {} is unavailable in this workspace", t.table));
      continue;
    }
    int64_t total = 0;
    if (auto count = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", t.table)); count) {
      auto row = count->step();
      if (row && *row) total = count->int64(0);
    }
    if (total > kReceiptRows)
      c.warnings.insert(fmt::format(
          "Cloud receipt table {} exceeded the 5000 row limit; older rows were not inspected", t.table));
    uint64_t selected = 0;
    for (;;) {
      const bool more = TRY(stmt->step());
      if (!more) break;
      ++inspected;
      const std::string id = stmt->text(0), key = stmt->text(1), payload_text = stmt->text(2);
      if (payload_text.size() > kPayloadLimit) {
        c.warnings.insert("A cloud receipt exceeded the read limit and was omitted");
        continue;
      }
      auto payload = core::json::parse(payload_text, core::json::ParseOptions{false, core::json::kMaxDepth});
      if (!payload) {
        c.warnings.insert("A cloud receipt row could not be parsed and was omitted");
        continue;
      }
      if (!row_in_scope(c, o, id, key, *payload, now)) continue;
      TRY(add_json_entry(c, "cloud-receipts", receipt(t, id, key, *payload, c.field_ok)));
      ++exported;
      ++selected;
    }
    TRY(add_json_entry(c, "cloud-receipt-coverage",
                       Value{{"kind", t.kind},
                             {"selected", selected},
                             {"inspected_limit", kReceiptRows},
                             {"total", total},
                             {"metadata_only", true}}));
  }
  if (exported == 0)
    c.warnings.insert(fmt::format("No cloud business receipts matched this scope ({} rows inspected); absent receipts "
                                  "do not establish that no provider request occurred",
                                  inspected));
  return {};
}

}  // namespace diagnostics
