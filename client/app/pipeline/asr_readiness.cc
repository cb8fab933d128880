/*
 * Works out which speech model batch transcription would use, then answers with one JSON object
 * telling whether it can run and how far its download is. A failed lookup is absorbed into the
 * `error` text, the default model or a zero, so the caller gets the same members each time.
 */
#include "pipeline/asr_readiness.h"

#include "pipeline/ai_service.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_entry.h"

namespace pipeline {

using core::json::Value;
using json_lookup::at;

namespace {

uint64_t unsigned_or_zero(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() > 0) return static_cast<uint64_t>(v.get<int64_t>());
  return 0;
}

// The first member of the two that is present and not null.
const Value& either(const Value& status, const char* a, const char* b) {
  const Value& first = at(status, a);
  return first.is_null() ? at(status, b) : first;
}

}  // namespace

Value batch_asr_readiness(AsrReadinessSources& sources) {
  // An empty session model counts as none. The default applies only when the effective model
  // cannot be read.
  std::string model;
  if (auto active = sources.active_session_model(); active && !active->empty()) model = *active;
  else if (auto effective = sources.effective_batch_model()) model = *effective;
  else model = kDefaultAsrModel;

  Value error;
  bool installed = false;
  if (auto path = sources.whisper_model_path(model); !path) {
    error = path.error().message;
  } else {
    installed = true;
    auto executable = sources.runtime_executable();
    if (!executable) error = executable.error().message;
    else if (!*executable) error = std::string(kAsrRuntimeNotInstalled);
  }

  const Value status = sources.model_download_status(model);
  // A zero under the first spelling still wins over the second: `totalBytes` 0 with `total_bytes`
  // 500 gives 0. The catalogue sum then replaces it, so assets of 100 and 50 bytes give 150.
  uint64_t expected = unsigned_or_zero(either(status, "/totalBytes", "/total_bytes"));
  if (expected == 0)
    if (auto entry = sources.speech_model_entry(model))
      if (const Value& assets = at(*entry, "/assets"); assets.is_array())
        for (const Value& asset : assets) expected += unsigned_or_zero(at(asset, "/bytes"));
  return Value{{"model", model},
               {"ready", error.is_null()},
               {"asr_installed", installed},
               {"error", error},
               {"downloading", at(status, "/running") == true},
               {"received_bytes", unsigned_or_zero(either(status, "/receivedBytes", "/received_bytes"))},
               {"expected_bytes", expected},
               {"source", at(status, "/source")}};
}

}  // namespace pipeline
