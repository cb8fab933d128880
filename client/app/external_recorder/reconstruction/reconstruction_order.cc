#include "external_recorder/reconstruction/reconstruction_order.h"

#include <algorithm>

#include <fmt/core.h>

#include "external_recorder/files/recorder_history.h"

namespace external_recorder::reconstruction {

namespace json = core::json;

namespace {
std::string_view id_text(const json::Value& v) { return json::as_string(json::member(v, "id")).value_or(""); }
}  // namespace

void sort_recordings(std::vector<json::Value>& recordings) {
  std::stable_sort(recordings.begin(), recordings.end(), [](const json::Value& a, const json::Value& b) {
    return files::recorder_capture_sort_key(a) < files::recorder_capture_sort_key(b);
  });
}

void sort_digest_pairs(std::vector<std::pair<std::string, std::string>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end());
}

std::vector<std::pair<std::string, std::string>> candidate_revision_keys(const std::vector<json::Value>& candidates) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    uint64_t revision = json::as_unsigned(json::member(c, "revision")).value_or(0);
    out.emplace_back(std::string(id_text(c)), fmt::format("{}:{}", revision, files::recorder_capture_sort_key(c).first));
  }
  return out;
}

}  // namespace external_recorder::reconstruction
