/*
 * Lets a model call run end to end on scripted text. streamed_answer() builds what the child
 * process will send, server_base() takes its address, and FakeMemoryServer hands that address out
 * for as long as a shared flag holds. MemoryDatabase keeps one writer over a file in its own
 * temporary directory and locks it anew for each save or load, so a test and a job's thread can
 * take turns on it.
 */
#pragma once
// What the memory tests that reach the local model share: the scripted language-model server as
// a real child, a memory server over it, and a workspace database with recordings in it.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "summary_generation/tests/fake_llm_support.h"
#include "memory/document.h"
#include "memory/job.h"
#include "memory/model_calls.h"
#include "storage/schema.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace memory_test {

using core::json::Value;

// The fake server, alive while `alive` holds.
class FakeMemoryServer final : public memory::MemoryServer {
 public:
  // A test passes a small context to make a request exceed its budget; the default leaves ample
  // room.
  FakeMemoryServer(std::string base, std::shared_ptr<std::atomic<bool>> alive, uint64_t context = 32768)
      : base_(std::move(base)), alive_(std::move(alive)), context_(context) {}
  // Reads the flag on each call, so a test that kept the pointer can take down a server already in
  // use.
  core::Result<std::string> ensure_alive() override {
    if (!alive_->load()) return core::fail(std::string(memory::kRuntimeCouldNotStart));
    return base_;
  }
  std::string access_key() const override { return "test-key"; }
  uint64_t context_tokens() const override { return context_; }
  // These fields turn up in the journal's retry event, which is how a test knows whose restart was
  // logged.
  Value journal_fields() const override { return Value{{"runtime", "fake"}}; }

 private:
  std::string base_;
  std::shared_ptr<std::atomic<bool>> alive_;
  uint64_t context_;
};

// "http://127.0.0.1:N/v1" without the "/v1".
inline std::string server_base(const summary_test::FakeLlmServer& server) {
  std::string url = server.base_url();
  // Cuts three characters unchecked, so base_url() has to end in "/v1".
  return url.substr(0, url.size() - 3);
}

// One streamed answer whose content is `text`, split in two deltas, ending with `finish`.
inline Value streamed_answer(const std::string& text, std::string_view finish = "stop") {
  // Splits by bytes: 12 bytes become 6 and 6, and 13 become 6 and 7. Even a short answer thus
  // makes the reader join two deltas.
  const size_t half = text.size() / 2;
  return Value{{"lines", Value::array({summary_test::sse_delta(text.substr(0, half)),
                                       summary_test::sse_delta(text.substr(half)), summary_test::sse_finish(finish),
                                       "data: [DONE]"})}};
}

// The key joins recording and segment, as in "m1:1". The attribution stays empty, so no speech is
// assigned to another recording.
inline memory::MergeEvidence plain_evidence() {
  memory::MergeEvidence e;
  e.evidence_key = [](const Value& memo, const Value& segment) {
    return memo["id"].get<std::string>() + ":" + core::json::write_compact(segment["id"]);
  };
  e.attribute = [](const std::vector<Value>&) { return memory::Attribution{}; };
  return e;
}

class MemoryDatabase {
 public:
  // The schema is made while the connection is still held here, since the writer takes it over
  // afterwards.
  MemoryDatabase() {
    auto conn = storage::Connection::open(dir.file("voice.sqlite3").string());
    EXPECT_TRUE(conn);
    EXPECT_TRUE(storage::ensure_core_schema(*conn));
    writer = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
  }
  // A failed ASSERT leaves only this function; the calling test is marked failed but goes on.
  void save_memo(const Value& memo) {
    auto held = workspace_database::lock_writer_checked(*writer);
    ASSERT_TRUE(held);
    ASSERT_TRUE(workspace_database::save_record(held->connection(), "memo", memo));
  }
  // A finished recording whose segments 0..n-1 say "<prefix> i".
  static Value memo(std::string id, size_t segments = 3, std::string prefix = "line") {
    Value list = Value::array();
    for (size_t i = 0; i < segments; ++i)
      list.push_back(Value{{"id", i}, {"start", static_cast<double>(i)}, {"text", prefix + " " + std::to_string(i)},
                           {"speaker", "A"}});
    // "ready" with a null deleted_at is what lets the recording be loaded as a source.
    return Value{{"id", id}, {"title", "Title " + id}, {"status", "ready"}, {"deleted_at", nullptr}, {"revision", 1},
                 {"segments", std::move(list)}};
  }
  // On failure this records a test failure and returns a null Value.
  Value load(std::string_view space = "") {
    auto held = workspace_database::lock_writer_checked(*writer);
    auto document = memory::load_memory_document(held->connection(), space);
    EXPECT_TRUE(document);
    return document ? *document : Value();
  }
  void store(Value document) {
    auto held = workspace_database::lock_writer_checked(*writer);
    ASSERT_TRUE(held);
    ASSERT_TRUE(memory::save_memory_document(held->connection(), document));
  }

  // Declared before the writer, so it is destroyed after it: the database is closed before its
  // directory goes.
  vtest::TempDir dir;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer;
};

}  // namespace memory_test
