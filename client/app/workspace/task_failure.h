#pragma once
// The answer of a router task that ended by throwing instead of answering.
#include <exception>
#include <string>
#include <string_view>

namespace workspace {

inline constexpr std::string_view kTaskFailedText = "The background task ended without an answer";

// The fixed text, followed by ": " and the exception's own text when it carries one.
std::string failed_task_text(std::exception_ptr failure);

}  // namespace workspace
