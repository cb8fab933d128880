// Which speaker the voice-enrolment check chooses, which samples it selects, and what it demands
// of the route.
#include "evaluation_run/voice_fixture.h"

#include <map>

#include <gtest/gtest.h>

namespace evaluation {
namespace {

using core::json::Value;

// The check compares the refusal's message word for word, so this text must equal the literal in
// run_voice_enrollment_fixture; another refusal would count as not rejected.
constexpr const char* kUnconfirmed = "Listen to the excerpts and explicitly confirm before saving voice samples";

// A scripted speaker route that logs each call, so the tests can verify both the answers and the
// order of the requests.
struct RouteFixture {
  std::map<std::string, Value> samples;  // per speaker
  std::vector<std::string> asked;        // "speaker action"
  std::vector<Value> bodies;
  bool accept_unconfirmed = false;
  Value saved{{"speaker", Value{{"enrolled", true}}}};

  // The returned function captures this fixture by pointer, so the fixture must outlive it.
  SpeakerRoute route() {
    return [this](std::string_view, std::string_view speaker, std::string_view action, std::string_view,
                  const Value& body) -> core::Result<Value> {
      asked.push_back(std::string(speaker) + " " + std::string(action));
      // A speaker without an entry gets null samples, which the check passes over because they are
      // not an array.
      if (action == "samples") return Value{{"samples", samples.count(std::string(speaker)) ? samples[std::string(speaker)] : Value()}};
      // Only bodies of actions other than samples reach this point, so bodies[0] is the
      // unconfirmed enrolment and bodies[1] the confirmed one.
      bodies.push_back(body);
      if (body["confirmed"] == false && !accept_unconfirmed) return core::fail(kUnconfirmed);
      return saved;
    };
  }
};

// Adds a segment with an empty speaker and one with a numeric speaker after the named ones;
// neither may lead to a route call.
Value segments(std::initializer_list<const char*> speakers) {
  Value a = Value::array();
  for (const char* s : speakers) a.push_back(Value{{"speaker", s}, {"text", "x"}});
  a.push_back(Value{{"speaker", ""}});
  a.push_back(Value{{"speaker", 3}});
  return Value{{"segments", a}, {"revision", 4}};
}

// Ids follow the position, starting at s1. A null duration leaves the member out but still uses up
// an id.
Value samples(std::initializer_list<Value> durations) {
  Value a = Value::array();
  int n = 0;
  for (const Value& d : durations) {
    Value s{{"id", "s" + std::to_string(++n)}};
    if (!d.is_null()) s["duration"] = d;
    a.push_back(s);
  }
  return a;
}

TEST(VoiceFixture, SpeakersInByteOrderEachAskedOnceAndTheFirstWithFiveSecondsChosen) {
  RouteFixture f;
  // S1 falls short with 4.9 s. S2 reaches 2 + 0 + 2 + 3 = 7 s at its fourth sample, so the fifth
  // is never selected.
  f.samples["S1"] = samples({4.9});
  f.samples["S2"] = samples({2, Value(), 2, 3, 10});
  auto r = run_voice_enrollment_fixture(f.route(), "m", segments({"S2", "S1", "S2", "S2"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(f.asked, (std::vector<std::string>{"S1 samples", "S2 samples", "S2 enroll", "S2 enroll"}));
  EXPECT_EQ((*r)["selected_seconds"], 7.0);
  EXPECT_TRUE((*r)["selected_seconds"].is_number_float());
  // The candidates cover the whole listing, including the sample without a duration and the one
  // left unselected.
  EXPECT_EQ((*r)["candidate_seconds"], Value::parse("[2, null, 2, 3, 10]"));
  EXPECT_EQ((*r)["confirmed_saved"], true);
  EXPECT_EQ((*r)["unconfirmed_rejected"], true);
  ASSERT_EQ(f.bodies.size(), 2u);
  // The sample without a duration counted 0 but was still selected.
  EXPECT_EQ(f.bodies[0]["sample_ids"], Value::parse(R"(["s1", "s2", "s3", "s4"])"));
  EXPECT_EQ(f.bodies[0]["revision"], 4);
  EXPECT_EQ(f.bodies[0]["name"], "Evaluation fixture voice");
  EXPECT_EQ(f.bodies[0]["request_id"].get<std::string>().size(), 36u);
  // Both enrolments carry one request id, because only the confirmation changes between them.
  EXPECT_EQ(f.bodies[1]["request_id"], f.bodies[0]["request_id"]);
  EXPECT_EQ(f.bodies[1]["confirmed"], true);
}

TEST(VoiceFixture, ALongFirstSampleIsSelectedAlone) {
  RouteFixture f;
  f.samples["A"] = samples({6, 3});
  ASSERT_TRUE(run_voice_enrollment_fixture(f.route(), "m", segments({"A"})));
  EXPECT_EQ(f.bodies.at(0)["sample_ids"], Value::parse(R"(["s1"])"));
}

TEST(VoiceFixture, WhatTheRouteMustDo) {
  {
    RouteFixture f;
    // Two seconds in all stay under the limit, so no enrolment is attempted. The memo without
    // segments below yields no speaker and fails as well.
    f.samples["A"] = samples({1, 1});
    auto r = run_voice_enrollment_fixture(f.route(), "m", segments({"A"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Fixture had no eligible voice samples");
    EXPECT_FALSE(run_voice_enrollment_fixture(f.route(), "m", Value::object()));
  }
  {
    RouteFixture f;
    // Exactly 5 s is enough, since the limit itself counts as reached.
    f.samples["A"] = samples({5});
    f.accept_unconfirmed = true;
    auto r = run_voice_enrollment_fixture(f.route(), "m", segments({"A"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Unconfirmed enrollment was not rejected");
    EXPECT_EQ(f.bodies.size(), 1u);  // the confirmed request is never sent
  }
  {
    RouteFixture f;
    f.samples["A"] = samples({5});
    // A reply without speaker.enrolled does not fail the run; it is only reported as not saved.
    f.saved = Value{{"ok", true}};
    auto r = run_voice_enrollment_fixture(f.route(), "m", segments({"A"}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["confirmed_saved"], false);
  }
}

}  // namespace
}  // namespace evaluation
