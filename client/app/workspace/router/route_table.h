#pragma once
// The voice_api route table, in matching order: the first row that matches wins. Matching is pure
// (method, path form, body), so the whole table is checked without running a route.
//
// Rows 1 to 10 are matched before any hold is taken; every later row of a non-GET request runs
// with a version access, and the trash rows also with the shared deletion lock.
#include <string_view>

#include "core/json.h"
#include "workspace/voice_api_path.h"

namespace workspace::router {

enum class Work { Inline, Task, Async };

struct Route {
  int row = 44;
  std::string_view served_by;
  Work work = Work::Task;
  bool hands_access = false;    // the task takes over the version access (when there is one)
  bool hands_deletion = false;  // the task takes over the deletion-lock hold
};

Route match_route(std::string_view method, const VoiceApiPath& path, const core::json::Value& body);

// Rows 1 to 10: no hold is taken for them.
inline bool before_holds(const Route& r) { return r.row <= 10; }
// The shared deletion lock: "POST" memos/batch with the action "trash", and "DELETE" memos/{id}.
bool needs_deletion_hold(std::string_view method, const VoiceApiPath& path, const core::json::Value& body);

}  // namespace workspace::router
