// Memo reads for the front end and the snapshot reads: decorations, filters, the pool fallback,
// re-entrance and the busy text.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service_fixture.h"

#include "core/fs.h"
#include "locale/locale_state.h"
#include "result_backup/result_backup.h"
#include "workspace/memo_decorations.h"
#include "workspace/memo_reads.h"
#include "workspace/memo_rules.h"
#include "workspace/record_access.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/writer.h"

namespace wstest {
namespace {

// Decorations are shared beyond a single test, so the destructor puts the placeholders back and
// the next test does not inherit hooks.
class MemoReads : public ServiceFixture {
 protected:
  ~MemoReads() override { workspace::set_memo_decorations(workspace::placeholder_memo_decorations()); }

  // Keeps the order of the answer, so comparing the result also checks the sorting. Each memo must
  // have a string id.
  std::vector<std::string> ids(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& m : answer["memos"]) out.push_back(m["id"].get<std::string>());
    return out;
  }
};

TEST_F(MemoReads, ListsNewestFirstAndHidesFilteredMemosUnlessAsked) {
  // The write order a, silent, part, b makes the full answer b, part, silent, a. Two marks hide a
  // memo: a `recorder_silence` state of "filtered" and a true `reconstruction_intermediate`.
  write_memo(memo("a"));
  write_memo(memo("silent", {{"recorder_silence", {{"state", "filtered"}}}}));
  write_memo(memo("part", {{"reconstruction_intermediate", true}}));
  write_memo(memo("b"));
  for (const char* path : {"memos", "memos?view=list"}) {
    auto list = request("GET", path);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"b", "a"})) << path;
  }
  // The flag must work before or after `view=list`, and without it.
  for (const char* path : {"memos?include_filtered=1&view=list", "memos?view=list&include_filtered=1",
                           "memos?include_filtered=1"}) {
    auto list = request("GET", path);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"b", "part", "silent", "a"})) << path;
  }
  // Only the value 1 switches the filter off; "true" is ignored, so two of the four memos remain.
  EXPECT_EQ(ids(*request("GET", "memos?include_filtered=true")).size(), 2u);
  // An unknown view does not disturb the flag next to it, so all four memos are listed.
  EXPECT_EQ(ids(*request("GET", "memos?view=list2&include_filtered=1")).size(), 4u);
  auto slim = request("GET", "memos?view=list");
  EXPECT_EQ((*slim)["memos"][0]["list_view"], true);
  auto full = request("GET", "memos");
  EXPECT_FALSE((*full)["memos"][0].contains("list_view"));
  // Hidden memos are still readable one by one.
  EXPECT_TRUE(request("GET", "memos/silent"));
}

TEST_F(MemoReads, TheFullListCarriesWhatOtherSubsystemsAttachToEachMemo) {
  write_memo(memo("a"));
  write_memo(memo("b"));
  const auto saved = *workspace_database::neighbour_hooks();
  // Starts from a copy of the current hooks, so only the timing view differs during the two
  // requests.
  workspace_database::NeighbourHooks hooks = saved;
  hooks.timing_validation_view = [](Json& m) { m["timing_validation"] = Json{{"state", "checked"}}; };
  workspace_database::set_neighbour_hooks(hooks);
  auto full = request("GET", "memos");
  auto single = request("GET", "memos/a");
  // Put back before the assertions, because a failing ASSERT returns at once and would leave the
  // changed hook in place for later tests.
  workspace_database::set_neighbour_hooks(saved);
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ((*full)["memos"].size(), 2u);
  const Json checked{{"state", "checked"}};
  for (const Json& m : (*full)["memos"]) EXPECT_EQ(m.value("timing_validation", Json()), checked) << m.dump();
  ASSERT_TRUE(single);
  EXPECT_EQ(single->value("timing_validation", Json()), checked);
}

TEST_F(MemoReads, DecoratesQueuePositionsPauseAndPreviousResults) {
  for (const char* id : {"a", "b", "c", "d"}) write_memo(memo(id));
  workspace::MemoDecorations d = workspace::placeholder_memo_decorations();
  // Positions count from 1: "a" at index 0 gets 1 and "c" at index 2 gets 3. Memo "d" is not
  // queued and must get no `queue_position` at all.
  d.queued_jobs = []() -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{"a", "b", "c"};
  };
  d.forward_transcription_pause = [](Json& m) -> core::Status {
    if (m["id"] == "d") m["asr_pause"] = Json{{"paused", true}};
    return {};
  };
  workspace::set_memo_decorations(d);
  auto list = request("GET", "memos?view=list");
  ASSERT_TRUE(list);
  std::map<std::string, Json> by_id;
  for (const Json& m : (*list)["memos"]) by_id[m["id"]] = m;
  EXPECT_EQ(by_id["a"]["queue_position"], 1);
  EXPECT_EQ(by_id["b"]["queue_position"], 2);
  EXPECT_EQ(by_id["c"]["queue_position"], 3);
  EXPECT_FALSE(by_id["d"].contains("queue_position"));
  EXPECT_EQ(by_id["d"]["asr_pause"]["paused"], true);
  // Whether earlier results exist is told only when a memo is read singly, so the list must not
  // carry the member.
  EXPECT_FALSE(by_id["a"].contains("previous_results_available"));

  auto single = request("GET", "memos/a");
  EXPECT_EQ((*single)["previous_results_available"], false);
  {
    // The inner block gives the writer back before the next request reads the memo again.
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(
        result_backup::capture_result_backup(guard->connection(), memo("a", {{"asr_complete", true}})));
  }
  EXPECT_EQ((*request("GET", "memos/a"))["previous_results_available"], true);
  // An empty id is treated as an unknown memo, not as a request for the list.
  EXPECT_EQ(request("GET", "memos/").error().message, "Record not found");
}

// Covers both sides of the fallback: with the pool exhausted, reads go through the writer, but a
// thread that already holds the writer is refused.
TEST_F(MemoReads, ASaturatedPoolFallsBackToTheWriterAndReentranceIsRefused) {
  write_memo(memo("a"));
  // Eight readers hold every regular and overflow connection.
  std::mutex mu;
  std::condition_variable cv;
  // Counts successful checkouts only, so the test moves on when all eight connections are really
  // taken.
  int held = 0;
  bool release = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      auto conn = ws_->read_pool().checkout(/*heavy=*/true);
      // Declared after the connection and so destroyed before it: the mutex is free again by the
      // time the connection goes back to the pool.
      std::unique_lock lock(mu);
      if (conn) ++held;
      cv.notify_all();
      // The predicate covers spurious wakeups, and also a reader that gets here after `release`
      // was set.
      cv.wait(lock, [&] { return release; });
    });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held == 8; });
  }
  auto snapshot = workspace::read_memo_snapshot(*ws_, "a");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ((*snapshot)["id"], "a");
  auto state = workspace::read_memo_state_snapshot(ws_->snapshots(), "a");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)["title"], "Memo a");
  EXPECT_TRUE((*state)["recording"].is_null());
  EXPECT_TRUE(request("GET", "memos?view=list"));
  {
    // Setting the flag under the mutex keeps a reader from missing it between testing the
    // predicate and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The threads use the mutex, condition variable and flags by reference, so they must end before
  // those locals do.
  for (auto& t : readers) t.join();

  // The readers are gone by now, so the refusal below is due to this thread holding the writer and
  // not to a full pool.
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  ASSERT_TRUE(guard);
  EXPECT_EQ(workspace::read_memo_snapshot(*ws_, "a").error().message, "read_pool_reentrant_guard");
}

TEST_F(MemoReads, AFullListThatThePoolCannotServeAnswersTheBusyTextWhileTheListViewFallsBack) {
  write_memo(memo("a"));
  // The pool can no longer open the database file; the writer keeps its open handle.
  std::filesystem::rename(dir_.path() / "voice.sqlite3", dir_.path() / "moved.sqlite3");
  auto full = request("GET", "memos");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Vesperlyn is busy, please try again in a moment");
  auto slim = request("GET", "memos?view=list");
  ASSERT_TRUE(slim) << slim.error().message;
  EXPECT_EQ((*slim)["memos"].size(), 1u);
  // A single memo falls back to the writer as the list view does; only the full list gives up with
  // the busy text.
  EXPECT_TRUE(request("GET", "memos/a"));
  std::filesystem::rename(dir_.path() / "moved.sqlite3", dir_.path() / "voice.sqlite3");
}

// Saturation, backoff and a failed open pass with time, so the user is asked to try again. The
// disabled and re-entrant codes come back as they are.
TEST_F(MemoReads, PoolRefusalsBecomeTheBusyTextAndOthersPassUnchanged) {
  EXPECT_EQ(workspace::read_pool_error("read_pool_saturated"),
            "Vesperlyn is busy, please try again in a moment");
  EXPECT_EQ(workspace::read_pool_error("read_pool_backoff"),
            "Vesperlyn is busy, please try again in a moment");
  EXPECT_EQ(workspace::read_pool_error("read_pool_disabled"), "read_pool_disabled");
  EXPECT_EQ(workspace::read_pool_error("read_pool_reentrant_guard"), "read_pool_reentrant_guard");
  // In the interface language of the system.
  const std::pair<const char*, const char*> languages[] = {
      {"ru_RU.UTF-8", "Vesperlyn сейчас занят. Повторите попытку чуть позже."},
      {"zh_CN.UTF-8", "Vesperlyn 正忙，请稍后再试"},
  };
  for (const auto& [lang, busy] : languages) {
    // Clears what the previous language left behind before the new environment goes in.
    locale::reset_locale_state_for_tests();
    locale::LocaleEnvironment e;
    // Only LANG is answered, so no other variable can decide the language.
    e.env = [lang](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LANG") return std::string(lang);
      return std::nullopt;
    };
    locale::set_locale_environment(e);
    EXPECT_EQ(workspace::read_pool_error("read_pool_open_failed"), busy) << lang;
  }
  // Reset once more, so that later tests do not run with the last language's environment.
  locale::reset_locale_state_for_tests();
}

TEST_F(MemoReads, ARevealNeedsAnExistingLocalFile) {
  // The fake stands in for the port that would open the file manager and counts its calls.
  auto reveals = fake_owner(&workspace::router::RouterPorts::reveal_file);
  const auto file = dir_.path() / "uploads" / "a.wav";
  ASSERT_TRUE(core::fs::write_new_file(file, "RIFF"));
  // The path names a file that exists, so the refusal can only come from the "nas" source kind.
  write_memo(memo("nas", {{"source_kind", "nas"}, {"source_path", file.string()}}));
  // A path of nothing but spaces counts as no file at all, which has a different message from a
  // file that cannot be reached.
  write_memo(memo("blank", {{"source_path", "   "}}));
  // This file does exist under the test's directory, yet a relative path is refused and not
  // resolved against it.
  write_memo(memo("relative", {{"source_path", "uploads/a.wav"}}));
  write_memo(memo("gone", {{"source_path", (dir_.path() / "missing.wav").string()}}));
  // An existing absolute path is still not enough: a directory is refused like a missing file.
  write_memo(memo("dir", {{"source_path", dir_.path().string()}}));
  write_memo(memo("ok", {{"source_path", file.string()}}));
  EXPECT_EQ(request("POST", "memos/nas/reveal").error().message, workspace::kStoredOnNas);
  EXPECT_EQ(request("POST", "memos/blank/reveal").error().message, workspace::kNoFileOnDevice);
  // No memo "a" was written in this test, so the lookup fails before any path is considered.
  EXPECT_EQ(request("POST", "memos/a/reveal").error().message, "Record not found");
  for (const char* id : {"relative", "gone", "dir"})
    EXPECT_EQ(request("POST", std::string("memos/") + id + "/reveal").error().message,
              workspace::kFileUnavailable);
  // All six refusals must stop short of the port; the one call counted at the end belongs to "ok".
  EXPECT_EQ(reveals->load(), 0);
  auto ok = request("POST", "memos/ok/reveal");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (Json{{"ok", true}}));
  EXPECT_EQ(reveals->load(), 1);
}

}  // namespace
}  // namespace wstest
