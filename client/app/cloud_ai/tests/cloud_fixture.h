#pragma once
// A workspace database in a temporary folder with the cloud tables, an in-memory secure store, a
// fake provider on 127.0.0.1 and one connection with a model verified for summaries and chat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "cloud_ai/app_ports.h"
#include "cloud_ai/commands.h"
#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/tables.h"
#include "cloud_index/store.h"
#include "redaction/plan.h"
#include "redaction/privacy_model.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace cloud_ai::testing_fixture {

using vtest::json;

inline constexpr const char* kPlantedKey = "sk-planted-cloud-key-7f3a91";

inline std::string chat_reply(std::string_view content) {
  return core::json::write_compact(
      Value{{"id", "chatcmpl-1"}, {"choices", Value::array({Value{{"message", Value{{"content", content}}}}})}});
}

// Which of a recording's personal values a request body carries.
inline std::vector<std::string> personal_values_in(std::string_view body) {
  std::vector<std::string> found;
  for (const char* value : {"Alice", "Bob", "555 1234", "alice@example.com"})
    if (body.find(value) != std::string_view::npos) found.emplace_back(value);
  return found;
}

// One connection named "Fake" to the provider at `base_url` and its model "Fake model", added
// through the cloud commands and verified for `capabilities` without probes; the model's id.
inline std::string add_verified_model(workspace_database::WorkspaceWriter& writer, const std::string& base_url,
                                      const char* capabilities = R"(["summary","chat"])") {
  auto call = [&](std::string_view path, const Value& body) {
    auto r = handle_cloud_command(writer, path, "POST", body, "");
    EXPECT_TRUE(r) << path << ": " << r.error().message;
    return r.value_or(Value());
  };
  const Value c = call("cloud/connections",
                       {{"name", "Fake"}, {"protocol", "openai-chat"}, {"base_url", base_url}, {"api_key", kPlantedKey}});
  const std::string connection = c["connections"].back()["id"];
  const Value m = call("cloud/models", {{"connection_id", connection}, {"name", "Fake model"}, {"model_id", "fake-1"},
                                        {"capabilities", json(capabilities)}});
  const std::string model = m["models"].back()["id"];
  auto g = workspace_database::lock_writer(writer);
  storage::Connection& conn = g.guard.connection();
  Value cfg = load_cloud_config(conn).value();
  for (Value& entry : cfg["models"])
    if (entry["id"] == model)
      for (const Value& cap : json(capabilities))
        entry["verified"][cap.get<std::string>()] = {{"state", "verified"}, {"at", "2026-01-01T00:00:00Z"}};
  EXPECT_TRUE(save_cloud_config(conn, cfg));
  return model;
}

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_secret_store(store_);
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    ASSERT_TRUE(create_tables(*conn));
    ASSERT_TRUE(cloud_index::create_tables(*conn));
    ASSERT_TRUE(redaction::create_plan_table(*conn));
    writer_ = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
    app_.writer = writer_.get();
    // No privacy model is selected, so the host is never asked; the format rules run for real.
    app_.ports.privacy = std::make_shared<redaction::PrivacyModelHost>();
  }
  void TearDown() override { set_secret_store(nullptr); }

  Value call(std::string_view method, std::string_view path, const Value& body) {
    auto r = handle_cloud_command(*writer_, path, method, body, "");
    EXPECT_TRUE(r) << path << ": " << r.error().message;
    return r.value_or(Value());
  }
  template <class F>
  auto with_conn(F f) {
    auto g = workspace_database::lock_writer(*writer_);
    return f(g.guard.connection());
  }
  Value config() {
    return with_conn([](storage::Connection& c) { return load_cloud_config(c); }).value();
  }
  // One connection to the fake and its model, verified for `capabilities` without probes.
  std::string add_model(const char* capabilities = R"(["summary","chat"])") {
    return add_verified_model(*writer_, server_.url("/v1"), capabilities);
  }
  void save_memo(const Value& memo) {
    with_conn([&](storage::Connection& c) { return workspace_database::save_record(c, "memo", memo); }).value();
  }
  Value load_memo(const std::string& id) {
    return with_conn([&](storage::Connection& c) { return workspace_database::load_record(c, "memo", id); }).value();
  }
  void trash(const std::string& id) {
    Value memo = load_memo(id);
    memo["deleted_at"] = "2026-01-01T00:00:00+00:00";
    save_memo(memo);
  }
  Value stored_run(const std::string& run_id) {
    return with_conn([&](storage::Connection& c) -> core::Result<Value> {
             storage::Statement st = TRY(c.prepare("SELECT payload FROM cloud_runs WHERE id=?1"));
             TRY(st.bind_text(1, run_id));
             if (!TRY(st.step())) return Value();
             return core::json::parse(st.text_view(0));
           })
        .value();
  }
  // The bytes of the database and its WAL, for checks that a secret never reached them.
  std::string database_bytes() {
    std::string all;
    for (const char* name : {"voice.sqlite3", "voice.sqlite3-wal"}) {
      std::ifstream in(dir_.file(name), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // The memo's saved review choice to hide `value` wherever it occurs.
  void save_hide_choice(const std::string& memo_id, const std::string& category, const std::string& value) {
    with_conn([&](storage::Connection& c) {
      return redaction::save_plan(c, memo_id, Value{{"entities", Value::array({Value{{"category", category}, {"values", Value::array({value})},
                                                                                    {"action", "hide"}, {"scope", "values"}}})}});
    }).value();
  }
  // Which of a recording's personal values a request body carries.
  static std::vector<std::string> personal_values_in(std::string_view body) {
    return testing_fixture::personal_values_in(body);
  }
  // The chat requests the fake received, parsed.
  std::vector<Value> chat_bodies() {
    std::vector<Value> out;
    for (const auto& r : server_.requests())
      if (r.path == "/v1/chat/completions") out.push_back(json(r.body));
    return out;
  }

  vtest::TempDir dir_;
  vtest::LoopbackServer server_;
  std::shared_ptr<secret_store::MemoryStore> store_ = std::make_shared<secret_store::MemoryStore>();
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  CloudApp app_;
};

}  // namespace cloud_ai::testing_fixture
