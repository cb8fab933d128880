/*
 * Checks how the cloud configuration is loaded, repaired and saved as a database record, and the
 * lookups that work on the loaded document. The first group uses a real database in a temporary
 * folder; the rest need only addresses or JSON literals. The lookups form a chain: a selection
 * names a model, the model names its connection, and the two together give a destination. That
 * destination is then compared with the one approved for a capability, so a change to the model or
 * the connection ends the approval.
 */
#include "cloud_ai/config.h"

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {
namespace {

using vtest::json;

// Works on a bare connection, with no writer and so no lock to take.
class CloudConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    conn_ = std::move(*conn);
  }
  // Writes the document as it is, past save_cloud_config, so that damaged shapes reach the loader.
  // A failed assertion leaves only this helper, and the test goes on.
  void store(const Value& document) { ASSERT_TRUE(workspace_database::save_record(conn_, "cloud_config", document)); }
  // A failed load is reported here and gives an empty Value, so the caller's own expectations
  // still run.
  Value load() {
    auto c = load_cloud_config(conn_);
    EXPECT_TRUE(c) << c.error().message;
    return c.value_or(Value());
  }

  // Declared before the connection, so the database is closed before the folder object is
  // destroyed.
  vtest::TempDir dir_;
  storage::Connection conn_;
};

// Compares the whole document, so a member added to or dropped from the default fails here. All
// sections are present and each authorization is an explicit false, which lets readers use them
// without first checking that they exist.
TEST_F(CloudConfig, LoadsTheNormalisedDefaultWhenNothingIsStored) {
  EXPECT_EQ(load(), json(R"({"id":"cloud_config","version":1,"revision":0,"connections":[],"models":[],
    "selections":{"global":{},"memos":{},"conversations":{}},
    "authorization":{"summary":false,"chat":false,"transcription":false,"transcription_file":false,
                     "transcription_live":false,"embeddings":false},
    "authorization_destinations":{},"redaction":{"enabled":false,"updated_at":""},"updated_at":""})"));
}

// Each member of the wrong type falls back on its own, without costing the others. The object
// under "connections" becomes an empty list, while "yes" and 1 become false and not true. A member
// the loader does not know, such as "extra", is kept.
TEST_F(CloudConfig, NormalisesDamagedMembersAndKeepsTheRest) {
  store(json(R"({"id":"cloud_config","connections":{"x":1},"models":[{"id":"m"}],"authorization":{"chat":"yes"},
                 "selections":{"global":[],"memos":{"a":{}}},"redaction":{"enabled":1},"extra":7})"));
  const Value c = load();
  EXPECT_EQ(c["connections"], Value::array());
  EXPECT_EQ(c["models"], json(R"([{"id":"m"}])"));
  EXPECT_EQ(c["authorization"]["chat"], false);
  EXPECT_EQ(c["selections"], json(R"({"global":{},"memos":{"a":{}},"conversations":{}})"));
  EXPECT_EQ(c["redaction"]["enabled"], false);
  EXPECT_EQ(c["extra"], 7);
  EXPECT_EQ(c["version"], 1);
}

TEST_F(CloudConfig, KeyRefDefaultsToTheConnectionIdAndIsSavedNextTime) {
  // The id row of the record table is the document's id: "other" becomes "cloud_config" on load.
  store(json(R"({"id":"cloud_config","connections":[{"id":"conn-1","name":"A"},{"name":"no id"}]})"));
  Value c = load();
  EXPECT_EQ(c["connections"][0]["key_ref"], "conn-1");
  // With neither a reference nor an id there is nothing to fall back on.
  EXPECT_TRUE(c["connections"][1]["key_ref"].is_null());
  ASSERT_TRUE(save_cloud_config(conn_, c));
  // Reads the raw record, because load_cloud_config would fill in the default again and hide a
  // save that had left it out.
  auto raw = workspace_database::find_record(conn_, "cloud_config", "cloud_config");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((**raw)["connections"][0]["key_ref"], "conn-1");
}

TEST_F(CloudConfig, EverySaveAdvancesTheRevision) {
  Value c = load();
  ASSERT_TRUE(save_cloud_config(conn_, c));
  // A save counts on from the revision in the document it is given and writes the new number back
  // into it. That is why saving the same c twice goes from 0 to 2.
  ASSERT_TRUE(save_cloud_config(conn_, c));
  EXPECT_EQ(load()["revision"], 2);
  EXPECT_FALSE(load()["updated_at"].get<std::string>().empty());
  // A negative number, a fraction and a text are not usable as a revision and count as 0, so the
  // save gives 1. The previously stored revision plays no part: in the first round it was 2.
  for (const char* stored : {"-1", "2.5", "\"3\""}) {
    Value d = load();
    d["revision"] = json(stored);
    ASSERT_TRUE(save_cloud_config(conn_, d));
    EXPECT_EQ(load()["revision"], 1) << stored;
  }
}

TEST(CloudServiceAddress, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* address;
    const char* error;  // empty: accepted
  };
  // A bare "?" or "#" with nothing after it is refused just as a full query is. An address without
  // a scheme gets the same message as an empty one, while a scheme other than HTTP or HTTPS gets
  // its own.
  for (const auto& c : std::vector<Case>{
           {"https://api.example.com/v1", ""},
           {"https://api.example.com:8443", ""},
           {"http://localhost", ""},
           {"http://127.0.0.1:11434/v1", ""},
           {"http://[::1]:8080", ""},
           {"http://LOCALHOST:9", ""},
           {"http://api.example.com", "Remote cloud addresses must use HTTPS. HTTP is allowed only for loopback test services."},
           {"http://10.0.0.1", "Remote cloud addresses must use HTTPS. HTTP is allowed only for loopback test services."},
           {"https://user:pw@api.example.com", "Do not put credentials in the service address. Use the key field."},
           {"https://user@api.example.com", "Do not put credentials in the service address. Use the key field."},
           {"https://api.example.com/v1?", "The service address must not contain a query or fragment"},
           {"https://api.example.com/v1#", "The service address must not contain a query or fragment"},
           {"https://api.example.com/v1?a=1", "The service address must not contain a query or fragment"},
           {"ftp://files.example.com", "Use an HTTPS service address"},
           {"api.example.com", "Enter a complete service address, including https://"},
           {"", "Enter a complete service address, including https://"},
       }) {
    auto r = validate_service_address(c.address);
    // Acceptance becomes an empty text, so an address that is wrongly accepted fails the
    // comparison as well.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.address;
  }
}

// The host is put in lower case and a missing port is filled in from the scheme, 443 for https.
// Addresses that differ only in path or letter case therefore share an origin, while port 444
// makes another.
TEST(CloudServiceAddress, OriginNamesSchemeHostAndPort) {
  EXPECT_EQ(service_origin("https://API.example.com/v1").value(), (Origin{"https", "api.example.com", "443"}));
  EXPECT_EQ(service_origin("http://127.0.0.1:8080").value(), (Origin{"http", "127.0.0.1", "8080"}));
  EXPECT_NE(service_origin("https://api.example.com").value(), service_origin("https://api.example.com:444").value());
}

// The model m1 is complete, with "summary" verified and "chat" failed. The model m2 points to a
// connection, c2, that is not in the list. The approval for "summary" carries the current
// revisions of c1 and m1, so it matches until a test alters one side.
Value config_with_model() {
  return json(R"({"revision":5,
    "connections":[{"id":"c1","name":"Work","protocol":"openai-chat","base_url":"https://a.example","key_ref":"conn-x","revision":"r1"}],
    "models":[{"id":"m1","connection_id":"c1","model_id":"gpt","name":"GPT","revision":"mr1",
               "capabilities":["summary","chat"],"verified":{"summary":{"state":"verified"},"chat":{"state":"failed"}}},
              {"id":"m2","connection_id":"c2","model_id":"x"}],
    "authorization":{"summary":true},
    "authorization_destinations":{"summary":{"connection_id":"c1","connection_revision":"r1","model_id":"m1",
                                             "provider_model_id":"gpt","model_revision":"mr1"}}})");
}

TEST(CloudLookups, ResolveASelectionAndItsPublicView) {
  const Value config = config_with_model();
  auto resolved = build_resolved_model(config, json(R"({"model_id":"m1","source":"global"})"));
  ASSERT_TRUE(resolved) << resolved.error().message;
  // Two ids travel together: internal_model_id is the configuration's "m1" and model_id is the
  // provider's "gpt". The result still holds key_ref, so it has to pass through
  // clone_resolved_model before it is shown.
  EXPECT_EQ(*resolved, json(R"({"connection_id":"c1","connection_revision":"r1","key_ref":"conn-x",
    "internal_model_id":"m1","model_revision":"mr1","model_id":"gpt","model_name":"GPT","protocol":"openai-chat",
    "base_url":"https://a.example","selection_source":"global","config_revision":5})"));
  Value with_policy = *resolved;
  // build_resolved_model does not set this member, so it is added by hand to show that the public
  // view drops it.
  with_policy["redaction_policy"] = Value::object();
  const Value view = clone_resolved_model(with_policy);
  EXPECT_FALSE(view.contains("key_ref"));
  EXPECT_FALSE(view.contains("redaction_policy"));
  // The three failures follow the chain: an id that is not text, an id that matches no model, and
  // a model whose connection is missing.
  EXPECT_EQ(build_resolved_model(config, json(R"({"model_id":1})")).error().message, kResolvedModelMissing);
  EXPECT_EQ(build_resolved_model(config, json(R"({"model_id":"nope"})")).error().message, kModelGone);
  EXPECT_EQ(build_resolved_model(config, json(R"({"model_id":"m2"})")).error().message, kConnectionGone);
}

// Both conditions must hold. For m1, "chat" is declared but its state is "failed"; in the literal
// below, "embeddings" has the state "verified" but is missing from the capabilities.
TEST(CloudLookups, VerificationNeedsStateAndDeclaredCapability) {
  const Value config = config_with_model();
  const Value model = find_model(config, "m1").value();
  EXPECT_TRUE(is_capability_verified(model, "summary"));
  EXPECT_FALSE(is_capability_verified(model, "chat"));
  EXPECT_FALSE(is_capability_verified(json(R"({"verified":{"embeddings":{"state":"verified"}},"capabilities":[]})"), "embeddings"));
  EXPECT_TRUE(find_verified_model(config, "m1", "summary"));
  EXPECT_FALSE(find_verified_model(config, "m1", "chat"));
  EXPECT_EQ(attach_connection_name(model, config["connections"])["connection_name"], "Work");
  // A model whose connection is missing gets an empty name and not an error.
  EXPECT_EQ(attach_connection_name(config["models"][1], config["connections"])["connection_name"], "");
  EXPECT_EQ(position_by_id(config["models"], "m2").index, 1u);
  EXPECT_FALSE(position_by_id(config["models"], "zz").found);
  // On a miss the index equals the length of the list, here 2, so it must not be used before
  // checking found.
  EXPECT_EQ(position_by_id(config["models"], "zz").index, 2u);
}

// An approval covers one capability and one exact destination. "chat" is refused for the very
// destination that "summary" may use.
TEST(CloudLookups, AuthorisationFollowsTheDestinationRevisions) {
  Value config = config_with_model();
  const Value destination = build_resolved_model(config, json(R"({"model_id":"m1","source":"global"})")).value();
  EXPECT_TRUE(is_destination_authorized(config, "summary", destination));
  EXPECT_FALSE(is_destination_authorized(config, "chat", destination));
  Value edited = destination;
  // The approval was given for revision "r1", so the same connection at "r2" no longer matches.
  edited["connection_revision"] = "r2";
  EXPECT_FALSE(is_destination_authorized(config, "summary", edited));
  // Both sides hold the number 1 and would compare equal, yet the answer is no: a revision counts
  // only when it is text.
  Value numbers = config;
  numbers["authorization_destinations"]["summary"]["connection_revision"] = 1;
  Value numbered = destination;
  numbered["connection_revision"] = 1;
  EXPECT_FALSE(is_destination_authorized(numbers, "summary", numbered));
}

TEST(CloudLookups, RemovingAConnectionDropsExactlyItsModels) {
  const Value config = json(R"({"connections":[{"id":"a"},{"id":"b"}],
    "models":[{"id":"1","connection_id":"a"},{"id":"2","connection_id":"b"},{"connection_id":"a"},{"id":"3","connection_id":"b"}]})");
  const ConnectionRemoval r = remove_connection_lists(config, "a");
  EXPECT_EQ(r.connections, json(R"([{"id":"b"}])"));
  EXPECT_EQ(r.models, json(R"([{"id":"2","connection_id":"b"},{"id":"3","connection_id":"b"}])"));
  // The model of "a" without an id leaves the list too, but it has no id to report, so only "1"
  // appears here.
  EXPECT_EQ(r.removed_model_ids, std::vector<std::string>{"1"});
}

// A model of the connection without a text id names no model: nothing is cleared under "".
TEST(CloudLookups, TheModelsOfAConnectionAreThoseWithATextId) {
  // Of the four models of "a", the one without an id and the one with the number 7 are passed
  // over. The model "4" names no connection and so belongs to none.
  const Value config = json(R"({"models":[{"id":"1","connection_id":"a"},{"connection_id":"a"},{"id":7,"connection_id":"a"},
    {"id":"2","connection_id":"b"},{"id":"3","connection_id":"a"},{"id":"4"}]})");
  EXPECT_EQ(model_ids_of_connection(config, "a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(model_ids_of_connection(config, "c"), std::vector<std::string>{});
  // A "models" member that is not a list counts as having no models.
  EXPECT_EQ(model_ids_of_connection(json(R"({"models":{}})"), "a"), std::vector<std::string>{});
}

}  // namespace
}  // namespace cloud_ai
