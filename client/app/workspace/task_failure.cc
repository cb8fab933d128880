/*
 * Rethrows a stored exception to read its message; a null pointer or unknown type gives the fixed
 * text.
 */
#include "workspace/task_failure.h"

namespace workspace {

std::string failed_task_text(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(kTaskFailedText) + ": " + e.what();
  } catch (...) {
  }
  return std::string(kTaskFailedText);
}

}  // namespace workspace
