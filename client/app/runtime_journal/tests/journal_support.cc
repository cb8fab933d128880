/*
 * Reads a journal folder back for the tests, going from segment paths to their joined text to
 * parsed lines.
 */
#include "journal_support.h"

#include <algorithm>

#include "core/fs.h"
#include "testing/child.h"

namespace journal_test {
namespace fs = std::filesystem;

fs::path probe() { return vtest::test_binary_path("journal_probe"); }

std::vector<fs::path> segments(const fs::path& data_dir) {
  std::vector<fs::path> out;
  // With the error code passed, a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir / "runtime-journal", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("journal-") && !name.ends_with(".lease")) out.push_back(e.path());
  }
  // Directory order is unspecified; sorting by path makes the joined text repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string all_journal_text(const fs::path& data_dir) {
  std::string all;
  for (const auto& p : segments(data_dir))
    if (auto t = core::fs::read_file(p)) all += *t;
  return all;
}

std::vector<nlohmann::json> journal_lines(const fs::path& data_dir) {
  std::vector<nlohmann::json> out;
  const std::string all = all_journal_text(data_dir);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    // A line that does not parse is kept as a discarded JSON value, so tests can notice it.
    if (nl > pos) out.push_back(nlohmann::json::parse(all.substr(pos, nl - pos), nullptr, false));
    pos = nl + 1;
  }
  return out;
}

}  // namespace journal_test
