#pragma once
// Product analytics in the application: its start-up step over the shell's main thread and clock.
// The consent commands and the builders are the process-wide functions of analytics/analytics.h.
#include <filesystem>

namespace app {

struct App;

// Starts analytics with the analytics library and publishes it; a second call changes nothing.
void initialize_analytics(App& app, const std::filesystem::path& data_dir, bool telemetry_enabled);

}  // namespace app
