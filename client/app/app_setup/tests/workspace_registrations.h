#pragma once
// The process-wide workspace registrations the built services put in place: the steps of every
// workspace open and the memo store's neighbour hooks. They go together (the summary hook reads
// the tables its open step makes), so a test that registers the built services gives both back:
// restoring the steps alone leaves later tests' workspaces without tables their memo reads need.
#include <memory>

#include "workspace/open_steps.h"
#include "workspace_database/neighbour_hooks.h"

namespace vtest {

class SavedWorkspaceRegistrations {
 public:
  SavedWorkspaceRegistrations()
      : steps_(workspace::open_steps()), hooks_(workspace_database::neighbour_hooks()) {}
  SavedWorkspaceRegistrations(const SavedWorkspaceRegistrations&) = delete;
  SavedWorkspaceRegistrations& operator=(const SavedWorkspaceRegistrations&) = delete;

  void restore() const {
    workspace::set_open_steps(*steps_);
    workspace_database::set_neighbour_hooks(*hooks_);
  }

 private:
  std::shared_ptr<const workspace::OpenSteps> steps_;
  std::shared_ptr<const workspace_database::NeighbourHooks> hooks_;
};

}  // namespace vtest
