#include "speaker_enrollment/install.h"

#include "speaker_identity/speaker_store.h"
#include "speaker_identity/voiceprint_key.h"
#include "workspace/edits/speaker_registry.h"
#include "workspace/open_steps.h"

namespace speaker_enrollment {

namespace {

namespace si = speaker_identity;
using core::json::Value;

core::Result<Value> rendered(core::Result<si::StoredSpeaker> s) {
  if (!s) return core::fail(s.error());
  return core::json::to_sorted(si::speaker_json(*s));
}

workspace::SpeakerRegistry registry() {
  workspace::SpeakerRegistry r;
  r.list_speakers = [](storage::Connection& conn) -> core::Result<std::vector<Value>> {
    std::vector<Value> out;
    for (const si::StoredSpeaker& s : TRY(si::list_speakers(conn)))
      out.push_back(core::json::to_sorted(si::speaker_json(s)));
    return out;
  };
  r.create_speaker = [](storage::Connection& conn, std::string_view name, bool use_name, std::string_view now) {
    return rendered(si::create_speaker(conn, name, use_name, now));
  };
  r.update_speaker = [](storage::Connection& conn, std::string_view id, std::string_view name, bool use_name,
                        std::string_view now) { return rendered(si::update_speaker(conn, id, name, use_name, now)); };
  r.delete_speaker = [](storage::Connection& conn, std::string_view id) { return si::delete_speaker(conn, id); };
  r.set_speaker_profile = [](storage::Connection& conn, std::string_view id, const std::vector<std::string>& aliases,
                             std::string_view avatar, std::string_view now) {
    return rendered(si::set_speaker_profile(conn, id, aliases, avatar, now));
  };
  r.speaker_to_json = [](const Value& v) { return v; };
  return r;
}

}  // namespace

void install_services() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.speaker_tables = [](storage::Connection& writer) { return si::ensure_speaker_schema(writer); };
  steps.voiceprint_key = [](const std::filesystem::path& dir) -> core::Result<std::string> {
    const si::VoiceprintKey key = TRY(si::voiceprint_key(dir));
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  };
  workspace::set_open_steps(std::move(steps));
  workspace::set_speaker_registry(registry());
}

}  // namespace speaker_enrollment
