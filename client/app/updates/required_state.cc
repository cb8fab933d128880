/*
 * Keeps a required update on disk and decides whether it still binds the running version. Loading
 * checks the file, then its JSON, then the rules between the fields, and tells an absent file from
 * an invalid one and from one that could not be read. record_required_state depends on that
 * difference: it may overwrite an invalid file but stops at an unreadable one. Lifting a
 * requirement clears its flag and keeps the rest of the record.
 */
#include "updates/required_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/journal.h"
#include "core/json.h"
#include "shared/small_file.h"
#include "updates/handoff_files.h"
#include "updates/update_files.h"
#include "updates/update_service.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::unexpected<core::Error> required_fail(const char* c) { return core::fail(c, c); }

bool versions_in_order(const std::string& lower, const std::string& upper) {
  auto a = parse_version(lower);
  auto b = parse_version(upper);
  // Strictly lower: equal versions are not in order, and neither is a pair in which one cannot be
  // parsed.
  return a && b && *a < *b;
}

}  // namespace

bool release_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == ':' || c == '_'))
      return false;
  return true;
}

bool required_state_is_valid(const RequiredState& s) {
  if (s.schema_version != 1 || !parse_version(s.source_version)) return false;
  if (s.release_id && !release_id_valid(*s.release_id)) return false;
  // Without a target the record is valid only if it requires nothing. With one, the order is
  // checked even when required is false.
  if (!s.target_version) return !s.required;
  return versions_in_order(s.source_version, *s.target_version);
}

bool required_state_applies(const RequiredState& s) {
  if (!s.required || !s.target_version) return false;
  auto source = parse_version(s.source_version);
  auto running = parse_version(kRunningVersion);
  auto target = parse_version(*s.target_version);
  // With source 0.2.1 and target 0.3.0, the requirement applies to a running 0.2.1 or 0.2.5, but
  // not to 0.2.0 or to 0.3.0, where the update is already in place.
  return source && running && target && *source <= *running && *running < *target;
}

core::Result<std::optional<RequiredState>> load_required_state(const fs::path& updates_dir) {
  const fs::path path = updates_dir / kRequiredStateFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means that nothing was stored. Other errors must not look like an absent
    // requirement.
    if (errno == ENOENT) return std::optional<RequiredState>();
    return required_fail(kRequiredStateUnavailable);
  }
  if (!S_ISREG(st.st_mode)) return required_fail(kRequiredStateInvalid);
  auto text = shared::read_small_regular_file(path, {.max_bytes = kMaxUpdateFileBytes, .set_aside_role = "update-required-state"});
  if (!text) {
    switch (text.error().kind) {
      case shared::SmallFileFailure::TooLarge:
        return required_fail(kRequiredStateInvalid);
      // lstat found the file a moment ago, so a file missing now is reported as unavailable, not
      // as an empty state.
      case shared::SmallFileFailure::Missing:
      case shared::SmallFileFailure::Unusable:
        // Replaced by a link or another kind of file between the look and the open counts as
        // invalid too; an open or read failure of a regular file is unavailable.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return required_fail(kRequiredStateInvalid);
        return required_fail(kRequiredStateUnavailable);
    }
  }
  // Members of other names are ignored here; the record itself refuses them.
  auto parsed = core::json::parse(*text);
  if (!parsed || !parsed->is_object()) return required_fail(kRequiredStateInvalid);
  core::json::Value known = core::json::Value::object();
  // Absent names are not filled in, so a missing required member still makes from_json fail.
  for (const char* name : {"schema_version", "required", "source_version", "target_version", "release_id"})
    if (parsed->contains(name)) known[name] = (*parsed)[name];
  auto record = RequiredState::from_json(known.dump());
  if (!record || !required_state_is_valid(*record)) return required_fail(kRequiredStateInvalid);
  return std::optional<RequiredState>(std::move(*record));
}

core::Status save_required_state(const fs::path& path, const RequiredState& state) {
  if (!write_update_file_atomic(path, state.to_json())) return required_fail(kRequiredStateUnavailable);
  return {};
}

core::Result<bool> record_required_state(const fs::path& updates_dir, bool forced,
                                         const std::optional<std::string>& target_version,
                                         const std::optional<std::string>& release_id) {
  const fs::path path = updates_dir / kRequiredStateFileName;
  auto stored = load_required_state(updates_dir);
  // From here on, a failed load can only mean an invalid file, which may be replaced. The test
  // works because required_fail uses the code as the message too.
  if (!stored && stored.error().message == kRequiredStateUnavailable) return std::unexpected(stored.error());
  if (forced) {
    // The invalid file is journaled but does not stop the new requirement from being written over
    // it.
    if (!stored) record_required_state_failed(kRequiredStateInvalid);
    if (!target_version) return required_fail(kRequiredStateInvalid);
    // The running version becomes the source, so the requirement applies from this version up to
    // the target.
    const RequiredState next{.schema_version = 1, .required = true, .source_version = kRunningVersion,
                             .target_version = target_version, .release_id = release_id};
    // Refuses a target that is not above the running version, for example 0.3.0 while 0.3.0 runs.
    // The stored file is then left as it was.
    if (!required_state_is_valid(next)) return required_fail(kRequiredStateInvalid);
    TRY(save_required_state(path, next));
    return true;
  }
  if (!stored) {
    record_required_state_failed(kRequiredStateInvalid);
    // Replaces the invalid file with a valid record that requires nothing, so the next load
    // succeeds.
    TRY(save_required_state(path, RequiredState{.schema_version = 1, .required = false,
                                                .source_version = kRunningVersion}));
    return true;
  }
  // No file, or a requirement lifted earlier: nothing is written, so repeated calls leave the disk
  // alone.
  if (!*stored || !(*stored)->required) return false;
  // Source, target and release id are kept, and the record stays valid because its versions are
  // still in order.
  RequiredState lifted = **stored;
  lifted.required = false;
  TRY(save_required_state(path, lifted));
  return true;
}

// record_required_state does not call this when it lifts a requirement; the event has to be
// recorded separately.
void record_required_state_cleared(const RequiredState& state) {
  runtime_journal::record("updates", "update_required_state_cleared",
                          {{"update_channel", kUpdateChannel},
                           {"target_version", json_from_optional_string(state.target_version)},
                           {"release_id", json_from_optional_string(state.release_id)},
                           {"forced", false}});
}

void record_required_state_failed(std::string_view code) {
  runtime_journal::record("updates", "update_required_state_failed",
                          {{"update_channel", kUpdateChannel}, {"update_error", std::string(code)}});
}

}  // namespace updates
