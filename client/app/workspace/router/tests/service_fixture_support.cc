/*
 * Builds the workspace the tests run against and gives them direct access to its stored rows. The
 * constructor swaps the process-wide journal sink and open steps before it opens the workspace,
 * then wires the router; the destructor stops the tasks first and then puts both back. The row
 * helpers take the writer lock themselves and release it on return, so a test ends the scope of
 * its own guard before it calls one.
 */
#include "service_fixture.h"

#include "core/written_json.h"

#include "app_setup/router_wiring.h"
#include "mcp_audit/mcp_audit.h"
#include "trash/retention.h"
#include "workspace/open_steps.h"
#include "workspace/router/register.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace wstest {

ServiceFixture::ServiceFixture() : app_(shell_, dir_.path()) {
  // Swapped before the open, so that journal_ also collects what the opening records.
  previous_sink_ = runtime_journal::set_sink(journal_);
  // The workspace opens with the steps the program installs: the Trash's schema and retention.
  saved_steps_ = workspace::open_steps();
  // Both must run before the open, which takes the steps installed by then. The list saved above
  // is the one without them.
  trash::install_open_steps();
  mcp_audit::install_open_steps();
  auto opened = workspace::Workspace::open(dir_.path());
  // ADD_FAILURE alone is not fatal: the test body would still run, with a null ws_.
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    std::abort();
  }
  ws_ = workspace::router::manage_workspace(app_, std::move(*opened));
  ports_ = std::make_shared<workspace::router::RouterPorts>(app_setup::make_router_ports(app_));
  // The application and ports_ share one object, so an owner assigned through ports_ later is the
  // one the router calls.
  app_setup::install_router_ports(app_, ports_);
  app_setup::install_router_commands(app_);
  // The summary documents' tables, as that subsystem creates them.
  exec(
      "CREATE TABLE IF NOT EXISTS summary_documents(id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, payload "
      "TEXT);"
      "CREATE TABLE IF NOT EXISTS memo_summary_state(memo_id TEXT PRIMARY KEY, selected_summary_id TEXT);");
}

ServiceFixture::~ServiceFixture() {
  // Tasks end while the workspace, the steps and the sink they may use are still in place.
  app_.tasks.shutdown();
  workspace::set_open_steps(*saved_steps_);
  runtime_journal::set_sink(previous_sink_);
}

workspace::Answer ServiceFixture::request(const std::string& method, const std::string& path, Json body) {
  auto answer = workspace::route_voice_api_request(app_, *ws_, {method, path, std::move(body)});
  // An error is passed on untouched; an answer is expanded.
  if (!answer) return answer;
  return core::json::expand_written(*answer);
}

void ServiceFixture::write_memo(Json m) { write_record("memo", std::move(m)); }

void ServiceFixture::write_record(const std::string& kind, Json record) {
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  // A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_TRUE(guard);
  auto saved = workspace_database::save_record(guard->connection(), kind, record);
  ASSERT_TRUE(saved) << saved.error().message;
}

void ServiceFixture::exec(const std::string& sql) {
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  ASSERT_TRUE(guard);
  auto done = guard->connection().exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

std::string ServiceFixture::stored_rows(const std::string& memo_id) {
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  if (!guard) return "locked";
  auto stmt = guard->connection().prepare(
      "SELECT m.meta_json || '|' || COALESCE(b.body_json, '') FROM memo_meta m LEFT JOIN memo_bodies b ON "
      "b.memo_id = m.id WHERE m.id = ?1");
  if (!stmt || !stmt->bind_text(1, memo_id)) return "error";
  auto row = stmt->step();
  // A failed step and an absent row both read as "missing".
  if (!row || !*row) return "missing";
  return stmt->text(0);
}

Json ServiceFixture::load_memo(const std::string& memo_id) {
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  if (!guard) return Json();
  auto loaded = workspace_database::load_record(guard->connection(), "memo", memo_id);
  // A failed load comes back as a string with the error's text, so a comparison in a test shows
  // the reason.
  return loaded ? *loaded : Json(loaded.error().message);
}

std::shared_ptr<std::atomic<int>> ServiceFixture::fake_owner(
    workspace::router::Owner workspace::router::RouterPorts::*owner, Json answer) {
  // Shared by the owner and the caller, so either may outlive the other.
  auto calls = std::make_shared<std::atomic<int>>(0);
  (*ports_).*owner = [calls, answer](Json) -> core::Result<Json> {
    ++*calls;
    return answer;
  };
  return calls;
}

Json memo(const std::string& id, Json extra) {
  Json m = {{"id", id},
            {"title", "Memo " + id},
            {"status", "ready"},
            {"created_at", "2024-05-01T10:00:00+00:00"},
            {"updated_at", "2024-05-01T10:00:00+00:00"},
            {"folder_id", ""},
            {"segments", Json::array({Json{{"id", 0}, {"start", 0.0}, {"end", 1.5}, {"text", "hello"}}})}};
  // Members of `extra` replace the defaults or are added: {"folder_id", "f"} takes the place of
  // the empty folder.
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

}  // namespace wstest
