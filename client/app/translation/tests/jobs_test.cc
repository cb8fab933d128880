/*
 * Drives translation jobs from request to stored result, using a scratch workspace database and a
 * fake model server on the loopback interface. A test calls request() to create the record, then
 * either enqueues the job and waits for the queue to go idle or calls run_job directly, and
 * finally reads the record back. The port that reports live sessions doubles as a hook, through
 * which a test can change the database or start a live session between two segments. The memo must
 * be saved and the ports set before any job runs.
 */
#include "translation/jobs.h"

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "summary_generation/tests/fake_llm_support.h"
#include "testing/json.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "translation/checkpoint.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace translation::jobs_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

// Shapes one scripted reply for the fake server: a chat completion with a single choice that
// finished normally, wrapped under the json key.
Value completion(std::string_view content) {
  return Value{{"json", Value{{"choices", Value::array({Value{{"finish_reason", "stop"},
                                                              {"message", Value{{"content", std::string(content)}}}}})}}}};
}

class LoopbackServer final : public ModelServer {
 public:
  explicit LoopbackServer(std::string base) : base_(std::move(base)) {}
  core::Result<std::string> ensure_alive() override { return base_; }
  std::string access_key() const override { return "k"; }
  uint64_t context_tokens() const override { return 4096; }
  Value runtime_descriptor() const override { return Value{{"backend", "fake"}}; }

 private:
  std::string base_;
};

// Hands out a new LoopbackServer at each start, whatever model is named, and all of them point at
// the same fake server.
class LoopbackRuntime final : public ModelRuntime {
 public:
  explicit LoopbackRuntime(std::string base) : base_(std::move(base)) {}
  core::Result<std::unique_ptr<ModelServer>> start_server(std::string_view, const core::SharedCancelFlag&,
                                                          bool) override {
    return std::make_unique<LoopbackServer>(base_);
  }
  // Stays at zero in every test, so a live session can reach a job only through the queue's own
  // live_session_count port.
  uint64_t live_session_count() override { return 0; }
  bool shutting_down() override { return false; }

 private:
  std::string base_;
};

// A workspace database with a three-segment recording (one blank), the stand-in model server and
// a job queue wired to them.
class TranslationJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two segments have text, yet three replies are scripted. If a segment were asked twice, the
    // replies would shift and the final text would no longer read Hello, then Goodbye.
    llm_.emplace(dir_, Value::array({completion("Hello"), completion("Goodbye"), completion("Again")}));
    std::string base = llm_->base_url();
    // Cuts a fixed three characters, so this depends on the exact ending of base_url(). The engine
    // adds whole paths such as /v1/chat/completions by itself.
    base.resize(base.size() - 3);
    runtime_ = std::make_unique<LoopbackRuntime>(base);
    engine_ = std::make_unique<TranslationEngine>(*runtime_);
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
    save_memo(memo());

    JobPorts ports;
    ports.writer = [this] { return writer_.get(); };
    ports.engine = engine_.get();
    // The hook is copied under the mutex but called after the lock is released, so it may take the
    // database lock or replace itself without check_mutex_ being held. It runs before live_ is
    // read, so a hook that sets live_ to 1 already affects this same check.
    ports.live_session_count = [this]() -> uint64_t {
      std::function<void()> check;
      {
        std::lock_guard lock(check_mutex_);
        check = on_segment_check_;
      }
      if (check) check();
      return live_.load();
    };
    ports.live_session_generation = [] { return uint64_t{0}; };
    ports.shutting_down = [] { return false; };
    // Events can arrive from the queue's worker while the test thread reads them, hence the mutex
    // here and the copy returned by events().
    ports.emit_updated = [this](const Value& v) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(v);
    };
    ports.preferred_model = [] { return std::string("qwen3.5-2b"); };
    queue_.set_ports(std::move(ports));
  }

  static Value memo() {
    return vtest::json(R"({"id":"m1","revision":1,"deleted_at":null,
      "segments":[{"id":0,"start":0.0,"end":1.0,"text":"你好","speaker":"A"},
                  {"id":1,"start":1.0,"end":2.0,"text":" ","speaker":"A"},
                  {"id":2,"start":2.0,"end":3.0,"text":"再见","speaker":"B"}]})");
  }
  // Keeps the writer locked until f returns. The auto return type drops references, so the caller
  // receives a value of its own that remains usable after the lock is gone.
  template <typename F>
  auto with_db(F f) {
    auto held = wdb::lock_writer(*writer_);
    return f(held.guard.connection());
  }
  void save_memo(const Value& m) {
    with_db([&](storage::Connection& c) { EXPECT_TRUE(wdb::save_record(c, "memo", m)); });
  }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // After a failed request the caller gets an empty id.
  std::string request() {
    return with_db([&](storage::Connection& c) {
      auto r = request_transcript_translation(c, "m1", Value::object(), "qwen3.5-2b");
      EXPECT_TRUE(r) << r.error().message;
      return r ? r->reply["id"].get<std::string>() : std::string();
    });
  }
  Value record(const std::string& id) {
    return with_db([&](storage::Connection& c) { return *wdb::load_record(c, kRecordKind, id); });
  }
  void store(const Value& r) {
    with_db([&](storage::Connection& c) { EXPECT_TRUE(wdb::save_record(c, kRecordKind, r)); });
  }
  TranslationJob job(const std::string& id) { return TranslationJob{"m1", id, nullptr}; }
  std::vector<Value> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  vtest::TempDir dir_;
  std::optional<summary_test::FakeLlmServer> llm_;
  std::unique_ptr<LoopbackRuntime> runtime_;
  std::unique_ptr<TranslationEngine> engine_;
  std::unique_ptr<wdb::WorkspaceWriter> writer_;
  std::atomic<uint64_t> live_{0};
  // Runs at every live-session check of the job (before the run and before each segment).
  void on_segment_check(std::function<void()> f) {
    std::lock_guard lock(check_mutex_);
    on_segment_check_ = std::move(f);
  }
  std::mutex check_mutex_;
  std::function<void()> on_segment_check_;
  std::mutex events_mutex_;
  std::vector<Value> events_;
  // Declared last so that it is destroyed first. Its ports point at the writer, the engine, the
  // mutexes and the event list, which must all outlive it.
  TranslationJobQueue queue_;
};

TEST_F(TranslationJobs, TranslatesSegmentBySegmentAndEndsReadyAtRevisionOne) {
  const std::string id = request();
  queue_.enqueue(job(id));
  queue_.wait_idle();
  Value done = record(id);
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(done["revision"], 1);
  // The blank segment keeps its place in the joined text as an empty line, although it has no
  // entry in segments: Hello, nothing, Goodbye gives two line breaks in a row.
  EXPECT_EQ(done["text"], "Hello\n\nGoodbye");
  ASSERT_EQ(done["segments"].size(), 2u) << "the blank segment has no translation";
  // The id is the string form of the source segment's number, while source_id keeps the number
  // itself. Index 1 therefore refers to source segment 2, not 1.
  EXPECT_EQ(done["segments"][1]["id"], "2");
  EXPECT_EQ(done["segments"][1]["source_id"], 2);
  EXPECT_EQ(done["segments"][1]["speaker"], "B");
  EXPECT_EQ(done["source_hash"], *transcript_source_hash(memo()));
  EXPECT_EQ(done["runtime"]["backend"], "fake");
  EXPECT_FALSE(done.contains("work_checkpoint"));
  EXPECT_FALSE(done.contains("previous"));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["memo_id"], "m1");
  // The event carries the whole finished record, equal to what was stored, so a listener need not
  // load it again.
  EXPECT_EQ(events()[0]["translation"], done);

  // A repeat finds the translation current: nothing is written, nothing is asked.
  const size_t asked = llm_->requests().size();
  queue_.enqueue(job(id));
  queue_.wait_idle();
  EXPECT_EQ(record(id), done);
  EXPECT_EQ(llm_->requests().size(), asked);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(TranslationJobs, AnEditDuringTheJobStopsItWithoutWriting) {
  const std::string id = request();
  int checks = 0;
  on_segment_check([&] {
    // After the first segment's checkpoint the user edits (the token moves on).
    if (++checks == 3) {
      Value r = record(id);
      r["job_token"] = "edited-elsewhere";
      store(r);
    }
  });
  // A true result does not mean that the translation was finished: this run stops halfway and
  // still returns one. The outcome has to be read from the record.
  ASSERT_TRUE(queue_.run_job(job(id)));
  Value after = record(id);
  EXPECT_EQ(after["job_token"], "edited-elsewhere");
  // The job had already marked the record as running before the token changed. Finding a foreign
  // token, it writes neither a result nor a failure and sends no event.
  EXPECT_EQ(after["status"], "running");
  EXPECT_EQ(after["text"], "");
  EXPECT_TRUE(events().empty());
}

TEST_F(TranslationJobs, AnInterruptedJobResumesFromItsCheckpoint) {
  const std::string id = request();
  int checks = 0;
  on_segment_check([&] {
    if (++checks == 3) live_.store(1);  // live recording begins before the second segment
  });
  ASSERT_TRUE(queue_.run_job(job(id)));
  Value paused = record(id);
  // Only Hello is in the checkpoint, since the live session was seen before Goodbye was requested.
  EXPECT_EQ(paused["work_checkpoint"]["segments"].size(), 1u);
  on_segment_check(nullptr);
  live_.store(0);
  // The job put itself back; the worker resumes it once live recording ends.
  queue_.wait_idle();
  Value done = record(id);
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(done["text"], "Hello\n\nGoodbye");
  // One request was made before the pause and one after it. Starting over would have made three.
  EXPECT_EQ(llm_->requests().size(), 2u) << "the checkpointed segment is not asked again";
}

TEST_F(TranslationJobs, TrashFailsTheJobForRestore) {
  const std::string id = request();
  // The memo is trashed only after the request, so the request itself still finds an ordinary memo
  // and the job is what discovers the deletion.
  Value trashed = memo();
  trashed["deleted_at"] = "2026-01-01T00:00:00Z";
  save_memo(trashed);
  ASSERT_TRUE(queue_.run_job(job(id)));
  Value failed = record(id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["resume_on_restore"], true);
}

TEST_F(TranslationJobs, AFailedRunIsRecordedWithItsText) {
  const std::string id = request();
  Value r = record(id);
  // The language is changed in the stored record, past the request, so that the refusal happens
  // while the job runs. The failure is saved in the record and also announced with one event.
  r["target_language"] = "fr";
  store(r);
  queue_.enqueue(job(id));
  queue_.wait_idle();
  Value failed = record(id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "This language pair is not available");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(TranslationJobs, DuplicateEntriesAreQueuedOnce) {
  TranslationJobQueue idle;  // no ports: nothing starts
  idle.enqueue(job("a"));
  idle.enqueue(job("a"));
  idle.enqueue(job("b"));
  // Three calls leave two entries: the second job for a matches one already waiting and is
  // dropped.
  EXPECT_EQ(idle.queued(), 2u);
}

}  // namespace
}  // namespace translation::jobs_tests
