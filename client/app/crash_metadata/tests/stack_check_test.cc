// A faulting stack summary is read back before export: limits, derived counts and every frame.
#include "crash_metadata/stack_check.h"

#include <functional>

#include <gtest/gtest.h>

#include "crash_metadata/os_crashes.h"

namespace crash_metadata {
namespace {

using Json = nlohmann::json;

// A body of two threads, the second triggered, with three frames in two images.
Json body() {
  Json frames = Json::array();
  for (int i = 0; i < 3; ++i) frames.push_back(Json{{"imageIndex", i % 2}, {"imageOffset", 16 * (i + 1)}});
  return Json{{"threads", Json::array({Json{{"frames", Json::array()}}, Json{{"triggered", true}, {"frames", frames}}})}};
}
Json images() {
  return Json::array({Json{{"name", "vesperlyn_app"}, {"uuid", "4C4C4453-5555-3144-A1B2-C3D4E5F60718"},
                           {"arch", "x86_64"}, {"size", 4096}},
                      Json{{"name", "libc.so.6"}, {"uuid", "5C4C4453-5555-3144-A1B2-C3D4E5F60718"},
                           {"arch", "x86_64"}, {"size", 8192}}});
}

TEST(StackCheck, WhatTheExtractorWritesChecksOut) {
  const Json stack = extract_native_stack(body(), images());
  ASSERT_EQ(stack["frames"].size(), 3u) << stack.dump();
  EXPECT_EQ(check_native_stack(stack), stack);
  // Images are named as the loader names them on this platform.
  const std::pair<const char*, const char*> names[] = {{"libc.so.6", "system"},
                                                       {"libvesperlyn_capture.so", "bundled_native"},
                                                       {"libmaltorin_core.so.0", "bundled_native"},
                                                       {"libcustom.so", "other"}};
  for (const auto& [name, category] : names) {
    Json named = images();
    named[1]["name"] = name;
    const Json s = extract_native_stack(body(), named);
    EXPECT_EQ(s["frames"][1]["module_category"], category) << name;
    EXPECT_EQ(check_native_stack(s), s) << name;
  }
  // No faulting thread at all: no thread index, "none" and nothing examined.
  const Json empty = extract_native_stack(Json{{"threads", Json::array()}}, images());
  EXPECT_EQ(check_native_stack(empty), empty);
  // Stored as the array of its twenty values in declaration order, it reads back as the object;
  // an array of another length does not.
  Json values = Json::array();
  for (const char* key : {"schema", "thread_index", "thread_selection", "source_thread_count", "threads_omitted_limit",
                          "source_image_count", "images_omitted_limit", "source_frame_count", "frames_examined",
                          "frames_invalid", "frames_omitted_limit", "non_metadata_fields_omitted",
                          "module_names_omitted", "export_frames_invalid", "frame_limit", "thread_limit", "image_limit",
                          "image_bytes_limit", "frames", "gap"})
    values.push_back(stack.at(key));
  EXPECT_EQ(check_native_stack(values), stack);
  values.erase(values.size() - 1);
  EXPECT_FALSE(check_native_stack(values));
  // Without its gap it reads as null.
  Json gapless = stack;
  gapless.erase("gap");
  EXPECT_EQ(check_native_stack(gapless), stack);
}

TEST(StackCheck, InconsistentSummariesAreRefused) {
  const std::pair<const char*, std::function<void(Json&)>> cases[] = {
      {"examined but not listed", [](Json& s) { s["frames_examined"] = 4; }},
      {"frame order", [](Json& s) { s["frames"][2]["frame_index"] = 1; }},
      {"thread without selection", [](Json& s) { s["thread_selection"] = "none"; }},
      {"limit changed", [](Json& s) { s["frame_limit"] = 65; }},
      {"omitted count", [](Json& s) { s["threads_omitted_limit"] = 1; }},
      {"module renamed", [](Json& s) { s["frames"][0]["module"] = "Secret-Tool"; }},
      {"uuid not canonical", [](Json& s) { s["frames"][0]["image_uuid"] = "4C4C4453-5555-3144-A1B2-C3D4E5F60718"; }},
      {"offset past the image", [](Json& s) { s["frames"][0]["image_offset"] = 4096; }},
      {"unknown gap", [](Json& s) { s["gap"] = "looks_fine"; }},
      {"extra member", [](Json& s) { s["registers"] = Json::array(); }},
      {"extra frame member", [](Json& s) { s["frames"][0]["symbol"] = "main"; }},
      {"schema", [](Json& s) { s["schema"] = 2; }},
  };
  for (const auto& [name, change] : cases) {
    Json s = extract_native_stack(body(), images());
    change(s);
    EXPECT_FALSE(check_native_stack(s)) << name;
  }
  EXPECT_FALSE(check_native_stack(Json()));
  EXPECT_FALSE(check_native_stack(Json{{"frames", Json::array()}}));
}

}  // namespace
}  // namespace crash_metadata
