#pragma once
// The cloud index routes of voice_api: a recording's index status, the preview of what a build
// would send, a build, switching advanced retrieval on or off, clearing the index and cancelling
// a build. Every change is answered with the recording's status as it is afterwards.
#include <string_view>

#include "cloud_ai/app_ports.h"
#include "core/error.h"
#include "core/json.h"

namespace cloud_index {

inline constexpr std::string_view kInvalidIndexQuery = "Invalid index query";
inline constexpr std::string_view kChooseOneRecording = "Choose exactly one recording for its cloud index";
inline constexpr std::string_view kNeedOnOff = "Advanced retrieval needs an on or off value";
inline constexpr std::string_view kChooseBuildToCancel = "Choose the index build to cancel";
inline constexpr std::string_view kUnsupportedIndexOperation = "Unsupported single-recording index operation";

core::Result<core::json::Value> handle_index_request(const cloud_ai::CloudApp& app, std::string_view path,
                                                     std::string_view method, const core::json::Value& body,
                                                     std::string_view query);

}  // namespace cloud_index
