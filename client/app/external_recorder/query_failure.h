#pragma once
// A workspace list query of the recorder code that fails degrades to an empty list: the failure is
// journalled, in the recorder diagnostics journal ("recorder_query_failed" with the query and the
// error, which the journal reduces to its code) and in the runtime journal (module "workspace",
// the query as its stage), and the caller goes on with nothing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace external_recorder {

class RecorderService;

// `service` may be null (no recorder journal then).
void journal_workspace_query_failure(RecorderService* service, std::string_view query, std::string_view error);

template <class T>
std::vector<T> record_workspace_query_failure(RecorderService* service, std::string_view query,
                                              core::Result<std::vector<T>> listed) {
  if (listed) return std::move(*listed);
  journal_workspace_query_failure(service, query, listed.error().message);
  return {};
}

}  // namespace external_recorder
