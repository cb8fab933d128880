// The backend configuration check reads its text with the configuration record, so what the
// record refuses the check refuses too.
#include <gtest/gtest.h>

#include "native_texts/builtin_tables.h"

namespace native_texts {
namespace {

TEST(BackendClientConfigCheck, RefusesWhatTheRecordRefuses) {
  // In order: an unknown member, a flag given as a string, a null channel, two members left out, a
  // repeated baseUrl, and text after the closing brace. The address is acceptable in each, so the
  // refusal comes from the record and not from the URL checks.
  const char* bad[] = {
      R"({"baseUrl":"https://h.example/q","appId":"a","channel":"test","crashUploadPolicy":"ask","telemetryEnabled":true,"x":1})",
      R"({"baseUrl":"https://h.example/q","appId":"a","channel":"test","crashUploadPolicy":"ask","telemetryEnabled":"true"})",
      R"({"baseUrl":"https://h.example/q","appId":"a","channel":null,"crashUploadPolicy":"ask","telemetryEnabled":true})",
      R"({"baseUrl":"https://h.example/q","appId":"a","channel":"test"})",
      R"({"baseUrl":"https://h.example/q","baseUrl":"https://h.example/q","appId":"a","channel":"test","crashUploadPolicy":"ask","telemetryEnabled":true})",
      R"({"baseUrl":"https://h.example/q","appId":"a","channel":"test","crashUploadPolicy":"ask","telemetryEnabled":true} x)",
  };
  for (const char* text : bad) {
    auto r = check_backend_client_config(text);
    ASSERT_FALSE(r.has_value()) << text;
    // Message and reason code carry the same constant, so a caller may test either.
    EXPECT_EQ(r.error().message, kQuarrixConfigurationInvalid);
    EXPECT_EQ(r.error().reason_code, kQuarrixConfigurationInvalid);
  }
  // The members stand in the reverse order of the refused texts, which shows that their order
  // plays no part.
  auto ok = check_backend_client_config(
      R"({"telemetryEnabled":false,"crashUploadPolicy":"ask","channel":"prod","appId":"a","baseUrl":"https://h.example/quarrix"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->host, "h.example");
  EXPECT_FALSE(ok->telemetry_enabled);
}

TEST(BackendClientConfigCheck, BuiltInAddressNamesNoRealService) {
  // Stops the test here on a refused text, because the lines below read the value.
  ASSERT_TRUE(backend_client_config_check().has_value());
  EXPECT_TRUE(backend_client_config_check()->host.ends_with(".invalid"));
  EXPECT_TRUE(backend_client_config_check()->base_url.ends_with("/quarrix"));
}

}  // namespace
}  // namespace native_texts
