// The meeting observation over this machine's processes and the streams the test sets: which
// running instance of a meeting application is capturing, and when that cannot be told.
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "fake_support.h"
#include "testing/temp_dir.h"

namespace capture_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FakeMeetings : public FakeCapture {
 protected:
  void SetUp() override {
    FakeCapture::SetUp();
    // A program named "zoom" is a running meeting application.
    fs::copy_file("/bin/sleep", dir_.path() / "zoom");
    fs::permissions(dir_.path() / "zoom", fs::perms::owner_all);
    core::process::SpawnOptions o;
    o.program = dir_.path() / "zoom";
    o.args = {"600"};
    o.stdout_mode = core::process::Stdio::Null;
    auto child = core::process::Child::spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    zoom_.emplace(std::move(*child));
  }
  void TearDown() override {
    ql_fake_set_streams("[]");
    if (zoom_) (void)zoom_->terminate(std::chrono::seconds(5));
    FakeCapture::TearDown();
  }
  // The running zoom's "active" member under these streams (none: the server cannot be asked).
  json active_with(const std::optional<json>& streams) {
    if (streams) ql_fake_set_streams(streams->dump().c_str());
    else ql_fake_set_streams(nullptr);
    const json answer = json::parse(take(ql_recording_meetings()));
    json found;
    int running = 0;
    for (const auto& o : answer["observations"])
      if (o["key"] == "zoom" && o["exited"] == false) {
        found = o["active"];
        ++running;
      }
    EXPECT_EQ(running, 1) << answer.dump();
    return found;
  }

  vtest::TempDir dir_;
  std::optional<core::process::Child> zoom_;
};

TEST_F(FakeMeetings, AnInstanceIsActiveWhileItRecordsAndUndeterminedWhileAClientCannotBeToldApart) {
  const int zoom = zoom_->pid();
  const int self = static_cast<int>(::getpid());
  const int gone = 0x3fffffff;  // above every pid the kernel hands out
  struct Case {
    const char* name;
    std::optional<json> streams;
    json active;
  };
  const Case cases[] = {
      {"nothing plays or records", json::array(), false},
      {"it records", json::array({{{"pid", zoom}, {"input", true}}}), true},
      {"it only plays", json::array({{{"pid", zoom}, {"input", false}}}), false},
      {"its record stream is corked", json::array({{{"pid", zoom}, {"input", true}, {"running", false}}}), false},
      {"another program records", json::array({{{"pid", self}, {"input", true}}}), false},
      {"a playback stream without a pid", json::array({{{"input", false}}}), nullptr},
      {"a record stream without a pid", json::array({{{"input", true}}}), nullptr},
      {"a client that cannot be read", json::array({{{"pid", gone}, {"input", false}}}), nullptr},
      {"it records beside an unknown client", json::array({{{"input", false}}, {{"pid", zoom}, {"input", true}}}),
       true},
      {"the server cannot be asked", std::nullopt, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(active_with(c.streams), c.active) << c.name;
}

}  // namespace
}  // namespace capture_test
