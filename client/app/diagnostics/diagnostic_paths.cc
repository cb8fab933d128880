/*
 * Guards the file paths that diagnostics reads, and decides whether a recording's source media may
 * be used. The guard works on the path's text first and on the file system second, one prefix at a
 * time. The media lookup runs that guard on both the source and the recording's upload folder,
 * then resolves both to canonical form and compares them part by part. Its last checks work on the
 * canonical path, which is also what the caller gets back.
 */
#include "diagnostics/diagnostic_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cctype>

#include "core/unicode.h"
#include "core/uuid.h"
#include "native_texts/builtin_tables.h"

namespace diagnostics {

core::Status check_diagnostic_path(const std::filesystem::path& path) {
  bool first = true;
  for (const auto& part : path) {
    const std::string& name = part.native();
    // A "." counts as leading only until a non-empty part is seen, so "./a" fails while "a/./b"
    // passes.
    if (name == ".." || (first && name == ".")) return core::fail("Diagnostic paths cannot contain traversal components");
    if (!name.empty()) first = false;
  }
  std::filesystem::path prefix;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    prefix /= part;
    struct stat st {};
    // lstat looks at the link itself, and growing the path part by part brings links in the middle
    // to light as well as one at the end.
    if (::lstat(prefix.c_str(), &st) != 0) {
      // Only a missing part goes on; a part below a file (ENOTDIR) cannot be inspected.
      if (errno == ENOENT) continue;
      return core::fail("Cannot inspect a diagnostic path");
    }
    if (S_ISLNK(st.st_mode)) return core::fail("Diagnostic paths cannot use symbolic links");
  }
  return {};
}

core::Result<std::filesystem::path> resolve_source_media(const std::filesystem::path& data_dir,
                                                         const core::json::Value& view) {
  namespace fs = std::filesystem;
  const auto id_text = core::json::as_string(core::json::member(view, "id"));
  if (!id_text) return core::fail("Missing recording identity");
  const auto id = core::canonical_uuid(*id_text);
  if (!id) return core::fail("Invalid recording identity");
  const auto source_text = core::json::as_string(core::json::member(view, "source_path"));
  if (!source_text) return core::fail("Source media is unavailable");
  const fs::path source(*source_text);
  TRY(check_diagnostic_path(source));
  if (!source.is_absolute() || core::json::member(view, "source_kind") != core::json::Value("local"))
    return core::fail("Source media is not stored locally");
  const fs::path folder = data_dir / "uploads" / *id;
  TRY(check_diagnostic_path(folder));
  std::error_code ec;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return core::fail("Source media is unavailable");
  const fs::path canonical_source = fs::canonical(source, ec);
  if (ec) return core::fail("Source media is unavailable");
  // Comparing whole parts, not characters, keeps "uploads/ab" from matching "uploads/abc/x.wav"; a
  // source shorter than the folder fails too.
  auto f = canonical_folder.begin();
  auto s = canonical_source.begin();
  for (; f != canonical_folder.end(); ++f, ++s)
    if (s == canonical_source.end() || *s != *f) return core::fail("Source media does not belong to this recording");
  if (!fs::is_regular_file(canonical_source, ec)) return core::fail("Source media does not belong to this recording");
  std::string ext = canonical_source.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is not valid UTF-8 becomes empty and so ends in the unsupported type error.
  if (!core::unicode::is_valid_utf8(ext)) ext.clear();
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext != "aif" && (ext.empty() || !native_texts::is_import_extension(ext)))
    return core::fail("Source media has an unsupported file type");
  return canonical_source;
}

core::Result<uint64_t> source_media_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail("Source media is unavailable");
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace diagnostics
