// The headless shell: the main loop, commands from pages, the event log and scripted dialogs.
#include <thread>

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "shell/origin.h"

namespace shell {
namespace {

// Hands back a plain copy, so a test can change fields such as visible or background before
// passing it to create_window. The default url is an app page, which commands and events need; a
// test of refusal passes another one.
WindowConfig app_window(std::string label, std::string url = "app://localhost/index.html") {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = "Vesperlyn";
  return c;
}

// The tests play the page, the user and the desktop: they inject calls, presses and close
// requests, drain the main loop with run_until_idle on the test's own thread, then read the
// outcome or the event log. The two windows made in SetUp are already in that log, so counts and
// indexes of "window_created" start with them.
class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.create_window(app_window("main")));
    // A window may show about:blank, yet its page is no app page: it can neither call commands nor
    // receive events. Several tests use it for the refused side.
    ASSERT_TRUE(shell_.create_window(app_window("blank", "about:blank")));
  }
  // Runs the injected command to completion on this (main) thread.
  std::optional<CallOutcome> call(const std::string& window, const std::string& name, Json args = Json::object()) {
    // The result is empty when the handler still holds the reply after the loop has drained. The
    // call is dereferenced unchecked, so invoke has to return one even for a window that does not
    // exist.
    auto c = shell_.invoke(window, name, std::move(args));
    shell_.run_until_idle();
    return c->outcome();
  }

  // It outlives the test body, so handlers that captured the body's locals by reference are still
  // held when those locals are gone. Do not run the loop from a TearDown.
  HeadlessShell shell_;
};

TEST_F(HeadlessShellTest, CommandRepliesReachTheCallerOnce) {
  shell_.set_command_handler([](CommandRequest r) {
    if (r.name != "voice_echo") return false;
    // resolve takes JSON text, not a value: the dump {"x":1} comes back from the outcome as an
    // equal Json object.
    r.reply->resolve(r.args.dump());
    // The first answer settles the call, so this one must change neither ok nor the value.
    r.reply->reject("second answer is ignored");
    return true;
  });
  auto out = call("main", "voice_echo", Json{{"x", 1}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->value, (Json{{"x", 1}}));
}

TEST_F(HeadlessShellTest, ADroppedReplyRejectsTheCall) {
  std::shared_ptr<Reply> parked;
  // Returning true claims both commands. The rejection checked below therefore comes from the
  // reply being destroyed, not from the command being unknown.
  shell_.set_command_handler([&](CommandRequest r) {
    if (r.name == "voice_park") parked = r.reply;
    return true;  // voice_forget drops its reply on return
  });
  auto forgotten = call("main", "voice_forget");
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(forgotten->ok);
  EXPECT_EQ(forgotten->value, kDroppedReplyText);

  auto c = shell_.invoke("main", "voice_park");
  shell_.run_until_idle();
  EXPECT_FALSE(c->outcome()) << "a parked reply keeps the call open";
  // Letting go of the reply settles the call there and then; the outcome is read without another
  // run_until_idle.
  parked.reset();
  ASSERT_TRUE(c->outcome());
  EXPECT_EQ(c->outcome()->value, kDroppedReplyText);
}

TEST_F(HeadlessShellTest, PagesThatAreNotAppPagesCannotCallCommands) {
  // Counting the handler's runs shows that the page is refused before the handler sees the
  // request, not merely that its answer is thrown away.
  int handled = 0;
  shell_.set_command_handler([&](CommandRequest r) {
    ++handled;
    r.reply->resolve("true");
    return true;
  });
  auto out = call("blank", "voice_ping");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->value, kNotAppPageText);
  EXPECT_EQ(handled, 0);

  auto unknown_window = call("nowhere", "voice_ping");
  ASSERT_TRUE(unknown_window);
  EXPECT_FALSE(unknown_window->ok);
  EXPECT_EQ(unknown_window->value, "no window labelled nowhere");
}

TEST_F(HeadlessShellTest, LoadingAForeignUrlIsRefusedAndKeepsThePage) {
  auto w = shell_.window("main");
  auto r = w->load_url("https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "navigation refused: https://example.com/ is not an application page");
  EXPECT_EQ(w->current_url(), "app://localhost/index.html");
  // Creating a window applies a check on the url as well, so a foreign page cannot get in by that
  // way either.
  EXPECT_FALSE(shell_.create_window(app_window("ext", "http://example.com/")));
}

TEST_F(HeadlessShellTest, UnknownCommandsAreRejectedByName) {
  // False means the command is not the handler's. The reply is dropped here too, but the caller
  // must get the text that names the command and not the one for a dropped reply.
  shell_.set_command_handler([](CommandRequest) { return false; });
  auto out = call("main", "voice_nope");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->value, "unknown command voice_nope");
}

TEST_F(HeadlessShellTest, ChannelMessagesArriveInOrderBeforeTheReply) {
  shell_.set_command_handler([](CommandRequest r) {
    // The argument is the marker object {"__channel__": 9}. The request turns it into a sender,
    // and the test reads the messages back under the same number, 9.
    auto ch = r.channel(r.args["on_progress"]);
    if (!ch) {
      r.reply->reject("no channel");
      return true;
    }
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch->send(Json{{"step", i}}));
    // The inner quotes are part of the JSON text; without them, done would not parse as a string.
    r.reply->resolve("\"done\"");
    return true;
  });
  auto c = shell_.invoke("main", "voice_job", Json{{"on_progress", {{"__channel__", 9}}}});
  shell_.run_until_idle();
  ASSERT_TRUE(c->outcome());
  EXPECT_EQ(c->outcome()->value, "done");
  const auto msgs = c->channel_messages(9);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], (Json{{"step", 3}}));
  EXPECT_EQ(shell_.log("channel").size(), 3u);
}

TEST_F(HeadlessShellTest, EventsGoOnlyToAppPages) {
  // Sent to all windows, this logs a single entry, for main: the about:blank window is passed over
  // without making the call fail. An unknown label does fail, and adds no entry, so two remain in
  // the log.
  ASSERT_TRUE(shell_.emit("recording-progress", Json{{"ms", 10}}));
  ASSERT_TRUE(shell_.emit_to("main", "recording-updated", Json{{"id", "m1"}}));
  EXPECT_FALSE(shell_.emit_to("gone", "x", Json()));
  const auto emits = shell_.log("emit");
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].detail, (Json{{"window", "main"}, {"event", "recording-progress"}, {"payload", {{"ms", 10}}}}));
  EXPECT_EQ(emits[1].detail["event"], "recording-updated");
}

TEST_F(HeadlessShellTest, DialogsAnswerFromTheScriptAndRecordWhatWasShown) {
  // Message and folder answers wait in separate queues, and each dialog shown takes the next one
  // of its own kind.
  shell_.queue_message_answer(false);
  shell_.queue_folder_answer(std::filesystem::path("/home/u/Meetings"));
  std::vector<std::string> answers;
  MessageDialog confirm{DialogKind::Warning, "Move workspace", "Move it?", "Move", std::string("Cancel"), "main"};
  shell_.show_message(confirm, [&](bool ok) { answers.push_back(ok ? "yes" : "no"); });
  // Nothing queued: cancel.
  shell_.show_message(confirm, [&](bool ok) { answers.push_back(ok ? "yes" : "no"); });
  // One button: it can only be confirmed.
  shell_.show_message(MessageDialog{DialogKind::Error, "Oops", "Broken"}, [&](bool ok) {
    answers.push_back(ok ? "yes" : "no");
  });
  shell_.pick_folder(FolderDialog{"Choose", std::nullopt, "main"}, [&](auto folder) {
    answers.push_back(folder ? folder->string() : "none");
  });
  shell_.pick_folder(FolderDialog{"Choose"}, [&](auto folder) { answers.push_back(folder ? folder->string() : "none"); });
  EXPECT_TRUE(answers.empty()) << "answers arrive on the main loop";
  shell_.run_until_idle();
  // In order: the queued false, a cancel because the queue is empty, a confirm because there is no
  // cancel button, the queued folder, then no folder because that queue is empty.
  EXPECT_EQ(answers, (std::vector<std::string>{"no", "no", "yes", "/home/u/Meetings", "none"}));

  const auto shown = shell_.log("message_dialog");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].detail["kind"], "warning");
  EXPECT_EQ(shown[0].detail["cancel_label"], "Cancel");
  EXPECT_EQ(shown[0].detail["scripted"], true);
  // The first two dialogs both answered no; this flag tells a scripted answer from the fallback.
  EXPECT_EQ(shown[1].detail["scripted"], false);
  EXPECT_TRUE(shown[2].detail["cancel_label"].is_null());
  EXPECT_EQ(shell_.log("folder_dialog")[0].detail["folder"], "/home/u/Meetings");
}

TEST_F(HeadlessShellTest, DesktopCallsLandInTheEventLog) {
  Menu menu{{MenuItem{MenuItem::Kind::Submenu, "file", "File", "", true, false,
                      {MenuItem{MenuItem::Kind::Action, "quit", "Quit", "CmdOrCtrl+Q"}}}}};
  ASSERT_TRUE(shell_.set_app_menu(menu));
  // One accelerator that cannot be parsed refuses the whole menu, and the refusal leaves no entry:
  // "menu" stands once in the list below.
  Menu bad{{MenuItem{MenuItem::Kind::Action, "x", "X", "Ctrl+Nothing"}}};
  EXPECT_FALSE(shell_.set_app_menu(bad));
  ASSERT_TRUE(shell_.set_tray(TrayConfig{.id = "tray", .tooltip = "Vesperlyn", .icon_name = "vesperlyn", .menu = menu}));
  ASSERT_TRUE(shell_.remove_tray());
  // Removing a tray that is already gone succeeds but logs nothing, so two calls leave one
  // "tray_removed".
  ASSERT_TRUE(shell_.remove_tray());
  ASSERT_TRUE(shell_.clipboard_write_text("copied"));
  ASSERT_TRUE(shell_.notify(Notification{"n1", "Notes ready", "Open them", {{"open", "Open"}}}));
  ASSERT_TRUE(shell_.set_autostart(true));
  EXPECT_EQ(shell_.autostart_enabled(), true);
  shell_.activate();

  std::vector<std::string> kinds;
  for (const auto& e : shell_.log()) kinds.push_back(e.kind);
  // The list is exact and begins with the two windows from SetUp. Any call that logs more, less or
  // in another order breaks it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"window_created", "window_created", "menu", "tray", "tray_removed",
                                             "clipboard", "notify", "autostart", "activate"}));
  // The menu log keeps the accelerator as it was written, unlike the shortcut log, which holds the
  // canonical spelling.
  EXPECT_EQ(shell_.log("menu")[0].detail["items"][0]["children"][0]["accelerator"], "CmdOrCtrl+Q");
  EXPECT_EQ(shell_.log("notify")[0].detail["actions"][0]["id"], "open");
  EXPECT_EQ(shell_.clipboard_text(), "copied");
}

// Regression: activation showed every window, hidden ones too (a start-up's blank main window).
TEST_F(HeadlessShellTest, ActivationPresentsOnlyTheWindowsThatAreShowing) {
  auto hidden = app_window("recorder");
  hidden.visible = false;
  ASSERT_TRUE(shell_.create_window(hidden));
  shell_.activate();
  EXPECT_EQ(shell_.window("recorder")->is_visible(), false);
  EXPECT_EQ(shell_.window("main")->is_visible(), true);
  // The windows come in the order they were created, with the hidden one left out.
  EXPECT_EQ(shell_.log("activate").at(0).detail["presented"], Json::array({"main", "blank"}));
}

TEST_F(HeadlessShellTest, ScriptedClipboardFailuresFailThatManyWritesAndKeepTheClipboard) {
  ASSERT_TRUE(shell_.clipboard_write_text("first"));
  // The count is used up by failing writes: "second" and "third" fail, then "fourth" goes through
  // with no reset.
  shell_.fail_clipboard_writes(2, "no clipboard owner");
  for (const char* text : {"second", "third"}) {
    auto r = shell_.clipboard_write_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no clipboard owner");
  }
  EXPECT_EQ(shell_.clipboard_text(), "first");
  ASSERT_TRUE(shell_.clipboard_write_text("fourth"));
  EXPECT_EQ(shell_.clipboard_text(), "fourth");
  EXPECT_EQ(shell_.log("clipboard_failed").size(), 2u);
}

TEST_F(HeadlessShellTest, WindowsShowTheirBackgroundAndTheDefaultIcon) {
  // The pixel data must fit the size at four bytes a pixel: 32 x 32 x 4 = 4096, so 100 bytes are
  // refused.
  EXPECT_FALSE(shell_.set_default_window_icon(WindowIcon{32, 32, std::vector<uint8_t>(100)}));
  ASSERT_TRUE(shell_.set_default_window_icon(WindowIcon{32, 32, std::vector<uint8_t>(4096, 7)}));
  auto config = app_window("recorder");
  config.background = Rgba{246, 246, 246, 255};
  ASSERT_TRUE(shell_.create_window(config));
  const auto created = shell_.log("window_created");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_TRUE(created[0].detail["icon"].is_null()) << "made before the default icon was set";
  EXPECT_TRUE(created[0].detail["background"].is_null());
  EXPECT_EQ(created[2].detail["icon"], (Json{{"width", 32}, {"height", 32}}));
  EXPECT_EQ(created[2].detail["background"], Json::array({246, 246, 246, 255}));
}

TEST_F(HeadlessShellTest, ShortcutsAreKeyedByTheirCanonicalSpelling) {
  std::vector<bool> presses;
  ASSERT_TRUE(shell_.register_shortcut("CmdOrCtrl+Shift+M", [&](bool p) { presses.push_back(p); }));
  // Case, modifier order and CmdOrCtrl are folded into one key, Ctrl+Shift+M, so this is a second
  // registration of the same shortcut and is refused.
  auto dup = shell_.register_shortcut("ctrl+shift+m", [](bool) {});
  ASSERT_FALSE(dup);
  EXPECT_FALSE(shell_.register_shortcut("Ctrl+Nope", [](bool) {}));
  ASSERT_TRUE(shell_.press_shortcut("Ctrl+Shift+M", true));
  ASSERT_TRUE(shell_.press_shortcut("Shift+Ctrl+M", false));
  shell_.run_until_idle();
  EXPECT_EQ(presses, (std::vector<bool>{true, false}));
  ASSERT_TRUE(shell_.unregister_shortcut("CmdOrCtrl+Shift+M"));
  EXPECT_FALSE(shell_.press_shortcut("Ctrl+Shift+M", true));
  EXPECT_EQ(shell_.log("shortcut_registered")[0].detail["accelerator"], "Ctrl+Shift+M");
}

TEST_F(HeadlessShellTest, MenuNotificationAndWindowEventsReachTheirHandlers) {
  std::vector<std::string> seen;
  shell_.set_menu_handler([&](const std::string& id) { seen.push_back("menu:" + id); });
  shell_.set_notification_action_handler(
      [&](const std::string& n, const std::string& a) { seen.push_back("notification:" + n + "/" + a); });
  shell_.set_webview_terminated_handler([&](Window& w) { seen.push_back("terminated:" + w.label()); });
  // The event comes by reference because the handler answers through it: the shell acts on
  // prevent_close once the handler has returned.
  shell_.set_window_event_handler([&](Window& w, WindowEvent& e) {
    switch (e.kind) {
      case WindowEventKind::CloseRequested:
        seen.push_back("close:" + w.label());
        // The main window hides instead of closing.
        if (w.label() == "main") {
          e.prevent_close = true;
          EXPECT_TRUE(w.hide());
        }
        break;
      case WindowEventKind::Destroyed: seen.push_back("destroyed:" + w.label()); break;
      case WindowEventKind::Focused: seen.push_back("focus:" + w.label()); break;
      default: break;
    }
  });
  shell_.click_menu_item("quit");
  shell_.click_notification_action("n1", "open");
  shell_.terminate_webview("main");
  shell_.set_window_focus("main", true);
  shell_.request_close("main");
  shell_.request_close("blank");
  shell_.run_until_idle();
  // Events arrive in the order they were injected. Main has no "destroyed" entry because its close
  // was prevented, while blank's follows its close request directly.
  EXPECT_EQ(seen, (std::vector<std::string>{"menu:quit", "notification:n1/open", "terminated:main", "focus:main",
                                            "close:main", "close:blank", "destroyed:blank"}));
  ASSERT_NE(shell_.window("main"), nullptr);
  EXPECT_EQ(shell_.window("main")->is_visible(), false);
  EXPECT_EQ(shell_.window("blank"), nullptr);
}

TEST(HeadlessShellLoop, RunsReadyFirstThenTasksInOrderAndReturnsTheQuitCode) {
  HeadlessShell shell;
  std::vector<std::string> order;
  // Queued before the loop exists, this task still has to wait until ready has finished.
  shell.post_main([&] { order.push_back("posted before run"); });
  std::thread::id main_id;
  auto code = shell.run({app_window("main")}, [&]() -> Status {
    main_id = std::this_thread::get_id();
    order.push_back("ready:" + std::to_string(shell.windows().size()));
    std::thread worker([&] {
      EXPECT_FALSE(shell.on_main_thread());
      for (int i = 0; i < 3; ++i) shell.post_main([&, i] {
        EXPECT_TRUE(shell.on_main_thread());
        order.push_back("task " + std::to_string(i));
      });
      // The quit is itself a queued task, so tasks 0 to 2 run before it, and the one posted after
      // it never runs.
      shell.post_main([&] { shell.quit(7); });
      shell.post_main([&] { order.push_back("after quit"); });
    });
    // Joining inside ready means all the tasks are queued before the loop takes the first, which
    // makes the order certain. It also needs post_main to return without waiting for its task, or
    // this join would never end.
    worker.join();
    return {};
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(main_id, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<std::string>{"ready:1", "posted before run", "task 0", "task 1", "task 2"}));
}

TEST(HeadlessShellLoop, AnErrorFromReadyEndsTheLoopWithIt) {
  HeadlessShell shell;
  bool ran = false;
  shell.post_main([&] { ran = true; });
  // The error from ready takes the place of the quit code, and work already queued is not run.
  auto r = shell.run({}, [] { return Status(core::fail("workspace schema is too new")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "workspace schema is too new");
  EXPECT_FALSE(ran);
}

TEST(HeadlessShellLoop, QuitFromAnotherThreadEndsAWaitingLoop) {
  HeadlessShell shell;
  // Kept outside the callback so that ready can return while the thread is still going. The quit
  // may come before the loop starts to wait or during the wait, and must end it with 3 either way.
  std::thread stopper;
  auto code = shell.run({}, [&]() -> Status {
    stopper = std::thread([&] { shell.quit(3); });
    return {};
  });
  stopper.join();
  EXPECT_EQ(code, 3);
}

// A handler may own a service whose destructor still talks to the shell; the handlers go before
// the shell's own state does, so that call lands in a live queue.
TEST(HeadlessShellTeardown, HandlersAreDestroyedWhileTheShellStillTakesTasks) {
  // Reports through the flag that the last owner of the object has let go of it.
  struct SetsOnDestroy {
    bool* flag;
    ~SetsOnDestroy() { *flag = true; }
  };
  // Stands for the service: its destructor posts a task that owns a marker. Nobody runs the loop,
  // so the flag turns true only when the queue that took the task destroys it.
  struct PostsOnDestroy {
    HeadlessShell* shell;
    bool* task_dropped;
    ~PostsOnDestroy() { shell->post_main([marker = std::make_shared<SetsOnDestroy>(task_dropped)] {}); }
  };
  bool task_dropped = false;
  {
    HeadlessShell shell;
    // Declared after the shell, so this reference goes first. The two handlers are then the only
    // owners, and the service dies inside the shell's destructor, with the second of them.
    auto service = std::make_shared<PostsOnDestroy>(&shell, &task_dropped);
    shell.set_menu_handler([service](const std::string&) {});
    shell.set_window_event_handler([service](Window&, WindowEvent&) {});
  }
  EXPECT_TRUE(task_dropped) << "the last task was posted into a queue already gone";
}

TEST(HeadlessShellScheme, FetchServesThroughTheRegisteredHandler) {
  HeadlessShell shell;
  shell.register_scheme("app", [](const SchemeRequest& r) {
    SchemeResponse resp;
    // Echoing the path shows what the handler is given: the part after the host, without the query
    // "?x=1".
    resp.body = r.path;
    resp.headers = {{"Content-Security-Policy", "default-src 'self'"}};
    return resp;
  });
  auto resp = shell.fetch("app://localhost/pages/index.html?x=1");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "/pages/index.html");
  EXPECT_EQ(resp->headers[0].first, "Content-Security-Policy");
  // Handlers are found by scheme; the same host under a scheme nobody registered is an error.
  EXPECT_FALSE(shell.fetch("asset://localhost/x"));
}

}  // namespace
}  // namespace shell
