#pragma once
// The holds one voice_api request may take: a version access (every request that is not a read)
// and the shared mode of the deletion lock (trash moves). Whoever owns a RequestHolds releases it
// exactly once: the router when the request ends, or the task that took the holds over.
#include <optional>
#include <utility>

#include "version_access/version_access.h"
#include "workspace/workspace_state.h"

namespace workspace {

struct RequestHolds {
  std::optional<version_access::VersionAccess> access;
  std::optional<DeletionLock::Hold> deletion;

  RequestHolds() = default;
  RequestHolds(RequestHolds&&) noexcept = default;
  RequestHolds& operator=(RequestHolds&& o) noexcept {
    if (this != &o) {
      release();
      access = std::move(o.access);
      deletion = std::move(o.deletion);
      o.access.reset();
      o.deletion.reset();
    }
    return *this;
  }
  ~RequestHolds() { release(); }

  bool holds_version_access() const { return access.has_value(); }
  // The deletion-lock hold first, then the version access.
  void release() {
    deletion.reset();
    access.reset();
  }
  // Moves the holds out (the router hands them to a task).
  RequestHolds take() {
    RequestHolds out;
    out.access = std::move(access);
    out.deletion = std::move(deletion);
    access.reset();
    deletion.reset();
    return out;
  }
};

}  // namespace workspace
