/*
 * Runs the redaction routes end to end: requests enter the real router, reach the installed
 * services and read or write a workspace in a temporary folder. The fixture replaces service
 * tables shared by the whole process, so it saves them first and puts them back afterwards. Tests
 * then follow the order a user would: save a plan, scan, preview, export. Revisions, digests and
 * preview tokens tie each step to the state it was made from, and several tests check that a step
 * built on older state is refused.
 */
#include "redaction/install.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "core/written_json.h"
#include "local_ai_models/storage.h"
#include "mcp_audit/mcp_audit.h"
#include "redaction/plan.h"
#include "redaction/redacted_export.h"
#include "shell/headless/headless_shell.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "trash/purge_services.h"
#include "trash/retention.h"
#include "workspace/exports/recording_export.h"
#include "workspace/open_steps.h"
#include "workspace/router/register.h"
#include "workspace/router/voice_api_router.h"
#include "workspace/summaries_routes/summary_routes.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

// A real workspace behind the real voice_api router, with redaction installed as the program does.
class RedactionRoutes : public ::testing::Test {
 protected:
  RedactionRoutes() : app_(shell_, dir_.path()) {
    // These tables are global to the process. They have to be saved before the install calls below
    // overwrite them, or the destructor would restore the replaced versions and leak them into
    // other tests.
    saved_steps_ = workspace::open_steps();
    saved_purge_ = trash::purge_services();
    saved_routes_ = workspace::summary_route_services();
    saved_exports_ = workspace::export_services();
    // Installed ahead of Workspace::open so that the open steps are in place when the workspace
    // opens.
    trash::install_open_steps();
    mcp_audit::install_open_steps();
    install_services();
    auto opened = workspace::Workspace::open(dir_.path());
    // ASSERT_* cannot be used in a constructor, and every test would go on to dereference a null
    // ws_, so the failure is recorded and the process ends.
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    ws_ = workspace::router::manage_workspace(app_, std::move(*opened));
    // The guard lives until the constructor ends, so the writer is free again when a test sends
    // its first request.
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    // The record "m" is the one that all request paths in these tests name. Tests that need
    // segments or speaker names save over it.
    EXPECT_TRUE(workspace_database::save_record(guard->connection(), "memo", json(R"({"id":"m","title":"t"})")));
  }
  ~RedactionRoutes() override {
    // Background tasks stop first, while the services and the workspace they may use still exist.
    // Only then are the saved tables put back.
    app_.tasks.shutdown();
    workspace::set_open_steps(*saved_steps_);
    trash::set_purge_services(*saved_purge_);
    workspace::set_summary_route_services(*saved_routes_);
    workspace::set_export_services(*saved_exports_);
  }
  // Sends one request as the program would, leaving the body null when none is given. Errors come
  // back untouched so that tests can compare their messages; a successful answer is expanded from
  // its written form, so that its fields can be indexed and compared as plain JSON.
  workspace::Answer request(const std::string& method, const std::string& path, Value body = Value()) {
    auto answer = workspace::route_voice_api_request(app_, *ws_, {method, path, std::move(body)});
    if (!answer) return answer;
    return core::json::expand_written(*answer);
  }

  // Members are destroyed in reverse order, so the folder declared first goes last, after the
  // workspace and app that use it.
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
  std::shared_ptr<const workspace::OpenSteps> saved_steps_;
  std::shared_ptr<const trash::PurgeServices> saved_purge_;
  std::shared_ptr<const workspace::SummaryRouteServices> saved_routes_;
  std::shared_ptr<const workspace::ExportServices> saved_exports_;
};

TEST_F(RedactionRoutes, PlanRoundTripsThroughTheRouter) {
  auto empty = request("GET", "memos/m/redaction/plan");
  ASSERT_TRUE(empty) << empty.error().message;
  // Nothing is saved yet, so the route answers with the default plan for this id rather than an
  // error.
  EXPECT_EQ(*empty, default_plan("m"));
  auto saved = request("PUT", "memos/m/redaction/plan",
                       json(R"({"custom_terms":["Falcon"],"entities":[{"id":"e1","category":"person","values":["Ann"],
                                "action":"pseudonym","scope":"values"}]})"));
  ASSERT_TRUE(saved) << saved.error().message;
  // The request named no pseudonym. Saving assigns one from the category label and a number, and
  // the next read returns the same plan.
  EXPECT_EQ((*saved)["entities"][0]["pseudonym"], "Person 1");
  auto read = request("GET", "memos/m/redaction/plan");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *saved);
  auto refused = request("PUT", "memos/m/redaction/plan", json(R"({"entities":[{"category":"nope","values":["x"]}]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unknown redaction category");
  // A refused save must leave the stored plan as it was.
  EXPECT_EQ(request("GET", "memos/m/redaction/plan").value(), *saved);
}

TEST_F(RedactionRoutes, PurgeDeletesThePlan) {
  ASSERT_TRUE(request("PUT", "memos/m/redaction/plan", json(R"({"custom_terms":["x"]})")));
  // Locked after the request, not before, because the router takes the writer itself to save a
  // plan.
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  auto& conn = guard->connection();
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM redaction_plans").value(), 1);
  // Calls the purge hook that install_services put in place, on the connection held here. The row
  // count before it shows that there was something to delete.
  ASSERT_TRUE(trash::purge_services()->delete_redactions(conn, "m"));
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM redaction_plans").value(), 0);
}

TEST_F(RedactionRoutes, ModelReadinessAnswersWithoutASelection) {
  // The storage root is global and another test in the same process may have set it already, so
  // the error for an unset root is checked only when it can occur.
  if (!local_ai_models::model_storage_root()) {
    auto unset = request("GET", "memos/m/redaction/model");
    ASSERT_FALSE(unset);  // the runtime lookup's own error ends the route
    EXPECT_EQ(unset.error().message, "Local model storage is not initialized");
  }
  local_ai_models::set_model_storage_root(dir_.file("models"));
  auto readiness = request("GET", "memos/m/redaction/model");
  ASSERT_TRUE(readiness) << readiness.error().message;
  EXPECT_TRUE((*readiness)["selected"].is_null());
  EXPECT_EQ((*readiness)["ready"], false);
  EXPECT_EQ((*readiness)["reason"], "No privacy detection model is selected. Rules and manual review only.");
  // A model name of blanks only means "no model": the selection is cleared and null comes back. A
  // name that is not known is an error.
  auto cleared = request("PUT", "memos/m/redaction/model", json(R"({"model":"   "})"));
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, json(R"({"ok":true,"selected":null})"));
  auto unknown = request("PUT", "memos/m/redaction/model", json(R"({"model":"no-such-model"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown local Ask AI model");
}

TEST_F(RedactionRoutes, ReviewFindsCandidatesAndStoresTheScan) {
  {
    // The inner block releases the writer before the requests below need it.
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(
        guard->connection(), "memo",
        json(R"({"id":"m","title":"Call with Dana","revision":3,"speaker_names":{"SPEAKER_00":"Dana"},
                 "segments":[{"id":1,"start":0,"end":2,"speaker":"SPEAKER_00","text":"Mail me at dana@x.org about Falcon."}]})")));
  }
  ASSERT_TRUE(request("PUT", "memos/m/redaction/plan", json(R"({"custom_terms":["Falcon"]})")));
  // "Falcon" is in the saved plan and again in this request, yet the result holds one custom hit,
  // so equal terms are merged. The same word as an organization stays a separate candidate, since
  // its category differs.
  auto review = request("POST", "memos/m/redaction/scan", json(R"({"custom_terms":["Falcon",{"category":"organization","value":"Falcon"}]})"));
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ((*review)["kind"], "transcript");
  EXPECT_EQ((*review)["format"], "txt");
  EXPECT_EQ((*review)["source_revision"], 3);
  EXPECT_EQ((*review)["status"], "partial");
  EXPECT_EQ((*review)["providers"][2]["status"], "not-configured");
  EXPECT_EQ((*review)["categories"].size(), 13u);
  // A multiset, so that a candidate reported twice would fail the comparison. "Dana" in the
  // reading text comes from the speaker label; the lower-case "dana" in the address does not match
  // the name.
  std::multiset<std::string> found;
  for (const auto& c : (*review)["candidates"])
    found.insert(c["category"].get<std::string>() + ":" + c["text"].get<std::string>() + "@" + c["surface"].get<std::string>());
  EXPECT_EQ(found, (std::multiset<std::string>{"contact.email:dana@x.org@transcript:txt#reading", "custom:Falcon@transcript:txt#reading",
                                               "organization:Falcon@transcript:txt#reading",
                                               "person:Dana@transcript:title#title",
                                               "person:Dana@transcript:txt#reading"}))
      << review->dump();
  // Sorted by surface key in byte order: the title's before the reading text's.
  EXPECT_EQ((*review)["candidates"].front()["surface"], "transcript:title#title");
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  // The scan is written to the database as well as returned, as one row for this document.
  EXPECT_EQ(guard->connection().query_int64("SELECT count(*) FROM redaction_document_scans").value(), 1);
}

TEST_F(RedactionRoutes, ReviewRefusesOtherExports) {
  // Text format is accepted for a transcript but not for a summary: the pair of kind and format
  // decides, not either alone.
  auto refused = request("POST", "memos/m/redaction/scan", json(R"({"kind":"summary","format":"txt"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Redaction is available for transcript TXT, transcript SRT and saved-summary Markdown only");
}

TEST_F(RedactionRoutes, TheRouterHoldsTheWriterForThePlanModelEditorAndSelectionRoutes) {
  // Every redaction operation is handed the connection of the writer this thread holds.
  auto held = std::make_shared<std::map<std::string, bool>>();
  workspace::SummaryRouteServices routes = *workspace::summary_route_services();
  // The installed handler is kept so that the wrapper can pass each call on after recording it.
  // The routes thus behave as usual, and the fixture's destructor removes the wrapper.
  auto installed = routes.redaction;
  routes.redaction = [held, installed](storage::Connection& conn, std::string_view operation, const Value& memo,
                                       const Value& body) -> core::Result<Value> {
    (*held)[std::string(operation)] = workspace_database::thread_writer_connection() == &conn;
    return installed(conn, operation, memo, body);
  };
  workspace::set_summary_route_services(std::move(routes));
  (void)request("GET", "memos/m/redaction/plan");
  (void)request("PUT", "memos/m/redaction/plan", json(R"({"custom_terms":[]})"));
  (void)request("GET", "memos/m/redaction/model");
  (void)request("POST", "memos/m/redaction/editor", json(R"({})"));
  (void)request("PUT", "memos/m/redaction/editor", json(R"({})"));
  (void)request("POST", "memos/m/redaction/selection", json(R"({})"));
  // Answers were ignored, as empty bodies may well be refused; what counts is that each operation
  // was reached with the writer held. Comparing the whole map also fails when a route calls an
  // operation not listed here.
  EXPECT_EQ(*held, (std::map<std::string, bool>{{"add_selection_rule", true}, {"apply_editor_change", true}, {"load_plan", true},
                                                {"open_editor", true}, {"read_model_choice", true}, {"save_plan", true}}));
}

TEST_F(RedactionRoutes, EditorRoutesOpenChangeAndPreviewADraft) {
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(
        guard->connection(), "memo",
        json(R"({"id":"m","title":"Budget","revision":2,
                 "segments":[{"id":1,"start":0,"end":2,"speaker":"SPEAKER_00","text":"Ann called about the budget."}]})")));
  }
  auto opened = request("POST", "memos/m/redaction/editor", json(R"({"kind":"transcript","format":"txt"})"));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)["revision"], 0);
  std::string block;
  // Block ids are not known in advance, so the block is found by its text. The search is
  // case-sensitive and therefore passes over the title "Budget".
  for (const auto& b : (*opened)["blocks"])
    if (b["original"].get<std::string>().find("budget") != std::string::npos) block = b["id"].get<std::string>();
  ASSERT_FALSE(block.empty());
  Value change = json(R"({"kind":"transcript","format":"txt","expected_revision":0})");
  // A change carries the draft revision, the plan digest and the source digest it was based on,
  // all taken from the opened editor.
  change["expected_plan_digest"] = (*opened)["plan_digest"];
  change["source_digest"] = (*opened)["source_digest"];
  change["action"] = Value{{"type", "edit"}, {"block", block}, {"text", "A call about money."}};
  auto changed = request("PUT", "memos/m/redaction/editor", change);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ((*changed)["revision"], 1);
  // The same body again still expects revision 0, but the first change moved the draft to 1, so it
  // is refused instead of being applied twice.
  auto again = request("PUT", "memos/m/redaction/editor", change);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This export draft changed in another window. Reopen it before continuing.");
  Value preview = json(R"({"kind":"transcript","format":"txt","editor":true,"editor_version":1,"draft_revision":1})");
  // The preview names the draft by key and by the revision just reached, and its text must contain
  // the edit rather than the original sentence.
  preview["draft_key"] = (*changed)["key"];
  auto prepared = request("POST", "memos/m/redaction/preview", preview);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_NE((*prepared)["text"].get<std::string>().find("A call about money."), std::string::npos);
}

// The redacted copy is the saved plan applied: choices made in the review and not yet saved are
// not in it, and a preview from before the save cannot be exported once the plan changed.
TEST_F(RedactionRoutes, TheRedactedCopyHidesWhatIsSavedAndAnEarlierPreviewIsNotExported) {
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(
        guard->connection(), "memo",
        json(R"({"id":"m","title":"Call","revision":1,"speaker_names":{"SPEAKER_00":"Alice"},
                 "segments":[{"id":1,"start":0,"end":2,"speaker":"SPEAKER_00","text":"Ring 555 1234 or mail alice@example.com."}]})")));
  }
  // One selection serves the scan, the previews and the export, so all of them refer to the same
  // document.
  const Value selection = json(R"({"kind":"transcript","format":"txt","include_sources":false,"summary_id":"","locale":"en"})");
  auto review = request("POST", "memos/m/redaction/scan", selection);
  ASSERT_TRUE(review) << review.error().message;
  std::set<std::string> found;
  Value entities = Value::array();
  for (const auto& c : (*review)["candidates"]) {
    found.insert(c["category"].get<std::string>() + ":" + c["text"].get<std::string>());
    // One entity per candidate, bound to that single occurrence by its id. This is the shape of a
    // user's choice to hide everything that was found.
    entities.push_back(Value{{"id", "review-" + c["id"].get<std::string>()}, {"category", c["category"]},
                             {"values", Value::array({c["text"]})}, {"action", "hide"}, {"scope", "occurrences"},
                             {"occurrence_ids", Value::array({c["id"]})}});
  }
  EXPECT_TRUE(found.contains("contact.phone:555 1234") && found.contains("contact.email:alice@example.com") &&
              found.contains("person:Alice"))
      << review->dump();
  // With nothing saved the preview says what the export would: nothing in it is hidden.
  const auto clear = request("POST", "memos/m/redaction/preview", selection);
  ASSERT_FALSE(clear);
  // A redacted copy that would hide nothing is refused as an error, not returned as clear text.
  EXPECT_EQ(clear.error().message, std::string(kCopyHidesNothing));

  // An earlier plan hides the phone number and keeps the rest.
  Value earlier = entities;
  // Works on a copy, so "entities" still hides everything when it is saved later.
  for (auto& d : earlier)
    if (d["category"] != "contact.phone") d["action"] = "keep";
  ASSERT_TRUE(request("PUT", "memos/m/redaction/plan", Value{{"entities", earlier}}));
  const auto before = request("POST", "memos/m/redaction/preview", selection);
  ASSERT_TRUE(before) << before.error().message;
  // Both directions matter: the phone number must be gone, and the address, marked as kept, must
  // still be there.
  EXPECT_EQ((*before)["text"].get<std::string>().find("555 1234"), std::string::npos);
  EXPECT_NE((*before)["text"].get<std::string>().find("alice@example.com"), std::string::npos);

  // Replaces the earlier plan. From here on the token in "before" belongs to a plan that is no
  // longer the saved one.
  ASSERT_TRUE(request("PUT", "memos/m/redaction/plan", Value{{"entities", entities}}));
  const auto hidden = request("POST", "memos/m/redaction/preview", selection);
  ASSERT_TRUE(hidden) << hidden.error().message;
  const std::string text = (*hidden)["text"];
  for (const char* value : {"555 1234", "alice@example.com", "Alice"}) EXPECT_EQ(text.find(value), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;

  // The exported files get a folder of their own, apart from the workspace's.
  vtest::TempDir out;
  // Exports with the token of the given preview added to the common selection, so the two exports
  // below differ only in token and file name.
  auto export_with = [&](const Value& preview, const char* name) {
    Value redaction = selection;
    redaction["token"] = preview["token"];
    workspace::RecordingExportRequest req;
    req.memo_id = "m";
    req.format = "txt";
    req.destination = out.file(name);
    req.locale = "en";
    req.redaction = redaction;
    return workspace::export_recording(*ws_, req);
  };
  const auto stale = export_with(*before, "clear.txt");
  EXPECT_FALSE(stale.ok());
  EXPECT_EQ(stale.message, "This export preview is out of date. Open the redacted export and review it again.");
  // Refusal alone is not enough: no file may appear at the destination, since its text would show
  // values the current plan hides.
  EXPECT_FALSE(std::filesystem::exists(out.file("clear.txt")));
  const auto written = export_with(*hidden, "hidden.txt");
  ASSERT_TRUE(written.ok()) << written.message;
  std::ifstream in(out.file("hidden.txt"));
  // What was previewed is what gets written, character for character.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

}  // namespace
}  // namespace redaction

namespace redaction {
namespace {

// Reopening the unnamed namespace gives the same one within this source file, so the fixture above
// is visible here. The digest "old" cannot match the current source, and the offsets in the
// request refer to the text the user saw, so the route refuses before using them.
TEST_F(RedactionRoutes, SelectionRouteChecksTheViewAgainstTheCurrentSource) {
  auto stale = request("POST", "memos/m/redaction/selection",
                       json(R"({"kind":"transcript","format":"txt","source_digest":"old",
                                "selection":{"surface":"transcript:txt#title","start":0,"end":1,"category":"custom"}})"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "The original changed. Review the current source before selecting text.");
}

}  // namespace
}  // namespace redaction
