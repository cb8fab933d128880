// The recording preferences in Settings through the real web view, with the recorder running as
// the program starts it: each change a person makes is saved by the recorder, a refused one is
// said in words and goes back, and after the program starts again on the same workspace the page
// shows what was chosen. At the window's minimum size, light and dark, in the three languages.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;

class RecordingSettingsViews : public vtest::DisplayTest {
 protected:
  core::Result<vtest::ProbeRun> run(const vtest::TempDir& data, const char* mode, const char* theme, const char* lang) {
    return run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, mode},
                     page_options(lang));
  }
};

TEST_F(RecordingSettingsViews, EachChangeIsSavedByTheRecorderAndShownAgainAfterARestart) {
  const struct {
    const char* theme;
    const char* lang;
    const char* heading;
    const char* teams;     // the label of one meeting application
    const char* refused;   // the refusal of two shortcuts on the same keys
    const char* saved;
  } cases[] = {
      {"light", "en", "Recording", "Microsoft Teams", "Choose different shortcuts for flags and screenshots.", "Settings saved"},
      {"dark", "ru", "Запись", "Microsoft Teams", "Выберите разные сочетания для флажков и снимков экрана.", "Настройки сохранены"},
      {"dark", "zh", "录音", "Microsoft Teams", "请为标记和截图选择不同的快捷键。", "设置已保存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.lang);
    // The login item lives in the desktop's folders (the probe's home), not the workspace.
    const std::filesystem::path login_item = out_.path() / ".config" / "autostart" / "com.calbrest.vesperlyn.desktop";
    std::filesystem::remove(login_item);
    vtest::TempDir data;
    {
      auto ws = workspace::Workspace::open(data.path());
      ASSERT_TRUE(ws) << ws.error().message();
    }
    auto first = run(data, "recording-settings", c.theme, c.lang);
    ASSERT_TRUE(first) << first.error().message;
    keep_shots({"settings-recording-refused", "settings-recording"}, std::string("900x640-") + c.theme + "-" + c.lang + "-");
    const Json& r = first->report;
    ASSERT_FALSE(r.contains("error")) << r.dump(2);
    ASSERT_TRUE(r.value("loaded", false)) << r.dump(2);

    // The defaults of a new workspace.
    const Json& before = r["before"];
    EXPECT_EQ(before.value("mode", std::string()), "manual") << r.dump(2);
    EXPECT_EQ(before.value("apps", Json()), Json::array({"zoom"})) << r.dump(2);
    EXPECT_EQ(before.value("flag", std::string()), "Alt+Shift+H");
    EXPECT_EQ(before.value("screenshot", std::string()), "Alt+Shift+C");
    EXPECT_FALSE(before.value("launch_at_login", true));

    // The refused pair: said in the page's language, and the field shows the kept shortcut.
    const Json& refused = r["same_keys"];
    EXPECT_EQ(refused.value("state", std::string()), "error") << r.dump(2);
    EXPECT_EQ(refused.value("text", std::string()), c.refused) << r.dump(2);
    EXPECT_EQ(refused.value("field", std::string()), "Alt+Shift+C") << r.dump(2);

    for (const auto& [step, said] : r["steps"].items()) {
      EXPECT_EQ(said.value("state", std::string()), "ok") << step << ": " << said.dump();
      EXPECT_EQ(said.value("text", std::string()), c.saved) << step;
    }
    const Json expected{{"mode", "ask"}, {"apps", Json::array({"teams"})}, {"shortcuts", true}, {"flag", "Ctrl+Alt+J"},
                        {"screenshot", "Alt+Shift+C"}, {"saved_notification", false}, {"launch_at_login", true}, {"live", true}};
    EXPECT_EQ(r["after"], expected) << r.dump(2);

    // The panel reads in the page's language, fits the window, and the recorder wrote its file
    // and the login item.
    const std::string text = r.value("text", std::string());
    for (const char* piece : {c.heading, c.teams}) EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
    for (const char* code : {"google-meet", "launch_at_login", "recSettings."}) EXPECT_EQ(text.find(code), std::string::npos) << code;
    EXPECT_LE(r.value("page_width", 1e9), r.value("box", Json::object()).value("width", 0.0) + 1) << r.dump(2);
    EXPECT_LE(r["box"].value("right", 1e9), r["box"].value("width", 0.0) + 1) << r.dump(2);
    auto stored = core::fs::read_file(data.path() / "recording" / "preferences.json");
    ASSERT_TRUE(stored);
    auto prefs = core::json::parse(*stored);
    ASSERT_TRUE(prefs);
    EXPECT_EQ((*prefs)["mode"], "ask");
    EXPECT_EQ((*prefs)["meeting_apps"], Json::array({"teams"}));
    EXPECT_TRUE(std::filesystem::exists(login_item));
    for (const char* shot : {"settings-recording-refused", "settings-recording"}) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << shot;
    }

    // The program again, on the same workspace: the page shows what was chosen.
    auto again = run(data, "recording-settings-again", c.theme, c.lang);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_FALSE(again->report.contains("error")) << again->report.dump(2);
    EXPECT_EQ(again->report["after"], expected) << again->report.dump(2);
  }
}

}  // namespace
