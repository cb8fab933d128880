#include "updates/update_records.h"

#include <array>

namespace updates {

namespace cj = core::json;

const cj::Schema<State>& State::schema() {
  static const auto s = cj::Schema<State>("State")
                            .field(cj::required("state", &State::state))
                            .field(cj::required("currentVersion", &State::current_version))
                            .field(cj::required("targetVersion", &State::target_version))
                            .field(cj::defaulted("receivedBytes", &State::received_bytes, uint64_t{0}))
                            .field(cj::optional("totalBytes", &State::total_bytes))
                            .field(cj::optional("progress", &State::progress))
                            .field(cj::optional("error", &State::error));
  return s;
}
core::Result<State> State::from_json(std::string_view text) { return cj::from_text<State>(text); }

bool is_followed_helper_state(std::string_view state) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "helper_ready", "downloading", "verifying", "ready",     "waiting_for_main_exit",
      "installing",   "relaunching", "succeeded", "failed",    "rollback",
  };
  for (auto n : kNames)
    if (n == state) return true;
  return false;
}

const cj::Schema<UpdatePreferences>& UpdatePreferences::schema() {
  static const auto s =
      cj::Schema<UpdatePreferences>("UpdatePreferences")
          .field(cj::required("schema_version", &UpdatePreferences::schema_version))
          .field(cj::required("auto_update_enabled", &UpdatePreferences::auto_update_enabled))
          .field(cj::defaulted("prompted_versions", &UpdatePreferences::prompted_versions));
  return s;
}
core::Result<UpdatePreferences> UpdatePreferences::from_json(std::string_view text) {
  return cj::from_text<UpdatePreferences>(text);
}
std::string UpdatePreferences::to_json() const { return cj::to_text(*this); }

const cj::Schema<SentEvents>& SentEvents::schema() {
  static const auto s = cj::Schema<SentEvents>("SentEvents")
                            .field(cj::required("offered", &SentEvents::offered))
                            .field(cj::required("download_started", &SentEvents::download_started))
                            .field(cj::required("downloaded", &SentEvents::downloaded))
                            .field(cj::required("verified", &SentEvents::verified))
                            .field(cj::required("install_started", &SentEvents::install_started))
                            .field(cj::required("succeeded", &SentEvents::succeeded))
                            .field(cj::required("failed", &SentEvents::failed))
                            .field(cj::required("rollback", &SentEvents::rollback));
  return s;
}
core::Result<SentEvents> SentEvents::from_json(std::string_view text) { return cj::from_text<SentEvents>(text); }
std::string SentEvents::to_json() const { return cj::to_text(*this); }

const cj::Schema<EventAssociation>& EventAssociation::schema() {
  static const auto s = cj::Schema<EventAssociation>("EventAssociation")
                            .field(cj::optional("release_id", &EventAssociation::release_id))
                            .field(cj::required("from_version", &EventAssociation::from_version))
                            .field(cj::required("to_version", &EventAssociation::to_version))
                            .unknown(cj::UnknownMembers::Refuse)
                            .allow_array_form();
  return s;
}
core::Result<EventAssociation> EventAssociation::from_json(std::string_view text) {
  return cj::from_text<EventAssociation>(text);
}

const cj::Schema<PendingEvent>& PendingEvent::schema() {
  static const auto s = cj::Schema<PendingEvent>("PendingEvent")
                            .field(cj::required("event", &PendingEvent::event))
                            .field(cj::optional("error_code", &PendingEvent::error_code))
                            .field(cj::optional("association", &PendingEvent::association)
                                       .omit_if([](const PendingEvent& e) { return !e.association; }))
                            .unknown(cj::UnknownMembers::Refuse);
  return s;
}
core::Result<PendingEvent> PendingEvent::from_json(std::string_view text) {
  return cj::from_text<PendingEvent>(text);
}
std::string PendingEvent::to_json() const { return cj::to_text(*this); }

}  // namespace updates
