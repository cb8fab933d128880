// Shell operations called by pages: the guard decides first, then the operation runs on the
// calling window (headless shell, scripted dialogs).
#include <set>

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "shell/page_bridge.h"

namespace shell {
namespace {

// Runs shell operations on a headless shell the way a page would and reads back the reply. The
// fixture opens three windows and installs a bridge whose guard consults the admitted list and
// logs what it was asked. Tests go through value() or refusal(), which both rest on call(): it
// invokes the operation, turns the loop until idle and takes the outcome. Effects are then checked
// in the shell's own log or in window state, so dialog answers must be queued before the call that
// uses them.
WindowConfig window_config(std::string label, std::string url = "app://localhost/index.html", bool visible = true) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = "Vesperlyn";
  c.visible = visible;
  return c;
}

// A guard that admits the operations it lists, for app pages only, and records what it was asked.
class PageBridgeTest : public ::testing::Test {
 protected:
  // The three windows differ in what the tests need: "main" is a visible app page, "recorder" is
  // an app page that starts hidden, and "blank" shows about:blank, which does not count as an app
  // page.
  void SetUp() override {
    ASSERT_TRUE(shell_.create_window(window_config("main")));
    ASSERT_TRUE(shell_.create_window(window_config("recorder", "app://localhost/index.html", false)));
    ASSERT_TRUE(shell_.create_window(window_config("blank", "about:blank")));
    shell_.set_page_bridge(PageBridgeSettings{
        [this](const ShellInvocation& call) -> Status {
          // Recording comes before the decision, so refused calls are in asked_ as well as
          // admitted ones.
          asked_.push_back(call);
          // Both conditions must hold. "window.minimize" is in the list, yet from "blank" it falls
          // through to the failure because app_page is false.
          if (call.app_page && admitted_.contains(call.module + "." + call.name)) return {};
          return core::fail(call.module + "." + call.name + " refused for " + call.window_label);
        },
        "Vesperlyn", "0.2.1", "com.calbrest.vesperlyn"});
  }
  // The outcome is filled in only once the loop has run, hence run_until_idle() before reading it.
  // An unanswered call is reported as a failure and replaced by a failed outcome, so the helpers
  // built on this one can still read a value.
  CallOutcome call(const std::string& window, const std::string& module, const std::string& name,
                   Json args = Json::object()) {
    auto c = shell_.invoke_shell(window, module, name, std::move(args));
    shell_.run_until_idle();
    EXPECT_TRUE(c->outcome()) << module << "." << name << " was not answered";
    return c->outcome().value_or(CallOutcome{false, "unanswered"});
  }
  // For calls expected to succeed. A refusal is reported with its text, and the value is still
  // returned, so the caller's own comparison runs too.
  Json value(const std::string& window, const std::string& module, const std::string& name,
             Json args = Json::object()) {
    auto out = call(window, module, name, std::move(args));
    EXPECT_TRUE(out.ok) << module << "." << name << ": " << out.value.dump();
    return out.value;
  }
  // For calls expected to fail. A string reply comes back bare, without JSON quotes, so tests
  // compare plain text; another kind of value is dumped so that the mismatch is readable.
  std::string refusal(const std::string& window, const std::string& module, const std::string& name,
                      Json args = Json::object()) {
    auto out = call(window, module, name, std::move(args));
    EXPECT_FALSE(out.ok) << module << "." << name;
    return out.value.is_string() ? out.value.get<std::string>() : out.value.dump();
  }

  HeadlessShell shell_;
  // Keys have the guard's "module.name" form. "window.hide" and "clipboard.write_text" must stay
  // out, since the refusal test counts on the guard turning them down, and "menu.popup" must stay
  // in so that its call gets past the guard.
  std::set<std::string> admitted_{"dialog.save",       "dialog.open",        "window.close",  "window.minimize",
                                  "window.toggle_maximize", "window.start_dragging", "window.set_theme",
                                  "window.is_maximized", "window.is_minimized", "window.is_visible",
                                  "window.title",      "window.get_all_windows", "app.name", "app.version",
                                  "app.identifier",    "event.emit_to",      "window.inner_size", "window.theme",
                                  "menu.popup"};
  std::vector<ShellInvocation> asked_;
};

TEST_F(PageBridgeTest, ARefusalIsTheReplyAndNothingRuns) {
  EXPECT_EQ(refusal("main", "window", "hide"), "window.hide refused for main");
  EXPECT_EQ(refusal("main", "clipboard", "write_text", Json{{"text", "x"}}), "clipboard.write_text refused for main");
  // The empty page is not an app page: the guard hears so and refuses even an admitted operation.
  EXPECT_EQ(refusal("blank", "window", "minimize"), "window.minimize refused for blank");
  // Stops here on a wrong count, because the lines below index the records: 0 is window.hide, 1 is
  // clipboard.write_text and 2 is the call from "blank".
  ASSERT_EQ(asked_.size(), 3u);
  EXPECT_TRUE(asked_[0].app_page);
  EXPECT_FALSE(asked_[2].app_page);
  EXPECT_EQ(asked_[2].window_label, "blank");
  // The log, the clipboard and the window state are checked separately, so an operation that ran
  // despite its refusal would show in at least one of them.
  EXPECT_TRUE(shell_.log("window_op").empty());
  EXPECT_FALSE(shell_.clipboard_text());
  EXPECT_EQ(shell_.window("main")->state()->minimized, false);
}

TEST_F(PageBridgeTest, WithoutABridgeEveryShellOperationIsRefusedButCommandsStillRun) {
  // A separate shell is needed because the fixture's shell_ already has a bridge from SetUp().
  HeadlessShell bare;
  ASSERT_TRUE(bare.create_window(window_config("main")));
  bare.set_command_handler([](CommandRequest r) {
    // resolve() takes JSON text, so the inner quotes make this a JSON string; the outcome below
    // holds the parsed value, ran.
    r.reply->resolve("\"ran\"");
    return true;
  });
  auto op = bare.invoke_shell("main", "app", "version");
  auto command = bare.invoke("main", "voice_ping");
  bare.run_until_idle();
  ASSERT_TRUE(op->outcome());
  EXPECT_FALSE(op->outcome()->ok);
  EXPECT_EQ(op->outcome()->value, kNoBridgeText);
  ASSERT_TRUE(command->outcome());
  EXPECT_EQ(command->outcome()->value, "ran");
}

TEST_F(PageBridgeTest, AnAdmittedOperationTheShellLacksSaysSo) {
  // The guard admits menu.popup, so this text comes from the step after it and not from the
  // guard's "refused for" message.
  EXPECT_EQ(refusal("main", "menu", "popup"), not_offered_error().message);
  EXPECT_EQ(not_offered_error().reason_code, "not_offered");
}

TEST_F(PageBridgeTest, TheSaveDialogAnswersThePathOrNullAndShowsWhatThePageAsked) {
  // One answer is queued for two save calls: the first consumes it and the second finds the queue
  // empty, which stands for a cancelled dialog.
  shell_.queue_save_answer(std::filesystem::path("/home/u/notes.md"));
  const Json args{{"title", "Export notes"},
                  {"defaultPath", "/home/u/Budget review.md"},
                  {"filters", Json::array({Json{{"name", "Markdown"}, {"extensions", {"md", "markdown"}}}})}};
  EXPECT_EQ(value("recorder", "dialog", "save", args), "/home/u/notes.md");
  EXPECT_EQ(value("main", "dialog", "save"), Json()) << "nothing queued: the user cancelled";
  const auto shown = shell_.log("save_dialog");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].detail["title"], "Export notes");
  EXPECT_EQ(shown[0].detail["default_path"], "/home/u/Budget review.md");
  EXPECT_EQ(shown[0].detail["filters"][0]["extensions"], Json::array({"md", "markdown"}));
  EXPECT_EQ(shown[0].detail["parent"], "recorder") << "the dialog sits on the calling window";
  // The second call passed no arguments, so the absent path is logged as null and not as an empty
  // string.
  EXPECT_TRUE(shown[1].detail["default_path"].is_null());
}

TEST_F(PageBridgeTest, TheOpenDialogAnswersOnePathAListOrNull) {
  // Answers are consumed in order, one per dialog. Three are queued for four calls, so the last
  // call gets null.
  shell_.queue_open_answer({"/m/a.wav", "/m/b.wav"});
  shell_.queue_open_answer({"/m/a.wav", "/m/b.wav"});
  shell_.queue_open_answer({"/m/folder"});
  EXPECT_EQ(value("main", "dialog", "open", Json{{"multiple", true}}), Json::array({"/m/a.wav", "/m/b.wav"}));
  // The second answer also holds two paths, but without "multiple" the page receives just the
  // first, as a string and not as a list of one.
  EXPECT_EQ(value("main", "dialog", "open"), "/m/a.wav");
  EXPECT_EQ(value("main", "dialog", "open", Json{{"directory", true}, {"defaultPath", "/m"}}), "/m/folder");
  EXPECT_EQ(value("main", "dialog", "open"), Json());
  const auto shown = shell_.log("open_dialog");
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[2].detail["directory"], true);
  EXPECT_EQ(shown[2].detail["default_path"], "/m");
}

TEST_F(PageBridgeTest, BadArgumentsAreRefusedBeforeAnyDialogShows) {
  // Each row pairs bad arguments with the exact reply, which names the argument, the operation and
  // what was expected. The filter rows go from a wrong type to well-formed lists whose extensions
  // hold "*" or a slash.
  struct Case {
    const char* name;
    Json args;
    const char* text;
  } cases[] = {
      {"save", Json{{"title", 3}}, "invalid args `title` for shell operation dialog.save: expected a string"},
      {"save", Json{{"filters", "md"}}, "invalid args `filters` for shell operation dialog.save: expected a list of {name, extensions}"},
      {"save", Json{{"filters", Json::array({Json{{"name", "All"}, {"extensions", {"*"}}}})}},
       "invalid args `filters` for shell operation dialog.save: expected extensions without \"/\" or wildcards"},
      {"save", Json{{"filters", Json::array({Json{{"name", "Up"}, {"extensions", {"../x"}}}})}},
       "invalid args `filters` for shell operation dialog.save: expected extensions without \"/\" or wildcards"},
      {"open", Json{{"multiple", "yes"}}, "invalid args `multiple` for shell operation dialog.open: expected true or false"},
      {"open", Json{{"defaultPath", Json::array()}}, "invalid args `defaultPath` for shell operation dialog.open: expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("main", "dialog", c.name, c.args), c.text) << c.args.dump();
  // Empty logs show that the arguments were checked before a dialog opened, and not after the user
  // had answered it.
  EXPECT_TRUE(shell_.log("save_dialog").empty());
  EXPECT_TRUE(shell_.log("open_dialog").empty());
}

TEST_F(PageBridgeTest, WindowOperationsActOnTheCallingWindow) {
  EXPECT_EQ(value("main", "window", "is_maximized"), false);
  // This flips the state, from false above to true below. The steps in this test build on one
  // another, so their order matters.
  EXPECT_EQ(value("main", "window", "toggle_maximize"), Json());
  EXPECT_EQ(value("main", "window", "is_maximized"), true);
  EXPECT_EQ(value("recorder", "window", "is_maximized"), false);
  EXPECT_EQ(value("main", "window", "minimize"), Json());
  EXPECT_EQ(value("main", "window", "is_minimized"), true);
  EXPECT_EQ(value("main", "window", "set_theme", Json{{"theme", "dark"}}), Json());
  EXPECT_EQ(value("main", "window", "theme"), "dark");
  // A null theme drops the "dark" override set above, and the window reports "light" again.
  EXPECT_EQ(value("main", "window", "set_theme", Json{{"theme", nullptr}}), Json());
  EXPECT_EQ(value("main", "window", "theme"), "light");
  // The size is unchanged although "main" has been maximized and minimized by now.
  EXPECT_EQ(value("main", "window", "inner_size"), (Json{{"width", 1200}, {"height", 800}}));
  EXPECT_EQ(refusal("main", "window", "set_theme", Json{{"theme", "sepia"}}),
            "invalid args `theme` for shell operation window.set_theme: expected \"light\", \"dark\" or null");
  EXPECT_EQ(value("main", "window", "start_dragging"), Json());
  // "recorder" was created with visible set to false, and a drag needs a window on screen. The
  // operation is admitted, so this is the shell's own error.
  EXPECT_EQ(refusal("recorder", "window", "start_dragging"), "window is not showing");
  EXPECT_EQ(value("recorder", "window", "is_visible"), false);
  EXPECT_EQ(value("main", "window", "title"), "Vesperlyn");
  // Labels come in the order SetUp() created the windows, hidden ones included.
  EXPECT_EQ(value("main", "window", "get_all_windows"), Json::array({"main", "recorder", "blank"}));

  std::vector<std::string> ops;
  for (const auto& e : shell_.log("window_op"))
    ops.push_back(e.detail["window"].get<std::string>() + ":" + e.detail["op"].get<std::string>());
  // Only successful changes are logged: the queries, the "sepia" theme and the drag of the hidden
  // window leave no entry. The two set_theme entries are "dark" and null.
  EXPECT_EQ(ops, (std::vector<std::string>{"main:toggle_maximize", "main:minimize", "main:set_theme", "main:set_theme",
                                           "main:start_dragging"}));
}

TEST_F(PageBridgeTest, ClosingFromThePageIsACloseRequestTheHandlerMayTurnIntoHiding) {
  std::vector<std::string> seen;
  shell_.set_window_event_handler([&](Window& w, WindowEvent& e) {
    // The handler also receives other kinds of window event, which must not be counted as close
    // requests.
    if (e.kind != WindowEventKind::CloseRequested) return;
    seen.push_back(w.label());
    if (w.label() == "main") {
      // The event is passed by reference, so setting this flag is how the handler tells the shell
      // to keep the window. "recorder" leaves it unset and is destroyed.
      e.prevent_close = true;
      (void)w.hide();
    }
  });
  EXPECT_EQ(value("main", "window", "close"), Json());
  EXPECT_EQ(value("recorder", "window", "close"), Json());
  shell_.run_until_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "recorder"}));
  // Must be an ASSERT, since the next line dereferences the window.
  ASSERT_NE(shell_.window("main"), nullptr);
  EXPECT_EQ(shell_.window("main")->is_visible(), false);
  EXPECT_EQ(shell_.window("recorder"), nullptr);
}

TEST_F(PageBridgeTest, IdentityAndEventsBetweenPages) {
  EXPECT_EQ(value("recorder", "app", "name"), "Vesperlyn");
  EXPECT_EQ(value("recorder", "app", "version"), "0.2.1");
  EXPECT_EQ(value("recorder", "app", "identifier"), "com.calbrest.vesperlyn");
  EXPECT_EQ(value("recorder", "event", "emit_to", Json{{"target", "main"}, {"event", "memo-picked"}, {"payload", {{"id", "m1"}}}}),
            Json());
  // An unknown target is an error for the calling page, so the event is not silently lost.
  EXPECT_EQ(refusal("recorder", "event", "emit_to", Json{{"target", "gone"}, {"event", "x"}}), "no window labelled gone");
  EXPECT_EQ(refusal("recorder", "event", "emit_to", Json{{"target", "main"}}),
            "invalid args `event` for shell operation event.emit_to: expected a non-empty string");
  const auto emits = shell_.log("emit");
  // Three emits were tried and two refused, so one entry is left, carrying the target, the name
  // and the payload unchanged.
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].detail, (Json{{"window", "main"}, {"event", "memo-picked"}, {"payload", {{"id", "m1"}}}}));
}

}  // namespace
}  // namespace shell
