#pragma once
// The plan the language model answers in the planning step of Ask AI: the kind of question, the
// materials to draw on, how much of them, and the retrieval query. Only read; any member outside
// the four fails the read, and so does text after the object.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace ask_ai {

enum class PlanIntent { Conversation, Recording, Overview };
enum class PlanCoverage { Relevant, Full };
enum class PlanSource { Summary, Transcript, History };

}  // namespace ask_ai

template <>
struct core::json::EnumNames<ask_ai::PlanIntent> {
  static constexpr std::pair<ask_ai::PlanIntent, std::string_view> names[] = {
      {ask_ai::PlanIntent::Conversation, "conversation"},
      {ask_ai::PlanIntent::Recording, "recording"},
      {ask_ai::PlanIntent::Overview, "overview"},
  };
};
template <>
struct core::json::EnumNames<ask_ai::PlanCoverage> {
  static constexpr std::pair<ask_ai::PlanCoverage, std::string_view> names[] = {
      {ask_ai::PlanCoverage::Relevant, "relevant"},
      {ask_ai::PlanCoverage::Full, "full"},
  };
};
template <>
struct core::json::EnumNames<ask_ai::PlanSource> {
  static constexpr std::pair<ask_ai::PlanSource, std::string_view> names[] = {
      {ask_ai::PlanSource::Summary, "summary"},
      {ask_ai::PlanSource::Transcript, "transcript"},
      {ask_ai::PlanSource::History, "history"},
  };
};

namespace ask_ai {

struct MaterialPlan {
  PlanIntent intent = PlanIntent::Recording;
  std::vector<PlanSource> sources;  // the model's order, repeats kept
  PlanCoverage coverage = PlanCoverage::Relevant;
  std::string retrieval_query;

  static const core::json::Schema<MaterialPlan>& schema();
  static core::Result<MaterialPlan> from_json(std::string_view text);
};

}  // namespace ask_ai
