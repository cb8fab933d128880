// The update notices in Settings, in the real GtkShell under a private Xvfb: a check against a
// loopback backend (TLS with the test CA) offers a newer version, whose notice shows once; the
// download goes to the stand-in update helper, and once it is ready the restart prompt asks the
// person. Light and dark at the window's minimum size, in the three languages, nothing cut off.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;

class UpdateNotices : public vtest::DisplayTest {};

// Inside the window: its left edge at 0 or right of it, its right edge at the width or left of it.
void expect_inside(const Json& box, const std::string& what) {
  ASSERT_TRUE(box.is_object()) << what;
  EXPECT_GE(box.value("left", -1.0), 0.0) << what << " " << box.dump();
  EXPECT_LE(box.value("right", 1e9), box.value("width", 0.0) + 1) << what << " " << box.dump();
}

TEST_F(UpdateNotices, AnOfferIsNoticedOnceAndAReadyUpdateAsksForTheRestart) {
  const struct {
    const char* theme;
    const char* lang;
    const char* notice;   // the offer's notice
    const char* restart;  // the restart prompt
    const char* later;    // its "Later" button
  } cases[] = {
      {"light", "en", "Vesperlyn 0.3.0 is available.", "The update is ready. Restart Vesperlyn now to install it?", "Later"},
      {"dark", "en", "Vesperlyn 0.3.0 is available.", "The update is ready. Restart Vesperlyn now to install it?", "Later"},
      {"light", "ru", "Доступна версия Vesperlyn 0.3.0.",
       "Обновление готово. Перезапустить Vesperlyn сейчас, чтобы установить его?", "Позже"},
      {"dark", "zh", "Vesperlyn 0.3.0 现已推出。", "更新已就绪。现在重新启动 Vesperlyn 以安装吗？", "稍后"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.lang);
    vtest::TempDir data;
    {
      auto ws = workspace::Workspace::open(data.path());
      ASSERT_TRUE(ws) << ws.error().message();
    }
    vtest::ProbeOptions options = page_options(c.lang);
    auto probe = run_probe("frontend_views_probe",
                           {data.path().string(), out_.path().string(), "900", "640", c.theme, "update-offer"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shots({"update-offer", "update-restart"}, std::string("900x640-") + c.theme + "-" + c.lang + "-");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump(2);

    // The offer: its notice with the release notes, and the download offered beside it.
    const Json& offer = r.value("offer", Json::object());
    ASSERT_EQ(offer.value("shown", false), true) << r.dump(2);
    EXPECT_EQ(offer.value("notice", std::string()), c.notice) << r.dump(2);
    EXPECT_EQ(offer.value("notes", std::string()), "Faster transcripts and clearer notes.") << r.dump(2);
    EXPECT_FALSE(offer.value("prepare", std::string()).empty()) << r.dump(2);
    expect_inside(offer.value("box", Json()), "offer notice");
    // Shown once: the program was told, and the same offer checked again brings no notice.
    EXPECT_EQ(offer.value("pending_after", Json(true)), false) << r.dump(2);
    EXPECT_EQ(r.value("second_check", Json::object()).value("notice", true), false) << r.dump(2);
    EXPECT_EQ(r.value("second_check", Json::object()).value("status", std::string()), offer.value("status", std::string()));

    // The ready update asks for the restart in the person's language; "Later" puts it away.
    EXPECT_FALSE(r.value("ready", Json::object()).value("restart", true)) << "no prompt before the install asks";
    const Json& restart = r.value("restart", Json::object());
    ASSERT_EQ(restart.value("shown", false), true) << r.dump(2);
    EXPECT_EQ(restart.value("text", std::string()), c.restart) << r.dump(2);
    EXPECT_EQ(restart.value("later", std::string()), c.later) << r.dump(2);
    EXPECT_FALSE(restart.value("now", std::string()).empty()) << r.dump(2);
    expect_inside(restart.value("box", Json()), "restart prompt");
    EXPECT_EQ(r.value("after_later", Json::object()).value("restart", true), false) << r.dump(2);
    EXPECT_LE(r.value("page_width", 1e9), r.value("width", 0.0) + 1) << r.dump(2);

    for (const char* shot : {"update-offer", "update-restart"}) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << shot << " " << r["pixels"].dump();
    }
  }
}

}  // namespace
