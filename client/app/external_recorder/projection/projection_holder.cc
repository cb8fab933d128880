#include "external_recorder/projection/projection_holder.h"

#include <utility>

#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/sync_records.h"

namespace external_recorder::projection {

namespace cj = core::json;
using cj::Value;

namespace {

std::optional<std::string> projection_device_id(const Value& snapshot) {
  if (auto id = cj::as_string(cj::member(cj::member(snapshot, "device"), "id"))) return std::string(*id);
  if (auto id = cj::as_string(cj::member(cj::member(snapshot, "trusted_device"), "id"))) return std::string(*id);
  return std::nullopt;
}

}  // namespace

WorkspaceRead read_workspace_view(workspace_database::SnapshotTarget db, RecorderService& service,
                                  const WorkspaceReadRequest& request, std::source_location site) {
  const auto read_from = [&](storage::Connection& conn, bool& rows_failed) {
    ProjectionSources::WorkspaceRead read;
    if (auto rows = read_recorder_view_rows(conn)) read.rows = std::move(*rows);
    else rows_failed = true;
    if (request.device_id)
      read.sync_records = sync::read_sync_records(service, conn, std::string_view(*request.device_id), request.excluded,
                                                  request.canceled);
    return std::make_shared<const ProjectionSources::WorkspaceRead>(std::move(read));
  };
  bool rows_failed = false;
  workspace_database::Checkout checkout = workspace_database::checkout_read_connection(db.pool, false, site);
  if (checkout) {
    WorkspaceRead read = read_from(checkout->connection(), rows_failed);
    if (rows_failed) checkout->set_verify();
    return read;
  }
  // A pool that cannot serve leaves the view to the writer, unless this thread holds it already
  // (a publication made while writing): then the view goes without its workspace parts.
  auto guard = workspace_database::detail::light_fallback(db, checkout.error(), site);
  if (!guard) return nullptr;
  return read_from(guard->connection(), rows_failed);
}

ProjectionHolder::ProjectionHolder(const core::Clock& clock) : clock_(clock) {}

void ProjectionHolder::set_document(std::weak_ptr<batches::ManagementDocument> document) {
  std::lock_guard lock(mu_);
  document_ = std::move(document);
}

void ProjectionHolder::set_workspace_reader(WorkspaceReader reader) {
  std::lock_guard lock(mu_);
  reader_ = std::move(reader);
}

void ProjectionHolder::set_destination(std::function<Value()> destination) {
  std::lock_guard lock(mu_);
  destination_ = std::move(destination);
}

void ProjectionHolder::set_reconstruction_running(std::function<bool()> running) {
  std::lock_guard lock(mu_);
  reconstruction_running_ = std::move(running);
}

Value ProjectionHolder::project(Value snapshot) {
  std::shared_ptr<batches::ManagementDocument> document;
  std::function<Value()> destination;
  std::function<bool()> running;
  WorkspaceReader reader;
  {
    std::lock_guard lock(mu_);
    document = document_.lock();
    destination = destination_;
    running = reconstruction_running_;
    reader = reader_;
  }
  if (!document) return snapshot;
  // While the stored state is being loaded the snapshot goes out as it is, without waiting. The
  // document is read without its lock: this publication may run on a thread that holds the
  // workspace writer, which an update holds the document lock to wait for.
  std::optional<Value> stored = document->peek([](const Value& d) { return d; });
  if (!stored) return snapshot;
  ProjectionSources sources;
  sources.document = std::move(*stored);
  // A device record may hold only some members (a recorder seen but never set up): the rest show
  // their defaults.
  sources.preferences = sync::default_device_sync_record(
      cj::member_text(cj::member(sources.document, "preferences"), "target_folder_id"));
  const Value live = document->service() ? document->service()->live_state_copy() : Value::object();
  if (const Value current = sync::device_sync_preferences(sources.document, live, clock_); current.is_object())
    for (const auto& [key, value] : current.items()) sources.preferences[key] = value;
  sources.destination = destination ? destination() : Value();
  sources.reconstruction_running = running && running();
  sources.manual_pause_active = document->service() && document->service()->has_priority_owner();
  Value trusted_view = snapshot;
  trusted_view["trusted_device"] = cj::member(sources.document, "trusted_device");
  WorkspaceReadRequest request{projection_device_id(trusted_view), cj::member(sources.preferences, "excluded"),
                               cj::member(sources.preferences, "canceled")};
  if (reader) sources.workspace = reader(request);
  return project_batch_status(std::move(snapshot), sources);
}

}  // namespace external_recorder::projection
