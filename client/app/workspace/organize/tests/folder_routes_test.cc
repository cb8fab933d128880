// Folders ("workspaces"): unique names, rename and delete with the detaching of recordings; and
// the preferences route, whose stored settings survive a database error.
#include "workspace/organize/folder_routes.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/uuid.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "trash/retention.h"
#include "workspace/open_steps.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;

// Calls the routes directly on a workspace opened with the trash steps installed. The open steps
// are shared by the process, so the fixture puts the earlier set back for other tests.
class Organize : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before `install_open_steps` changes the registered set.
    saved_ = workspace::open_steps();
    trash::install_open_steps();
    auto opened = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    ws_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // Closes the workspace before the steps are restored and before the temporary directory goes
    // away.
    ws_.reset();
    workspace::set_open_steps(*saved_);
  }
  // Holds the writer for one call of `f` and returns its result by value. The helpers below each
  // lock anew, so don't call one from inside another's callback.
  template <class F>
  auto with_writer(F&& f) {
    auto locked = workspace_database::lock_writer(ws_->writer());
    return f(locked.guard.connection());
  }
  core::Result<Value> create(const char* body) {
    return with_writer(
        [&](storage::Connection& c) { return workspace::create_folder(c, vtest::json(body)); });
  }
  core::Result<Value> rename(const Value& folder, const char* body) {
    // The second segment is the id that `folder_name_taken_by_other` leaves out of the comparison.
    std::vector<std::string> seg = {"folders", folder["id"]};
    return with_writer(
        [&](storage::Connection& c) { return workspace::rename_folder(c, folder, seg, vtest::json(body)); });
  }
  core::Result<Value> prefs(const char* method, const char* body) {
    return with_writer(
        [&](storage::Connection& c) { return workspace::preferences_route(c, method, vtest::json(body)); });
  }
  Value memo(const std::string& id) {
    // Dereferences the result and its content unchecked, so `id` must belong to a saved memo.
    return with_writer([&](storage::Connection& c) { return **storage::load_memo(c, id); });
  }

  vtest::TempDir dir_;
  std::shared_ptr<const workspace::OpenSteps> saved_;
  std::optional<workspace::Workspace> ws_;
};

TEST_F(Organize, FolderNamesAreUniqueExactlyAndTrimmed) {
  auto work = create(R"({"name":"  Work "})");
  ASSERT_TRUE(work) << work.error().message;
  EXPECT_EQ((*work)["name"], "Work");
  EXPECT_EQ(core::canonical_uuid((*work)["id"].get<std::string>()), (*work)["id"]);
  EXPECT_EQ(create(R"({"name":"Work"})").error().message, workspace::kFolderNameTaken);
  // Names compare byte for byte, so "work" may stand beside "Work".
  EXPECT_TRUE(create(R"({"name":"work"})"));
  EXPECT_EQ(create(R"({"name":"   "})").error().message, "Name must contain 1\u2013200 characters");
  EXPECT_EQ(create(R"({"name":7})").error().message, "Name must contain 1\u2013200 characters");
  auto home = create(R"({"name":"Home"})");
  EXPECT_EQ(rename(*home, R"({"name":"Work"})").error().message, workspace::kFolderNameTaken);
  // The folder's own record does not count as a clash, so a rename to the present name succeeds
  // and changes nothing.
  auto same = rename(*work, R"({"name":"Work"})");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *work);
  auto listed = with_writer([](storage::Connection& c) { return workspace::list_folders(c); });
  ASSERT_TRUE(listed);
  // "Work", "work" and "Home": the refused requests stored no folder. Saving "Work" again in the
  // rename does not move it ahead of "Home".
  ASSERT_EQ((*listed)["folders"].size(), 3u);
  EXPECT_EQ((*listed)["folders"][0]["name"], "Home");  // newest first
}

TEST_F(Organize, DeletingAFolderDetachesLiveRecordingsAndRelabelsTrashedOnes) {
  auto work = create(R"({"name":"Work"})");
  const std::string fid = (*work)["id"];
  // One recording for each way a delete treats them: live ones leave the folder, trashed ones keep
  // its id and gain its name, purging ones are not labelled.
  std::string live = core::new_uuid_v4(), trashed = core::new_uuid_v4(), purging = core::new_uuid_v4();
  with_writer([&](storage::Connection& c) {
    EXPECT_TRUE(
        storage::save_memo(c, {{"id", live}, {"title", "a"}, {"folder_id", fid}, {"deleted_at", nullptr}}));
    EXPECT_TRUE(storage::save_memo(
        c,
        {{"id", trashed}, {"title", "b"}, {"folder_id", fid}, {"deleted_at", "2026-01-01T00:00:00+00:00"}}));
    EXPECT_TRUE(storage::save_memo(c, {{"id", purging},
                                       {"title", "c"},
                                       {"folder_id", fid},
                                       {"purging", true},
                                       {"deleted_at", "2026-01-01T00:00:00+00:00"}}));
    return 0;
  });
  auto ok =
      with_writer([&](storage::Connection& c) { return workspace::delete_folder_route(c, *work, fid); });
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, vtest::json(R"({"ok":true})"));
  // The member stays and becomes an empty string; it is not removed.
  EXPECT_EQ(memo(live)["folder_id"], "");
  // The old id is kept although the folder is gone, so the name stored beside it is what can still
  // be shown.
  EXPECT_EQ(memo(trashed)["folder_id"], fid);
  EXPECT_EQ(memo(trashed)["trashed_folder_name"], "Work");
  EXPECT_FALSE(memo(purging).contains("trashed_folder_name"));
  auto gone =
      with_writer([&](storage::Connection& c) { return workspace_database::find_record(c, "folder", fid); });
  // The lookup succeeds and finds nothing; `gone` itself is a result, and dereferencing it yields
  // the empty content.
  EXPECT_FALSE(*gone);
}

TEST_F(Organize, PreferencesPutMergesCheckedMembers) {
  // The default names a template that arrives in the same request, which works only because
  // `templates` is merged before the default is checked.
  auto put = prefs("PUT", R"({"templates":[{"id":"custom-1"}],"default_summary_template":"custom-1",
      "default_summary_language":"English"})");
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ((*put)["default_summary_template"], "custom-1");
  // Languages match by exact case, so "english" is refused where "English" was accepted.
  EXPECT_EQ(prefs("PUT", R"({"default_summary_language":"english"})").error().message,
            workspace::kSummaryLanguageUnavailable);
  // Null is not a string, so it is refused and does not reset the default.
  EXPECT_EQ(prefs("PUT", R"({"default_summary_template":null})").error().message,
            workspace::kTemplateUnavailable);
  // The language here is acceptable and only the retention of 14 is not. The language has been
  // merged in memory by then, so the GET below proves that it was not saved.
  EXPECT_EQ(prefs("PUT", R"({"default_summary_language":"follow-interface","trash_retention_days":14})")
                .error()
                .message,
            trash::kInvalidRetention);
  auto read = prefs("GET", "{}");
  EXPECT_EQ((*read)["default_summary_language"], "English");  // refused requests stored nothing
  EXPECT_FALSE((*read).contains("auto_transcribe"));          // stored document, no defaults
}

TEST_F(Organize, ARetentionChangeRestartsThePeriod) {
  auto before = prefs("GET", "{}");
  // The start time is already in the record because the trash steps ran when the workspace was
  // opened.
  const std::string since = (*before)["trash_retention_since"];
  auto changed = prefs("PUT", R"({"trash_retention_days":7})");
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ((*changed)["trash_retention_days"], 7);
  // Compares timestamps as text. Equality is allowed, since both may be taken within the same
  // clock reading.
  EXPECT_GE((*changed)["trash_retention_since"].get<std::string>(), since);
  // Nothing trashed long ago expires right after the change.
  auto cutoff = with_writer([](storage::Connection& c) {
    return trash::retention_cutoff(c, core::SysNanos(std::chrono::system_clock::now()));
  });
  ASSERT_TRUE(cutoff);
  // The call succeeded, but the optional inside is empty: there is no cutoff yet, so nothing
  // expires.
  EXPECT_FALSE(*cutoff);
}

TEST_F(Organize, OnlyAMissingPreferencesRecordGivesTheDefaults) {
  // Opening the workspace has stored a preferences record, so it is deleted to reach the missing
  // case.
  with_writer([](storage::Connection& c) { return c.exec("DELETE FROM records WHERE kind='preferences'"); });
  auto fresh = prefs("GET", "{}");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh,
            vtest::json(R"({"id":"preferences","locations":[],"templates":[],"upload_policy":"keep_both"})"));
  // A stored document that cannot be read is an error, and a PUT does not overwrite it.
  with_writer([](storage::Connection& c) {
    // Written with plain SQL because the payload is deliberately not JSON.
    return c.exec("INSERT INTO records(id,kind,payload) VALUES('preferences','preferences','{not json')");
  });
  EXPECT_FALSE(prefs("GET", "{}"));
  EXPECT_FALSE(prefs("PUT", R"({"templates":[]})"));
  // Reads the column directly, as the route cannot load this record. Unchanged text shows that the
  // PUT stopped at the load and never reached the save.
  auto raw = with_writer([](storage::Connection& c) {
    auto s = c.prepare("SELECT payload FROM records WHERE id='preferences'");
    (void)s->step();
    return s->text(0);
  });
  EXPECT_EQ(raw, "{not json");
  // A database error is answered as well, not replaced by defaults.
  with_writer([](storage::Connection& c) { return c.exec("DELETE FROM records WHERE id='preferences'"); });
  with_writer([](storage::Connection& c) { return c.exec("ALTER TABLE records RENAME TO records_moved"); });
  auto broken = prefs("PUT", R"({"templates":[]})");
  EXPECT_FALSE(broken);
  // "Record not found" is the one message that leads to the starting document, so a missing table
  // must report something else.
  EXPECT_NE(broken.error().message, "Record not found");
  // Gives the table its name back before `TearDown` closes the workspace.
  with_writer([](storage::Connection& c) { return c.exec("ALTER TABLE records_moved RENAME TO records"); });
}

}  // namespace
