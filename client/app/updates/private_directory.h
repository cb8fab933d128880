#pragma once
// The hand-off folder `updater` must be private to this user before the program writes into it or
// trusts what it reads there: owner-only, never reached through a link, inside a parent only the
// user can change, and the same folder at the check and at the use.
#include <filesystem>
#include <sys/types.h>

#include "core/error.h"

namespace updates {

// Absolute `dir` whose parent is canonical, a real folder of ours writable by neither group nor
// others; the folder itself (created 0700 when `create`) is opened without following a link and
// its mode made exactly 0700. Every failure is "update_state_unavailable"; nothing is removed.
core::Status prepare_private_directory(const std::filesystem::path& dir, bool create);

// `path` resolves to itself, names a real folder (not a link) owned by `owner` with this device
// and inode.
bool directory_still_matches(const std::filesystem::path& path, uid_t owner, dev_t device, ino_t inode);

}  // namespace updates
