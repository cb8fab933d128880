/*
 * Gives the processing tests short, self-contained steps on a workspace. Each function takes the
 * writer lock anew through lock_writer_checked and reaches the database through the guard g.
 * Creating and saving report a failure to the running test, while reading and counting return a
 * fallback value for the caller to judge.
 */
#include "workspace_support.h"

namespace processing_test {

void create_summary_tables(workspace_database::WorkspaceWriter& writer) {
  auto g = workspace_database::lock_writer_checked(writer);
  if (!g || !summaries::ensure_summary_tables(g->connection())) ADD_FAILURE() << "summary tables";
}

void save_memo(workspace_database::WorkspaceWriter& writer, const core::json::Value& memo) {
  auto g = workspace_database::lock_writer_checked(writer);
  // ASSERT_TRUE leaves just this function, so the calling test carries on after a failed save.
  ASSERT_TRUE(g);
  ASSERT_TRUE(workspace_database::save_record(g->connection(), "memo", memo));
}

core::json::Value load_memo(workspace_database::WorkspaceWriter& writer, std::string_view id) {
  auto g = workspace_database::lock_writer_checked(writer);
  if (!g) return core::json::Value::object();
  auto m = workspace_database::load_record(g->connection(), "memo", id);
  return m ? *m : core::json::Value::object();
}

int64_t summary_documents_of(workspace_database::WorkspaceWriter& writer, std::string_view memo_id) {
  auto g = workspace_database::lock_writer_checked(writer);
  if (!g) return -1;
  auto stmt = g->connection().prepare("SELECT COUNT(*) FROM summary_documents WHERE memo_id = ?1");
  if (!stmt || !stmt->bind_text(1, memo_id)) return -1;
  // COUNT(*) yields a row even when no document matches, so having no row here means failure, not
  // zero.
  auto row = stmt->step();
  if (!row || !*row) return -1;
  return stmt->int64(0);
}

}  // namespace processing_test
