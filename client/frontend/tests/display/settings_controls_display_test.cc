// Settings' automatic updates switch, the outside clients' configuration copied and the library
// moved to another folder, in the real GtkShell under a private Xvfb at the minimum window size,
// light and dark, in English, Russian and Chinese: each sentence the page says is the page's own,
// and what the program kept (the update preference, the clipboard, the next start's library
// folder) is what the person asked for.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;

class SettingsControls : public vtest::DisplayTest {};

void expect_inside(const Json& box, const std::string& what) {
  ASSERT_TRUE(box.is_object()) << what;
  EXPECT_GE(box.value("left", -1.0), 0.0) << what << " " << box.dump();
  EXPECT_LE(box.value("right", 1e9), box.value("width", 0.0) + 1) << what << " " << box.dump();
}

TEST_F(SettingsControls, TheUpdatesSwitchTheCopiedConfigurationAndTheMovedLibraryAreSaidAndKept) {
  const struct {
    const char* theme;
    const char* lang;
    const char* copied;
    const char* moved;  // the start of the sentence, before the folder
    const char* confirm;  // the confirmation's own button
  } cases[] = {
      {"light", "en", "Configuration copied. Paste it into your AI client's MCP settings.", "The library moves to ", "Use this folder"},
      {"dark", "en", "Configuration copied. Paste it into your AI client's MCP settings.", "The library moves to ", "Use this folder"},
      {"dark", "ru", "Настройки скопированы. Вставьте их в настройки MCP вашего ИИ-клиента.", "Библиотека переместится в ",
       "Выбрать эту папку"},
      {"light", "zh", "配置已复制。请将其粘贴到 AI 客户端的 MCP 设置中。", "Vesperlyn 下次启动时，资料库将移到 ", "使用此文件夹"},
  };
  for (const auto& c : cases) {
    const std::string theme = c.theme;
    SCOPED_TRACE(theme + " " + c.lang);
    vtest::TempDir data;
    {
      auto ws = workspace::Workspace::open(data.path());
      ASSERT_TRUE(ws) << ws.error().message();
    }
    auto probe = run_probe("settings_controls/frontend_settings_controls_probe", {data.path().string(), out_.path().string(), "900", "640", theme},
                           page_options(c.lang));
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shots({"settings-updates-auto", "settings-mcp-copy", "settings-library-folder"}, "900x640-" + theme + "-" + c.lang + "-");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump(2);

    // The switch shows what the program kept, which its preferences file holds; or, refused, a
    // sentence of the page and the switch back as it was.
    const Json& u = r.value("updates", Json::object());
    EXPECT_EQ(u.value("before", true), false) << r.dump(2);
    EXPECT_EQ(u.value("after", false), u.value("kept", true)) << r.dump(2);
    if (u.value("kept", false)) {
      EXPECT_EQ(core::json::member(r["update_preferences_file"], "auto_update_enabled"), true) << r.dump(2);
    } else {
      EXPECT_FALSE(u.value("said", std::string()).empty()) << r.dump(2);
    }
    EXPECT_EQ(u.value("said", std::string()).find("update_"), std::string::npos) << r.dump(2);
    expect_inside(u.value("box", Json()), "automatic updates switch");

    // The configuration is on the desktop's clipboard, naming the bridge beside the program.
    const Json& m = r.value("mcp", Json::object());
    ASSERT_EQ(m.value("offered", false), true) << r.dump(2);
    EXPECT_EQ(m.value("said", std::string()), c.copied) << r.dump(2);
    EXPECT_EQ(m.value("manual", true), false) << r.dump(2);
    const auto pasted = core::json::parse(m.value("clipboard", std::string()));
    ASSERT_TRUE(pasted) << r.dump(2);
    const std::string command = core::json::member_text(core::json::member(core::json::member(*pasted, "mcpServers"), "vesperlyn"), "command");
    EXPECT_TRUE(command.ends_with("/vesperlyn-mcp")) << m.dump(2);
    expect_inside(m.value("box", Json()), "copy button");

    // The folder dialog then the question, in the page's words; the next start opens the chosen folder.
    const Json& l = r.value("library", Json::object());
    const std::string target = r.value("target", std::string());
    EXPECT_EQ(l.value("said", std::string()).rfind(c.moved, 0), 0u) << r.dump(2);
    EXPECT_NE(l.value("said", std::string()).find(target), std::string::npos) << r.dump(2);
    EXPECT_EQ(l.value("state", std::string()), "ok") << r.dump(2);
    const Json& dialogs = r.value("dialogs", Json::array());
    ASSERT_EQ(dialogs.size(), 2u) << r.dump(2);
    EXPECT_EQ(dialogs[0].value("kind", std::string()), "folder") << r.dump(2);
    EXPECT_EQ(dialogs[1].value("kind", std::string()), "confirm") << r.dump(2);
    EXPECT_NE(dialogs[1].value("labels", Json::array()).dump().find(c.confirm), std::string::npos) << r.dump(2);
    EXPECT_NE(r["location_file"].dump().find(target), std::string::npos) << r.dump(2);
    expect_inside(l.value("box", Json()), "library folder button");
    EXPECT_LE(r.value("page_width", 0), r.value("width", 0)) << r.dump(2);
  }
}

}  // namespace
