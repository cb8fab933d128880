/*
 * Recognises busy memo statuses by exact, case-sensitive comparison with a fixed list.
 */
#include "processing_status/busy_status.h"

namespace pipeline {

bool is_busy_status(std::string_view status) {
  return status == "queued" || status == "checking" || status == "diarizing" || status == "summarizing" ||
         status == "transcribing";
}

}  // namespace pipeline
