#pragma once
// What plugs the recorder view's projection into every published snapshot: the sources it reads
// (the cached management document, the library's path, the reconstruction flag and the workspace
// read on a pooled read connection), each set once the part that owns it exists.
//
// Every publication reads every source afresh (one workspace read of the recordings' light rows
// and the device's sync records), so a change of any of them shows in the next one.
//
// Locks: the holder's own lock guards its sources; it is never held while a source is asked or the
// workspace is read.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/projection/batch_projection.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/read_snapshots.h"

namespace external_recorder {
class RecorderService;
}

namespace external_recorder::projection {

struct WorkspaceReadRequest {
  std::optional<std::string> device_id;
  core::json::Value excluded;
  core::json::Value canceled;
};
// Null when no connection could be had.
using WorkspaceRead = std::shared_ptr<const ProjectionSources::WorkspaceRead>;
using WorkspaceReader = std::function<WorkspaceRead(const WorkspaceReadRequest&)>;

// The summary rows, and the sync records when there is a device: on a pooled read connection, or on
// the writer when the pool cannot serve; null when neither can be had (the thread's own writer hold
// among them).
WorkspaceRead read_workspace_view(workspace_database::SnapshotTarget db, RecorderService& service,
                                  const WorkspaceReadRequest& request,
                                  std::source_location site = std::source_location::current());

class ProjectionHolder {
 public:
  explicit ProjectionHolder(const core::Clock& clock = core::real_clock());
  ProjectionHolder(const ProjectionHolder&) = delete;
  ProjectionHolder& operator=(const ProjectionHolder&) = delete;

  void set_document(std::weak_ptr<batches::ManagementDocument> document);
  void set_workspace_reader(WorkspaceReader reader);
  // The recorder library's path (null when there is none).
  void set_destination(std::function<core::json::Value()> destination);
  void set_reconstruction_running(std::function<bool()> running);

  // The snapshot completed; unchanged without a document or while the document is being loaded.
  core::json::Value project(core::json::Value snapshot);

 private:
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::weak_ptr<batches::ManagementDocument> document_;    // guarded by mu_
  WorkspaceReader reader_;                                  // guarded by mu_
  std::function<core::json::Value()> destination_;         // guarded by mu_
  std::function<bool()> reconstruction_running_;           // guarded by mu_
};

}  // namespace external_recorder::projection
