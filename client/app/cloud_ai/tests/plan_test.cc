/*
 * Tests how a summary request becomes a cloud plan and how the outcome of an audio check is
 * written to the model. A plan is made from the stored selection and compared with what the user
 * reviewed; an audio outcome is accepted only while the model revision it was started with still
 * holds. The tests set the selection through the router, then call the planning and recording
 * functions on the locked connection.
 */
#include <gtest/gtest.h>

#include "cloud_ai/selections.h"
#include "cloud_ai/tests/cloud_fixture.h"

namespace cloud_ai {
namespace {

using testing_fixture::CloudFixture;
using vtest::json;

class CloudPlans : public CloudFixture {
 protected:
  // Overriding SetUp replaces the base version, so that one is called explicitly, and before the
  // memo is saved.
  void SetUp() override {
    CloudFixture::SetUp();
    save_memo(json(R"({"id":"m","title":"t","segments":[]})"));
  }
  // There are three outcomes: an error, an empty optional when the summary stays local, and the
  // plan itself. This is why callers unwrap twice, with * and a bool test or with value().value().
  core::Result<std::optional<Value>> plan(const Value& request, bool automatic) {
    return with_conn([&](storage::Connection& c) { return plan_cloud_summary(c, "m", request, automatic); });
  }
  // Builds the confirmation a user would send for plan p: manual mode plus the same ids and
  // revisions. Changing a revision afterwards turns it into a stale review.
  Value reviewed(const Value& p) {
    return {{"mode", "manual"}, {"connection_id", p["connection_id"]}, {"connection_revision", p["connection_revision"]},
            {"internal_model_id", p["internal_model_id"]}, {"model_revision", p["model_revision"]}};
  }
};

TEST_F(CloudPlans, TheSummaryPlanFollowsTheSelectionAndTheReview) {
  const Value review_of_nothing{{"cloud_submission", {{"mode", "manual"}}}};
  // Local: nothing, unless the user reviewed a cloud destination that is no longer selected.
  EXPECT_FALSE(*plan(Value::object(), false));
  EXPECT_EQ(plan(review_of_nothing, false).error().message, "The model selection changed; review it before submitting");

  const std::string model = add_model(R"(["summary"])");
  call("PUT", "cloud/selection", {{"role", "summary"}, {"mode", "cloud"}, {"model_id", model}});
  const Value automatic = plan(Value::object(), true).value().value();
  EXPECT_EQ(automatic["mode"], "cloud");
  EXPECT_EQ(automatic["submission"], "automatic");
  EXPECT_EQ(automatic["auto_authorized"], false);
  EXPECT_EQ(automatic["contract_version"], "cloud-text-v1");
  EXPECT_TRUE(automatic["memo_generation"].is_number_integer());
  EXPECT_TRUE(automatic["redaction_policy"]["hash"].is_string());
  EXPECT_EQ(automatic["key_ref"].get<std::string>().rfind("conn-", 0), 0u);

  EXPECT_EQ(plan(Value{{"cloud_submission", reviewed(automatic)}}, false).value().value()["submission"], "manual");
  // Not reviewed at all: it counts as automatic.
  EXPECT_EQ(plan(Value::object(), false).value().value()["submission"], "automatic");
  Value stale = reviewed(automatic);
  stale["model_revision"] = "older";
  EXPECT_EQ(plan(Value{{"cloud_submission", stale}}, false).error().message,
            "The cloud destination changed; review the current selection before submitting");

  // The model lost its verification: the fixed reason.
  with_conn([&](storage::Connection& c) -> core::Status {
    // The model is edited in the stored configuration and not through a new selection, so planning
    // has to look at the verification state as well as at what is selected.
    Value cfg = TRY(load_cloud_config(c));
    cfg["models"][0]["verified"]["summary"]["state"] = "failed";
    return save_cloud_config(c, cfg);
  }).value();
  EXPECT_EQ(plan(Value::object(), true).error().message, std::string(kUnusableModel));
}

TEST_F(CloudPlans, AudioVerificationOutcomesAreStoredOnTheModel) {
  const std::string model = add_model(R"(["summary"])");
  call("PUT", "cloud/selection", {{"role", "summary"}, {"mode", "cloud"}, {"model_id", model}});
  const Value cfg = config();
  Value destination{{"internal_model_id", model},
                    {"model_revision", cfg["models"][0]["revision"]},
                    {"connection_revision", cfg["connections"][0]["revision"]},
                    {"role", "transcription_file"}};
  auto record = [&](const core::Status& outcome) {
    return with_conn([&](storage::Connection& c) { return record_audio_verification(c, destination, outcome); });
  };
  auto ok = record(core::Status{});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)["connection_name"], "Fake");
  EXPECT_EQ((*ok)["verified"]["transcription_file"]["state"], "verified");
  EXPECT_EQ(config()["models"][0]["verified"]["transcription_file"]["detail"],
            "Confirmed recording returned text, word times, speaker labels and full audio coverage; semantic accuracy "
            "unverified");

  // A failed check is itself recorded successfully, with a fixed detail in place of the provider's
  // text. The same destination is used again, so storing the first outcome must not have changed
  // the model's revision, or this call would be refused.
  auto failed = record(core::fail("provider said no"));
  ASSERT_TRUE(failed);
  const Value after = config();
  EXPECT_EQ(after["models"][0]["verified"]["transcription_file"]["detail"],
            "Audio capability did not return a complete validated response");
  EXPECT_TRUE(after["selections"]["global"]["summary"].is_null());  // the model left every selection

  const int64_t revision = after["revision"];
  destination["model_revision"] = "changed";
  EXPECT_EQ(record(core::Status{}).error().message, "The audio configuration changed during verification; verify again");
  EXPECT_EQ(config()["revision"], revision);  // nothing saved
}

}  // namespace
}  // namespace cloud_ai
