#pragma once
// Hands translation to the program: its model runtime over the local model servers, the job
// ports (workspace writer, inference queue, events), the memo hooks (source hash, record upkeep
// on every save, artifacts on every read), the purge step and the translation routes.
#include <optional>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "translation/translation.h"

namespace app_setup {

void install_translation(app::App& app);
// The ports the job queue gets: the open workspace, the live sessions of the inference queue, the
// runtimes' shutdown, a turn of the queue, the events, the preferred model and the version gate.
translation::JobPorts translation_job_ports(app::App& app);
// Queues the record's job again (resumed, restored or source changed) under the version access
// that refuses while an install hand-off is pending; refused, it waits for the next start.
void queue_translation_job(std::string_view memo_id, std::string_view record_id);

// The translation routes of voice_api. Each needs the open workspace and answers its error when
// none is open; a start also needs the version access an update drain may refuse.
core::Result<app::Json> start_transcript_translation(app::App& app, const std::string& memo_id, const app::Json& body);
core::Result<app::Json> save_translation_edit(app::App& app, const std::string& memo_id, const std::string& language,
                                              const app::Json& body);
core::Result<app::Json> list_memo_translations(app::App& app, const std::string& memo_id);
// Waits (on the caller's thread, by the application's clock) until the job's translation is ready.
core::Result<app::Json> await_translation(app::App& app, const std::string& memo_id, const std::string& job_id,
                                          const std::optional<std::string>& expected_source_hash);
app::Json translation_capabilities();
// Starts the one warm-up thread (if none runs) and answers the capabilities now.
app::Json start_translation_warmup(app::App& app);

// Start-up: the translations a quit interrupted are queued again (nothing without a workspace).
void resume_translations_at_launch(app::App& app);

}  // namespace app_setup
