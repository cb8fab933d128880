#pragma once
// The process-wide translation service: the engine with its resident model and the job queue.
// Set up once by the application (which hands down the model runtime and the job ports); until
// then requests are refused and queued jobs wait.
#include <functional>
#include <memory>
#include <string>

#include "translation/engine.h"
#include "translation/jobs.h"

namespace translation {

class TranslationService {
 public:
  // Takes the runtime; the engine and the ports' engine are built over it.
  void install(std::unique_ptr<ModelRuntime> runtime, JobPorts ports);
  TranslationEngine* engine() { return engine_.get(); }
  TranslationJobQueue& jobs() { return jobs_; }
  // The model translation prefers now; the fallback before set-up.
  std::string preferred_model() const;

 private:
  std::unique_ptr<ModelRuntime> runtime_;
  std::unique_ptr<TranslationEngine> engine_;
  TranslationJobQueue jobs_;
  std::function<std::string()> preferred_model_;
};

// Lives until the process ends; the application that installs it joins its worker when it goes.
TranslationService& translation_service();

}  // namespace translation
