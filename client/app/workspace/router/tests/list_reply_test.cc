// The list of recordings as the page receives it: the reply text of the voice_api command for
// GET memos?view=list, through the real command table, must be byte for byte what the list built
// from whole trees, decorated one memo at a time and written, gives. Varied memos, damaged rows
// and every mix of live and placeholder decorations.
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>

#include "service_fixture.h"

#include "commands/dispatch.h"
#include "core/error.h"
#include "workspace/memo_decorations.h"
#include "workspace/memo_reads.h"
#include "workspace_database/record_store.h"
#include "workspace_database/tests/reference_views.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace wstest {
namespace {

using namespace std::chrono_literals;

// Keeps the text the page would be sent.
class KeptReply final : public shell::Reply {
 public:
  void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
  void reject(std::string message) override { answer(false, std::move(message)); }
  bool answered() const override { return answered_; }
  std::future<std::pair<bool, std::string>> future() { return promise_.get_future(); }

 private:
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    promise_.set_value({ok, std::move(text)});
  }
  std::atomic<bool> answered_{false};
  std::promise<std::pair<bool, std::string>> promise_;
};

struct Decorations {
  const char* name;
  std::function<workspace::MemoDecorations()> make;
};

std::vector<Decorations> decoration_cases() {
  using workspace::MemoDecorations;
  auto queued = []() -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{"spaced", "nothing-like-it", "m02", "bad-depth", "hidden"};
  };
  auto pause = [](Json& m) -> core::Status {
    if (core::json::member(m, "title") == "Paused") m["asr_pause"] = Json{{"paused", true}};
    return {};
  };
  return {
      {"placeholders", [] { return workspace::placeholder_memo_decorations(); }},
      {"queue positions only",
       [=] {
         MemoDecorations d = workspace::placeholder_memo_decorations();
         d.queued_jobs = queued;
         return d;
       }},
      {"pause live",
       [=] {
         MemoDecorations d = workspace::placeholder_memo_decorations();
         d.forward_transcription_pause = pause;
         return d;
       }},
      {"pause live, narrowed to the memos it may change",
       [=] {
         MemoDecorations d = workspace::placeholder_memo_decorations();
         d.forward_transcription_pause = pause;
         d.pause_may_change = [](std::string_view view) { return view.find("Paused") != std::string_view::npos; };
         return d;
       }},
      {"every hook live",
       [=] {
         MemoDecorations d = workspace::placeholder_memo_decorations();
         d.queued_jobs = queued;
         d.forward_transcription_pause = pause;
         d.devices_snapshot = []() -> core::Result<Json> { return Json{{"rec-1", {{"connected", true}}}}; };
         d.processing_status_label = [](Json& m, std::optional<bool> auto_summary,
                                        const Json& devices) -> core::Status {
           m["processing_label"] = {{"auto_summary", auto_summary ? Json(*auto_summary) : Json()},
                                    {"devices", devices}};
           return {};
         };
         return d;
       }},
  };
}

class ListReply : public ServiceFixture {
 protected:
  ~ListReply() override { workspace::set_memo_decorations(workspace::placeholder_memo_decorations()); }

  // The reply the page gets for voice_api GET `path`.
  std::string page_reply(const std::string& path) {
    auto reply = std::make_shared<KeptReply>();
    auto answered = reply->future();
    shell::CommandRequest request;
    request.name = "voice_api";
    request.args = Json{{"path", path}, {"method", "GET"}, {"body", nullptr}};
    request.window_label = "main";
    request.reply = reply;
    EXPECT_TRUE(commands::dispatch_command(app_, std::move(request)));
    reply.reset();
    if (answered.wait_for(60s) != std::future_status::ready) return "no answer";
    auto [ok, text] = answered.get();
    EXPECT_TRUE(ok) << text;
    return text;
  }

  // The same list built from whole trees, decorated one memo at a time as the hooks ask, written.
  std::string tree_reply(bool include_filtered) {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    if (!guard) return "locked";
    std::vector<Json> views = wdb_test::reference_list_views(guard->connection(), include_filtered);
    const std::optional<bool> auto_summary = workspace::auto_summary_preference(guard->connection()).value();
    guard->release();
    auto hooks = workspace::memo_decorations();
    const Json devices = hooks->devices_snapshot().value_or(Json::object());
    const std::vector<std::string> queued = hooks->queued_jobs().value_or(std::vector<std::string>{});
    Json memos = Json::array();
    for (Json& memo : views) {
      if (hooks->processing_status_label) (void)hooks->processing_status_label(memo, auto_summary, devices);
      if (hooks->forward_transcription_pause) (void)hooks->forward_transcription_pause(memo);
      if (auto id = core::json::as_string(core::json::member(memo, "id")))
        if (auto at = std::ranges::find(queued, *id); at != queued.end())
          memo["queue_position"] = static_cast<size_t>(at - queued.begin()) + 1;
      memos.push_back(std::move(memo));
    }
    return core::json::write_compact(Json{{"memos", std::move(memos)}});
  }

  // Stores `meta` as the memo's meta part as it stands, the way another writer or bit rot leaves it.
  void store_meta(const std::string& id, const std::string& meta) {
    write_memo(memo(id, {{"segments", Json::array({Json{{"speaker", "S"}}})}}));
    std::string quoted;
    for (char c : meta) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    exec("UPDATE memo_meta SET meta_json = '" + quoted + "' WHERE id = '" + id + "'");
  }

  void write_varied_memos() {
    write_memo(memo("m01", {{"title", "Paused"}, {"duration", 61.0}, {"tags", {"a", "b"}}}));
    write_memo(memo("m02", {{"title", "Design review"}, {"nested", {{"x", {1, 2.5, nullptr}}}}}));
    write_memo(memo("hidden", {{"recorder_silence", {{"state", "filtered"}}}}));
    write_memo(memo("part", {{"reconstruction_intermediate", true}, {"title", "Paused"}}));
    write_memo(memo("quoted", {{"title", "say \"hi\"\n\u00e9 \U0001F600"}, {"big", UINT64_MAX}, {"neg", INT64_MIN}}));
    store_meta("spaced", R"({ "id" : "spaced", "title" : "Paused", "n": -0, "f": 1.50, "e": 2E3 })");
    store_meta("dupes", R"({"title":"first","id":"dupes","title":"last","list_view":false})");
    store_meta("numeric", R"({"id":7,"title":"numeric id"})");
    store_meta("bad-depth", "{\"id\":\"bad-depth\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}");
    store_meta("bad-surrogate", R"({"id":"bad-surrogate","title":"\udc00"})");
    store_meta("bad-range", R"({"id":"bad-range","duration":1e400})");
    write_memo(memo("m03", {{"title", "Budget"}}));
    exec("INSERT INTO summary_documents(id, memo_id, payload) VALUES ('s1','m02','{}'),('s2','m02','{}'),('s3','spaced','{}')");
    exec(R"(INSERT INTO records(id, kind, payload) VALUES ('t1','translation','{"id":"t1","memo_id":"m03","lang":"de","segments":[1]}'))");
    write_record("preferences", Json{{"id", "preferences"}, {"auto_summarize", true}});
  }
};

TEST_F(ListReply, ThePagesListIsTheTreeBuiltListByteForByte) {
  write_varied_memos();
  for (const Decorations& d : decoration_cases()) {
    SCOPED_TRACE(d.name);
    workspace::set_memo_decorations(d.make());
    for (bool include_filtered : {false, true}) {
      SCOPED_TRACE(include_filtered);
      const std::string expected = tree_reply(include_filtered);
      EXPECT_EQ(page_reply(include_filtered ? "memos?include_filtered=1&view=list" : "memos?view=list"), expected);
    }
  }
  // The cases reach damaged rows and the decorations.
  workspace::set_memo_decorations(decoration_cases().back().make());
  const std::string every = tree_reply(true);
  for (const char* seen : {R"("damaged":true)", R"("queue_position":4)", R"("asr_pause")", R"("processing_label")",
                           R"("title":"last")", R"("translation_artifacts":{"t1")"})
    EXPECT_NE(every.find(seen), std::string::npos) << seen;
}

TEST_F(ListReply, TheWritersFallbackAnswersTheSameText) {
  write_varied_memos();
  workspace::set_memo_decorations(decoration_cases()[1].make());
  const std::string expected = tree_reply(false);
  // The pool can no longer open the database file; the writer keeps its open handle.
  std::filesystem::rename(dir_.path() / "voice.sqlite3", dir_.path() / "moved.sqlite3");
  EXPECT_EQ(page_reply("memos?view=list"), expected);
  std::filesystem::rename(dir_.path() / "moved.sqlite3", dir_.path() / "voice.sqlite3");
}

// The answer the router hands on carries the list as written text, so the command writes it out
// without a tree per memo; readers that look inside get the same list back.
TEST_F(ListReply, TheRoutersAnswerCarriesTheListAsWrittenText) {
  write_varied_memos();
  auto answer = workspace::route_voice_api_request(app_, *ws_, {"GET", "memos?view=list", Json()});
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(core::json::written_text((*answer)["memos"]));
  EXPECT_EQ(core::json::write_compact(*answer), tree_reply(false));
  auto read = request("GET", "memos?view=list");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["memos"].size(), 10u);
}

// A list long enough that the views are checked against the hooks on several threads: the few
// memos a narrowed hook may change, wherever they stand, are decorated; the rest keep their text.
TEST_F(ListReply, ALongListDecoratesTheMemosItsHooksMayChangeWhereverTheyStand) {
  constexpr int kMemos = 1500;
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->connection().exec("BEGIN"));  // one commit for the lot
    for (int i = 0; i < kMemos; ++i) {
      const bool paused = i == 0 || i == 511 || i == 512 || i == 1024 || i == kMemos - 1;
      Json m = memo(fmt::format("long-{:04}", i), {{"title", paused ? "Paused" : fmt::format("Memo {}", i)}});
      ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m));
    }
    ASSERT_TRUE(guard->connection().exec("COMMIT"));
  }
  workspace::set_memo_decorations(decoration_cases()[3].make());
  const std::string expected = tree_reply(false);
  EXPECT_EQ(page_reply("memos?view=list"), expected);
  size_t paused = 0;
  for (size_t at = expected.find(R"("asr_pause")"); at != std::string::npos; at = expected.find(R"("asr_pause")", at + 1))
    ++paused;
  EXPECT_EQ(paused, 5u);
}

TEST_F(ListReply, AnEmptyListAndAListOfOneAreTheTreeBuiltLists) {
  for (const Decorations& d : decoration_cases()) {
    SCOPED_TRACE(d.name);
    workspace::set_memo_decorations(d.make());
    EXPECT_EQ(page_reply("memos?view=list"), R"({"memos":[]})");
  }
  write_memo(memo("m02", {{"title", "Paused"}}));
  for (const Decorations& d : decoration_cases()) {
    SCOPED_TRACE(d.name);
    workspace::set_memo_decorations(d.make());
    EXPECT_EQ(page_reply("memos?view=list"), tree_reply(false));
  }
}

// The views are built in batches on several threads and asked about the hooks there: memos the
// hooks change on either side of each batch edge, beside a damaged row on an edge, are decorated
// in their places.
TEST_F(ListReply, MemosOnTheEdgesOfTheBuildersBatchesAreDecorated) {
  constexpr int kMemos = 600;
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->connection().exec("BEGIN"));
    for (int i = 0; i < kMemos; ++i) {
      const int place = kMemos - 1 - i;  // newest first
      const bool paused = place == 0 || place == 255 || place == 256 || place == 511 || place == 512 || place == kMemos - 1;
      Json m = memo(fmt::format("edge-{:04}", i), {{"title", paused ? "Paused" : fmt::format("Memo {}", i)}});
      ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", m));
    }
    ASSERT_TRUE(guard->connection().exec("COMMIT"));
  }
  exec(fmt::format("UPDATE memo_meta SET meta_json = '{{\"title\":\"Paused\",\"x\":{}{}}}' WHERE id = 'edge-{:04}'",
                   std::string(200, '['), std::string(200, ']'), kMemos - 1 - 257));
  for (size_t c : {size_t{3}, decoration_cases().size() - 1}) {
    SCOPED_TRACE(decoration_cases()[c].name);
    workspace::set_memo_decorations(decoration_cases()[c].make());
    const std::string expected = tree_reply(false);
    EXPECT_EQ(page_reply("memos?view=list"), expected);
    size_t paused = 0;
    for (size_t at = expected.find(R"("asr_pause")"); at != std::string::npos; at = expected.find(R"("asr_pause")", at + 1))
      ++paused;
    EXPECT_EQ(paused, 6u);
    EXPECT_NE(expected.find(R"("damaged":true)"), std::string::npos);
  }
}

}  // namespace
}  // namespace wstest
