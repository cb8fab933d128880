#pragma once
// The voice_api request router: parses the path, takes the holds a request needs (a version access
// for every request that is not a read, the shared deletion lock for the trash routes), matches the
// route table and either answers inline or runs the work as one task on the blocking pool.
//
// A task that takes a hold over releases it when it ends, whatever the outcome; the router releases
// the holds it kept when the request ends: just before its answer is handed on, or when a waiting
// caller abandons the request (drops the PendingAnswer). Tasks never stop because their caller
// went away; a request abandoned while it waits for the deletion lock never starts its task.
//
// Nothing here blocks the calling thread: the shared deletion hold is granted through a callback
// and a task answers through one, so runtime workers stay free while trash requests wait behind a
// recorder deletion or tasks run.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "workspace/request_holds.h"
#include "workspace/router/router_ports.h"
#include "workspace/task_failure.h"
#include "workspace/workspace_state.h"

namespace workspace {

using router::RouterPorts;

struct VoiceApiRequest {
  std::string method;
  std::string path;
  core::json::Value body;
};

// Starts one request and returns at once: the deletion lock is waited for without a thread, and
// a task's answer is handed on by the task itself, so the caller's thread is never held. The
// request keeps `ports` until it has ended.
void start_voice_api_request(std::shared_ptr<const RouterPorts> ports, WorkspaceState& ws, VoiceApiRequest request,
                             AnswerCallback done);

namespace detail {
struct RequestState;
}

// One request in flight, for callers that wait for its answer.
class PendingAnswer {
 public:
  PendingAnswer(core::OneShot<core::json::Value> answer, std::shared_ptr<detail::RequestState> state);
  PendingAnswer(PendingAnswer&&) noexcept = default;
  PendingAnswer& operator=(PendingAnswer&&) noexcept;
  // A caller that goes away ends the holds the router kept; a started task keeps its own.
  ~PendingAnswer();

  // Waits for the answer. Call once.
  Answer wait();

 private:
  core::OneShot<core::json::Value> answer_;
  std::shared_ptr<detail::RequestState> state_;
};

PendingAnswer start_voice_api_request(std::shared_ptr<const RouterPorts> ports, WorkspaceState& ws,
                                     VoiceApiRequest request);
// start_voice_api_request, then wait.
Answer route_voice_api_request(std::shared_ptr<const RouterPorts> ports, WorkspaceState& ws, VoiceApiRequest request);

}  // namespace workspace
