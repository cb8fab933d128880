#pragma once
// The voice_api request router: parses the path, takes the holds a request needs (a version access
// for every request that is not a read, the shared deletion lock for the trash routes), matches the
// route table and either answers inline or runs the work as one task on the blocking pool.
//
// A task that takes a hold over releases it when it ends, whatever the outcome; the router releases
// the holds it kept when the request ends: when the answer is taken, or when the caller abandons
// the request (drops the PendingAnswer). Tasks never stop because their caller went away.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "workspace/request_holds.h"
#include "workspace/workspace_state.h"

namespace app {
struct App;
}

namespace workspace {

struct VoiceApiRequest {
  std::string method;
  std::string path;
  core::json::Value body;
};

using Answer = core::Result<core::json::Value>;

inline constexpr std::string_view kTaskFailedText = "The background task ended without an answer";

// One request in flight.
class PendingAnswer {
 public:
  using Then = std::function<std::optional<core::OneShot<core::json::Value>>(const core::json::Value&)>;

  static PendingAnswer ready(Answer answer, RequestHolds holds = {});
  PendingAnswer(core::OneShot<core::json::Value> task, RequestHolds holds, int row);
  PendingAnswer(PendingAnswer&&) noexcept = default;
  PendingAnswer& operator=(PendingAnswer&&) noexcept = default;

  // Runs after the first task answered a value; a second task it starts is awaited in its place.
  void then(Then next) { then_ = std::move(next); }
  // Waits for the answer and ends the request. Call once.
  Answer wait();

 private:
  PendingAnswer() = default;
  Answer finish(Answer task_answer) const;

  std::optional<Answer> ready_;
  core::OneShot<core::json::Value> task_;
  RequestHolds holds_;
  Then then_;
  int row_ = 0;
};

PendingAnswer start_voice_api_request(app::App& app, WorkspaceState& ws, VoiceApiRequest request);
// start_voice_api_request, then wait.
Answer route_voice_api_request(app::App& app, WorkspaceState& ws, VoiceApiRequest request);

}  // namespace workspace
