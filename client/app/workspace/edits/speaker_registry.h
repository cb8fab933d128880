#pragma once
// The registry of known speakers as the workspace's routes reach it: by default the speaker
// identity store; tests install their own. A speaker record travels as the registry's JSON form.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

struct SpeakerRegistry {
  std::function<core::Result<std::vector<core::json::Value>>(storage::Connection&)> list_speakers;
  // (connection, name, use_name, time) → the new speaker
  std::function<core::Result<core::json::Value>(storage::Connection&, std::string_view, bool, std::string_view)>
      create_speaker;
  // (connection, id, name, use_name, time) → the updated speaker
  std::function<core::Result<core::json::Value>(storage::Connection&, std::string_view, std::string_view, bool,
                                                 std::string_view)>
      update_speaker;
  std::function<core::Status(storage::Connection&, std::string_view)> delete_speaker;
  // (connection, id, aliases, avatar, time) → the updated speaker
  std::function<core::Result<core::json::Value>(storage::Connection&, std::string_view,
                                                 const std::vector<std::string>&, std::string_view,
                                                 std::string_view)>
      set_speaker_profile;
  std::function<core::json::Value(const core::json::Value&)> speaker_to_json;
};

SpeakerRegistry default_speaker_registry();
void set_speaker_registry(SpeakerRegistry registry);
std::shared_ptr<const SpeakerRegistry> speaker_registry();

// The four registry routes: "GET"/"POST" speakers, "PATCH"/"DELETE" speakers/{id}. A create or an
// update runs in one transaction, so a refused profile step leaves no half-made speaker and no
// changed name behind. `matched` is false for any other method or path.
core::Result<core::json::Value> speaker_registry_route(storage::Connection& conn, const std::vector<std::string>& segments,
                                                       std::string_view method, const core::json::Value& body,
                                                       bool& matched);

}  // namespace workspace
