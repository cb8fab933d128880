// The running job's checkpoint: a job killed after its checkpoints resumes with what the record
// holds, asking the model only for the rest, and rows an earlier version kept beside the record
// resume their own run.
#include "translation/checkpoint.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fault.h"
#include "summary_generation/tests/fake_llm_support.h"
#include "testing/child.h"
#include "testing/child_environment.h"
#include "testing/json.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "translation/jobs.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace translation::checkpoint_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

// The parent test passes the database path, the model server's base and the record id to its child
// through these variables. The child test skips itself when one of them is unset, so an ordinary
// run of the whole binary is not killed.
constexpr const char* kDbVar = "VESPERLYN_TRANSLATION_CRASH_DB";
constexpr const char* kBaseVar = "VESPERLYN_TRANSLATION_CRASH_BASE";
constexpr const char* kIdVar = "VESPERLYN_TRANSLATION_CRASH_ID";
// Two checkpoints, then death: one check before the run, one before each segment.
constexpr int kKillAtCheck = 4;

// One scripted reply in the chat completion shape, with the text at choices[0].message.content and
// a finish reason that says the answer is whole.
Value checkpoint_completion(std::string_view content) {
  return Value{{"json", Value{{"choices", Value::array({Value{{"finish_reason", "stop"},
                                                              {"message", Value{{"content", std::string(content)}}}}})}}}};
}

// Stands for a running model server without starting a process: it reports the fixed base as alive
// each time it is asked.
class CheckpointServer final : public ModelServer {
 public:
  explicit CheckpointServer(std::string base) : base_(std::move(base)) {}
  core::Result<std::string> ensure_alive() override { return base_; }
  std::string access_key() const override { return "k"; }
  uint64_t context_tokens() const override { return 4096; }
  Value runtime_descriptor() const override { return Value{{"backend", "fake"}}; }

 private:
  std::string base_;
};

// Each start hands out a new server object over the same base, so an engine in the child process
// and one in the parent reach the same fake model and its one list of requests.
class CheckpointRuntime final : public ModelRuntime {
 public:
  explicit CheckpointRuntime(std::string base) : base_(std::move(base)) {}
  core::Result<std::unique_ptr<ModelServer>> start_server(std::string_view, const core::SharedCancelFlag&,
                                                          bool) override {
    return std::make_unique<CheckpointServer>(base_);
  }
  uint64_t live_session_count() override { return 0; }
  bool shutting_down() override { return false; }

 private:
  std::string base_;
};

// The writer and engine are captured by address, so both must outlive the queue that takes these
// ports.
JobPorts checkpoint_ports(wdb::WorkspaceWriter& writer, TranslationEngine& engine, std::function<void()> on_check) {
  JobPorts ports;
  ports.writer = [&writer] { return &writer; };
  ports.engine = &engine;
  // The live session count doubles as the tests' hook, since the queue asks for it at its checks.
  // It answers 0 each time, so the job never sees a live recording to give way to. An empty
  // on_check is allowed and just counts nothing.
  ports.live_session_count = [on_check = std::move(on_check)]() -> uint64_t {
    if (on_check) on_check();
    return 0;
  };
  ports.live_session_generation = [] { return uint64_t{0}; };
  ports.shutting_down = [] { return false; };
  ports.preferred_model = [] { return std::string("qwen3.5-2b"); };
  return ports;
}

std::string model_base(const summary_test::FakeLlmServer& llm) {
  std::string base = llm.base_url();
  base.resize(base.size() - 3);  // without "/v1"
  return base;
}

// Run only as the child of the kill test: translates until the checks reach kKillAtCheck.
TEST(TranslationCheckpointChild, TranslatesUntilKilled) {
  const char* db = std::getenv(kDbVar);
  const char* base = std::getenv(kBaseVar);
  const char* id = std::getenv(kIdVar);
  if (!db || !base || !id) GTEST_SKIP() << "runs as the kill test's child only";
  auto conn = storage::Connection::open(db);
  ASSERT_TRUE(conn) << conn.error().message;
  wdb::WorkspaceWriter writer(std::move(*conn), false);
  CheckpointRuntime runtime(base);
  TranslationEngine engine(runtime);
  int checks = 0;
  TranslationJobQueue queue;
  queue.set_ports(checkpoint_ports(writer, engine, [&checks] {
    // SIGKILL cannot be caught, so no destructor or clean-up runs and the database keeps just what
    // was already written. Check 1 precedes the run and checks 2 and 3 the first two segments, so
    // check 4 strikes before the third is sent to the model.
    if (++checks == kKillAtCheck) ::raise(SIGKILL);
  }));
  auto ran = queue.run_job(TranslationJob{"m1", id, nullptr});
  // Reached only if the run returned by itself. The process then ends with an exit code, which the
  // parent test treats as a failure.
  FAIL() << "the job ended before it was killed: " << (ran ? std::string("finished") : ran.error().message);
}

// Gives each test a scratch database, a fake model with scripted answers and an engine over it.
// The usual path is request() to store the memo and its translation record, run() to carry out the
// job, then record(), asked() and rows() to look at what was stored and what the model was sent.
class TranslationCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five answers for the five segments of memo() that have text. They are used up in the order
    // of the requests, so the place where an answer lands shows which segment was asked when.
    llm_.emplace(dir_, Value::array({checkpoint_completion("One"), checkpoint_completion("Two"),
                                     checkpoint_completion("Three"), checkpoint_completion("Four"),
                                     checkpoint_completion("Five")}));
    runtime_ = std::make_unique<CheckpointRuntime>(model_base(*llm_));
    engine_ = std::make_unique<TranslationEngine>(*runtime_);
    open();
  }
  // Separate from SetUp so that a test can close the writer and open the same database again in
  // the middle.
  void open() {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
  }

  // Six segments, of which the one with id 1 is blank. The translated ones are therefore 0, 2, 3,
  // 4 and 5, which lets the tests tell a position in the finished list from a source id.
  static Value memo() {
    return vtest::json(R"({"id":"m1","revision":1,"deleted_at":null,
      "segments":[{"id":0,"start":0.0,"end":1.0,"text":"你好，今天天气很好","speaker":"A"},
                  {"id":1,"start":1.0,"end":2.0,"text":"  ","speaker":"A"},
                  {"id":2,"start":2.0,"end":3.0,"text":"我们明天再见吧","speaker":"B"},
                  {"id":3,"start":3.0,"end":4.0,"text":"谢谢你的帮助","speaker":"A"},
                  {"id":4,"start":4.0,"end":5.0,"text":"早上好，朋友们","speaker":"B"},
                  {"id":5,"start":5.0,"end":6.0,"text":"晚安，祝你好梦","speaker":"A"}]})");
  }
  template <typename F>
  auto with_db(F f) {
    // The writer's lock is held until f has returned. The result is returned by value, so nothing
    // handed out refers to the guard.
    auto held = wdb::lock_writer(*writer_);
    return f(held.guard.connection());
  }
  // Stores the memo first, because the request is made against the stored memo by its id. The
  // model named here is the one the ports prefer, so a later run finds the record made for its own
  // model. Returns an empty id when the request fails.
  std::string request() {
    return with_db([&](storage::Connection& c) {
      EXPECT_TRUE(wdb::save_record(c, "memo", memo()));
      auto r = request_transcript_translation(c, "m1", Value::object(), "qwen3.5-2b");
      EXPECT_TRUE(r) << r.error().message;
      return r ? r->reply["id"].get<std::string>() : std::string();
    });
  }
  Value record(const std::string& id) {
    // The load result is dereferenced unchecked, so the record must exist.
    return with_db([&](storage::Connection& c) { return *wdb::load_record(c, kRecordKind, id); });
  }
  // The rows table of an earlier version, and rows in it.
  void make_rows_table(bool with_row_id = false) {
    with_db([&](storage::Connection& c) {
      // The token is part of the key, so rows of several runs can share a position for one
      // translation. The flag picks between the two table layouts, with and without SQLite's row
      // id.
      ASSERT_TRUE(c.exec(std::string("CREATE TABLE translation_checkpoint_segments(translation_id TEXT NOT NULL,job_token "
                                     "TEXT NOT NULL,position INTEGER NOT NULL,segment TEXT NOT NULL,PRIMARY "
                                     "KEY(translation_id,job_token,position))") +
                         (with_row_id ? "" : " WITHOUT ROWID")));
    });
  }
  void add_row(const std::string& id, const Value& token, int64_t position, const Value& segment) {
    with_db([&](storage::Connection& c) {
      auto stmt = c.prepare("INSERT INTO translation_checkpoint_segments VALUES(?1,?2,?3,?4)");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind_text(1, id));
      // The token is stored as JSON text, not as the bare string: earlier-token goes in with its
      // quotation marks.
      ASSERT_TRUE(stmt->bind_text(2, core::json::write_compact(token)));
      ASSERT_TRUE(stmt->bind_int64(3, position));
      ASSERT_TRUE(stmt->bind_text(4, core::json::write_compact(segment)));
      ASSERT_TRUE(stmt->execute());
    });
  }
  // Rows left in that table; -1 when there is none.
  int64_t rows() {
    return with_db([&](storage::Connection& c) {
      // The query fails when the table does not exist, which becomes -1. A result of 0 therefore
      // means that the table is there and empty.
      auto n = c.query_int64("SELECT COUNT(*) FROM translation_checkpoint_segments");
      return n ? *n : int64_t{-1};
    });
  }
  // The source texts the model was asked about, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    const Value source = memo();
    const Value requests = llm_->requests();
    for (const Value& r : requests) {
      // Parsed and written again so that the search below does not depend on how the request
      // escaped its characters.
      auto parsed = core::json::parse(r["body"].get<std::string>());
      const std::string body = parsed ? core::json::write_compact(*parsed) : std::string();
      for (const Value& s : source["segments"]) {
        const std::string text = s["text"].get<std::string>();
        // Blank texts are left out, since two spaces could turn up in any request. A segment asked
        // twice is listed twice, which is how the tests notice repeated work.
        if (text.find_first_not_of(' ') != std::string::npos && body.find(text) != std::string::npos) out.push_back(text);
      }
    }
    return out;
  }
  core::Status run(const std::string& id) {
    // A new queue for each run, so what a resumed job knows about earlier work has to come from
    // the database.
    TranslationJobQueue queue;
    queue.set_ports(checkpoint_ports(*writer_, *engine_, nullptr));
    return queue.run_job(TranslationJob{"m1", id, nullptr});
  }

  vtest::TempDir dir_;
  std::optional<summary_test::FakeLlmServer> llm_;
  std::unique_ptr<CheckpointRuntime> runtime_;
  std::unique_ptr<TranslationEngine> engine_;
  std::unique_ptr<wdb::WorkspaceWriter> writer_;
};

TEST_F(TranslationCheckpoint, AJobKilledAfterTwoCheckpointsResumesWithoutRedoingThem) {
  const std::string id = request();
  // The parent lets go of the database before the child opens it; open() takes it up again once
  // the child is dead.
  writer_.reset();
  const std::vector<std::string> env = vtest::environment_with({{kDbVar, dir_.file("voice.sqlite3").string()},
                                                                {kBaseVar, model_base(*llm_)},
                                                                {kIdVar, id}});
  // Runs this same test binary again with a filter that selects just the child test. The fake
  // model stays with the parent, so its remaining answers and its request list survive the kill.
  auto child = vtest::run("/proc/self/exe", {"--gtest_filter=TranslationCheckpointChild.*"},
                          {.timeout = std::chrono::seconds(60), .env = env});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_FALSE(child->timed_out);
  // A process ended by a signal has no exit code. Having one would mean that the child skipped,
  // failed or finished.
  ASSERT_FALSE(child->exit_code.has_value()) << "the child was not killed:\n" << child->out << child->err;
  // One request for each finished segment, so the kill came before the third was sent.
  ASSERT_EQ(asked().size(), 2u);

  open();
  // The record itself holds what the checkpoints finished.
  const Value killed = record(id);
  EXPECT_EQ(killed["status"], "running");
  ASSERT_EQ(killed["work_checkpoint"]["segments"].size(), 2u);
  EXPECT_EQ(killed["work_checkpoint"]["segments"][0]["text"], "One");
  EXPECT_EQ(killed["work_checkpoint"]["segments"][1]["text"], "Two");
  EXPECT_EQ(killed["work_checkpoint"]["segments"][1]["source_id"], 2) << "the blank segment is not counted";

  // The model has three answers left, and they must land on the last three segments. Had the
  // resumed run started over, the list of asked texts below would begin again with the first.
  ASSERT_TRUE(run(id));
  const Value done = record(id);
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(done["revision"], 1);
  EXPECT_EQ(done["text"], "One\n\nTwo\n\nThree\n\nFour\n\nFive");
  ASSERT_EQ(done["segments"].size(), 5u);
  EXPECT_EQ(done["segments"][4]["source_id"], 5);
  EXPECT_FALSE(done.contains("work_checkpoint"));
  const auto texts = asked();
  EXPECT_EQ(texts, (std::vector<std::string>{"你好，今天天气很好", "我们明天再见吧", "谢谢你的帮助",
                                             "早上好，朋友们", "晚安，祝你好梦"}))
      << "each segment is asked once, the resumed run only for the last three";
  EXPECT_EQ(rows(), -1) << "no side table is made";
}

// After every segment the record as another connection reads it holds the finished list, and a
// checkpoint does not write again what the record already holds.
TEST_F(TranslationCheckpoint, EachCheckpointLeavesTheStoredRecordWithTheFinishedList) {
  const std::string id = request();
  // A second connection sees only what the writer has committed, which is what another process
  // would find after a crash.
  auto reader = storage::Connection::open(dir_.file("voice.sqlite3").string());
  ASSERT_TRUE(reader) << reader.error().message;
  const std::vector<std::string> answers = {"One", "Two", "Three", "Four", "Five"};
  // Reads the raw column rather than the loaded record, to tell a rewritten record from one whose
  // list has grown elsewhere.
  auto payload = [&] {
    auto stmt = reader->prepare("SELECT payload FROM records WHERE id=?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, id) && *stmt->step());
    return stmt ? stmt->text(0) : std::string();
  };
  int checks = 0;
  std::vector<size_t> seen;
  std::string first_payload;
  TranslationJobQueue queue;
  // One check before the run, then one before each segment: at check c, c - 2 segments are done.
  queue.set_ports(checkpoint_ports(*writer_, *engine_, [&] {
    // The first check comes before the run has stored its checkpoint, so there is no list to look
    // at yet. From the second check on there must be one, even if empty.
    if (++checks < 2) return;
    auto stored = wdb::load_record(*reader, kRecordKind, id);
    ASSERT_TRUE(stored) << stored.error().message;
    const Value& segments = (*stored)["work_checkpoint"]["segments"];
    ASSERT_TRUE(segments.is_array());
    seen.push_back(segments.size());
    for (size_t i = 0; i < segments.size() && i < answers.size(); ++i) EXPECT_EQ(segments[i]["text"], answers[i]);
    // The payload seen at check 2 is the yardstick: the loaded list grows from 0 to 4 segments
    // while the stored text stays the same.
    if (checks == 2) first_payload = payload();
    else EXPECT_EQ(payload(), first_payload) << "checkpoint " << checks - 2 << " wrote the record again";
  }));
  ASSERT_TRUE(queue.run_job(TranslationJob{"m1", id, nullptr}));
  // Five segments give checks 2 to 6, which see 0 to 4 finished ones. The fifth is seen only in
  // the finished record.
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
  const Value done = record(id);
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(done["text"], "One\n\nTwo\n\nThree\n\nFour\n\nFive");
  EXPECT_FALSE(done.contains("work_checkpoint"));
  auto appended = reader->query_int64("SELECT COUNT(*) FROM record_appended_items");
  ASSERT_TRUE(appended) << appended.error().message;
  // Segments appended during the run must be gone from their own table once the finished record
  // carries them.
  EXPECT_EQ(*appended, 0) << "the finished record holds its segments itself";
}

// A checkpoint whose write fails ends the run with the error; the record keeps the segments
// finished before it, and the next run asks the model only for the rest.
TEST_F(TranslationCheckpoint, AFailedCheckpointWriteLosesOnlyTheSegmentInProgress) {
  // Six answers for five segments, because the third is asked twice: Lost is the answer whose
  // checkpoint fails, Three the one the next run gets.
  llm_.emplace(dir_, Value::array({checkpoint_completion("One"), checkpoint_completion("Two"),
                                   checkpoint_completion("Lost"), checkpoint_completion("Three"),
                                   checkpoint_completion("Four"), checkpoint_completion("Five")}));
  runtime_ = std::make_unique<CheckpointRuntime>(model_base(*llm_));
  engine_ = std::make_unique<TranslationEngine>(*runtime_);
  const std::string id = request();
  int checks = 0;
  {
    TranslationJobQueue queue;
    // Before the third segment: its checkpoint is the next write.
    queue.set_ports(checkpoint_ports(*writer_, *engine_, [&checks] {
      // Check 4 comes before the third segment, after two checkpoints have been stored. Arming any
      // earlier would make one of those fail instead.
      if (++checks == 4) core::fault::arm("storage.write", EIO);
    }));
    auto ran = queue.run_job(TranslationJob{"m1", id, nullptr});
    // Disarmed before the assertion, which leaves the test at once when it fails and would
    // otherwise carry the fault into later tests.
    core::fault::disarm_all();
    ASSERT_FALSE(ran) << "the failed checkpoint is the run's error";
  }
  const Value failed = record(id);
  // The failed run leaves the status at running, and the next run picks the record up from there.
  EXPECT_EQ(failed["status"], "running");
  ASSERT_EQ(failed["work_checkpoint"]["segments"].size(), 2u);
  EXPECT_EQ(failed["work_checkpoint"]["segments"][1]["text"], "Two");

  ASSERT_TRUE(run(id));
  EXPECT_EQ(record(id)["text"], "One\n\nTwo\n\nThree\n\nFour\n\nFive");
  EXPECT_EQ(asked(), (std::vector<std::string>{"你好，今天天气很好", "我们明天再见吧", "谢谢你的帮助", "谢谢你的帮助",
                                               "早上好，朋友们", "晚安，祝你好梦"}))
      << "only the segment in progress is asked again";
}

TEST_F(TranslationCheckpoint, ARecordWithItsSegmentsInTheCheckpointResumesAfterThem) {
  const std::string id = request();
  // Loaded after the request, so the checkpoint built below can carry the job token that the
  // request gave this record.
  Value stored = record(id);
  const std::string hash = content_hash_without_revision(*transcript_translation_source(memo()));
  Value first = Value{{"id", "0"}, {"source_id", 0}, {"text", "Earlier"}, {"source_text", "你好，今天天气很好"}};
  stored["status"] = "running";
  // Token, source hash and model all match the coming run, which is what lets it take over the one
  // finished segment.
  stored["work_checkpoint"] = Value{{"job_token", stored["job_token"]}, {"source_hash", hash}, {"model", "qwen3.5-2b"},
                                    {"segments", Value::array({first})}};
  with_db([&](storage::Connection& c) { EXPECT_TRUE(wdb::save_record(c, kRecordKind, stored)); });

  ASSERT_TRUE(run(id));
  const Value done = record(id);
  EXPECT_EQ(done["status"], "ready");
  // The first segment is already done, so the scripted answers move along by one: the second
  // segment gets One, the last gets Four, and Five is never used.
  EXPECT_EQ(done["text"], "Earlier\n\nOne\n\nTwo\n\nThree\n\nFour");
  ASSERT_EQ(done["segments"].size(), 5u);
  EXPECT_EQ(asked().size(), 4u);
}

// An earlier version appended the finished segments as rows beside the record: the rows of this
// run resume it once and go; rows of another run do not.
class EarlierRows : public TranslationCheckpoint, public ::testing::WithParamInterface<bool> {};

TEST_P(EarlierRows, ResumeOnlyTheirOwnRunAndAreDropped) {
  const std::string id = request();
  Value stored = record(id);
  const std::string hash = content_hash_without_revision(*transcript_translation_source(memo()));
  make_rows_table(GetParam());
  // Same translation and same position as the next row but another token, so its text would show
  // up in the result if rows were chosen without looking at the token.
  add_row(id, "earlier-token", 0, Value{{"text", "Stale"}});
  add_row(id, stored["job_token"], 0, Value{{"id", "0"}, {"source_id", 0}, {"text", "From a row"}});
  stored["status"] = "running";
  // The head belongs to this run but its list is empty, so the finished segment can come only from
  // the row.
  stored["work_checkpoint"] =
      Value{{"job_token", stored["job_token"]}, {"source_hash", hash}, {"model", "qwen3.5-2b"}, {"segments", Value::array()}};
  with_db([&](storage::Connection& c) { ASSERT_TRUE(wdb::save_record(c, kRecordKind, stored)); });
  ASSERT_TRUE(run(id));
  EXPECT_EQ(record(id)["text"], "From a row\n\nOne\n\nTwo\n\nThree\n\nFour");
  EXPECT_EQ(asked().size(), 4u);
  // The row of the other run is dropped too. The count is 0 and not -1 because the table itself
  // stays.
  EXPECT_EQ(rows(), 0) << "the rows are dropped once they are taken into the record";
}

// Bool() runs the test with false and true, once for each table layout.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutRowId, EarlierRows, ::testing::Bool());

TEST_F(TranslationCheckpoint, RowsUnderAHeadOfAnotherModelAreNotResumed) {
  const std::string id = request();
  Value stored = record(id);
  const std::string hash = content_hash_without_revision(*transcript_translation_source(memo()));
  make_rows_table();
  add_row(id, stored["job_token"], 0, Value{{"text", "Other model"}});
  // Token and source hash match this run, so the model name alone must keep the row from being
  // used.
  stored["work_checkpoint"] =
      Value{{"job_token", stored["job_token"]}, {"source_hash", hash}, {"model", "another"}, {"segments", Value::array()}};
  with_db([&](storage::Connection& c) { ASSERT_TRUE(wdb::save_record(c, kRecordKind, stored)); });
  ASSERT_TRUE(run(id));
  EXPECT_EQ(record(id)["text"], "One\n\nTwo\n\nThree\n\nFour\n\nFive");
  EXPECT_EQ(asked().size(), 5u);
  // Rows that are not resumed are dropped as well, so they cannot turn up in a later run.
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace translation::checkpoint_tests
