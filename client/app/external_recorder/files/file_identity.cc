/*
 * Turns a folder or file into its device and inode pair and reads or writes that pair as JSON.
 * Both lookups share one conversion from the stat result, and a failed system call comes back as
 * an error carrying the system's text.
 */
#include "external_recorder/files/file_identity.h"

#include <cerrno>
#include <sys/stat.h>

namespace external_recorder::files {

namespace cj = core::json;

const cj::Schema<FileIdentity>& FileIdentity::schema() {
  static const auto s =
      cj::Schema<FileIdentity>("Identity")
          .field(cj::required("device", &FileIdentity::device))
          .field(cj::required("inode", &FileIdentity::inode))
          .field(cj::optional("windows_file_id", &FileIdentity::windows_file_id).omit_if([](const FileIdentity& id) {
            return !id.windows_file_id.has_value();
          }))
          .unknown(cj::UnknownMembers::Refuse);
  return s;
}

core::Result<FileIdentity> FileIdentity::from_json(std::string_view text) {
  return cj::from_text<FileIdentity>(text);
}

namespace {

// Leaves `windows_file_id` empty. Since equality compares all three members, an identity taken
// here does not equal a recorded one that holds a Windows id, even with the same device and inode.
FileIdentity from_stat(const struct stat& st) {
  return FileIdentity{.device = static_cast<uint64_t>(st.st_dev), .inode = static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

core::Result<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == -1) return core::fail(core::os_error_text(errno));
  return from_stat(st);
}

core::Result<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == -1) return core::fail(core::os_error_text(errno));
  return from_stat(st);
}

}  // namespace external_recorder::files
