#pragma once
// One timed stage of a task, written to the journal under module "chain" as "stage_begin" and
// exactly one "stage_end": from the closing operation, or from the destructor when the stage was
// left early (outcome "unknown", reason "guard_dropped"). A span is owned by one thread at a time
// and may be moved; a moved-from span writes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace pipeline {

struct StageInterruption {
  enum class Kind { Cancelled, RetryScheduled, Skipped };
  Kind kind = Kind::Cancelled;
  std::string reason;  // for Skipped
  static StageInterruption cancelled() { return {Kind::Cancelled, {}}; }
  static StageInterruption retry_scheduled() { return {Kind::RetryScheduled, {}}; }
  static StageInterruption skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
};

class StageSpan {
 public:
  // Copies the context's non-null members, adds a fresh `span_id` and `stage`, writes "stage_begin".
  static StageSpan begin(std::string_view stage, nlohmann::json context, const core::Clock& clock = core::real_clock());

  StageSpan(StageSpan&& other) noexcept;
  StageSpan& operator=(StageSpan&&) = delete;
  StageSpan(const StageSpan&) = delete;
  StageSpan& operator=(const StageSpan&) = delete;
  ~StageSpan();

  std::string span_id() const;
  const nlohmann::json& fields() const { return fields_; }

  // Success, or the failure message classified into an outcome and reason code (the message
  // itself is never written).
  template <typename T>
  void end_with_result(const core::Result<T>& result) && {
    if (result) std::move(*this).finish("success", nlohmann::json::object());
    else std::move(*this).end_with_failure_message(result.error().message);
  }
  void end_with_failure_message(std::string_view message) &&;
  // Success with details of the stage's result (counts, selections).
  void succeed(nlohmann::json extra) &&;
  void fail(std::string_view reason_code, nlohmann::json extra = nlohmann::json::object()) &&;
  void skip(std::string_view reason_code, nlohmann::json extra = nlohmann::json::object()) &&;
  // Closes with an outcome the caller classified itself (its end fields as given).
  void end_with_outcome(std::string_view outcome, nlohmann::json extra) &&;
  void end_interrupted(const StageInterruption& why) &&;

  static void record_model_request(nlohmann::json fields);
  static void record_model_call_terminal(std::string_view stage, std::string_view outcome, nlohmann::json fields);

 private:
  StageSpan(std::string_view stage, nlohmann::json fields, const core::Clock& clock);
  void finish(std::string_view outcome, nlohmann::json end_fields) &&;
  uint64_t elapsed_ms() const;

  std::string stage_;
  nlohmann::json fields_;
  const core::Clock* clock_;
  core::Clock::MonoTime started_;
  bool ended_ = false;
};

}  // namespace pipeline
