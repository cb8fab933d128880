/*
 * Checks a stored stack summary member by member and returns nothing at the first rule that fails.
 * The input is first brought to object form, then the stated limits and counts are compared with
 * each other, then the thread choice and gap, and last the frames in order. Later steps lean on
 * earlier ones: the frame loop uses source counts already known to be present and bounded. Names,
 * UUIDs and architectures are run again through the normalizers declared in os_crashes.h and must
 * come back unchanged.
 */
#include "crash_metadata/stack_check.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "crash_metadata/native_frame.h"
#include "crash_metadata/os_crashes.h"

namespace crash_metadata {
namespace {

using Json = nlohmann::json;

constexpr uint64_t kSourceLimit = 2'097'152;

constexpr std::array<std::string_view, 9> kGaps{
    "empty_stack",           "faulting_thread_missing",  "faulting_thread_invalid",
    "invalid_stack_projection", "faulting_thread_ambiguous", "frames_missing_or_invalid",
    "threads_missing_or_invalid", "all_scanned_frames_rejected", "faulting_thread_selection_truncated"};

// Order matters here: a summary stored as an array is matched to these names by position. The same
// list is the whole set of keys an object may have.
constexpr std::array<std::string_view, 20> kMembers{
    "schema",           "thread_index",          "thread_selection",     "source_thread_count",
    "threads_omitted_limit", "source_image_count", "images_omitted_limit", "source_frame_count",
    "frames_examined",  "frames_invalid",        "frames_omitted_limit", "non_metadata_fields_omitted",
    "module_names_omitted", "export_frames_invalid", "frame_limit",       "thread_limit",
    "image_limit",      "image_bytes_limit",     "frames",               "gap"};

// Absent keys, negative numbers, fractions and strings all give nothing. The signed branch is
// needed because a non-negative value built from a C++ int is held as a signed integer.
std::optional<uint64_t> u64(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// With a limit of 256, 300 threads give 44 and 2 give 0; the test keeps the unsigned subtraction
// from wrapping.
uint64_t over(uint64_t count, uint64_t limit) { return count > limit ? count - limit : 0; }

// A stored stack comes as its object or as the array of its twenty values in declaration order.
std::optional<Json> summary_object(const Json& stored) {
  if (stored.is_object()) return stored;
  if (!stored.is_array() || stored.size() != kMembers.size()) return std::nullopt;
  Json out = Json::object();
  for (size_t i = 0; i < kMembers.size(); ++i) out[std::string(kMembers[i])] = stored[i];
  return out;
}

}  // namespace

std::optional<Json> check_native_stack(const Json& stored) {
  const auto object = summary_object(stored);
  if (!object) return std::nullopt;
  const Json& s = *object;
  for (const auto& [key, value] : s.items())
    if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end()) return std::nullopt;
  const auto schema = u64(s, "schema"), threads = u64(s, "source_thread_count"), images = u64(s, "source_image_count"),
             frames_in = u64(s, "source_frame_count"), examined = u64(s, "frames_examined"),
             invalid = u64(s, "frames_invalid"), extra = u64(s, "non_metadata_fields_omitted"),
             unnamed = u64(s, "module_names_omitted"), export_invalid = u64(s, "export_frames_invalid");
  if (!schema || !threads || !images || !frames_in || !examined || !invalid || !extra || !unnamed || !export_invalid)
    return std::nullopt;
  // An empty optional never equals a number, so a missing limit is refused here without a presence
  // test of its own.
  if (*schema != 1 || u64(s, "frame_limit") != kFrameLimit || u64(s, "thread_limit") != kThreadLimit ||
      u64(s, "image_limit") != kImageLimit || u64(s, "image_bytes_limit") != kImageBytesLimit)
    return std::nullopt;
  if (*threads > kSourceLimit || *images > kSourceLimit || *frames_in > kSourceLimit) return std::nullopt;
  if (u64(s, "threads_omitted_limit") != over(*threads, kThreadLimit) ||
      u64(s, "images_omitted_limit") != over(*images, kImageLimit) ||
      u64(s, "frames_omitted_limit") != over(*frames_in, kFrameLimit))
    return std::nullopt;
  const auto fit = s.find("frames");
  if (fit == s.end() || !fit->is_array()) return std::nullopt;
  const Json& frames = *fit;
  // Each examined frame is either listed or counted as invalid: 3 listed and 0 invalid require 3
  // examined, and a stated 4 is refused.
  if (*examined > kFrameLimit || *examined > *frames_in || frames.size() > kFrameLimit ||
      *examined != frames.size() + *invalid || *extra > 896 || *unnamed > frames.size() || *export_invalid > kFrameLimit)
    return std::nullopt;
  const auto selection = s.find("thread_selection");
  if (selection == s.end() || !selection->is_string()) return std::nullopt;
  const auto ti = s.find("thread_index");
  // A null index counts as absent. An index must lie below the thread count and go with a
  // selection that names a thread; without one, only "none" with nothing examined passes.
  if (ti != s.end() && !ti->is_null()) {
    const auto index = u64(s, "thread_index");
    if (!index || *index >= *threads || *index > 255) return std::nullopt;
    if (*selection != "unique_triggered_thread" && *selection != "faulting_thread_index") return std::nullopt;
  } else if (*selection != "none" || *examined != 0) {
    return std::nullopt;
  }
  const auto gap = s.find("gap");
  if (gap != s.end() && !gap->is_null()) {
    if (!gap->is_string() ||
        std::find(kGaps.begin(), kGaps.end(), gap->get_ref<const std::string&>()) == kGaps.end())
      return std::nullopt;
  }
  std::optional<uint64_t> previous;
  for (const Json& f : frames) {
    auto frame = read_native_frame(f);
    if (!frame) return std::nullopt;
    // With 3 source frames the highest index allowed is 2; with 100 it is 63, as the limit then
    // applies.
    if (frame->frame_index >= std::min<uint64_t>(*frames_in, kFrameLimit) || frame->image_index >= std::min<uint64_t>(*images, kImageLimit))
      return std::nullopt;
    // The stored name must classify to itself and to the stored category, so a renamed module
    // fails.
    if (classify_module(frame->module) != std::pair(frame->module, frame->module_category)) return std::nullopt;
    const auto uuid = parse_image_uuid(frame->image_uuid);
    if (!uuid || *uuid != frame->image_uuid) return std::nullopt;
    if (normalize_image_arch(Json(frame->image_arch)) != frame->image_arch) return std::nullopt;
    if (frame->image_size < 1 || frame->image_size > kImageBytesLimit || frame->image_offset >= frame->image_size)
      return std::nullopt;
    // Indexes must rise strictly but may skip: 0, 2 passes, while 0, 1, 1 does not.
    if (previous && frame->frame_index <= *previous) return std::nullopt;
    previous = frame->frame_index;
  }
  // Only these two members can still be absent here, so filling them with null gives the result
  // all twenty.
  Json out = s;
  for (const char* optional : {"thread_index", "gap"})
    if (!out.contains(optional)) out[optional] = nullptr;
  return out;
}

}  // namespace crash_metadata
