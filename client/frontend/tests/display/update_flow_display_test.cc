// Settings' updates and crash reports end to end in the real GtkShell under a private Xvfb: the
// crash reports waiting to be sent are counted and a failed send is said; the offer from a loopback
// backend (TLS with the test CA) is noticed once, the stand-in helper's download moves the page's
// bar while the person watches, and the restart prompt, once approved, leaves the helper's approval
// and ends the program. Light and dark at the window's minimum size, in the three languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;

class UpdateFlow : public vtest::DisplayTest {};

void expect_inside(const Json& box, const std::string& what) {
  ASSERT_TRUE(box.is_object()) << what;
  EXPECT_GE(box.value("left", -1.0), 0.0) << what << " " << box.dump();
  EXPECT_LE(box.value("right", 1e9), box.value("width", 0.0) + 1) << what << " " << box.dump();
}

TEST_F(UpdateFlow, TheOfferIsNoticedOnceTheDownloadMovesAndTheApprovedRestartReleasesTheHelper) {
  const struct {
    const char* theme;
    const char* lang;
    const char* waiting;  // the crash reports' count
    const char* failed;   // their failed send
    const char* notice;
    const char* restart;
    const char* awaiting;  // the status line while the prompt asks
  } cases[] = {
      {"light", "en", "Crash reports waiting to be sent: 2.", "The crash reports could not be sent.",
       "Vesperlyn 0.3.0 is available.", "The update is ready. Restart Vesperlyn now to install it?",
       "Waiting for the restart to install version 0.3.0."},
      {"dark", "en", "Crash reports waiting to be sent: 2.", "The crash reports could not be sent.",
       "Vesperlyn 0.3.0 is available.", "The update is ready. Restart Vesperlyn now to install it?",
       "Waiting for the restart to install version 0.3.0."},
      {"dark", "ru", "Отчётов о сбоях ждут отправки: 2.", "Не удалось отправить отчёты о сбоях.",
       "Доступна версия Vesperlyn 0.3.0.", "Обновление готово. Перезапустить Vesperlyn сейчас, чтобы установить его?",
       "Ожидание перезапуска для установки версии 0.3.0."},
      {"light", "zh", "等待发送的崩溃报告：2。", "无法发送崩溃报告。", "Vesperlyn 0.3.0 现已推出。",
       "更新已就绪。现在重新启动 Vesperlyn 以安装吗？", "等待重新启动以安装版本 0.3.0。"},
  };
  for (const auto& c : cases) {
    const std::string theme = c.theme;
    SCOPED_TRACE(theme + " " + c.lang);
    vtest::TempDir data;
    {
      auto ws = workspace::Workspace::open(data.path());
      ASSERT_TRUE(ws) << ws.error().message();
    }
    vtest::ProbeOptions options = page_options(c.lang);
    auto probe = run_probe("frontend_update_probe", {data.path().string(), out_.path().string(), "900", "640", theme}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shots({"crash-reports", "update-offer", "update-progress", "update-restart"}, "900x640-" + theme + "-" + c.lang + "-");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump(2);

    // The crash reports: how many wait, and the failed send said in words.
    const Json& crash = r.value("crash", Json::object());
    EXPECT_EQ(crash.value("waiting", std::string()), c.waiting) << r.dump(2);
    EXPECT_EQ(crash.value("after_send", std::string()), c.failed) << r.dump(2);
    EXPECT_EQ(crash.value("after_send_state", std::string()), "error") << r.dump(2);
    expect_inside(crash.value("box", Json()), "crash send button");

    // The offer's notice, once: put away, the same offer checked again brings none.
    const Json& offer = r.value("offer", Json::object());
    ASSERT_EQ(offer.value("shown", false), true) << r.dump(2);
    EXPECT_EQ(offer.value("notice", std::string()), c.notice) << r.dump(2);
    expect_inside(offer.value("box", Json()), "offer notice");
    EXPECT_EQ(r.value("second_notice", true), false) << r.dump(2);

    // The bar moved forward on its own while the page stayed open, through the download and its check.
    const Json& seen = r.value("progress", Json::array());
    ASSERT_GE(seen.size(), 2u) << r.dump(2);
    double last = -1;
    bool downloading = false;
    for (const Json& step : seen) {
      EXPECT_GT(step.value("value", -1.0), last) << r.dump(2);
      last = step.value("value", -1.0);
      downloading = downloading || step.value("state", std::string()) == "downloading";
    }
    EXPECT_TRUE(downloading) << r.dump(2);
    EXPECT_GE(last, 0.7) << r.dump(2);
    expect_inside(r.value("progress_box", Json()), "progress bar");
    EXPECT_EQ(r.value("ready", Json::object()).value("state", std::string()), "ready") << r.dump(2);
    EXPECT_FALSE(r.value("ready", Json::object()).value("restart", true)) << "no prompt before the install asks";

    // The prompt, approved: the helper's folder holds the approval "1", the helper went on to wait
    // for the program's end, and the program ended.
    const Json& restart = r.value("restart", Json::object());
    ASSERT_EQ(restart.value("shown", false), true) << r.dump(2);
    EXPECT_EQ(restart.value("text", std::string()), c.restart);
    EXPECT_EQ(restart.value("state", std::string()), "waiting") << r.dump(2);
    EXPECT_EQ(restart.value("status", std::string()), c.awaiting) << r.dump(2);
    expect_inside(restart.value("box", Json()), "restart prompt");
    EXPECT_EQ(r.value("approval_file", Json()), Json("1")) << r.dump(2);
    EXPECT_EQ(r.value("helper_state", Json::object()).value("state", std::string()), "waiting_for_main_exit") << r.dump(2);
    EXPECT_EQ(r.value("quit_on_approval", false), true) << r.dump(2);
    EXPECT_LE(r.value("page_width", 1e9), r.value("width", 0.0) + 1) << r.dump(2);

    for (const char* shot : {"crash-reports", "update-offer", "update-progress", "update-restart"}) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << shot << " " << r["pixels"].dump();
    }
  }
}

}  // namespace
