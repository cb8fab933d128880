/*
 * Ties a folder or file to the identity it had when it was recorded, so that a later step can tell
 * whether the path still leads to the same object. Two functions build a JSON record of path,
 * identity and parent identity; the other two take such a record back, reopen the parent folder
 * and compare before the path is returned or the file removed. The record is the sole state
 * carried between the calls.
 */
#include "external_recorder/files/recorder_library.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/unicode.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/pinned/pinned_directory.h"

namespace external_recorder::files {

namespace fs = std::filesystem;
namespace cj = core::json;
using cj::Value;

core::Result<Value> prepare_recorder_library(const fs::path& data_root) {
  std::error_code ec;
  // Resolves symbolic links up front, because the open below does not follow them and the recorded
  // path should be the real one. Fails when the data root does not exist.
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  if (!core::unicode::is_valid_utf8(root.native()))
    return core::fail("The data folder's path is not valid text; the recorder library cannot be described");
  auto parent = TRY(pinned::PinnedDirectory::open_nofollow(root));
  // The true flag accepts a folder that is already there, so a restart describes the existing
  // library again.
  auto library = TRY(parent.create_dir(kRecorderLibraryName, true));
  const FileIdentity identity = TRY(library.identity());
  const FileIdentity parent_identity = TRY(parent.identity());
  return Value{{"identity", identity_to_value(identity)},
               {"parent_identity", identity_to_value(parent_identity)},
               {"path", library.path().string()}};
}

core::Result<fs::path> check_recorder_library(const Value& record) {
  const auto path_text = cj::as_string(cj::member(record, "path"));
  if (!path_text) return core::fail(kLibraryUnavailableText);
  const fs::path path{std::string(*path_text)};
  // A bare name has an empty parent path, and the parent of "/" is "/" itself; neither leaves a
  // folder to open.
  if (!path.has_parent_path() || path.parent_path() == path) return core::fail("Recorder library has no parent");
  auto parent = TRY(pinned::PinnedDirectory::open_nofollow(path.parent_path()));
  const FileIdentity want_parent = TRY(identity_from_value(cj::member(record, "parent_identity")));
  const FileIdentity want = TRY(identity_from_value(cj::member(record, "identity")));
  // Opens the fixed name, not the last part of the recorded path, so the path itself still has to
  // be compared below.
  auto library = TRY(parent.open_subdirectory(kRecorderLibraryName));
  const FileIdentity found = TRY(library.identity());
  const FileIdentity found_parent = TRY(parent.identity());
  const fs::path opened = parent.path() / kRecorderLibraryName;
  // With a recorded path of /d/other, the folder opened is /d/recorder-library and both identities
  // may match; the comparison part by part still refuses it.
  if (found != want || found_parent != want_parent || !std::equal(opened.begin(), opened.end(), path.begin(), path.end()))
    return core::fail(kLibraryChangedText);
  return path;
}

core::Result<Value> record_import_ownership(const fs::path& file, int fd) {
  if (!file.has_parent_path() || !file.has_filename()) return core::fail("Import audio has no parent");
  std::error_code ec;
  // Resolves just the folder, so a symbolic link under the file's own name is not replaced by its
  // target.
  const fs::path folder = fs::canonical(file.parent_path(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  if (!core::unicode::is_valid_utf8(folder.native()))
    return core::fail("The import folder's path is not valid text; the partial audio cannot be owned");
  auto parent = TRY(pinned::PinnedDirectory::open_nofollow(folder));
  const std::string name = file.filename().string();
  if (!core::unicode::is_valid_utf8(name)) return core::fail("Invalid import audio name");
  // The identity comes from the open descriptor, and the name is then opened against it. This
  // proves that the name still leads to the file being written before ownership is recorded.
  const FileIdentity identity = TRY(identity_of_fd(fd));
  auto opened = TRY(parent.open_verified_file(pinned::OwnedFile{name, identity}));
  if (!opened) return core::fail("Import audio moved before cleanup ownership could be recorded");
  const FileIdentity parent_identity = TRY(parent.identity());
  return Value{{"identity", identity_to_value(identity)},
               {"parent_identity", identity_to_value(parent_identity)},
               {"path", (folder / name).string()}};
}

void clean_up_partial_import(std::optional<Value>& slot) {
  if (!slot) return;
  // The slot is emptied before any work, so a second call returns at once and a failed cleanup is
  // not tried again through it.
  const Value record = std::move(*slot);
  slot.reset();
  auto problem = [&]() -> core::Status {
    const auto path_text = cj::as_string(cj::member(record, "path"));
    if (!path_text) return core::fail("No owned import path");
    const fs::path path{std::string(*path_text)};
    if (!path.has_parent_path() || !path.has_filename()) return core::fail("No owned import directory");
    auto parent = TRY(pinned::PinnedDirectory::open_nofollow(path.parent_path()));
    const FileIdentity want_parent = TRY(identity_from_value(cj::member(record, "parent_identity")));
    // The folder is proved before the file name is used in it; a folder swapped in at the same
    // path keeps its contents.
    if (TRY(parent.identity()) != want_parent) return core::fail("Import folder changed; partial audio preserved");
    const std::string name = path.filename().string();
    if (!core::unicode::is_valid_utf8(name)) return core::fail("Invalid owned import path");
    const FileIdentity identity = TRY(identity_from_value(cj::member(record, "identity")));
    const pinned::OwnedFile owned{name, identity};
    auto opened = TRY(parent.open_verified_file(owned));
    // No file to remove counts as done, without a message.
    if (!opened) return {};
    return parent.remove_verified_file(owned, std::move(*opened));
  }();
  // The function returns nothing, so a failure shows up just on stderr and does not stop the
  // caller.
  if (!problem) std::fprintf(stderr, "Recorder import cleanup: %s\n", problem.error().message.c_str());
}

}  // namespace external_recorder::files
