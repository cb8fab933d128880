/*
 * Runs the enrolment check against a caller-supplied route and returns a JSON report. Speakers
 * from the memo's segments are tried in order until one has enough sample time, and only that
 * speaker is enrolled. The same request is then sent twice, first unconfirmed and then confirmed.
 * Route errors end the run, except the one refusal that the unconfirmed request must get.
 */
#include "evaluation_run/voice_fixture.h"

#include <set>

#include "core/uuid.h"
#include "evaluation/durations.h"
#include "evaluation/segment_speakers.h"

namespace evaluation {

using core::json::Value;

core::Result<Value> run_voice_enrollment_fixture(const SpeakerRoute& route, std::string_view memo_id, const Value& memo) {
  std::set<std::string> speakers;  // byte order
  if (const Value& segments = core::json::member(memo, "segments"); segments.is_array())
    for (std::string& s : nonempty_speakers({&segments.get_ref<const Value::array_t&>()})) speakers.insert(std::move(s));

  for (const std::string& speaker : speakers) {
    const Value listed = TRY(route(memo_id, speaker, "samples", "GET", Value()));
    const Value& samples = core::json::member(listed, "samples");
    if (!samples.is_array()) continue;
    Value selected = Value::array();
    double seconds = 0;
    // Samples are taken in listing order until the limit is reached. One without a numeric
    // duration adds nothing but is still selected: 2, none, 2, 3 selects four samples for 7 s.
    for (const Value& sample : samples) {
      const Value& d = core::json::member(sample, "duration");
      seconds += d.is_number() ? d.get<double>() : 0.0;
      selected.push_back(core::json::member(sample, "id"));
      if (seconds >= kFixtureSampleSeconds) break;
    }
    // Too little sample time moves on to the next speaker; the run fails only when none is left.
    if (seconds < kFixtureSampleSeconds) continue;

    Value body{{"confirmed", false},
               {"name", kFixtureVoiceName},
               {"request_id", core::new_uuid_v4()},
               {"revision", core::json::member(memo, "revision")},
               {"sample_ids", selected}};
    auto unconfirmed = route(memo_id, speaker, "enroll", "POST", body);
    // Success and a refusal with any other message both fail here, so an unrelated route error
    // cannot pass for the expected refusal.
    if (unconfirmed || unconfirmed.error().message != "Listen to the excerpts and explicitly confirm before saving voice samples")
      return core::fail("Unconfirmed enrollment was not rejected");
    body["confirmed"] = true;
    const Value saved = TRY(route(memo_id, speaker, "enroll", "POST", body));
    // Built from the full listing, not from the selected samples.
    Value candidates = Value::array();
    for (Value& d : evaluation::collect_durations(std::vector<Value>(samples.begin(), samples.end())))
      candidates.push_back(std::move(d));
    return Value{{"candidate_seconds", std::move(candidates)},
                 {"confirmed_saved", core::json::member(core::json::member(saved, "speaker"), "enrolled") == Value(true)},
                 {"selected_seconds", seconds},
                 {"unconfirmed_rejected", true}};
  }
  return core::fail("Fixture had no eligible voice samples");
}

}  // namespace evaluation
