/*
 * Answers text lookups and passes on quit requests, falling back to English and to ending the
 * event loop. Services are looked up in `app.state` at each call, so one managed later takes
 * effect from the next call.
 */
#include "app_runtime/native_text.h"

#include "app_runtime/quit_services.h"
#include "core/journal.h"
#include "locale/catalogue.h"

namespace app {

std::string english_text(std::string_view key) { return locale::translate("en", key); }

std::string current_locale(App& app) {
  if (auto texts = app.state.get<NativeTexts>(); texts && texts->current_locale) return texts->current_locale();
  return "en";
}

std::string translate(App& app, const std::string& locale, std::string_view key) {
  if (auto texts = app.state.get<NativeTexts>(); texts && texts->translate) return texts->translate(locale, key);
  return english_text(key);
}

// The enum value is the index, so the names must keep QuitSource's order: Tray is 1 and gives
// "tray".
std::string_view quit_source_text(QuitSource source) {
  static constexpr std::array<std::string_view, 5> kNames{"app_menu", "tray", "system", "other", "onboarding"};
  return kNames[static_cast<size_t>(source)];
}

void request_app_quit(App& app, QuitSource source) {
  // Without the recorder's quit coordination (a shell started without it) the shell quits at once.
  if (const auto& coordinate = quit_services(app).request_app_quit) {
    (void)coordinate(quit_source_text(source));
    return;
  }
  runtime_journal::record("app", "quit_requested", Json{{"source", std::string(quit_source_text(source))}});
  app.shell.quit(0);
}

}  // namespace app
