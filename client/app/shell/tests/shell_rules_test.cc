// The rules every shell shares: which pages may call commands, accelerators, call messages,
// reply-once, channel arguments and the autostart entry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "shell/accelerator.h"
#include "shell/autostart.h"
#include "shell/origin.h"
#include "shell/page_call.h"
#include "shell/page_script.h"
#include "testing/temp_dir.h"

namespace shell {
namespace {

// Feeds the shell's shared rules with tables of good and bad input and compares exact results.
// Calls follow one path: a page message is parsed into a call, dispatch checks the page's address,
// and the handler gets the arguments, a reply and channels by id. RecordingPage stands at the far
// end and keeps what is delivered, so tests can count replies as well as read them. The script
// tests look at generated text, and the autostart tests work on files in a temporary directory.
TEST(AppPage, OnlyTheAppSchemeOnLocalhostCounts) {
  struct Case {
    const char* url;
    bool app;
  } cases[] = {
      {"app://localhost", true},
      {"app://localhost/", true},
      {"app://localhost/index.html?x=1#top", true},
      {"APP://LocalHost/index.html", true},
      {"app://localhost?x", true},
      {"app://localhost.evil.example/", false},
      {"app://evil@localhost/", false},
      {"app://localhost:8080/", false},
      {"app://other/", false},
      {"app:localhost/", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
      {"file:///app://localhost/", false},
  };
  // Scheme and host ignore case, and a path, query or fragment may follow. A port, a user name or
  // a longer host that merely starts with "localhost" disqualifies the address.
  for (const auto& c : cases) EXPECT_EQ(is_app_page(c.url), c.app) << c.url;
}

TEST(AppPage, WindowsMayShowAppPagesAndTheEmptyPageOnly) {
  // This rule is wider than is_app_page(): about:blank may be shown but may not call commands. It
  // is matched as a whole, so about:srcdoc is refused below.
  EXPECT_TRUE(navigation_allowed("about:blank"));
  EXPECT_TRUE(navigation_allowed("app://localhost/settings.html"));
  EXPECT_FALSE(navigation_allowed("https://example.com/"));
  EXPECT_FALSE(navigation_allowed("about:srcdoc"));
  EXPECT_FALSE(navigation_allowed("data:text/html,hi"));
}

TEST(Accelerator, ParsesModifiersAndKeysInEverySpelling) {
  // Each row gives the input, the GTK form and the canonical form. Modifiers come out in a fixed
  // order, so "Shift+Ctrl+1" becomes "Ctrl+Shift+1". "CmdOrCtrl" means Control here, while "Cmd"
  // alone means Super. In "Ctrl++" the first plus separates and the second is the key.
  struct Case {
    const char* text;
    const char* gtk;
    const char* canonical;
  } cases[] = {
      {"CmdOrCtrl+Q", "<Control>q", "Ctrl+Q"},
      {"commandorcontrol+shift+k", "<Control><Shift>k", "Ctrl+Shift+K"},
      {"Alt+F4", "<Alt>F4", "Alt+F4"},
      {"Super+Space", "<Super>space", "Super+space"},
      {"Cmd+Enter", "<Super>Return", "Super+Return"},
      {"Ctrl++", "<Control>plus", "Ctrl+plus"},
      {"Ctrl+Plus", "<Control>plus", "Ctrl+plus"},
      {"Shift+Ctrl+1", "<Control><Shift>1", "Ctrl+Shift+1"},
      {"Ctrl+PageDown", "<Control>Page_Down", "Ctrl+Page_Down"},
      {"F24", "F24", "F24"},
      {"Ctrl+,", "<Control>comma", "Ctrl+comma"},
  };
  for (const auto& c : cases) {
    auto acc = parse_accelerator(c.text);
    // An ASSERT, because the result is dereferenced on the next lines.
    ASSERT_TRUE(acc) << c.text << ": " << acc.error().message;
    EXPECT_EQ(acc->gtk(), c.gtk) << c.text;
    EXPECT_EQ(acc->canonical(), c.canonical) << c.text;
  }
}

TEST(Accelerator, RefusesWhatNamesNoSingleKey) {
  // The rows cover no key at all, two keys, a repeated modifier, a modifier after the key, and
  // unknown names. Function keys run from F1 to F24, so F0 and F25 fail.
  for (const char* text : {"", "Ctrl", "Ctrl+", "Ctrl+Shift", "Ctrl+K+L", "Ctrl+Ctrl+K", "K+Ctrl", "Ctrl+F25",
                           "Ctrl+F0", "Hyper+K", "Ctrl+Kay", "Ctrl++K"}) {
    auto acc = parse_accelerator(text);
    ASSERT_FALSE(acc) << text;
    // The message quotes the whole input as given, even when it is empty.
    EXPECT_EQ(acc.error().message, std::string("invalid accelerator \"") + text + "\"");
  }
}

TEST(PageMessage, ReadsTheCallAndRefusesMalformedOnes) {
  auto call = parse_page_message(R"({"page":"p1","id":7,"name":"voice_api","args":{"a":[1]}})");
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(call->page, "p1");
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->name, "voice_api");
  EXPECT_EQ(call->args, Json::parse(R"({"a":[1]})"));

  auto no_args = parse_page_message(R"({"page":"p","id":1,"name":"x"})");
  ASSERT_TRUE(no_args);
  // Leaving out "args" yields an empty object and not null, so a handler can look up names in it
  // without a check.
  EXPECT_EQ(no_args->args, Json::object());

  // An id must be a positive integer: 0, -1 and 1.0 are refused. So are a missing page or name, an
  // empty name and a key given twice.
  for (const char* bad : {"", "[]", "{\"page\":\"p\",\"id\":1}", R"({"page":"p","id":0,"name":"x"})",
                          R"({"page":"p","id":-1,"name":"x"})", R"({"page":"p","id":1.0,"name":"x"})",
                          R"({"page":"p","id":1,"name":""})", R"({"id":1,"name":"x"})",
                          R"({"page":"p","id":1,"name":"x","name":"y"})"})
    EXPECT_FALSE(parse_page_message(bad)) << bad;
}

TEST(ChannelArgument, IsExactlyOnePositiveChannelId) {
  // The object must have this one key and nothing else, so ordinary arguments that happen to
  // contain it are not taken for a channel. The id must be a positive number, not a string.
  EXPECT_EQ(channel_id_of(Json::parse(R"({"__channel__":3})")), 3u);
  for (const char* bad : {R"({"__channel__":0})", R"({"__channel__":"3"})", R"({"__channel__":3,"x":1})",
                          R"({"__channel__":-3})", "3", "null", R"({"channel":3})"})
    EXPECT_FALSE(channel_id_of(Json::parse(bad))) << bad;
}

// A page that records what reaches it.
struct RecordingPage : PageEndpoint {
  struct Delivery {
    uint64_t id;
    bool ok;
    std::string text;
  };
  std::vector<Delivery> replies;
  std::vector<std::pair<uint64_t, std::string>> channel;
  // The text is kept as it arrives, which is JSON, so tests parse it before comparing it with a
  // plain string.
  void deliver_reply(uint64_t id, bool ok, std::string text) override { replies.push_back({id, ok, text}); }
  // Reports success for each delivery, which is what makes send() succeed in the dispatch tests.
  Status deliver_channel(uint64_t id, std::string text) override {
    channel.emplace_back(id, text);
    return {};
  }
};

TEST(ReplyOnce, AnswersExactlyOnceAndRejectsWhenDropped) {
  auto page = std::make_shared<RecordingPage>();
  {
    // The inner scopes matter: a reply that is destroyed unanswered sends its rejection from the
    // destructor, so each one must end before the replies are counted.
    ReplyOnce reply(page, 1);
    reply.resolve(R"({"ok":true})");
    reply.reject("too late");
    reply.resolve("2");
    EXPECT_TRUE(reply.answered());
  }
  { ReplyOnce dropped(page, 2); }
  {
    ReplyOnce rejected(page, 3);
    rejected.reject("bad \"thing\"");
  }
  // Three replies for three objects: the first was answered three times, yet only its first answer
  // was delivered.
  ASSERT_EQ(page->replies.size(), 3u);
  EXPECT_TRUE(page->replies[0].ok);
  EXPECT_EQ(page->replies[0].text, R"({"ok":true})");
  EXPECT_FALSE(page->replies[1].ok);
  EXPECT_EQ(Json::parse(page->replies[1].text), kDroppedReplyText);
  // reject() takes plain text and encodes it as JSON, so the inner quotes survive the round trip.
  // resolve() passes on JSON text unchanged.
  EXPECT_EQ(Json::parse(page->replies[2].text), "bad \"thing\"");
}

TEST(PageMessage, ATextCutThroughAnEmojiIsReadWithAReplacementCharacter) {
  // What the page's script sends for "😀".slice(0, 1) + "x" and a lone low half.
  auto call = parse_page_message(R"({"page":"p","id":4,"name":"voice_api","args":{"t":"\ud83dx","u":"\ude00"}})");
  ASSERT_TRUE(call) << call.error().message;
  // Each lone surrogate half becomes U+FFFD, the bytes EF BF BD in UTF-8, and the "x" after it is
  // kept. The call is accepted and not refused for it.
  EXPECT_EQ(call->args, (Json{{"t", "\xEF\xBF\xBDx"}, {"u", "\xEF\xBF\xBD"}}));
}

TEST(PageMessage, AMalformedMessageIsAnsweredWhereItsAddressCanBeRead) {
  // 200 nested arrays are valid JSON but too deep for the parser, so the row with id 11 fails on
  // depth alone.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::optional<uint64_t> id;  // the call answered, if any
  } cases[] = {
      {R"({"page":"pg","id":9,"name":""})", 9},
      {R"({"page":"pg","id":10,"module":"","name":"x"})", 10},
      {R"({"page":"pg","id":11,"name":"x","args":)" + deep + "}", 11},
      {R"({"page":"pg","id":12,"name":"x","args":{"a":1,"a":2}})", 12},
      {R"({"page":"pg","id":13,"name":"x","args":{"a":1,"a":2},"name":"y"})", 13},
      {R"({"page":"pg","id":14,"name":"x","args":{"a":"\ud83d"})", 14},            // cut short
      {R"({"id":15,"page":"pg","name":1})", 15},
      {R"({"args":"\u","page":"pg","id":16})", std::nullopt},                      // before the address
      {R"({"page":"pg","name":"x"})", std::nullopt},
      {R"({"page":"pg","id":0,"name":""})", std::nullopt},
      {R"({"page":7,"id":17,"name":""})", std::nullopt},
      {"[1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_FALSE(parse_page_message(c.text));
    auto page = std::make_shared<RecordingPage>();
    std::vector<std::string> tokens;
    // The callback turns a page token into the page to answer. Recording the tokens shows which
    // page was looked up and how often.
    reject_malformed_message(c.text, [&](std::string token) -> std::shared_ptr<PageEndpoint> {
      tokens.push_back(std::move(token));
      return page;
    });
    // Without an address nothing may be delivered, because a rejection could reach the wrong call.
    if (!c.id) {
      EXPECT_TRUE(page->replies.empty());
      continue;
    }
    ASSERT_EQ(page->replies.size(), 1u);
    EXPECT_EQ(tokens, std::vector<std::string>{"pg"});
    EXPECT_EQ(page->replies[0].id, *c.id);
    EXPECT_FALSE(page->replies[0].ok);
    EXPECT_EQ(Json::parse(page->replies[0].text), kMalformedMessageText);
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  void dispatch(std::string name, std::string url, CommandHandler handler) {
    // Ids start at 1, since the increment comes first and 0 is not a valid id. The arguments hold
    // a channel reference, "ch", and a plain number, "n", so a handler can try both.
    PageCall call{"pg", ++id_, std::move(name), Json{{"ch", {{"__channel__", 5}}}, {"n", 1}}};
    dispatch_page_call(std::move(call), "main", url, handler, page_);
  }
  std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
  uint64_t id_ = 0;
};

TEST_F(DispatchTest, RefusesPagesThatAreNotAppPagesBeforeTheHandlerSeesThem) {
  // Counts handler runs; it must stay 0, as a rejection sent after the handler had run would look
  // the same in the replies.
  int calls = 0;
  for (const char* url : {"https://example.com/", "about:blank", "app://localhost.evil/"})
    dispatch("voice_ping", url, [&](CommandRequest) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(page_->replies.size(), 3u);
  for (const auto& r : page_->replies) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Json::parse(r.text), kNotAppPageText);
  }
}

TEST_F(DispatchTest, UnknownNamesAndMissingHandlersAreRejectedByName) {
  // A handler returns false for a name it does not know, and the page then gets the same text as
  // when no handler is set.
  dispatch("voice_nothing", "app://localhost/", [](CommandRequest) { return false; });
  dispatch("voice_other", "app://localhost/", nullptr);
  ASSERT_EQ(page_->replies.size(), 2u);
  EXPECT_EQ(Json::parse(page_->replies[0].text), "unknown command voice_nothing");
  EXPECT_EQ(Json::parse(page_->replies[1].text), "unknown command voice_other");
}

TEST_F(DispatchTest, HandlerGetsArgumentsWindowAndChannels) {
  // Holds the reply beyond the handler's return. Without this reference it would be destroyed
  // there and the page would get the dropped-reply rejection.
  std::shared_ptr<Reply> kept;
  dispatch("voice_stream", "app://localhost/index.html", [&](CommandRequest r) {
    EXPECT_EQ(r.window_label, "main");
    EXPECT_EQ(r.args["n"], 1);
    // "n" is the number 1, not a channel object, so there is no channel for it.
    EXPECT_EQ(r.channel(r.args["n"]), nullptr);
    auto ch = r.channel(r.args["ch"]);
    EXPECT_NE(ch, nullptr);
    // EXPECT_NE does not stop the test, and ASSERT_NE cannot be used in a lambda that returns
    // bool, so the pointer is checked again before use.
    if (ch) {
      EXPECT_EQ(ch->id(), 5u);
      EXPECT_TRUE(ch->send(Json{{"progress", 0.5}}));
    }
    kept = r.reply;
    return true;
  });
  EXPECT_TRUE(page_->replies.empty()) << "the handler answers later";
  ASSERT_EQ(page_->channel.size(), 1u);
  EXPECT_EQ(page_->channel[0].first, 5u);
  EXPECT_EQ(page_->channel[0].second, R"({"progress":0.5})");
  kept->resolve("null");
  // Releasing the last reference after the answer must not send a second reply; the count below is
  // still one.
  kept.reset();
  ASSERT_EQ(page_->replies.size(), 1u);
  EXPECT_TRUE(page_->replies[0].ok);
}

TEST(PageScript, EmbedsEveryTextAsAStringLiteral) {
  // The text would end the call and start another if it were pasted in as code. Embedded as a
  // literal, its quotes are escaped and it stays one argument.
  const auto s = reply_script("pg", 4, true, R"(1);alert("x")//)");
  EXPECT_EQ(s, R"(window.__VESPERLYN_INTERNAL__&&window.__VESPERLYN_INTERNAL__.reply("pg",4,true,"1);alert(\"x\")//");)");
  EXPECT_NE(event_script("a\"b", "{}").find(R"(.event("a\"b","{}"))"), std::string::npos);
  EXPECT_NE(page_bootstrap_script().find("handlers.vesperlyn"), std::string::npos);
}

TEST(Autostart, EntryQuotesTheProgramPath) {
  // The path holds a space, a dollar sign, a quote and a percent sign, each with its own rule in
  // an Exec line.
  auto text = autostart::entry_text("/opt/My Apps/vesper$lyn\"50%");
  ASSERT_TRUE(text);
  // Inside the quotes "$" gets a backslash, and the entry's string escaping doubles it, so the
  // file has two backslashes before "$" and two before the inner quote. "%" is written twice
  // because a single one starts a field code.
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/vesper\\\\$lyn\\\\\"50%%\"\n"), std::string::npos) << *text;
  // A line break would end the Exec line and let the rest be read as another key, so no text is
  // produced.
  EXPECT_FALSE(autostart::entry_text("/opt/a\nExec=/bin/evil"));
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  vtest::TempDir tmp;
  const auto dir = tmp.file("autostart");
  // The directory does not exist yet, which counts as off and not as an error. Enabling then has
  // to create it.
  EXPECT_EQ(autostart::enabled(dir), false);
  ASSERT_TRUE(autostart::set_enabled(dir, true, "/usr/bin/vesperlyn_app"));
  EXPECT_EQ(autostart::enabled(dir), true);
  struct stat st{};
  ASSERT_EQ(::stat((dir / autostart::kEntryName).c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: the owner may
  // write, others may only read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Both directions can be repeated: enabling over an existing entry succeeds, and so does
  // disabling at the end, when the file is already gone.
  ASSERT_TRUE(autostart::set_enabled(dir, true, "/usr/bin/vesperlyn_app"));
  ASSERT_TRUE(autostart::set_enabled(dir, false, "/usr/bin/vesperlyn_app"));
  EXPECT_EQ(autostart::enabled(dir), false);
  EXPECT_TRUE(autostart::set_enabled(dir, false, "/usr/bin/vesperlyn_app"));
}

TEST(Autostart, AHiddenEntryCountsAsOff) {
  vtest::TempDir tmp;
  // Written directly into the temporary directory, which is then passed as the autostart
  // directory. The file is there, so its presence alone does not decide the answer.
  ASSERT_TRUE(core::fs::atomic_replace(tmp.file(autostart::kEntryName), "[Desktop Entry]\nHidden=true\n"));
  EXPECT_EQ(autostart::enabled(tmp.path()), false);
}

}  // namespace
}  // namespace shell
