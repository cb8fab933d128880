/*
 * Links a job to an executable through two hashes: the job holds the receipt's, and the receipt
 * holds the executable's next to its path. The check follows that chain and stops at the first
 * link that does not hold. Both paths get one spelling before they are compared.
 */
#include "evaluation/launch_receipt.h"

#include <cctype>
#include <system_error>

#include "core/digest.h"
#include "core/fs.h"

namespace evaluation {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string normalize_path_identity(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  // A verbatim drive path `//?/C:/App` loses 4 characters and becomes `C:/App`. For
  // `//?/UNC/srv/x`, 8 characters go and `//` comes back, which gives `//srv/x`.
  if (s.size() > 3 && s.starts_with("//?/")) {
    const std::string rest = s.substr(4);
    if (lower_ascii(rest).starts_with("unc/") && s.size() > 7) s = "//" + s.substr(8);
    else s = rest;
  }
  // Other paths keep their case, so `/opt/App` and `/opt/app` stay different files.
  if ((s.size() >= 2 && s[1] == ':') || s.starts_with("//")) return lower_ascii(std::move(s));
  return s;
}

core::Status verify_launch_receipt(const std::filesystem::path& run_dir, const core::json::Value& job,
                                   std::optional<std::filesystem::path> executable) {
  const std::filesystem::path receipt = run_dir / std::string(kLaunchReceiptFile);
  // Hashed before it is read, so an edited receipt is refused without being interpreted.
  const std::string receipt_sha = TRY(core::sha256_file_checked(receipt, {}));
  const core::json::Value& expected = core::json::member(job, "native_build_receipt_sha256");
  if (!expected.is_string() || expected.get<std::string>() != receipt_sha)
    return core::fail("Native launch receipt identity changed");
  auto text = core::fs::read_file(receipt);
  if (!text) return core::fail("Cannot read launch receipt");
  auto parsed = core::json::parse(*text);
  if (!parsed) return core::fail("Invalid launch receipt");
  std::error_code ec;
  // `ec` can only be set by the link read; a path given by the caller leaves it clear, and an
  // empty one is refused below.
  const std::filesystem::path exe = executable ? *executable : std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return core::fail("Cannot resolve current executable");
  const std::filesystem::path canonical = std::filesystem::canonical(exe, ec);
  if (ec) return core::fail("Cannot resolve executable identity");
  constexpr std::string_view kMismatch = "Running native executable does not match launch receipt";
  if (core::json::member_text(*parsed, "kind") != "vesperlyn-native-evaluation-build-v1" ||
      normalize_path_identity(core::json::member_text(*parsed, "binary_path")) != normalize_path_identity(canonical.string()))
    return core::fail(std::string(kMismatch));
  // The path alone proves little, since a rebuilt program can sit at the same place; the hash ties
  // the receipt to the bytes.
  const std::string exe_sha = TRY(core::sha256_file_checked(canonical, {}));
  const core::json::Value& recorded = core::json::member(*parsed, "binary_sha256");
  if (!recorded.is_string() || recorded.get<std::string>() != exe_sha) return core::fail(std::string(kMismatch));
  return {};
}

}  // namespace evaluation
