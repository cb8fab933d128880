/*
 * Wires runtime, engine and job queue together in one shared instance, built on first use and
 * never deleted.
 */
#include "translation/service.h"

#include "translation/records.h"

namespace translation {

void TranslationService::install(std::unique_ptr<ModelRuntime> runtime, JobPorts ports) {
  runtime_ = std::move(runtime);
  engine_ = std::make_unique<TranslationEngine>(*runtime_);
  ports.engine = engine_.get();
  // Copied out before the ports are moved into the queue, which leaves nothing to read here
  // afterwards.
  preferred_model_ = ports.preferred_model;
  jobs_.set_ports(std::move(ports));
}

std::string TranslationService::preferred_model() const {
  return preferred_model_ ? preferred_model_() : std::string(kFallbackModel);
}

TranslationService& translation_service() {
  static TranslationService* service = new TranslationService();
  return *service;
}

}  // namespace translation
