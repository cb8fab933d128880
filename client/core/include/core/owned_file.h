#pragma once
// The files the program writes for itself and reads back later (states, receipts, manifests) are
// opened as outside input: anyone who can write the folder could have put a link, a FIFO or a file
// of their own in their place. Such a file is opened without following a link and without blocking,
// and is taken only when it is a regular file with one name, of our own user, with no access for
// anyone else and no setuid/setgid/sticky bit. A refused file is renamed aside in its folder (the
// link itself, never its target) so that the program can make a fresh one of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/fs.h"

namespace core::fs {

// The reason codes of a refusal (Error::reason_code), also written to the journal.
inline constexpr std::string_view kOwnedNotRegular = "not_regular";      // a FIFO, device, folder, socket
inline constexpr std::string_view kOwnedLink = "link";                   // a symbolic link
inline constexpr std::string_view kOwnedOtherOwner = "other_owner";      // another user's file
inline constexpr std::string_view kOwnedLooseMode = "loose_mode";        // group/other bits or special bits
inline constexpr std::string_view kOwnedSeveralLinks = "several_links";  // a hard link to it exists
// Not a refusal: there is nothing at the path.
inline constexpr std::string_view kOwnedMissing = "missing";

inline constexpr std::string_view kOwnedFileRefusedText = "The file is not one of the program's own";

// The permission bits a caller may tolerate beside the owner's: the read bits of a file that its
// writer creates under the process mask (0666 reduced to 0644). Write bits for others and the
// setuid/setgid/sticky bits are never tolerated.
inline constexpr mode_t kOwnedReadableByOthers = 0044;

// Whether the error is one of the five refusals above (so the file should be set aside).
bool is_owned_file_refusal(const Error& error);

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND/O_TRUNC as wanted; never
// O_CREAT) as described above; the descriptor is blocking again when returned. A missing file fails
// with kOwnedMissing, other system failures with the system's text and no reason code.
Result<UniqueFd> open_owned_file(const stdfs::path& path, int flags, mode_t tolerated_bits = 0);

// Reads a whole file opened by open_owned_file; refuses one larger than `max_bytes` ("file is too
// large", as read_file).
Result<std::string> read_owned_file(const stdfs::path& path, std::optional<uint64_t> max_bytes = std::nullopt,
                                    mode_t tolerated_bits = 0);

// Renames what is at `path` aside within its folder, to "<name>.<UTC date and time>.refused" (with
// a number added when that name is taken), and journals the reason code and `role`, the fixed name
// the program gives the file (a slug: "held-states"), with no path. Returns the new path.
Result<stdfs::path> set_aside(const stdfs::path& path, std::string_view reason, std::string_view role,
                              const Clock& clock = real_clock());

// read_owned_file, with a refused file set aside as above (a folder in its place is left); the
// refusal is still returned, so the caller goes on as with a missing file.
Result<std::string> read_owned_file_or_set_aside(const stdfs::path& path, std::string_view role,
                                                 std::optional<uint64_t> max_bytes = std::nullopt,
                                                 mode_t tolerated_bits = 0);

}  // namespace core::fs
