#pragma once
// Native texts and quit requests as the start-up and the commands use them, over the locale's
// NativeTexts and the quit coordination's QuitServices. Without them texts are English and a quit
// request ends the event loop directly.
#include <functional>
#include <string>
#include <string_view>

#include "app_runtime/app.h"

namespace app {

// The locale's lookups, managed in app.state by the shell's context services once they run.
struct NativeTexts {
  std::function<std::string()> current_locale;
  std::function<std::string(const std::string& locale, std::string_view key)> translate;
};

// The effective interface locale ("en", "ru", "zh-CN"); "en" while the locale service is absent.
std::string current_locale(App& app);
// The catalogue text of `key`; the English text when the locale has none (or no service runs).
std::string translate(App& app, const std::string& locale, std::string_view key);
// The shipped English text of the native keys used here; the key itself when unknown.
std::string english_text(std::string_view key);

// Where a quit request came from, in this order (0 to 4). System: a termination signal or the login
// manager's shutdown notice.
enum class QuitSource { AppMenu, Tray, System, Other, Onboarding };
std::string_view quit_source_text(QuitSource source);

// Hands the request to the quit coordination (QuitServices::request_app_quit), which decides
// whether and when the process ends. Where no coordination is installed the event loop ends at once
// with status 0.
void request_app_quit(App& app, QuitSource source);

}  // namespace app
