/*
 * Walks an accessibility tree from a window down and writes one flat JSON list, parents before
 * their children. `visit` recurses with a shared list, whose size doubles as the budget for the
 * whole walk. Text leaves only as shortened roles, hashes or listed labels.
 */
#include "meeting_structure.h"

#include <algorithm>
#include <array>

#include "core/digest.h"

namespace capture {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 7;
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxChildren = 64;
constexpr size_t kMaxRole = 64;

// At most `limit` characters of a UTF-8 text, never cutting one in two.
std::string first_characters(const std::string& text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. With limit 2, three
    // 3-byte characters are cut at byte 6, where the third one starts.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == limit) return text.substr(0, i);
  }
  return text;
}

void visit(AccessibleElement& element, int depth, json& list) {
  if (depth > kMaxDepth || list.size() >= kMaxEntries) return;
  const auto role = element.role();
  const auto subrole = element.subrole();
  json entry{{"role", role ? first_characters(*role, kMaxRole) : "unknown"},
             {"subrole", subrole ? first_characters(*subrole, kMaxRole) : ""},
             {"depth", depth}};
  if (const auto id = element.identifier(); id && !id->empty())
    entry["identifier_hash"] = core::sha256_hex(*id).substr(0, 16);
  // The title is dropped silently when it is not a listed label, so a button named after a
  // participant leaves no text.
  if (element.is_control())
    if (const auto title = element.title(); title && allowed_control_label(*title)) entry["control_label"] = *title;
  list.push_back(std::move(entry));
  for (auto& child : element.children(kMaxChildren)) {
    // Stops at 256 entries without calling `visit` for the remaining siblings.
    if (list.size() > kMaxEntries - 1) break;
    visit(*child, depth + 1, list);
  }
}

}  // namespace

bool allowed_control_label(std::string_view title) {
  // The size must equal the number of labels: a spare slot would be an empty view, and an empty
  // title would then pass.
  static constexpr std::array<std::string_view, 16> kLabels{
      "Mute",       "Unmute",           "Leave",             "End",  "Leave meeting", "End meeting",
      "End meeting for all", "Microphone", "Mute microphone", "Unmute microphone", "静音", "取消静音",
      "离开",       "离开会议",         "结束会议",          "麦克风"};
  return std::find(kLabels.begin(), kLabels.end(), title) != kLabels.end();
}

json meeting_control_metadata(AccessibleElement& window) {
  json list = json::array();
  visit(window, 0, list);
  return list;
}

}  // namespace capture
