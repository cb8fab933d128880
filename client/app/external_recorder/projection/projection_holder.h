#pragma once
// What plugs the recorder view's projection into every published snapshot: the sources it reads
// (the cached management document, the library's path, the reconstruction flag and the workspace
// read on a pooled read connection), each set once the part that owns it exists.
//
// Throttling: a publication comes with every transfer-progress update, so the workspace read (all
// recordings' light rows and the device's sync records) is reused for `reuse` after it was taken,
// as long as it was asked for the same device and maps; everything else is read afresh each time.
//
// Locks: the holder's own lock guards its sources and the kept read; it is never held while a
// source is asked or the workspace is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/projection/batch_projection.h"
#include "workspace_database/read_pool.h"

namespace external_recorder {
class RecorderService;
}

namespace external_recorder::projection {

inline constexpr auto kWorkspaceReadReuse = std::chrono::milliseconds(500);
// The page lists the newest batches first, at most this many.
inline constexpr size_t kShownBatches = 50;

struct WorkspaceReadRequest {
  std::optional<std::string> device_id;
  core::json::Value excluded;
  core::json::Value canceled;
};
// Null when no connection could be had.
using WorkspaceRead = std::shared_ptr<const ProjectionSources::WorkspaceRead>;
using WorkspaceReader = std::function<WorkspaceRead(const WorkspaceReadRequest&)>;

// One read on a pooled read connection, never the writer (a refusal, the thread's own writer hold
// among them, is null): the summary rows, and the sync records when there is a device.
WorkspaceRead read_workspace_view(workspace_database::ReadPool& pool,
                                                                    RecorderService& service,
                                                                    const WorkspaceReadRequest& request);

// The page's form of the projected batches: newest first, at most kShownBatches, without the
// paths, copy records and library records the page has no use for.
core::json::Value shown_batches(const core::json::Value& batches);

class ProjectionHolder {
 public:
  explicit ProjectionHolder(const core::Clock& clock = core::real_clock(),
                            std::chrono::milliseconds reuse = kWorkspaceReadReuse);
  ProjectionHolder(const ProjectionHolder&) = delete;
  ProjectionHolder& operator=(const ProjectionHolder&) = delete;

  void set_document(std::weak_ptr<batches::ManagementDocument> document);
  void set_workspace_reader(WorkspaceReader reader);
  // The recorder library's path (null when there is none).
  void set_destination(std::function<core::json::Value()> destination);
  void set_reconstruction_running(std::function<bool()> running);
  // The kept workspace read is dropped: an action just changed the workspace rows it reflects.
  void forget_workspace_read();

  // The snapshot completed; unchanged without a document or while the document is being loaded.
  core::json::Value project(core::json::Value snapshot);
  // Workspace reads taken so far (the throttle's count).
  uint64_t workspace_reads() const;

 private:
  WorkspaceRead workspace_read(const WorkspaceReadRequest& request);

  const core::Clock& clock_;
  const std::chrono::milliseconds reuse_;
  mutable std::mutex mu_;
  std::weak_ptr<batches::ManagementDocument> document_;    // guarded by mu_
  WorkspaceReader reader_;                                  // guarded by mu_
  std::function<core::json::Value()> destination_;         // guarded by mu_
  std::function<bool()> reconstruction_running_;           // guarded by mu_
  struct KeptRead {
    std::string key;
    core::Clock::MonoTime at{};
    WorkspaceRead read;  // shared with the projections that use it, never copied
  };
  std::optional<KeptRead> kept_;  // guarded by mu_
  uint64_t reads_ = 0;            // guarded by mu_
};

}  // namespace external_recorder::projection
