#pragma once
// What the voice_api router reaches outside the workspace: the owners its routes hand work to, the
// blocking pool its tasks run on, the clock, and the few application facts a route reads. Filled
// once by the application's wiring before the first request and only read afterwards, from any
// thread that moves a request on. The router never reaches the application object through them.
//
// An owner takes the route's values ("memo_id", "path", "query", "method", "body" and
// "holds_version_access" where the route has them, plus the members named beside each one) and
// answers JSON. An empty owner is absent: the router answers what the owner's placeholder answers
// (owners::absent_answer), byte for byte.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/blocking_pool.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace/organize/inline_routes.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/status_route.h"

namespace workspace {

using Answer = core::Result<core::json::Value>;

// Gets the answer of one request; called exactly once, on whichever thread ends the request.
using AnswerCallback = std::move_only_function<void(Answer)>;

namespace router {

using Owner = std::function<Answer(core::json::Value values)>;
// An owner that answers later by itself (it runs its own job).
using LaterOwner = std::function<void(core::json::Value values, AnswerCallback done)>;

struct RouterPorts {
  // The update service.
  Owner update_check;
  Owner update_status;
  Owner update_notice;  // version
  Owner update_prompt;  // body
  Owner update_cancel;
  Owner update_prepare;
  Owner update_preferences;  // body
  LaterOwner trash_check;    // trigger
  // Translation.
  Owner translation_warmup;
  Owner translation_capabilities;
  Owner translation_save;   // language
  Owner translation_start;  // expected_source_hash
  Owner translation_await;  // job_id, expected_source_hash
  Owner translation_list;
  Owner memory_request;
  Owner mcp_settings;
  // The processing service.
  Owner model_check;
  Owner ai_status;
  Owner batch_action;
  Owner delete_permanently;
  Owner recover_processing;  // trash
  Owner submit_processing;   // action, flag
  Owner pause_resume;        // task_id, pause
  Owner resume_waiting_work;
  // Merged recordings.
  Owner merge_execute;
  Owner merge_cancel;  // owner
  Owner merge_update;
  Owner merge_status;
  Owner mindmap;
  // Speakers.
  Owner speaker_previews;  // operation_id
  Owner speakers;          // speaker, action, method
  Owner enroll_speaker;    // speaker, action, method
  Owner redaction_scan;
  Owner feature_blocked;  // feature, error
  Owner reveal_file;      // path, select
  Owner record_model_selection;  // preferences
  // The cloud routes.
  Owner cloud_index;    // path, method, body, query
  Owner cloud_command;  // path, method, body, query
  Owner verify_audio;   // model_id, body

  // Where the router's tasks run; required.
  core::BlockingPool* blocking = nullptr;
  // None: the real clock.
  const core::Clock* clock = nullptr;
  // The update service's install gate, once that service has set it up; none answers
  // "update_state_unavailable".
  std::function<std::shared_ptr<UpdateInstallPort>()> update_install;
  // The cloud speech service's audio preview; none: that service is not in this build.
  std::function<std::shared_ptr<cloud_routes::AudioPreviewPort>()> audio_preview;
  // The workspace location's facts for the status route; none: the location is available.
  std::function<LocationFacts()> location;
  std::string app_version;
  // The application data folder, which keeps the consent to diagnostic reports; empty: the
  // settings route neither shows nor takes that choice.
  std::filesystem::path app_data_dir;
};

}  // namespace router
}  // namespace workspace
