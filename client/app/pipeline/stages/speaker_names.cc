/*
 * Carries per-speaker data from the labels of the previous diarisation to those of the next. A
 * mapper built from the request and both results renames the entries of the two name maps, which
 * are rewritten inside the memo, while the identities go back to the caller. Entries whose label
 * has no counterpart drop out, so a forced speaker count empties both maps.
 */
#include "pipeline/stages/speaker_names.h"

#include "pipeline/speaker_turns.h"
#include "speaker_identity/speaker_names.h"

namespace pipeline {

using core::json::member;
using core::json::Value;

namespace {

bool forced_count(const Value& request) { return !member(request, "speaker_count").is_null(); }

}  // namespace

// The mapper holds references to `previous` and `next`, so both must outlive it; the forced flag
// is read once, here.
LabelMapper match_previous_speaker_label(const Value& request, const Value& previous, const Value& next) {
  return [forced = forced_count(request), &previous, &next](std::string_view label) -> std::optional<std::string> {
    if (forced) return std::nullopt;
    return compare_speaker_turns(previous, next, label);
  };
}

std::optional<std::pair<std::string, Value>> rename_speaker_entry(const LabelMapper& mapper, std::string_view map_name,
                                                                  const Value& memo, std::string_view label,
                                                                  const Value& value) {
  auto mapped = mapper(label);
  if (!mapped) return std::nullopt;
  // If the label of a default "Speaker 1" now matches the second speaker, the name becomes that
  // speaker's default; an override under the old label keeps the value as it is.
  if (map_name == "speaker_names" && member(member(memo, "speaker_name_overrides"), label).is_null() &&
      value.is_string() && value.get<std::string>() == speaker_identity::default_speaker_label(label))
    return std::pair{*mapped, Value(speaker_identity::default_speaker_label(*mapped))};
  return std::pair{*mapped, value};
}

Value apply_speaker_names(Value& memo, const SpeakerCarryOver& context) {
  const LabelMapper mapper = match_previous_speaker_label(context.request, context.previous, context.next);
  // `speaker_names` goes first because its override lookup uses the old labels, which the second
  // pass replaces in the memo.
  for (const char* name : {"speaker_names", "speaker_name_overrides"}) {
    const Value& map = member(memo, name);
    if (!map.is_object()) continue;
    Value rebuilt = Value::object();
    for (auto it = map.begin(); it != map.end(); ++it)
      if (auto entry = rename_speaker_entry(mapper, name, memo, it.key(), it.value()))
        rebuilt[entry->first] = std::move(entry->second);
    memo[name] = std::move(rebuilt);
  }
  Value identities = Value::object();
  const Value& stored = member(memo, "speaker_identities");
  // The loop below bypasses the mapper, so the forced count is tested here again.
  if (!stored.is_object() || forced_count(context.request)) return identities;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const auto source = core::json::as_string(member(it.value(), "source"));
    if (!source || (*source != "manual-clear" && *source != "explicit-enrollment" && *source != "manual-association"))
      continue;
    const auto mapped = compare_speaker_turns(context.previous, context.next, it.key());
    if (!mapped) continue;
    Value copy = it.value();
    if (copy.contains("localSpeaker")) copy["localSpeaker"] = *mapped;
    if (copy.contains("local_speaker")) copy["local_speaker"] = *mapped;
    if (copy.contains("label")) copy["label"] = speaker_identity::default_speaker_label(*mapped);
    identities[*mapped] = std::move(copy);
  }
  return identities;
}

}  // namespace pipeline
