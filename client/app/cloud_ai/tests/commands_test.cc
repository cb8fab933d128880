/*
 * Sends the cloud commands through their single entry point against a real database in a temporary
 * folder and an in-memory secure store, then checks the answers and what was saved. One helper
 * makes the call, and another folds the outcome into a text that tables can compare. Saved state
 * is read back from the database, so a right answer with a wrong save still fails. Steps build on
 * each other: a connection gives the id a model needs, and a capability must be marked verified
 * before it can be selected for the cloud or authorized. The secure store and the run listings are
 * set through free functions outside the fixture, so each is put back after use.
 */
#include "cloud_ai/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cloud_ai/app_ports.h"
#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/tables.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {
namespace {

using vtest::json;

// A distinctive text, so that a plain byte search over answers and files shows whether the key got
// into them.
constexpr const char* kPlantedKey = "sk-PLANTED-9f8e7d6c5b4a";

// Every test starts from its own folder, database and secure store, holding one recording, "m",
// which scoped selections and run listings can name.
class CloudCommands : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE leaves SetUp at once and GoogleTest then skips the test body, so a body
  // that runs starts with a writer in place.
  void SetUp() override {
    // The commands take no store as an argument, so it has to be set before the first of them
    // runs.
    set_secret_store(store_);
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    // With write-ahead logging, recent writes can sit in a separate -wal file, which is why the
    // search for the key reads more than the main database file.
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(create_tables(*conn));
    // The connection moves into the writer here. Set-up that uses conn directly belongs above this
    // line; later access goes through lock_writer.
    writer_ = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
    // The guard lives until SetUp returns, so the test body begins with the lock free.
    auto g = workspace_database::lock_writer(*writer_);
    ASSERT_TRUE(workspace_database::save_record(g.guard.connection(), "memo", json(R"({"id":"m","title":"t"})")));
  }
  // Takes this test's store out of the shared setting, so that the next fixture does not start
  // with it.
  void TearDown() override { set_secret_store(nullptr); }

  // Takes the method first, while handle_cloud_command takes the path first. A failure is returned
  // and not asserted, so tests can examine refusals too.
  core::Result<Value> call(std::string_view method, std::string_view path, const Value& body = Value::object(),
                           std::string_view query = "") {
    return handle_cloud_command(*writer_, path, method, body, query);
  }
  // Gives "ok" on success and the failure's message otherwise, so one comparison covers both
  // outcomes. The answer itself is dropped; tests that need it use call.
  std::string error(std::string_view method, std::string_view path, const Value& body = Value::object(),
                    std::string_view query = "") {
    auto r = call(method, path, body, query);
    return r ? "ok" : r.error().message;
  }
  // Holds the lock only for this read. The result has been through load_cloud_config, so it shows
  // the normalised document and not the raw record.
  Value stored_config() {
    auto g = workspace_database::lock_writer(*writer_);
    return load_cloud_config(g.guard.connection()).value();
  }
  // Creates a connection and answers its id.
  std::string add_connection(std::string_view base_url = "https://api.example.com/v1",
                             std::string_view protocol = "openai-chat") {
    auto view = call("POST", "cloud/connections",
                     {{"name", "Work"}, {"protocol", protocol}, {"base_url", base_url}, {"api_key", kPlantedKey}});
    EXPECT_TRUE(view) << view.error().message;
    // Relies on the command placing the new connection last in the list. After a failure, already
    // reported above, the id is empty and the missing view is not touched.
    return view ? view->at("connections").back().at("id").get<std::string>() : "";
  }
  // Capabilities come as JSON text, so a test can pass duplicates or another order. The new model
  // is not verified for any of them until verify marks it.
  std::string add_model(const std::string& connection, const char* capabilities = R"(["chat","summary"])") {
    auto view = call("POST", "cloud/models",
                     {{"connection_id", connection}, {"name", "GPT"}, {"model_id", "gpt-x"}, {"capabilities", json(capabilities)}});
    EXPECT_TRUE(view) << view.error().message;
    return view ? view->at("models").back().at("id").get<std::string>() : "";
  }
  // Marks a capability by editing the stored configuration, so no provider has to answer. An id
  // that matches no model changes no model and the save still goes through, so a mistyped id shows
  // only in later expectations.
  void verify(const std::string& model, const char* capability) {
    auto g = workspace_database::lock_writer(*writer_);
    Value config = load_cloud_config(g.guard.connection()).value();
    for (Value& m : config["models"])
      if (m["id"] == model) m["verified"][capability] = {{"state", "verified"}, {"at", "x"}, {"detail", "d"}};
    ASSERT_TRUE(save_cloud_config(g.guard.connection(), config));
  }

  // Declared first and so destroyed last: the writer, with its open database, goes before the
  // folder object does.
  vtest::TempDir dir_;
  // Kept by the fixture as well as handed to the commands, so tests can read its items and make it
  // refuse.
  std::shared_ptr<secret_store::MemoryStore> store_ = std::make_shared<secret_store::MemoryStore>();
  // Null until SetUp has opened the database. The test that searches the files for the key resets
  // it early, to let go of the database before reading.
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
};

// Method and path must both match. Lower-case "get" is refused although "GET" on the same path
// works, so methods are case-sensitive. A conversation path that ends at the slash is recognised
// but lacks its id, so it gets its own message.
TEST_F(CloudCommands, RouteTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"get", "cloud/config", "This cloud operation is not supported"},
           {"PUT", "cloud/connections", "This cloud operation is not supported"},
           {"PUT", "cloud/models/a/b", "This cloud operation is not supported"},
           {"GET", "cloud/models/a/verify", "This cloud operation is not supported"},
           {"GET", "cloud/conversations/", "A conversation identity is required"},
           {"POST", "cloud/conversations/", "A conversation identity is required"},
           {"GET", "cloud/nothing", "This cloud operation is not supported"},
           {"GET", "cloud/config", "ok"},
       })
    EXPECT_EQ(error(c.method, c.path), c.error) << c.method << " " << c.path;
}

TEST_F(CloudCommands, CreateStoresTheKeyOnlyInTheSecureStore) {
  const std::string id = add_connection();
  EXPECT_EQ(id.rfind("conn-", 0), 0u);
  // Items are found by a pair of texts, the second being the reference of the key. For a new
  // connection that reference is the connection's own id.
  EXPECT_EQ(store_->items().at({"com.vesperlyn.cloud", id}), kPlantedKey);
  const Value view = call("GET", "cloud/config").value();
  EXPECT_FALSE(view["connections"][0].contains("key_ref"));
  EXPECT_EQ(view["connections"][0]["key_configured"], true);
  EXPECT_EQ(view["secure_store"], json(R"({"available":true,"reason":""})"));
  EXPECT_EQ(view["protocols"].size(), 6u);
  // Searches the whole answer as text, so the key is found whichever member might carry it.
  EXPECT_EQ(core::json::write_compact(view).find(kPlantedKey), std::string::npos);
  // Nothing of the key in the database, its WAL or its journal.
  writer_.reset();
  // A file that does not exist leaves the stream empty, and the search then finds nothing. The WAL
  // and the journal therefore need not be present for the check to hold.
  for (const char* file : {"voice.sqlite3", "voice.sqlite3-wal", "voice.sqlite3-journal"}) {
    std::ifstream in(dir_.file(file), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(kPlantedKey), std::string::npos) << file;
  }
}

// Each case replaces one member of a body that is otherwise accepted, so the message can come only
// from that member.
TEST_F(CloudCommands, CreateChecksItsFields) {
  const Value base = {{"name", "W"}, {"protocol", "openai-chat"}, {"base_url", "https://a.example"}, {"api_key", "k"}};
  struct Case {
    const char* member;
    Value value;
    const char* error;
  };
  // A key of spaces counts as missing, while a key of 4097 characters or with a line break counts
  // as invalid; the two get different messages. A name of 81 characters is already too long.
  for (const auto& c : std::vector<Case>{
           {"api_key", "   ", "Enter the API key"},
           {"api_key", std::string(4097, 'k'), "The API key is invalid"},
           {"api_key", "a\nb", "The API key is invalid"},
           {"protocol", "openai-audio-transcriptions", "Choose a supported protocol"},
           {"name", std::string(81, 'n'), "Connection name is too long"},
           {"base_url", "http://a.example", "Remote cloud addresses must use HTTPS. HTTP is allowed only for loopback test services."},
       }) {
    Value body = base;
    body[c.member] = c.value;
    EXPECT_EQ(error("POST", "cloud/connections", body), c.error) << c.member;
  }
  // A refused request must leave no key behind, whichever member was wrong.
  EXPECT_TRUE(store_->items().empty());
  Value padded = base;
  padded["api_key"] = "  key  ";
  ASSERT_EQ(error("POST", "cloud/connections", padded), "ok");
  // Spaces around the key are cut before it is stored: "  key  " is kept as "key". It is the only
  // item, since the store was empty just above.
  EXPECT_EQ(store_->items().begin()->second, "key");
}

// If the key cannot be kept, the connection must not be saved either, or it would refer to a key
// that is not there. Reading the configuration still works and reports the store as unavailable.
TEST_F(CloudCommands, WithoutASecretServiceNothingIsSaved) {
  store_->set_available(false);
  EXPECT_EQ(error("POST", "cloud/connections",
                  {{"name", "W"}, {"protocol", "openai-chat"}, {"base_url", "https://a.example"}, {"api_key", "k"}}),
            kStoreUnavailable);
  EXPECT_EQ(stored_config()["connections"], Value::array());
  EXPECT_EQ(call("GET", "cloud/config").value()["secure_store"]["available"], false);
}

// The replacement goes under a fresh reference and not over the old key. Until the configuration
// is saved, the old reference thus still finds the old key.
TEST_F(CloudCommands, ANewKeyReplacesTheOldOneOnlyAfterTheSave) {
  const std::string id = add_connection();
  const std::string model = add_model(id);
  verify(model, "chat");
  auto view = call("PUT", "cloud/connections/" + id,
                   {{"name", "Work"}, {"protocol", "openai-chat"}, {"base_url", "https://api.example.com/v1"}, {"api_key", "new"}});
  ASSERT_TRUE(view) << view.error().message;
  const Value connection = stored_config()["connections"][0];
  const std::string ref = connection["key_ref"];
  EXPECT_EQ(ref.rfind("credential-", 0), 0u);
  EXPECT_EQ(store_->items().size(), 1u) << "the old key is gone";
  EXPECT_EQ(store_->items().at({"com.vesperlyn.cloud", ref}), "new");
  // The "chat" mark was earned with the old key, so it does not carry over to the new one.
  EXPECT_EQ(stored_config()["models"][0]["verified"], Value::object());
}

// The counterpart of the test above: when the save fails, the key to drop is the new one.
TEST_F(CloudCommands, AFailedSaveRemovesTheNewKey) {
  const std::string id = add_connection();
  auto g = workspace_database::lock_writer(*writer_);
  // The configuration row exists since add_connection, so the next save updates it and meets this
  // trigger. The condition on the kind leaves other records writable.
  ASSERT_TRUE(g.guard.connection().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON records WHEN NEW.kind='cloud_config' BEGIN SELECT RAISE(ABORT,'disk full'); END;"));
  // Frees the lock before the command below, which works through the same writer.
  g.guard.release();
  EXPECT_NE(error("PUT", "cloud/connections/" + id,
                  {{"name", "W"}, {"protocol", "openai-chat"}, {"base_url", "https://api.example.com/v1"}, {"api_key", "new"}}),
            "ok");
  // One item, still the first key under the connection's id: the reference in the unchanged
  // configuration continues to find its key.
  EXPECT_EQ(store_->items().size(), 1u);
  EXPECT_EQ(store_->items().at({"com.vesperlyn.cloud", id}), kPlantedKey);
}

// A stored key belongs to the origin it was entered for, meaning scheme, host and port. If the
// address could move without a new key, the old key would be sent to a different service.
TEST_F(CloudCommands, ANewServiceAddressNeedsTheKeyAgain) {
  const std::string id = add_connection("https://api.example.com/v1");
  // A null key leaves the api_key member out of the body, which asks to go on with the stored key.
  const auto update = [&](const char* url, const char* key = nullptr) {
    Value body = {{"name", "Work"}, {"protocol", "openai-chat"}, {"base_url", url}};
    if (key) body["api_key"] = key;
    return error("PUT", "cloud/connections/" + id, body);
  };
  // Another host, another port (8443 against the default 443) and loopback HTTP are each an
  // acceptable address, but each is a new origin, so all three need the key.
  EXPECT_EQ(update("https://evil.example.net/v1"), kKeyForNewAddress);
  EXPECT_EQ(update("https://api.example.com:8443/v1"), kKeyForNewAddress);
  EXPECT_EQ(update("http://127.0.0.1:9/v1"), kKeyForNewAddress);
  EXPECT_EQ(stored_config()["connections"][0]["base_url"], "https://api.example.com/v1");
  EXPECT_EQ(update("https://api.example.com/v2"), "ok") << "another path on the same origin keeps the key";
  EXPECT_EQ(update("https://other.example.org", "sk-for-other"), "ok");
}

// Covers updates by how much they alter. An identical body saves nothing, a new name is saved
// without disturbing revisions or verification, and a new protocol is refused while the connection
// has models.
TEST_F(CloudCommands, UpdatesThatChangeNothingOrOnlyTheName) {
  const std::string id = add_connection();
  const std::string model = add_model(id);
  verify(model, "chat");
  const Value before = stored_config();
  const Value same = {{"name", "Work"}, {"protocol", "openai-chat"}, {"base_url", "https://api.example.com/v1"}};
  ASSERT_EQ(error("PUT", "cloud/connections/" + id, same), "ok");
  EXPECT_EQ(stored_config()["revision"], before["revision"]) << "nothing saved";
  Value renamed = same;
  renamed["name"] = "Home";
  ASSERT_EQ(error("PUT", "cloud/connections/" + id, renamed), "ok");
  // Authorizations are compared with the connection's revision, so a mere rename must not advance
  // it, or approvals given earlier would stop matching.
  EXPECT_EQ(stored_config()["connections"][0]["revision"], before["connections"][0]["revision"]);
  EXPECT_EQ(stored_config()["models"][0]["verified"], before["models"][0]["verified"]);
  Value protocol = same;
  protocol["protocol"] = "anthropic-messages";
  // A model's capabilities are checked against the protocol when it is added. A model that stayed
  // through a protocol change could declare one the new protocol lacks.
  EXPECT_EQ(error("PUT", "cloud/connections/" + id, protocol), "Remove this connection's models before changing its protocol");
  EXPECT_EQ(error("PUT", "cloud/connections/nope", same), "This cloud connection no longer exists");
}

// The connection and its models go even when the key cannot be removed. The command still succeeds
// and reports the leftover key through credential_cleanup_pending.
TEST_F(CloudCommands, DeleteWhenTheStoreRefusesRemovalLeavesCleanupPending) {
  const std::string id = add_connection();
  add_model(id);
  store_->fail_removes(true);
  auto view = call("DELETE", "cloud/connections/" + id);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["credential_cleanup_pending"], true);
  EXPECT_EQ(stored_config()["connections"], Value::array());
  EXPECT_EQ(stored_config()["models"], Value::array());
  store_->fail_removes(false);
  // The store works again, yet the repeat fails, because the connection is already gone from the
  // configuration.
  EXPECT_FALSE(call("DELETE", "cloud/connections/" + id));
}

TEST_F(CloudCommands, ModelCommands) {
  const std::string id = add_connection("https://a.example", "anthropic-messages");
  EXPECT_EQ(error("POST", "cloud/models", {{"connection_id", id}, {"name", "C"}, {"model_id", "c"}, {"capabilities", json(R"(["embeddings"])")}}),
            "The selected protocol does not provide this capability");
  EXPECT_EQ(error("POST", "cloud/models", {{"name", "C"}, {"model_id", "c"}}), "Choose a connection");
  const std::string model = add_model(id, R"(["chat","chat","summary"])");
  // The repeated "chat" is dropped and the order of first appearance is kept.
  EXPECT_EQ(stored_config()["models"][0]["capabilities"], json(R"(["chat","summary"])"));
  verify(model, "summary");
  const std::string revision = stored_config()["models"][0]["revision"];
  // A new name and the same capabilities in another order do not alter what was verified, so the
  // model's revision and its mark both stay.
  ASSERT_EQ(error("PUT", "cloud/models/" + model, {{"name", "Renamed"}, {"model_id", "gpt-x"}, {"capabilities", json(R"(["summary","chat"])")}}), "ok");
  EXPECT_EQ(stored_config()["models"][0]["revision"], revision);
  EXPECT_EQ(stored_config()["models"][0]["verified"]["summary"]["state"], "verified");
  // Selection comes before authorization, which is refused for a capability without a selected,
  // verified model unless the request names one.
  ASSERT_EQ(error("PUT", "cloud/selection", {{"role", "summary"}, {"mode", "cloud"}, {"model_id", model}}), "ok");
  ASSERT_EQ(error("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", true}}), "ok");
  // Another provider model id makes this a different model, so its verification is void. What
  // rested on it falls too: the global summary selection becomes null, the authorization turns off
  // and its approved destination is removed.
  ASSERT_EQ(error("PUT", "cloud/models/" + model, {{"name", "Renamed"}, {"model_id", "other"}, {"capabilities", json(R"(["summary"])")}}), "ok");
  const Value config = stored_config();
  EXPECT_EQ(config["models"][0]["verified"], Value::object());
  EXPECT_TRUE(config["selections"]["global"]["summary"].is_null());
  EXPECT_EQ(config["authorization"]["summary"], false);
  EXPECT_FALSE(config["authorization_destinations"].contains("summary"));
  EXPECT_EQ(error("DELETE", "cloud/models/none"), "This cloud model no longer exists");
  EXPECT_EQ(error("DELETE", "cloud/models/" + model), "ok");
}

TEST_F(CloudCommands, SelectionsAndAuthorizations) {
  const std::string id = add_connection();
  const std::string model = add_model(id);
  // The model declares "summary" but is not verified for it yet. Declaring a capability is not
  // enough for a cloud selection.
  EXPECT_EQ(error("PUT", "cloud/selection", {{"role", "summary"}, {"mode", "cloud"}, {"model_id", model}}),
            "Choose a cloud model verified for this capability");
  verify(model, "summary");
  {
    // A conversation stored without a recording.
    auto g = workspace_database::lock_writer(*writer_);
    ASSERT_TRUE(g.guard.connection().exec(
        "INSERT INTO cloud_conversations(id,memo_id,title,created_at,updated_at) VALUES('conv-none','','t','x','x')"));
  }
  struct Case {
    Value body;
    const char* error;
  };
  // The two long ids mark the limit: 129 characters are invalid, while 128 pass that check and
  // fail only because no such recording exists. The scope is case-sensitive, so "Memo" is unknown.
  // The conversation without a recording refuses a cloud model but accepts a local one.
  for (const auto& c : std::vector<Case>{
           {{{"role", "speech"}, {"mode", "local"}}, "Unknown cloud capability"},
           {{{"role", "chat"}, {"mode", "remote"}}, "Choose local, cloud, or follow global"},
           {{{"role", "chat"}, {"mode", "local"}, {"scope", "Memo"}}, "Unknown selection scope"},
           {{{"role", "chat"}, {"mode", "local"}, {"scope", "memo"}, {"scope_id", std::string(129, 'm')}},
            "The recording or conversation identity is invalid"},
           {{{"role", "chat"}, {"mode", "local"}, {"scope", "memo"}, {"scope_id", std::string(128, 'm')}},
            "This recording no longer exists"},
           {{{"role", "chat"}, {"mode", "local"}, {"scope", "memo"}, {"scope_id", "  "}},
            "A recording or conversation identity is required"},
           {{{"role", "chat"}, {"mode", "inherit"}}, "The global selection cannot follow another scope"},
           // A scope of another JSON type counts as absent, so it is the global one.
           {{{"role", "chat"}, {"mode", "inherit"}, {"scope", 7}}, "The global selection cannot follow another scope"},
           {{{"role", "chat"}, {"mode", "inherit"}, {"scope", Value::array({"memo"})}},
            "The global selection cannot follow another scope"},
           {{{"role", "summary"}, {"mode", "cloud"}, {"scope", "conversation"}, {"scope_id", "conv-none"}, {"model_id", model}},
            "Cloud chat is limited to a single recording. Choose a recording for this conversation."},
           {{{"role", "summary"}, {"mode", "local"}, {"scope", "conversation"}, {"scope_id", "conv-none"}}, "ok"},
       })
    EXPECT_EQ(error("PUT", "cloud/selection", c.body), c.error) << c.body.dump();
  // Summary has no cloud selection at this point and the body names no model, so there is no
  // destination to approve.
  EXPECT_EQ(error("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", true}}),
            "Select a verified cloud model for this capability before enabling automatic processing.");
  EXPECT_EQ(error("PUT", "cloud/authorization", {{"role", "transcription"}, {"enabled", true}}),
            "This capability does not have a supported adapter yet");
  // Selects for the recording "m" alone. The answer's source is "memo" because the nearest scope
  // with a choice decides.
  auto written = call("PUT", "cloud/selection", {{"scope", "memo"}, {"scope_id", "m"}, {"role", "summary"}, {"mode", "cloud"}, {"model_id", model}});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ((*written)["resolved"]["source"], "memo");
  EXPECT_EQ((*written)["resolved"]["available"], true);
  EXPECT_FALSE((*written)["resolved"]["destination"].contains("key_ref"));
  EXPECT_EQ((*written)["selection"]["memo_id"], "") << "only a conversation's selection names a recording";
  auto read = call("GET", "cloud/selection", Value(), "scope=memo&scope_id=m&role=summary");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["explicit"]["model_id"], model);
  EXPECT_EQ((*read)["explicit"]["memo_id"], "");
  EXPECT_EQ(stored_config()["selections"]["memos"]["m"]["summary"]["memo_id"], "");
  // An empty query falls to the global scope, where nothing has been selected, so the answer is
  // the built-in local default and not the choice made for "m".
  auto chat = call("GET", "cloud/selection", Value(), "");
  EXPECT_EQ((*chat)["resolved"], json(R"({"mode":"local","source":"local-default","available":true,"local_model_id":"qwen3.5-4b"})"));
  ASSERT_EQ(error("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", true}, {"model_id", model}, {"connection_id", "other"}}),
            "The selected model does not belong to that connection");
  // Naming the model is enough here, although summary has no global selection.
  ASSERT_EQ(error("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", true}, {"model_id", model}}), "ok");
  // The approval records the provider's own model name, "gpt-x", beside the internal id, so a
  // later change of either can be noticed.
  EXPECT_EQ(stored_config()["authorization_destinations"]["summary"]["provider_model_id"], "gpt-x");
  ASSERT_EQ(error("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", false}}), "ok");
  // Switching off drops the destination as well, so no earlier approval remains to be matched.
  EXPECT_FALSE(stored_config()["authorization_destinations"].contains("summary"));
  // Only a JSON true or false is accepted; the text "yes" is not converted.
  EXPECT_EQ(error("PUT", "cloud/redaction", {{"enabled", "yes"}}), "Text redaction needs an on or off value");
  ASSERT_EQ(error("PUT", "cloud/redaction", {{"enabled", true}}), "ok");
  EXPECT_EQ(stored_config()["redaction"]["enabled"], true);
}

TEST_F(CloudCommands, RunsOfARecording) {
  EXPECT_EQ(error("GET", "cloud/runs", Value(), ""), "A recording identity is required");
  EXPECT_EQ(error("GET", "cloud/runs", Value(), "memo_id=x&memo_id=nope"), "This recording no longer exists");
  // When memo_id is repeated the last one counts: "nope" followed by "m" finds the recording "m".
  auto runs = call("GET", "cloud/runs", Value(), "memo_id=nope&memo_id=m");
  ASSERT_TRUE(runs) << runs.error().message;
  EXPECT_EQ((*runs)["runs"], Value::array());

  // The audio runs, then the index runs, follow the AI runs; the first failure is the answer.
  set_recording_run_listings(
      {[](storage::Connection&, std::string_view memo) -> core::Result<std::vector<Value>> {
         // Puts the recording's id into its entry, so the comparison below also proves that the id
         // reaches the listing.
         return std::vector<Value>{Value{{"kind", "audio"}, {"memo", std::string(memo)}}};
       },
       [](storage::Connection&, std::string_view) -> core::Result<std::vector<Value>> {
         return std::vector<Value>{Value{{"kind", "index"}}};
       }});
  runs = call("GET", "cloud/runs", Value(), "memo_id=m");
  ASSERT_TRUE(runs) << runs.error().message;
  EXPECT_EQ((*runs)["runs"], (Value::array({Value{{"kind", "audio"}, {"memo", "m"}}, Value{{"kind", "index"}}})));
  // A null listing is passed over, so the failure of the second one is what the command answers.
  set_recording_run_listings({nullptr, [](storage::Connection&, std::string_view) -> core::Result<std::vector<Value>> {
                                return core::fail("index unreadable");
                              }});
  EXPECT_EQ(error("GET", "cloud/runs", Value(), "memo_id=m"), "index unreadable");
  // The listings are not part of the fixture and TearDown leaves them alone, so they are emptied
  // here for the tests that follow.
  set_recording_run_listings({});
}

}  // namespace
}  // namespace cloud_ai
