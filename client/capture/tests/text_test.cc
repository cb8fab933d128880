// Texts crossing the C interface: a NULL text is no text where one is needed, and bytes that are
// not UTF-8 are read with replacement characters.
#include <nlohmann/json.hpp>

#include "fake_support.h"

namespace capture_test {
namespace {

using nlohmann::json;

TEST_F(FakeCapture, ANullTextIsRefusedWhereATextIsNeeded) {
  EXPECT_EQ(start(nullptr, 0, 1), "Invalid audio source.");
  EXPECT_EQ(start(nullptr, 1, 1), "Invalid audio source.");
  EXPECT_EQ(take(ql_recording_start(nullptr, false, nullptr)), "Invalid audio source.");
  EXPECT_EQ(take(ql_recording_set_playback_output(nullptr, nullptr, nullptr)), "rejected");
  EXPECT_EQ(json::parse(take(ql_recording_permission(nullptr, false)))["permission_result"], "unsupported");
  EXPECT_FALSE(ql_recording_source_restart(1));  // nothing was started
}

TEST_F(FakeCapture, BytesThatAreNotUtf8AreReadWithReplacementCharacters) {
  ql_fake_add_input("mic-\xEF\xBF\xBD", "Replaced", 1, 16000, false);
  ql_fake_add_output("out-\xEF\xBF\xBD", "Replaced output", 2, 48000, false);
  EXPECT_EQ(start("mic-\xff", 0, 2), "");
  EXPECT_EQ(start("out-\xc3", 1, 3), "");
  ql_recording_source_stop(2);
  ql_recording_source_stop(3);
  EXPECT_EQ(take(ql_recording_set_playback_output("out-\x80", nullptr, nullptr)), "confirmed");
}

}  // namespace
}  // namespace capture_test
