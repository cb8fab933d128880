/*
 * Keeps two flags and a count of live accesses, and decides from them whether work may start and
 * whether an update may go ahead. Acquiring tests the flags and counts under the gate's mutex,
 * while a VersionAccess lowers the count without it. The process-wide drains pass the gate a copy
 * of the installed blocker source, which is kept under a mutex of its own.
 */
#include "version_access/version_access.h"

#include <algorithm>

#include "updates/update_status.h"

namespace version_access {

namespace {

// Both kinds of draining give this same refusal, with one text as message and reason code.
core::Error refusal() { return core::Error(std::string(kUpdateDraining), std::string(kUpdateDraining)); }

std::mutex g_source_mu;
BlockerSource g_source;  // guarded by g_source_mu

// Returns a copy, so g_source_mu is free again before the source is called.
BlockerSource blocker_source() {
  std::lock_guard lock(g_source_mu);
  return g_source;
}

}  // namespace

VersionAccess& VersionAccess::operator=(VersionAccess&& o) noexcept {
  if (this != &o) {
    // The access held so far is given back before the new one is taken over. Without the
    // self-check above, a self-move would release the access and leave this object empty.
    release();
    gate_ = o.gate_;
    o.gate_ = nullptr;
  }
  return *this;
}

// Clearing gate_ makes a second call do nothing, which also covers moved-from objects. The pointer
// is not owning: the gate must outlive its accesses.
void VersionAccess::release() {
  if (gate_) gate_->active_.fetch_sub(1, std::memory_order_acq_rel);
  gate_ = nullptr;
}

core::Result<VersionAccess> VersionGate::acquire(bool exclusive) {
  std::lock_guard lock(mu_);
  if (update_draining_ || (exclusive && install_draining_)) return std::unexpected(refusal());
  active_.fetch_add(1, std::memory_order_acq_rel);
  return VersionAccess(this);
}

core::Status VersionGate::check() const {
  std::lock_guard lock(mu_);
  if (update_draining_) return std::unexpected(refusal());
  return {};
}

void VersionGate::set_update_draining(bool on) {
  std::lock_guard lock(mu_);
  update_draining_ = on;
}

void VersionGate::set_install_draining(bool on) {
  std::lock_guard lock(mu_);
  install_draining_ = on;
}

bool VersionGate::update_draining() const {
  std::lock_guard lock(mu_);
  return update_draining_;
}

bool VersionGate::install_draining() const {
  std::lock_guard lock(mu_);
  return install_draining_;
}

std::vector<std::string> VersionGate::begin_update_drain(const BlockerSource& blockers) {
  std::lock_guard lock(mu_);
  update_draining_ = true;
  std::vector<std::string> list = blockers ? blockers() : std::vector<std::string>{};
  if (active_.load(std::memory_order_acquire) != 0) list.emplace_back("queued_work");
  // Only the update flag is lowered; an install drain stays in force.
  if (!list.empty()) update_draining_ = false;
  return list;
}

std::vector<std::string> VersionGate::begin_update_drain_interrupting_work(const BlockerSource& blockers) {
  std::lock_guard lock(mu_);
  update_draining_ = true;
  // Accesses may still be alive after this succeeds; they release as usual.
  auto list = filter_blocking_reasons(blockers ? blockers() : std::vector<std::string>{});
  if (!list.empty()) update_draining_ = false;
  return list;
}

std::vector<std::string> filter_blocking_reasons(std::vector<std::string> reasons) {
  return updates::filter_blocking_reasons(std::move(reasons), true);
}

VersionGate& gate() {
  // Built on first use, and C++ makes that initialisation thread-safe.
  static VersionGate g;
  return g;
}

core::Result<VersionAccess> acquire_version_access(bool exclusive) { return gate().acquire(exclusive); }
core::Status check_version_access() { return gate().check(); }
void set_update_draining(bool on) { gate().set_update_draining(on); }
void set_install_draining(bool on) { gate().set_install_draining(on); }

void set_install_blocker_source(BlockerSource source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

namespace {
BlockerSource installed_source() {
  // The source is copied before the gate's lock is taken, so the two mutexes are not held
  // together. A source installed during a drain counts from the next one.
  auto source = blocker_source();
  return [source]() -> std::vector<std::string> {
    // The update set-up installs the blocker list before any drain can begin; without it (a
    // program part that has no update service) only live accesses block.
    if (!source) return {};
    return source();
  };
}
}  // namespace

std::vector<std::string> begin_update_drain() { return gate().begin_update_drain(installed_source()); }

std::vector<std::string> begin_update_drain_interrupting_work() {
  return gate().begin_update_drain_interrupting_work(installed_source());
}

}  // namespace version_access
