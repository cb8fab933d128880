#pragma once
// Installed models as admission sees them: everything installed and verified unless a test says
// otherwise.
#include "core/json.h"
#include "processing/processing_service.h"

namespace processing_test {

using core::json::Value;

class FakeModels final : public processing::AdmissionModels {
 public:
  bool summary_ready = true;
  Value entry = Value{{"role", "batch"}, {"runtime", "whisper"}, {"languages", Value::array({"auto", "en", "de"})}};
  bool batch = true;
  bool files_verify = true;
  bool runtime_usable = true;
  bool unknown_model = false;  // the catalogue no longer lists the speech model
  int verifications = 0;
  bool summary_model_ready() override { return summary_ready; }
  core::Result<Value> speech_model_entry(std::string_view) override {
    if (unknown_model) return core::fail("Unknown speech model");
    return entry;
  }
  bool is_batch_model(std::string_view) override { return batch; }
  core::Status verify_speech_model(std::string_view, const local_ai_models::ContinueCheck& check) override {
    ++verifications;
    TRY(check());
    if (!files_verify) return core::fail("Model file checksum mismatch");
    return {};
  }
  core::Result<bool> whisper_runtime_usable() override { return runtime_usable; }
};

}  // namespace processing_test
