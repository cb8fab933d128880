#pragma once
// The privacy model's host over the local language-model runtime: the start host's catalogue and
// installed files, a server child started for each run (supervised by the runtime's child
// registry, stopped when the run lets it go, restarted once when found dead) and the process-wide
// inference queue, which the program hands in from its processing service.
#include <functional>
#include <memory>

#include "ask_ai_runtime/server_start.h"
#include "redaction/privacy_model.h"

namespace redaction {

PrivacyModelHost runtime_privacy_model_host(std::shared_ptr<ask_ai_runtime::StartHost> start_host,
                                            std::function<std::shared_ptr<void>()> acquire_queue);

// The host the program's runs use; null until the program installs one (runs then report that
// the running application is unavailable).
void set_privacy_model_host(std::shared_ptr<const PrivacyModelHost> host);
std::shared_ptr<const PrivacyModelHost> privacy_model_host();

}  // namespace redaction
