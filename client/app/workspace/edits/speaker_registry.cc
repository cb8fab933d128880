/*
 * Serves the speaker registry routes by turning a request path, method and body into calls on a
 * replaceable set of functions, which by default reach the speaker identity store. Create and
 * update share one body reader and run in two steps, first the name and then the profile of
 * aliases and avatar. The active set sits behind a mutex as a shared pointer to const, and a
 * request holds on to the set it fetched until it ends.
 */
#include "workspace/edits/speaker_registry.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "speaker_identity/speaker_store.h"
#include "workspace_database/record_store.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;

std::mutex g_registry_mu;
// Call with g_registry_mu held, as the reference is to the shared pointer that
// set_speaker_registry replaces.
std::shared_ptr<const SpeakerRegistry>& current_registry() {
  static std::shared_ptr<const SpeakerRegistry> r =
      std::make_shared<const SpeakerRegistry>(default_speaker_registry());
  return r;
}

// Only a JSON false switches it off; a missing member, null or even 0 counts as true.
bool use_name_of(const Value& body) { return member(body, "use_name") != false; }

// What a speaker body says, read whole before anything is written: a PATCH whose aliases are
// not an array must not rename the speaker and then answer the refusal.
struct SpeakerBody {
  std::string name;
  bool use_name = true;
  // Empty means the member was not sent, which is different from an empty list: on update, the
  // first keeps the stored aliases and the second clears them.
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> avatar;
};

core::Result<SpeakerBody> read_body(const Value& body) {
  SpeakerBody b;
  b.name = TRY(workspace_database::validate_name_field(body, "name"));
  b.use_name = use_name_of(body);
  if (body.is_object() && body.contains("aliases")) b.aliases = TRY(workspace_database::validate_aliases_field(body));
  if (body.is_object() && body.contains("avatar")) b.avatar = TRY(workspace_database::validate_avatar_field(body));
  return b;
}

core::Result<Value> create(storage::Connection& conn, const SpeakerRegistry& r, const Value& body) {
  SpeakerBody b = TRY(read_body(body));
  // One time for both steps, so the name and the profile carry the same moment.
  const std::string now = core::now_rfc3339();
  // Two calls, not one transaction: a refused profile leaves the speaker with its name only.
  Value created = TRY(r.create_speaker(conn, b.name, b.use_name, now));
  const std::string id(core::json::as_string(member(created, "id")).value_or(""));
  // A new speaker has nothing to keep, so a member that was not sent becomes an empty list or
  // empty text.
  Value profiled = TRY(r.set_speaker_profile(conn, id, b.aliases.value_or(std::vector<std::string>{}),
                                             b.avatar.value_or(std::string()), now));
  return r.speaker_to_json(profiled);
}

core::Result<Value> update(storage::Connection& conn, const SpeakerRegistry& r, std::string_view id,
                           const Value& body) {
  SpeakerBody b = TRY(read_body(body));
  const std::string now = core::now_rfc3339();
  // The new name is kept even when the profile step that follows refuses its limits.
  Value updated = TRY(r.update_speaker(conn, id, b.name, b.use_name, now));
  // set_speaker_profile takes aliases and avatar together, so whatever the body leaves out is
  // filled in from the record update_speaker returned. A body with only a name and an avatar
  // passes the current aliases on again; passing an empty list would ask for their removal.
  std::vector<std::string> aliases;
  if (b.aliases) {
    aliases = std::move(*b.aliases);
  } else if (const Value& current = member(updated, "aliases"); current.is_array()) {
    for (const Value& a : current)
      if (a.is_string()) aliases.push_back(a.get<std::string>());
  }
  // Same rule for the avatar: the sent one wins, even when it is empty, then the current one, then
  // empty text.
  std::string avatar = b.avatar ? std::move(*b.avatar) : std::string(core::json::as_string(member(updated, "avatar")).value_or(""));
  Value profiled = TRY(r.set_speaker_profile(conn, id, aliases, avatar, now));
  return r.speaker_to_json(profiled);
}

}  // namespace

SpeakerRegistry default_speaker_registry() {
  namespace si = speaker_identity;
  // Turns a stored speaker into the sorted JSON form the registry hands out and passes an error on
  // unchanged. The hooks capture it by value, because they outlive this function.
  auto rendered = [](core::Result<si::StoredSpeaker> s) -> core::Result<Value> {
    if (!s) return core::fail(s.error());
    return core::json::to_sorted(si::speaker_json(*s));
  };
  SpeakerRegistry r;
  r.list_speakers = [](storage::Connection& conn) -> core::Result<std::vector<Value>> {
    std::vector<Value> out;
    for (const si::StoredSpeaker& s : TRY(si::list_speakers(conn))) out.push_back(core::json::to_sorted(si::speaker_json(s)));
    return out;
  };
  r.create_speaker = [rendered](storage::Connection& conn, std::string_view name, bool use_name, std::string_view now) {
    return rendered(si::create_speaker(conn, name, use_name, now));
  };
  r.update_speaker = [rendered](storage::Connection& conn, std::string_view id, std::string_view name, bool use_name,
                                std::string_view now) {
    return rendered(si::update_speaker(conn, id, name, use_name, now));
  };
  r.delete_speaker = [](storage::Connection& conn, std::string_view id) { return si::delete_speaker(conn, id); };
  r.set_speaker_profile = [rendered](storage::Connection& conn, std::string_view id,
                                     const std::vector<std::string>& aliases, std::string_view avatar,
                                     std::string_view now) {
    return rendered(si::set_speaker_profile(conn, id, aliases, avatar, now));
  };
  // The records are already in JSON form here, so there is nothing left to convert; an installed
  // registry can use this hook to shape its own.
  r.speaker_to_json = [](const Value& v) { return v; };
  return r;
}

void set_speaker_registry(SpeakerRegistry registry) {
  auto next = std::make_shared<const SpeakerRegistry>(std::move(registry));
  std::lock_guard lock(g_registry_mu);
  current_registry() = std::move(next);
}

std::shared_ptr<const SpeakerRegistry> speaker_registry() {
  std::lock_guard lock(g_registry_mu);
  return current_registry();
}

core::Result<Value> speaker_registry_route(storage::Connection& conn, const std::vector<std::string>& seg,
                                           std::string_view method, const Value& body, bool& matched) {
  // Set before the work starts, so a handler that fails still counts as matched and its error
  // reaches the caller. Only falling through both path checks, as DELETE on the bare "speakers"
  // path does, resets it and returns a null value.
  matched = true;
  const auto r = speaker_registry();
  if (seg.size() == 1 && seg[0] == "speakers") {
    if (method == "POST") return create(conn, *r, body);
    if (method == "GET") {
      std::vector<Value> speakers = TRY(r->list_speakers(conn));
      Value list = Value::array();
      for (const Value& s : speakers) list.push_back(r->speaker_to_json(s));
      return Value{{"speakers", std::move(list)}};
    }
  }
  if (seg.size() == 2 && seg[0] == "speakers") {
    if (method == "DELETE") {
      TRY(r->delete_speaker(conn, seg[1]));
      return Value{{"ok", true}};
    }
    if (method == "PATCH") return update(conn, *r, seg[1], body);
  }
  matched = false;
  return Value();
}

}  // namespace workspace
