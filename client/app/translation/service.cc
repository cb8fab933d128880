#include "translation/service.h"

namespace translation {

void TranslationService::install(std::unique_ptr<ModelRuntime> runtime, JobPorts ports) {
  runtime_ = std::move(runtime);
  engine_ = std::make_unique<TranslationEngine>(*runtime_);
  ports.engine = engine_.get();
  jobs_.set_ports(std::move(ports));
}

TranslationService& translation_service() {
  static TranslationService* service = new TranslationService();
  return *service;
}

}  // namespace translation
