#pragma once
// The version-access gate: work that depends on the running version holds a VersionAccess while it
// runs, and an update installation raises the gate before it hands over.
//
// States: open -> install draining (a mandatory update is pending: exclusive acquisitions are
// refused; finishing, viewing and exporting still pass) -> update draining (raised by a successful
// begin_update_drain: everything is refused) -> the process ends with the installation. A drain
// that finds blockers returns to the state before it.
//
// The gate lock serialises every test of the two flags with the raising of the count, so an
// acquisition either happens before a drain (and the drain sees it counted) or is refused after
// it. Releases only decrement the atomic count and never wait. The drains hold the gate lock while
// they ask for the install blockers: that source must never call back into the gate.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace version_access {

inline constexpr std::string_view kUpdateDraining = "version_access_update_draining";

class VersionGate;

// Held by version-dependent work; released exactly once, when it is destroyed (also by unwinding).
class VersionAccess {
 public:
  VersionAccess(VersionAccess&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
  VersionAccess& operator=(VersionAccess&& o) noexcept;
  VersionAccess(const VersionAccess&) = delete;
  VersionAccess& operator=(const VersionAccess&) = delete;
  ~VersionAccess() { release(); }

 private:
  friend class VersionGate;
  explicit VersionAccess(VersionGate* gate) : gate_(gate) {}
  void release();
  VersionGate* gate_;
};

// The blocker codes of the updates service ("recording", "recorder_active", "pipeline_active",
// "queued_work"), in its order.
using BlockerSource = std::function<std::vector<std::string>()>;

class VersionGate {
 public:
  core::Result<VersionAccess> acquire(bool exclusive);
  core::Status check() const;
  void set_update_draining(bool on);
  void set_install_draining(bool on);
  // Raises the gate; answers the blockers (plus "queued_work" while accesses are alive). A
  // non-empty answer lowers the gate again.
  std::vector<std::string> begin_update_drain(const BlockerSource& blockers);
  // The same for a restart the user approved although work will be interrupted: "recording",
  // "queued_work" and "pipeline_active" do not block and live accesses are not looked at.
  std::vector<std::string> begin_update_drain_interrupting_work(const BlockerSource& blockers);

  uint64_t active_accesses() const { return active_.load(std::memory_order_acquire); }
  bool update_draining() const;
  bool install_draining() const;

 private:
  friend class VersionAccess;
  mutable std::mutex mu_;
  bool update_draining_ = false;   // guarded by mu_
  bool install_draining_ = false;  // guarded by mu_
  std::atomic<uint64_t> active_{0};
};

// The process's gate.
VersionGate& gate();

core::Result<VersionAccess> acquire_version_access(bool exclusive);
core::Status check_version_access();
void set_update_draining(bool on);
void set_install_draining(bool on);
// The gate's drains with the installed blocker source.
std::vector<std::string> begin_update_drain();
std::vector<std::string> begin_update_drain_interrupting_work();

// Where begin_update_drain asks for the updates service's blockers (that service installs it).
void set_install_blocker_source(BlockerSource source);

// Removes the reasons that do not block an approved interrupting restart.
std::vector<std::string> filter_blocking_reasons(std::vector<std::string> reasons);

// Runs `work` holding an access; the refusal is returned without running it.
template <class F>
auto with_version_access(bool exclusive, F&& work) -> core::Result<decltype(work())> {
  auto access = acquire_version_access(exclusive);
  if (!access) return std::unexpected(access.error());
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    return {};
  } else {
    return work();
  }
}

}  // namespace version_access
