#include "updates/helper_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include "core/fs.h"
#include "updates/update_files.h"

namespace updates {

namespace fs = std::filesystem;

fs::path updater_dir(const fs::path& app_data_dir) { return app_data_dir / kUpdaterDirName; }

bool update_lock_held(const fs::path& dir) {
  core::fs::UniqueFd fd(::open((dir / kHelperLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  (void)::flock(fd.get(), LOCK_UN);
  return false;
}

core::Result<State> read_helper_state(const fs::path& dir) { return read_update_state(dir / kHelperStateName); }

bool update_helper_busy(const fs::path& app_data_dir) {
  const fs::path dir = updater_dir(app_data_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  if (!update_lock_held(dir)) return false;
  auto state = read_helper_state(dir);
  return state && state->state == "installing";
}

}  // namespace updates
