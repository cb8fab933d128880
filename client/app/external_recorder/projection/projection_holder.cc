#include "external_recorder/projection/projection_holder.h"

#include <utility>

#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/sync_records.h"

namespace external_recorder::projection {

namespace cj = core::json;
using cj::Value;

namespace {

// Members of the stored batches that only the program itself reads.
constexpr const char* kUnshownBatchMembers[] = {"destination", "library", "request"};
constexpr const char* kUnshownItemMembers[] = {"path", "copy", "source_copy"};

std::optional<std::string> projection_device_id(const Value& snapshot) {
  if (auto id = cj::as_string(cj::member(cj::member(snapshot, "device"), "id"))) return std::string(*id);
  if (auto id = cj::as_string(cj::member(cj::member(snapshot, "trusted_device"), "id"))) return std::string(*id);
  return std::nullopt;
}

}  // namespace

WorkspaceRead read_workspace_view(workspace_database::ReadPool& pool, RecorderService& service,
                                  const WorkspaceReadRequest& request) {
  workspace_database::Checkout checkout = workspace_database::checkout_read_connection(pool, false);
  if (!checkout) return nullptr;
  ProjectionSources::WorkspaceRead read;
  storage::Connection& conn = checkout->connection();
  if (auto rows = read_recorder_view_rows(conn)) {
    read.rows = std::move(*rows);
  } else {
    checkout->set_verify();
  }
  if (request.device_id)
    read.sync_records = sync::read_sync_records(service, conn, std::string_view(*request.device_id), request.excluded,
                                                request.canceled);
  return std::make_shared<const ProjectionSources::WorkspaceRead>(std::move(read));
}

Value shown_batches(const Value& batches) {
  if (!batches.is_array()) return batches;
  Value shown = Value::array();
  for (auto it = batches.rbegin(); it != batches.rend() && shown.size() < kShownBatches; ++it) {
    Value batch = *it;
    if (batch.is_object()) {
      for (const char* member : kUnshownBatchMembers) batch.erase(member);
      if (auto items = batch.find("items"); items != batch.end() && items->is_array())
        for (Value& item : *items)
          if (item.is_object())
            for (const char* member : kUnshownItemMembers) item.erase(member);
    }
    shown.push_back(std::move(batch));
  }
  return shown;
}

ProjectionHolder::ProjectionHolder(const core::Clock& clock, std::chrono::milliseconds reuse)
    : clock_(clock), reuse_(reuse) {}

void ProjectionHolder::set_document(std::weak_ptr<batches::ManagementDocument> document) {
  std::lock_guard lock(mu_);
  document_ = std::move(document);
}

void ProjectionHolder::set_workspace_reader(WorkspaceReader reader) {
  std::lock_guard lock(mu_);
  reader_ = std::move(reader);
  kept_.reset();
}

void ProjectionHolder::set_destination(std::function<Value()> destination) {
  std::lock_guard lock(mu_);
  destination_ = std::move(destination);
}

void ProjectionHolder::set_reconstruction_running(std::function<bool()> running) {
  std::lock_guard lock(mu_);
  reconstruction_running_ = std::move(running);
}

void ProjectionHolder::forget_workspace_read() {
  std::lock_guard lock(mu_);
  kept_.reset();
}

uint64_t ProjectionHolder::workspace_reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

WorkspaceRead ProjectionHolder::workspace_read(const WorkspaceReadRequest& request) {
  const std::string key = Value{request.device_id ? Value(*request.device_id) : Value(), request.excluded,
                                request.canceled}
                              .dump();
  WorkspaceReader reader;
  {
    std::lock_guard lock(mu_);
    if (kept_ && kept_->key == key && clock_.mono_now() - kept_->at < reuse_) return kept_->read;
    reader = reader_;
  }
  if (!reader) return nullptr;
  const core::Clock::MonoTime at = clock_.mono_now();
  WorkspaceRead read = reader(request);
  std::lock_guard lock(mu_);
  ++reads_;
  // Only a whole read is kept: a refusal or unreadable rows are asked again next time.
  if (read && read->rows) kept_ = KeptRead{key, at, read};
  return read;
}

Value ProjectionHolder::project(Value snapshot) {
  std::shared_ptr<batches::ManagementDocument> document;
  std::function<Value()> destination;
  std::function<bool()> running;
  {
    std::lock_guard lock(mu_);
    document = document_.lock();
    destination = destination_;
    running = reconstruction_running_;
  }
  if (!document) return snapshot;
  // While the stored state is being loaded the snapshot goes out as it is, without waiting.
  std::optional<Value> stored = document->peek([](const Value& d) { return d; });
  if (!stored) return snapshot;
  ProjectionSources sources;
  sources.document = std::move(*stored);
  // A device record may hold only some members (a recorder seen but never set up): the rest show
  // their defaults.
  sources.preferences = sync::default_device_sync_record(
      cj::member_text(cj::member(sources.document, "preferences"), "target_folder_id"));
  if (const Value current = sync::device_sync_preferences(*document, clock_); current.is_object())
    for (const auto& [key, value] : current.items()) sources.preferences[key] = value;
  sources.destination = destination ? destination() : Value();
  sources.reconstruction_running = running && running();
  sources.manual_pause_active = document->service() && document->service()->has_priority_owner();
  Value trusted_view = snapshot;
  trusted_view["trusted_device"] = cj::member(sources.document, "trusted_device");
  WorkspaceReadRequest request{projection_device_id(trusted_view), cj::member(sources.preferences, "excluded"),
                               cj::member(sources.preferences, "canceled")};
  sources.workspace = workspace_read(request);
  Value projected = project_batch_status(std::move(snapshot), sources);
  projected["batches"] = shown_batches(cj::member(projected, "batches"));
  return projected;
}

}  // namespace external_recorder::projection
