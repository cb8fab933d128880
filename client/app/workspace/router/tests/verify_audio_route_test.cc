// The audio verification route with its real owner, over a real workspace behind the real router.
#include "service_fixture.h"

#include "cloud_speech/verify.h"
#include "workspace/router/cloud_routes.h"

namespace wstest {
namespace {

namespace cr = workspace::cloud_routes;

class VerifyAudioRoute : public ServiceFixture {
 protected:
  void SetUp() override {
    ports_->verify_audio = [this](Json a_values) -> core::Result<Json> {
      return cloud_asr::verify_model_audio(ws_->writer(), ws_->data_dir(), a_values, core::real_clock());
    };
  }
};

TEST_F(VerifyAudioRoute, RefusalsComeBackThroughTheRoute) {
  write_memo(memo("m"));
  struct Case {
    Json body;
    const char* error;
  };
  const Case cases[] = {
      {Json{{"role", "transcription_file"}}, "Choose a recording for explicit audio verification"},
      // The resolver's own refusal of a model the configuration does not hold passes through.
      {Json{{"memo_id", "m"}, {"role", "transcription_file"}}, "This cloud model no longer exists"},
  };
  for (const Case& c : cases) {
    auto answer = request("POST", "cloud/models/im1/verify-audio", c.body);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().message, c.error);
  }
}

}  // namespace
}  // namespace wstest
