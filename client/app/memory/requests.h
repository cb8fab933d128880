#pragma once
// The memory routes of the workspace service: read the memory, save its sources, cancel, clear
// and review one fact. Each request runs under the workspace writer lock, checks everything
// before its one change and replies with the memory view.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "memory/sources.h"
#include "workspace_database/writer.h"

namespace memory {

inline constexpr std::string_view kUnknownMemoryRequest = "Unknown memory request";
inline constexpr std::string_view kChooseSources = "Choose recording sources";
inline constexpr std::string_view kTooManySources = "Choose at most 20 recordings per workspace memory";
inline constexpr std::string_view kSourceTwice = "A recording can only be selected once";
inline constexpr std::string_view kBadSourceDate = "Use a valid recording date (YYYY-MM-DD)";
inline constexpr size_t kMaxSources = 20;

struct MemoryRequestPorts {
  MergeEvidence evidence;
  // Sets the cancel flag of the workspace's running memory job, if any.
  std::function<void(std::string_view workspace_id)> cancel_job;
  // POST memory/extract: checks and starts the memory job.
  std::function<core::Result<core::json::Value>(std::string_view workspace_id)> start_extraction;
};

// GET: "space=<id>" in the query; other methods: the body's text `space`.
std::string request_workspace_id(std::string_view method, const core::json::Value& body, std::string_view query);
// "YYYY-MM-DD" naming a real calendar day.
bool valid_source_date(std::string_view date);

core::Result<core::json::Value> handle_memory_request(workspace_database::WorkspaceWriter& writer,
                                                      const MemoryRequestPorts& ports, std::string_view method,
                                                      std::string_view path, const core::json::Value& body,
                                                      std::string_view query);

}  // namespace memory
