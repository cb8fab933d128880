/*
 * Writes a failed query to two journals: the recorder's own, skipped without a service, gets the
 * error text, while the runtime journal gets a fixed reason code and the query name.
 */
#include "external_recorder/query_failure.h"

#include "core/journal.h"
#include "core/json.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder {

using core::json::Value;

void journal_workspace_query_failure(RecorderService* service, std::string_view query, std::string_view error) {
  if (service)
    service->journal_event("recorder_query_failed", Value{{"error", std::string(error)}, {"query", std::string(query)}});
  runtime_journal::record("workspace", "recorder_query_failed",
                          Value{{"outcome", "failed"}, {"reason_code", "query_failed"}, {"stage", std::string(query)}});
}

}  // namespace external_recorder
