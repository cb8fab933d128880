#pragma once
// The process-wide interface locale: the stored preference (`locale.json`), the system's language
// tag, the revision of announced changes, and the relabelling of the native interface.
//
// State (one instance, created on first use): preference ("system" until initialize reads the
// file), system tag (empty until read), revision (0 at every start, never stored). Each has its own
// reader-writer lock, never held together and never across a child process or the environment
// read. The locale-change lock serialises set_locale_preference, refresh_and_notify and
// locale_state_with_refresh, with their relabelling and event; it is the outer lock.
//
// `locale.json` holds {"preference": "..."}, written pretty with two-space indentation and replaced
// atomically (temporary file, fsync, rename), so a crash mid-write never leaves a torn file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "locale/language_tag.h"
#include "locale/locale.h"

namespace locale {

inline constexpr std::string_view kLocaleEvent = "vesperlyn:locale";
inline constexpr std::string_view kLocaleFileName = "locale.json";
inline constexpr std::string_view kStateLockUnavailable = "Locale state lock is unavailable";

// Where the system's language is read from; tests replace it.
struct LocaleEnvironment {
  EnvLookup env = process_environment();
};
LocaleEnvironment default_locale_environment();
void set_locale_environment(LocaleEnvironment environment);

std::string read_system_tag();
std::string first_system_language();
bool refresh_system_tag();
void bump_revision();
core::json::Value locale_state_payload();

void refresh_and_notify(const LocaleHooks& hooks);
// Relabels the tray, the menu and the recording windows in the current locale.
void apply_native_locale(const LocaleHooks& hooks);

// Back to the state of a new process (tests).
void reset_locale_state_for_tests();

}  // namespace locale
