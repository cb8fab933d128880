// The page's generate, transcribe and retry requests: handed to the processing pipeline as asked,
// a refusal counted as a blocked feature, and the request's version access given back either way.
#include <mutex>
#include <vector>

#include "service_fixture.h"
#include "version_access/version_access.h"

namespace wstest {
namespace {

// Replaces two of the router's ports with recorders, so a test sees what the pipeline was asked to
// do and which refusals were counted.
class MemoProcessingRequest : public ServiceFixture {
 protected:
  MemoProcessingRequest() {
    ports_->submit_processing = [this](Json args_values) -> core::Result<Json> {
      std::lock_guard lock(mu_);
      // Recorded before the refusal is looked at, so a refused request shows up in `submitted_` as
      // well.
      submitted_.push_back(args_values);
      if (refusal_) return core::fail(*refusal_);
      return Json{{"queued", true}};
    };
    ports_->feature_blocked = [this](Json args_values) -> core::Result<Json> {
      std::lock_guard lock(mu_);
      blocked_.push_back(args_values);
      return Json();
    };
  }
  // Tests compare this with a count taken before their first request instead of with zero, so
  // accesses held elsewhere do not matter.
  uint64_t accesses() const { return version_access::gate().active_accesses(); }

  std::mutex mu_;
  std::optional<std::string> refusal_;  // set: the pipeline refuses with this text
  std::vector<Json> submitted_;         // guarded by mu_
  std::vector<Json> blocked_;           // guarded by mu_
};

// A refused transcribe counts under "transcription", while generate and retry both count under
// "summary". The error text must come back exactly as the pipeline gave it.
TEST_F(MemoProcessingRequest, ARefusalIsCountedUnderItsFeatureAndAnsweredUnchanged) {
  refusal_ = "This recording is already being processed";
  const uint64_t before = accesses();
  struct Case {
    const char* kind;
    Json body;
    const char* feature;
  };
  const std::vector<Case> cases = {
      {"transcribe", Json{{"confirm", true}}, "transcription"},
      {"generate", Json::object(), "summary"},
      {"retry", Json{{"note", 1}}, "summary"},
  };
  for (const auto& c : cases) {
    const auto answer = request("POST", std::string("memos/m7/") + c.kind, c.body);
    ASSERT_FALSE(answer) << c.kind;
    EXPECT_EQ(answer.error().message, *refusal_) << c.kind;
    // Checked after each request, so an access that was not given back is reported under the kind
    // that kept it.
    EXPECT_EQ(accesses(), before) << c.kind;
  }
  // Taken only once the requests are done: the ports lock the same mutex, so holding it during a
  // request would deadlock.
  std::lock_guard lock(mu_);
  ASSERT_EQ(submitted_.size(), cases.size());
  ASSERT_EQ(blocked_.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(submitted_[i]["memo_id"], "m7");
    EXPECT_EQ(submitted_[i]["action"], cases[i].kind);
    // The body is handed on whole, including members such as `note`.
    EXPECT_EQ(submitted_[i]["body"], cases[i].body);
    EXPECT_EQ(submitted_[i]["flag"], true) << "an explicit request";
    EXPECT_EQ(blocked_[i]["feature"], cases[i].feature);
    EXPECT_EQ(blocked_[i]["error"], *refusal_);
  }
}

// Generate and retry need no confirmation: an empty body is enough for both.
TEST_F(MemoProcessingRequest, AnAcceptedRequestIsAnsweredWithThePipelinesValueAndCountsNothing) {
  const uint64_t before = accesses();
  for (const char* kind : {"generate", "retry"}) {
    const auto answer = request("POST", std::string("memos/m7/") + kind, Json::object());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, (Json{{"queued", true}}));
  }
  EXPECT_EQ(accesses(), before);
  std::lock_guard lock(mu_);
  EXPECT_EQ(submitted_.size(), 2u);
  EXPECT_TRUE(blocked_.empty());
}

// A missing body, an empty one, the string "true" and the number 1 all fall short; the
// confirmation has to be the boolean true.
TEST_F(MemoProcessingRequest, ATranscriptIsReplacedOnlyWhenTheRequestConfirmsIt) {
  const uint64_t before = accesses();
  for (const Json& body : {Json(), Json::object(), Json{{"confirm", "true"}}, Json{{"confirm", 1}}}) {
    const auto answer = request("POST", "memos/m7/transcribe", body);
    ASSERT_FALSE(answer) << body.dump();
    EXPECT_EQ(answer.error().message, "Confirm before replacing the transcript");
  }
  EXPECT_EQ(accesses(), before);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(submitted_.empty()) << "no task started";
  // This refusal comes from the router before the pipeline is asked, so it is not counted as a
  // blocked feature either.
  EXPECT_TRUE(blocked_.empty());
}

}  // namespace
}  // namespace wstest
