#include "storage/schema.h"

#include "storage_fixture.h"

namespace storage {
namespace {

class SchemaTest : public test::WorkspaceFixture {};

TEST_F(SchemaTest, CreatesMemoMetaColumnsInOrderWithVirtualGeneratedOnes) {
  ASSERT_TRUE(ensure_core_schema(conn()));
  auto st = conn().prepare("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo('memo_meta')");
  ASSERT_TRUE(st);
  std::vector<std::string> names;
  while (st->step().value()) {
    names.push_back(st->text(0));
    // The name has already been pushed, so the size is the column's position counted from 1:
    // columns 4 to 13 are the ten generated ones.
    const bool generated = names.size() >= 4 && names.size() <= 13;
    EXPECT_EQ(st->int64(5), generated ? 2 : 0) << st->text(0) << " hidden (2 = virtual generated)";
    if (generated) {
      EXPECT_EQ(st->text(1), "") << "generated columns have no declared type";
    }
  }
  // An ASSERT, because the loop below indexes kMemoMetaColumns by the number of names found.
  ASSERT_EQ(names.size(), kMemoMetaColumns.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kMemoMetaColumns[i]);
  // dflt_value holds the default as SQL text, hence the comparison with a string.
  EXPECT_EQ(text("SELECT dflt_value FROM pragma_table_info('memo_meta') WHERE name = 'timing_validation_stale'"), "0");
  EXPECT_EQ(text("SELECT dflt_value FROM pragma_table_info('schema_migrations') WHERE name = 'healthy_opens'"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_list('memo_bodies') WHERE \"table\" = 'memo_meta' "
                  "AND on_delete = 'CASCADE'"),
            1);
}

TEST_F(SchemaTest, CreatesTheNinePartialIndexes) {
  ASSERT_TRUE(ensure_core_schema(conn()));
  struct Index {
    const char* name;
    const char* where;
  };
  const Index expected[] = {
      {"idx_memo_meta_live_seq", "purging IS NOT 1"},
      {"idx_memo_meta_recent_live", "purging IS NOT 1 AND deleted_at IS NULL"},
      {"idx_memo_meta_purging", "purging = 1"},
      {"idx_memo_meta_deleted", "deleted_at IS NOT NULL"},
      {"idx_memo_meta_source_name", "source_name IS NOT NULL"},
      {"idx_memo_meta_recorder_backup",
       "purging IS NOT 1 AND deleted_at IS NULL AND recorder_source_identity IS NOT NULL"},
      {"idx_memo_meta_recorder_device", "purging IS NOT 1 AND recorder_device_id IS NOT NULL"},
      {"idx_memo_meta_folder_live", "deleted_at IS NULL AND purging IS NOT 1"},
      {"idx_records_translation_memo", "kind = 'translation' AND json_valid(payload)"},
  };
  // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY have a NULL sql, so this counts
  // only the ones created by a statement.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 9);
  for (const Index& ix : expected) {
    std::string sql = text(std::string("SELECT sql FROM sqlite_master WHERE name = '") + ix.name + "'");
    // sqlite_master keeps the WHERE clause as it was written, so spelling and the order of the
    // terms matter: idx_memo_meta_folder_live has the same two terms as idx_memo_meta_recent_live
    // the other way round.
    EXPECT_NE(sql.find(std::string("WHERE ") + ix.where), std::string::npos) << ix.name << ": " << sql;
    EXPECT_EQ(count(std::string("SELECT partial FROM pragma_index_list('") +
                    (std::string(ix.name).starts_with("idx_records") ? "records" : "memo_meta") + "') WHERE name = '" +
                    ix.name + "'"),
              1);
  }
}

TEST_F(SchemaTest, RunningTheBatchesTwiceChangesNothing) {
  ASSERT_TRUE(ensure_core_schema(conn()));
  // In WAL mode new pages may still sit in the -wal file. The checkpoint moves them into the main
  // file, the only one file_bytes reads.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string before = file_bytes(db_path());
  const std::string dumped = dump();
  ASSERT_TRUE(ensure_core_schema(conn()));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(dump(), dumped);
  // The byte comparison is stricter than the dump: it also notices a rewrite that leaves the same
  // objects and rows.
  EXPECT_EQ(file_bytes(db_path()), before);
}

TEST_F(SchemaTest, PartialIndexesFollowTheGeneratedColumns) {
  ASSERT_TRUE(ensure_core_schema(conn()));
  // JSON true is extracted as 1, so 'one' and 'bool' must land in the same index. The other two
  // rows have no purging key and give NULL, which "IS NOT 1" keeps and "<> 1" would drop.
  exec(R"(INSERT INTO memo_meta(seq, id, meta_json) VALUES
          (1, 'live', '{}'), (2, 'one', '{"purging":1}'), (3, 'bool', '{"purging":true}'),
          (4, 'trashed', '{"deleted_at":"2024-01-01T00:00:00+00:00"}'))");
  auto ids = [&](std::string_view sql) {
    std::string out;
    auto st = conn().prepare(sql);
    while (st->step().value()) out += st->text(0) + ",";
    return out;
  };
  // INDEXED BY makes prepare fail when the named index cannot serve the query, so a result also
  // proves that the WHERE clause implies the index's own condition.
  EXPECT_EQ(ids("SELECT id FROM memo_meta INDEXED BY idx_memo_meta_live_seq WHERE purging IS NOT 1 ORDER BY seq DESC"),
            "trashed,live,");
  EXPECT_EQ(ids("SELECT id FROM memo_meta INDEXED BY idx_memo_meta_purging WHERE purging = 1 ORDER BY seq"), "one,bool,");
  EXPECT_EQ(ids("SELECT id FROM memo_meta INDEXED BY idx_memo_meta_deleted WHERE deleted_at IS NOT NULL"), "trashed,");

  // The index covers json_valid payloads only, so the row 't2' can be inserted although
  // json_extract could not read it.
  exec(R"(INSERT INTO records VALUES ('t1', 'translation', '{"memo_id":"m"}'), ('t2', 'translation', 'not json'))");
  EXPECT_EQ(ids("SELECT id FROM records INDEXED BY idx_records_translation_memo "
                "WHERE kind = 'translation' AND json_valid(payload) AND json_extract(payload, '$.memo_id') = 'm'"),
            "t1,");
}

TEST_F(SchemaTest, TableBatchLeavesAnOlderMemoMetaAlone) {
  exec("CREATE TABLE memo_meta (seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, meta_json TEXT NOT NULL)");
  ASSERT_TRUE(conn().exec(kTableBatch));
  // The count stays at the three columns created above: the batch neither replaces an existing
  // table nor adds columns to it.
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_xinfo('memo_meta')"), 3);
}

TEST_F(SchemaTest, VersionRowAndHealthyOpensColumn) {
  exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL, app_version TEXT NOT NULL)");
  exec("INSERT INTO schema_migrations VALUES (1, 'then', '0.1.0')");
  ASSERT_TRUE(ensure_healthy_opens_column(conn()));
  // The second call must succeed as well, although SQLite refuses to add a column that is already
  // there.
  ASSERT_TRUE(ensure_healthy_opens_column(conn()));
  EXPECT_EQ(count("SELECT healthy_opens FROM schema_migrations"), 0);
  ASSERT_TRUE(record_schema_version(conn()));
  // With a row for version 1 present, recording the version keeps the old time and app version.
  // Only after the DELETE below does a new row get written.
  EXPECT_EQ(text("SELECT applied_at || ' ' || app_version FROM schema_migrations"), "then 0.1.0");
  exec("DELETE FROM schema_migrations");
  ASSERT_TRUE(record_schema_version(conn()));
  EXPECT_EQ(text("SELECT app_version FROM schema_migrations WHERE version = 1"), "0.2.1");
  EXPECT_TRUE(text("SELECT applied_at FROM schema_migrations").ends_with("+00:00"));
  ASSERT_TRUE(set_schema_version(conn()));
  EXPECT_EQ(count("PRAGMA user_version"), 1);
}

}  // namespace
}  // namespace storage
