#pragma once
// The recording service in the program: builds the recorder worker on the managed workspace, runs
// it on "vesperlyn-recorder" and manages the `Recorder` the rest of the program reaches it through.
// The managed host closes the command queue and joins the worker when the application goes, which
// stops (and saves) a recording still running.
#include <memory>
#include <thread>

#include "core/error.h"
#include "recording/recorder_front.h"
#include "recording/recorder_worker.h"

namespace app {
struct App;
}
namespace workspace {
class WorkspaceState;
}

namespace recording {

class RecorderHost {
 public:
  RecorderHost(std::shared_ptr<RecorderFront> front, std::shared_ptr<workspace::WorkspaceState> workspace,
               std::unique_ptr<RecorderWorker> worker, std::thread first_run = {});
  ~RecorderHost();
  RecorderHost(const RecorderHost&) = delete;
  RecorderHost& operator=(const RecorderHost&) = delete;

 private:
  std::shared_ptr<RecorderFront> front_;
  std::shared_ptr<workspace::WorkspaceState> workspace_;
  std::unique_ptr<RecorderWorker> worker_;
  std::thread thread_;
  std::thread first_run_;  // the first run's device query, when one runs
};

// `recording::create_service`: needs the managed workspace; errors stop the application's start.
core::Status create_service(app::App& app);

// The recorder operations other subsystems call by name.
void register_recorder_services(app::App& app);

}  // namespace recording
