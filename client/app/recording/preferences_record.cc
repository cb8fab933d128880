/*
 * Reads, writes and changes the recording preferences, which are kept as a JSON file. One schema
 * serves every conversion and fills missing keys with the struct's defaults; a positional array is
 * first turned into a named object so that it passes through the same schema. The two functions
 * that work out a change return a new value and save nothing, so the caller must write the result
 * with save_preferences_file. No state is shared apart from the constant schema and key tables.
 */
#include "recording/preferences_record.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "shared/small_file.h"

namespace recording {

namespace cj = core::json;
using P = RecordingPreferences;

// The defaults come from a default-constructed struct, so they are set in one place. A new field
// must be added here and to preferences_keys, or arrays can't carry it.
const cj::Schema<P>& P::schema() {
  static const P d;
  static const auto s =
      cj::Schema<P>("Preferences")
          .field(cj::defaulted("microphone", &P::microphone, d.microphone))
          .field(cj::defaulted("system_audio", &P::system_audio, d.system_audio))
          .field(cj::defaulted("output", &P::output, d.output))
          .field(cj::defaulted("mode", &P::mode, d.mode))
          .field(cj::defaulted("meeting_apps", &P::meeting_apps, d.meeting_apps))
          .field(cj::defaulted("added_meeting_apps", &P::added_meeting_apps, d.added_meeting_apps))
          .field(cj::defaulted("meeting_app_selection_version", &P::meeting_app_selection_version,
                               d.meeting_app_selection_version))
          .field(cj::defaulted("global_shortcuts", &P::global_shortcuts, d.global_shortcuts))
          .field(cj::defaulted("flag_shortcut", &P::flag_shortcut, d.flag_shortcut))
          .field(cj::defaulted("screenshot_shortcut", &P::screenshot_shortcut, d.screenshot_shortcut))
          .field(cj::defaulted("saved_notification", &P::saved_notification, d.saved_notification))
          .field(cj::defaulted("ready_notification", &P::ready_notification, d.ready_notification))
          .field(cj::defaulted("launch_at_login", &P::launch_at_login, d.launch_at_login))
          .field(cj::defaulted("live_transcription", &P::live_transcription, d.live_transcription))
          .field(cj::defaulted("live_translation", &P::live_translation, d.live_translation))
          .field(cj::defaulted("translation_pair", &P::translation_pair, d.translation_pair))
          .field(cj::defaulted("live_transcription_set", &P::live_transcription_set, d.live_transcription_set))
          .field(cj::defaulted("live_transcription_defaulted", &P::live_transcription_defaulted,
                               d.live_transcription_defaulted))
          .field(cj::defaulted("live_transcription_eligible", &P::live_transcription_eligible,
                               d.live_transcription_eligible));
  return s;
}

core::Result<P> P::from_json(std::string_view text) { return cj::from_text<P>(text); }
core::Result<P> P::from_value(const cj::Value& value) { return cj::from_value<P>(value); }
std::string P::to_json() const { return cj::to_text(*this); }
std::string P::to_pretty_json() const { return cj::to_pretty_text(*this); }
cj::Value P::to_value() const { return cj::to_value(*this); }

// Never fails: a file that is missing, too large or unreadable as preferences gives the defaults.
// Temporary files left by an interrupted save are swept first.
RecordingPreferences load_preferences_file(const std::filesystem::path& path, bool system_audio_supported,
                                           const core::Clock& clock) {
  (void)core::fs::sweep_stale_temps(path.parent_path(), core::fs::TempNaming::ExtensionUuidTmp,
                                    path.filename().string(), {.clock = &clock});
  // A preferences file is a few hundred bytes; a huge one is not ours.
  auto text = shared::read_small_regular_file(path, {.max_bytes = 1 << 20, .set_aside_role = "recording-preferences"});
  if (text) {
    // Returned as stored. The system audio argument affects only the defaults below, so a stored
    // true stays true even where it is unsupported.
    if (auto prefs = P::from_json(*text)) return *prefs;
  }
  P prefs;
  prefs.system_audio = system_audio_supported;
  return prefs;
}

// Replaced atomically, so a reader sees the old or the new file, never half of one. The temporary
// naming must match the one swept on load, or leftovers would not be found. Mode 0600 keeps the
// file to its owner.
core::Status save_preferences_file(const std::filesystem::path& path, const RecordingPreferences& preferences) {
  return core::fs::atomic_replace(path, preferences.to_pretty_json(),
                                  {.naming = core::fs::TempNaming::ExtensionUuidTmp, .mode = 0600});
}

namespace {

// Names a value for error texts. Unsigned is tested first because the JSON library also calls
// unsigned numbers integers, and 18446744073709551615 read as int64_t would print as -1.
std::string found_kind(const cj::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", cj::format_double(v.get<double>()));
  if (v.is_string()) return "string " + cj::quote(v.get<std::string>());
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

// The order is the array format: element i belongs to key i. Add new keys at the end, since one
// put in the middle would shift the meaning of existing arrays.
const std::vector<std::string_view>& preferences_keys() {
  static const std::vector<std::string_view> keys = {
      "microphone",          "system_audio",       "output",
      "mode",                "meeting_apps",       "added_meeting_apps",
      "meeting_app_selection_version", "global_shortcuts", "flag_shortcut",
      "screenshot_shortcut", "saved_notification", "ready_notification",
      "launch_at_login",     "live_transcription", "live_translation",
      "translation_pair",    "live_transcription_set", "live_transcription_defaulted",
      "live_transcription_eligible"};
  return keys;
}

// An object is read by key and an array by position. Anything else is an error: 5 with the name
// "Preferences" gives "invalid type: integer `5`, expected struct Preferences".
core::Result<RecordingPreferences> decode_preferences(const cj::Value& value, std::string_view record_name) {
  if (value.is_object()) return P::from_value(value);
  if (value.is_array()) return decode_preferences_array(value);
  return core::fail(fmt::format("invalid type: {}, expected struct {}", found_kind(value), record_name));
}

core::Result<RecordingPreferences> decode_preferences_array(const cj::Value& elements) {
  const auto& keys = preferences_keys();
  if (!elements.is_array()) return core::fail("invalid type: " + found_kind(elements) + ", expected a sequence");
  // Also keeps keys[i] in range below. Shorter arrays are fine: two elements set microphone and
  // system_audio, and the rest take their defaults.
  if (elements.size() > keys.size())
    return core::fail(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
  // By position is by key once each element is named: the same type rules, the same defaults.
  cj::Value named = cj::Value::object();
  for (size_t i = 0; i < elements.size(); ++i) named[std::string(keys[i])] = elements[i];
  return P::from_value(named);
}

namespace {

// Version 2 can still be changed here; from 3 on the record is read but not altered.
bool newer_version_lock(const P& stored) { return stored.meeting_app_selection_version >= 3; }

// Only a JSON true counts, not 1 or "true".
bool request_sets_true(const cj::Value& request, const char* key) {
  const cj::Value& v = cj::member(request, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace

// Lays the request over the stored preferences and checks the whole result. Keys that the request
// leaves out keep their stored values, and a stored value that fails a check refuses even an
// unrelated change.
core::Result<RecordingPreferences> merge_preferences_change(const RecordingPreferences& stored,
                                                            const core::json::Value& request,
                                                            const PreferencesChangeContext& context) {
  if (newer_version_lock(stored)) return core::fail("Update Vesperlyn to change these recording settings.");
  if (context.recording_active) return core::fail("Finish the current recording before changing audio settings.");
  if (!request.is_object()) return core::fail("Invalid recording preferences");

  cj::Value merged = stored.to_value();
  for (const auto& [key, value] : request.items()) {
    // A request can't alter the version, and so can't set or lift the lock.
    if (key == "meeting_app_selection_version") continue;
    merged[key] = value;
  }
  P next = TRY(decode_preferences(merged, "Preferences"));

  // These three flags latch: once true, a false in the request does not clear them. This one is
  // worked out before live translation forces transcription on, so a request that only turns
  // translation on leaves it as it was.
  next.live_transcription_set = stored.live_transcription_set || request_sets_true(request, "live_transcription_set") ||
                                next.live_transcription != stored.live_transcription;
  next.live_transcription_defaulted =
      stored.live_transcription_defaulted || request_sets_true(request, "live_transcription_defaulted");
  next.live_transcription_eligible = stored.live_transcription_eligible ||
                                     request_sets_true(request, "live_transcription_eligible") ||
                                     context.service_live_eligible;
  if (next.translation_pair != "zh-en") return core::fail("This translation language pair is not available");
  // Translation needs the transcript. Turning transcription off while translation stays on is
  // therefore undone here; both must be turned off together.
  if (next.live_translation) next.live_transcription = true;
  if (next.mode != "ask" && next.mode != "automatic" && next.mode != "manual") {
    return core::fail("Unknown recording mode");
  }
  if (next.microphone.find('\0') != std::string::npos) return core::fail("Invalid microphone");
  return next;
}

// Turns live transcription on by default, once. An empty optional means there is nothing to save;
// a value must be saved, or the same step is due again next time.
core::Result<std::optional<RecordingPreferences>> apply_live_transcription_default(const RecordingPreferences& stored,
                                                                                   bool service_live_eligible) {
  if (stored.live_transcription_defaulted) return std::optional<RecordingPreferences>();
  if (!service_live_eligible && !stored.live_transcription_eligible) return std::optional<RecordingPreferences>();
  // Tested after the two exits above, so a locked record that needs no change is not an error.
  if (newer_version_lock(stored)) return core::fail("Update Vesperlyn to change these recording settings.");
  P next = stored;
  next.live_transcription_defaulted = true;
  next.live_transcription_eligible = true;
  // A choice already made is kept: with live_transcription_set true and transcription off, the
  // flags are updated but transcription stays off.
  if (!next.live_transcription_set) next.live_transcription = true;
  return std::optional<RecordingPreferences>(std::move(next));
}

}  // namespace recording
