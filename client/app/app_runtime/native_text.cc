#include "app_runtime/native_text.h"

#include <array>
#include <utility>

#include "app_runtime/quit_services.h"
#include "core/journal.h"
#include "storage/open_error.h"

namespace app {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kEnglish{{
    {"native.menu.about", "About Vesperlyn"},
    {"native.menu.newRecording", "New Recording"},
    {"native.menu.import", "Import Audio or Video\u2026"},
    {"native.menu.dataFolder", "Data Folder"},
    {"native.menu.journalFolder", "Journal Folder"},
    {"native.menu.services", "Services"},
    {"native.menu.hide", "Hide Vesperlyn"},
    {"native.menu.hideOthers", "Hide Others"},
    {"native.menu.quit", "Quit Vesperlyn"},
    {"native.menu.file", "File"},
    {"native.menu.close", "Close Window"},
    {"native.menu.edit", "Edit"},
    {"native.menu.undo", "Undo"},
    {"native.menu.redo", "Redo"},
    {"native.menu.cut", "Cut"},
    {"native.menu.copy", "Copy"},
    {"native.menu.paste", "Paste"},
    {"native.menu.selectAll", "Select All"},
    {"native.menu.view", "View"},
    {"native.menu.fullscreen", "Enter Full Screen"},
    {"native.menu.window", "Window"},
    {"native.menu.minimize", "Minimize"},
    {"native.menu.maximize", "Zoom"},
    {"native.menu.help", "Help"},
    {"native.database.quit", "Quit"},
    {"native.database.useDefaultDirectory", "Use Default Data Directory"},
}};

}  // namespace

std::string english_text(std::string_view key) {
  for (const auto& [k, v] : kEnglish)
    if (k == key) return std::string(v);
  return storage::english_dialog_text(key);
}

std::string current_locale(App& app) {
  if (auto texts = app.state.get<NativeTexts>(); texts && texts->current_locale) return texts->current_locale();
  return "en";
}

std::string translate(App& app, const std::string& locale, std::string_view key) {
  if (auto texts = app.state.get<NativeTexts>(); texts && texts->translate) return texts->translate(locale, key);
  return english_text(key);
}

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
