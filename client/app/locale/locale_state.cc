/*
 * Keeps the process-wide interface locale and carries out its changes. At start-up the preference
 * and the system tag are loaded; current_locale combines them, an explicit preference going ahead
 * of the tag. A change, requested or found in the environment, runs under the change lock in one
 * order: store the new value, raise the revision, relabel the native interface, send the event.
 * Hooks run with that lock held and std::mutex is not recursive, so a hook must not start another
 * change or refresh.
 */
#include "locale/locale_state.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "core/fs.h"
#include "core/owned_file.h"
#include "locale/catalogue.h"

namespace locale {

namespace {

struct State {
  std::mutex dir_mu;
  std::optional<std::filesystem::path> data_dir;  // guarded by dir_mu; set once

  mutable std::shared_mutex preference_mu;
  std::string preference = "system";  // guarded by preference_mu

  mutable std::shared_mutex tag_mu;
  std::string system_tag;  // guarded by tag_mu

  mutable std::shared_mutex revision_mu;
  uint64_t revision = 0;  // guarded by revision_mu

  std::mutex change_mu;
  std::atomic<bool> change_poisoned{false};

  std::mutex env_mu;
  LocaleEnvironment environment = default_locale_environment();  // guarded by env_mu
};

State& state() {
  static State s;
  return s;
}

// Returns a copy, so the lookup runs after env_mu is released.
LocaleEnvironment environment() {
  std::lock_guard lock(state().env_mu);
  return state().environment;
}

// Holds the locale-change lock; an exception leaving the hold marks the lock unusable.
class ChangeHold {
 public:
  ChangeHold() : lock_(state().change_mu), exceptions_(std::uncaught_exceptions()) {}
  // The body runs before lock_ is released, so the next holder already sees the mark. Comparing
  // counts keeps a hold created during unwinding from marking the lock when it ends normally.
  ~ChangeHold() {
    if (std::uncaught_exceptions() > exceptions_) state().change_poisoned.store(true);
  }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

std::optional<std::filesystem::path> data_dir() {
  std::lock_guard lock(state().dir_mu);
  return state().data_dir;
}

void store_tag(std::string tag) {
  std::unique_lock lock(state().tag_mu);
  state().system_tag = std::move(tag);
}

uint64_t revision() {
  std::shared_lock lock(state().revision_mu);
  return state().revision;
}

void emit_state(const LocaleHooks& hooks) {
  if (hooks.emit) hooks.emit(kLocaleEvent, locale_state_payload());
}

void set_dialog_language(const LocaleHooks& hooks, const std::string& preference) {
  // Without a capture library the desktop's dialogs keep their language; why it did not load is
  // reported where recording needs it.
  if (hooks.set_system_dialog_language) hooks.set_system_dialog_language(preference);
}

// The caller must hold the change lock. The revision rises before the event is built: a tag going
// from en-US to ru-RU at revision 0 is announced with revision 1.
void notify_if_changed(const LocaleHooks& hooks) {
  if (!refresh_system_tag()) return;
  bump_revision();
  apply_native_locale(hooks);
  emit_state(hooks);
}

}  // namespace

LocaleEnvironment default_locale_environment() { return LocaleEnvironment{}; }

void set_locale_environment(LocaleEnvironment e) {
  std::lock_guard lock(state().env_mu);
  state().environment = std::move(e);
}

void initialize(const std::filesystem::path& dir, const LocaleHooks& hooks) {
  {
    std::lock_guard lock(state().dir_mu);
    // A second call with another directory still reads from the first, so the path below comes
    // from the state and not from the argument.
    if (!state().data_dir) state().data_dir = dir;
  }
  const auto stored_dir = *data_dir();
  if (auto text = core::fs::read_owned_file_or_set_aside(stored_dir / kLocaleFileName, "locale", 64 * 1024,
                                                         core::fs::kOwnedReadableByOthers)) {
    // Text that does not parse, a root that is not an object and a missing or non-string
    // preference leave the current value; an unknown string such as "fr" becomes "system".
    if (auto doc = core::json::parse(*text); doc && doc->is_object()) {
      auto it = doc->find("preference");
      if (it != doc->end() && it->is_string()) {
        std::unique_lock lock(state().preference_mu);
        state().preference = normalize_preference(it->get<std::string>());
      }
    }
  }
  // Stored without raising the revision, so start-up announces nothing and later refreshes compare
  // against this tag.
  store_tag(first_system_language());
  set_dialog_language(hooks, read_preference());
}

std::string read_preference() {
  std::shared_lock lock(state().preference_mu);
  return state().preference;
}

std::string first_system_language() {
  const auto e = environment();
  return locale::first_system_language(e.env);
}

std::string read_system_tag() {
  {
    std::shared_lock lock(state().tag_mu);
    // An empty tag means not read yet. The shared lock must end with this block, because store_tag
    // takes the same mutex exclusively and would deadlock.
    if (!state().system_tag.empty()) return state().system_tag;
  }
  std::string tag = first_system_language();
  store_tag(tag);
  return tag;
}

std::string current_locale() {
  std::string preference = read_preference();
  if (preference == kEnglish || preference == kRussian || preference == kChinese) return preference;
  return locale_for_system_tag(read_system_tag());
}

// Compares and stores under one exclusive lock, so of two callers finding the same new tag only
// one gets true.
bool refresh_system_tag() {
  std::string tag = first_system_language();
  std::unique_lock lock(state().tag_mu);
  if (tag == state().system_tag) return false;
  state().system_tag = std::move(tag);
  return true;
}

void bump_revision() {
  std::unique_lock lock(state().revision_mu);
  ++state().revision;
}

core::json::Value locale_state_payload() {
  std::string tag;
  {
    std::shared_lock lock(state().tag_mu);
    tag = state().system_tag;
  }
  for (char& c : tag)
    if (c == '_') c = '-';
  return core::json::Value{{"preference", read_preference()}, {"systemTag", tag}, {"revision", revision()}};
}

void refresh_and_notify(const LocaleHooks& hooks) {
  ChangeHold hold;  // an unusable lock is ignored here
  notify_if_changed(hooks);
}

core::json::Value locale_state_with_refresh(const LocaleHooks& hooks) {
  ChangeHold hold;
  notify_if_changed(hooks);
  // Built before the hold ends, so no other change made under the lock falls between the
  // announcement and this answer.
  return locale_state_payload();
}

std::string system_locale_with_refresh(const LocaleHooks& hooks) {
  refresh_and_notify(hooks);
  return read_system_tag();
}

core::Result<std::string> set_locale_preference(const LocaleHooks& hooks, std::string_view requested) {
  ChangeHold hold;
  // Once an exception has cut a change short, preference changes are refused until the state is
  // reset.
  if (state().change_poisoned.load()) return core::fail(std::string(kStateLockUnavailable));
  const std::string preference = normalize_preference(requested);
  // The file is written before memory changes, so a failed write returns with the old preference,
  // revision and labels intact.
  if (const auto dir = data_dir()) {
    if (auto made = core::fs::ensure_dir(*dir, 0700); !made) return core::fail(made.error().message);
    core::json::Ordered doc = core::json::Ordered::object();
    doc["preference"] = preference;
    core::fs::ReplaceOptions options;
    options.naming = core::fs::TempNaming::TargetDotTmp;
    if (auto written = core::fs::atomic_replace(*dir / kLocaleFileName, core::json::write_pretty(doc), options);
        !written)
      return core::fail(written.error().message);
  }
  {
    std::unique_lock lock(state().preference_mu);
    state().preference = preference;
  }
  set_dialog_language(hooks, preference);
  // The result is dropped because the steps below run even when nothing changed. The tag must be
  // fresh before apply_native_locale asks for the current locale.
  if (preference == "system") (void)refresh_system_tag();
  bump_revision();
  apply_native_locale(hooks);
  emit_state(hooks);
  return preference;
}

void apply_native_locale(const LocaleHooks& hooks) {
  if (hooks.refresh_tray_labels) hooks.refresh_tray_labels();
  // A menu failure is only printed; the titles and the event still follow.
  if (hooks.rebuild_app_menu)
    if (auto menu = hooks.rebuild_app_menu(); !menu)
      std::fprintf(stderr, "Could not refresh application menu: %s\n", menu.error().message.c_str());
  const std::string locale = current_locale();
  static constexpr std::pair<const char*, const char*> kTitles[] = {
      {"recorder", "Vesperlyn Recording"},
      {"recording-popover", "Vesperlyn Quick Recording"},
      {"meeting-notice", "Vesperlyn Recording"},
  };
  if (!hooks.set_window_title) return;
  for (const auto& [label, text] : kTitles) hooks.set_window_title(label, translate(locale, text));
}

void reset_locale_state_for_tests() {
  State& s = state();
  {
    std::lock_guard lock(s.dir_mu);
    s.data_dir.reset();
  }
  {
    std::unique_lock lock(s.preference_mu);
    s.preference = "system";
  }
  store_tag("");
  {
    std::unique_lock lock(s.revision_mu);
    s.revision = 0;
  }
  s.change_poisoned.store(false);
  set_locale_environment(default_locale_environment());
}

}  // namespace locale
