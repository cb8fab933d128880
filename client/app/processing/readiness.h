#pragma once
// The local AI readiness check and the resumption sweep as the running program does them: the
// check's lookups reach the model catalogues, the runtime packages and the speaker subsystem; the
// sweep reads the service's workspace and resubmits through the service's admission.
#include <functional>
#include <memory>

#include "pipeline/stages/model_check.h"
#include "pipeline/stages/resume_deferred.h"
#include "processing/processing_service.h"

namespace processing {

// The stored preferences with their defaults; an error when they cannot be read.
core::Result<Value> read_preferences(ProcessingService& service);

// What the readiness check asks of the services above processing, handed down by the set-up.
struct ReadinessServices {
  // The speech model a running recording session holds: a model id, "" or null for none.
  std::function<core::Result<Value>()> active_speech_model_id;
  // The speaker subsystem's backend, as its resolve step answers it.
  std::function<core::Result<Value>()> speaker_backend;
  // The model catalogue view of the local imports' models.
  std::function<core::Result<Value>()> catalog_view;
  // Runs a task off the caller's thread.
  std::function<void(std::function<void()> task)> spawn;
};

// The lookups of the readiness check; at its end the check starts the resumption sweep.
pipeline::ModelCheckEnvironment program_model_check_environment(ReadinessServices services,
                                                                std::weak_ptr<ProcessingService> service);

// One sweep over the memos of the service's workspace with the service's current status.
// `catalog_view` is the model catalogue view of the local imports' models. Blocking.
std::vector<std::pair<std::string, std::string>> resume_deferred_processing(
    ProcessingService& service, std::function<core::Result<Value>()> catalog_view);

}  // namespace processing
