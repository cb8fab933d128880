/*
 * Ties the diarization records to JSON: each schema lists the keys with the members they fill, and
 * the conversions pass text or records to the core::json templates by type. SpeakerTurn and
 * SpeakerEmbedding are read and written here, the other three types only read.
 */
#include "local_speaker_diarization/diarization_records.h"

namespace local_speaker_diarization {

namespace cj = core::json;

const cj::Schema<SpeakerTurn>& SpeakerTurn::schema() {
  // Built once, on the first call, which the language makes safe between threads; the returned
  // reference stays valid until the program ends.
  static const auto s = cj::Schema<SpeakerTurn>("SpeakerTurn")
                            .field(cj::required("start", &SpeakerTurn::start))
                            .field(cj::required("end", &SpeakerTurn::end))
                            .field(cj::required("speaker", &SpeakerTurn::speaker));
  return s;
}

core::Result<SpeakerTurn> SpeakerTurn::from_json(std::string_view text) { return cj::from_text<SpeakerTurn>(text); }
std::string SpeakerTurn::to_json() const { return cj::to_text(*this); }
cj::Value SpeakerTurn::to_value() const { return cj::to_value(*this); }

const cj::Schema<SpeakerEmbedding>& SpeakerEmbedding::schema() {
  static const auto s = cj::Schema<SpeakerEmbedding>("SpeakerEmbedding")
                            .field(cj::required("speaker", &SpeakerEmbedding::speaker))
                            .field(cj::required("values", &SpeakerEmbedding::values))
                            .field(cj::required("speech_seconds", &SpeakerEmbedding::speech_seconds));
  return s;
}

core::Result<SpeakerEmbedding> SpeakerEmbedding::from_json(std::string_view text) {
  return cj::from_text<SpeakerEmbedding>(text);
}
std::string SpeakerEmbedding::to_json() const { return cj::to_text(*this); }

const cj::Schema<Turn>& Turn::schema() {
  // The keys equal those of SpeakerTurn, but the schema is separate, so a key added to one type
  // does not become required in the other.
  static const auto s = cj::Schema<Turn>("Turn")
                            .field(cj::required("start", &Turn::start))
                            .field(cj::required("end", &Turn::end))
                            .field(cj::required("speaker", &Turn::speaker));
  return s;
}

core::Result<Turn> Turn::from_json(std::string_view line) { return cj::from_text<Turn>(line); }

const cj::Schema<Diarization>& Diarization::schema() {
  // The key differs in spelling from the member. Renaming the member leaves the JSON as it is,
  // while changing the key would make existing texts fail on a required field.
  static const auto s = cj::Schema<Diarization>("Diarization")
                            .field(cj::required("diarizeHelper", &Diarization::diarize_helper));
  return s;
}

core::Result<Diarization> Diarization::from_json(std::string_view text) { return cj::from_text<Diarization>(text); }

const cj::Schema<Inventory>& Inventory::schema() {
  static const auto s = cj::Schema<Inventory>("Inventory")
                            .field(cj::required("desktopSpeakerDiarization", &Inventory::desktop_speaker_diarization));
  return s;
}

core::Result<Inventory> Inventory::from_json(std::string_view text) { return cj::from_text<Inventory>(text); }

}  // namespace local_speaker_diarization
