#include "updates/handoff.h"

#include <fcntl.h>
#include <sys/file.h>

#include <system_error>

#include "core/fs.h"
#include "updates/helper_files.h"
#include "updates/private_directory.h"
#include "updates/update_files.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::unexpected<core::Error> handoff_error(const char* c) { return core::fail(c, c); }

core::Status remove_stale(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return handoff_error(kUpdateStateUnavailable);
  return {};
}

bool took_over(const fs::path& dir) { return update_lock_held(dir) && read_helper_state(dir).has_value(); }

}  // namespace

core::Result<std::optional<HelperProcess>> hand_off_update(const HandoffInput& input, const HandoffContext& ctx) {
  std::error_code ec;
  const fs::path executable = fs::canonical(ctx.executable, ec);
  if (ec || !executable.has_parent_path()) return handoff_error(kUpdateInstallBlocked);
  if (!prepare_private_directory(ctx.dir, true)) return handoff_error(kUpdateStateUnavailable);
  const UpdateRequest request = TRY(build_update_request(input, executable, ctx.dir, ctx.main_pid));
  if (ctx.restart_lock) ctx.restart_lock->lock();
  if (ctx.still_current && !ctx.still_current()) return std::optional<HelperProcess>();

  core::fs::UniqueFd launch(::open((ctx.dir / kLaunchLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!launch) return handoff_error(kUpdateStateUnavailable);
  if (::flock(launch.get(), LOCK_EX | LOCK_NB) != 0) return handoff_error(kUpdateInstallBlocked);

  if (update_lock_held(ctx.dir)) return handoff_error(kUpdateInstallBlocked);
  const auto helper_path = locate_update_helper(ctx.executable);
  if (!helper_path) return handoff_error(kUpdateHelperIncompatible);
  TRY(remove_stale(ctx.dir / kHelperStateName));
  TRY(remove_stale(ctx.dir / kApprovalName));
  const fs::path policy = ctx.dir / kPolicyName;
  const fs::path request_path = ctx.dir / kRequestName;
  if (!write_update_file_atomic(policy, update_policy_text())) return handoff_error(kUpdateStateUnavailable);
  if (!write_update_file_atomic(request_path, request.to_json())) return handoff_error(kUpdateStateUnavailable);

  HelperProcess helper = TRY(spawn_update_helper(
      {.program = *helper_path, .args = {policy.native(), request_path.native()}, .env = helper_environment()}));

  const core::Clock& clock = *ctx.clock;
  const auto deadline = clock.mono_now() + ctx.takeover_timeout;
  for (;;) {
    if (took_over(ctx.dir)) return std::optional<HelperProcess>(std::move(helper));
    auto exited = probe_update_helper(helper);
    if (!exited || *exited) break;
    if (clock.mono_now() >= deadline) {
      (void)stop_update_helper(helper, clock);
      break;
    }
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  // Reaped here rather than by the handle's kill: an exited helper's group may hold nothing else.
  if (!helper.reaped) (void)helper.child.wait(std::chrono::nanoseconds(0));
  return handoff_error(kUpdateInstallFailed);
}

}  // namespace updates
