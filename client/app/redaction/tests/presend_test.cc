/*
 * Follows outgoing text through local protection before it is sent to a cloud model. A policy is
 * built from the stored recording, then a send checks its input, finds private values, replaces
 * them and records new speaker labels in the plan, so later sends reuse them. The tests share one
 * writer and one recording per fixture, and several depend on an earlier send or on a policy built
 * before the stored data changed. The last test calls the label functions without a database.
 */
#include "redaction/presend.h"

#include <gtest/gtest.h>

#include "privacy_model_support.h"
#include "redaction/plan.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

class Presend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    ASSERT_TRUE(create_plan_table(*conn));
    // The writer takes over the connection, so from here on the tests reach the database through
    // it.
    writer_ = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
    save_memo(json(R"({"id":"m","title":"t","segments":[{"id":12,"text":"Dana said hello","speaker":"SPEAKER_01","start":3.5},
                                                        {"id":13,"text":"Lee here","speaker":"SPEAKER_02","start":5}]})"));
  }
  void save_memo(const Value& memo) {
    // The helpers hold the writer's lock only for their own scope, so it is free again when a send
    // receives the writer.
    auto g = workspace_database::lock_writer(*writer_);
    ASSERT_TRUE(workspace_database::save_record(g.guard.connection(), "memo", memo));
  }
  Value policy(const Value& preferences = Value::object()) {
    auto g = workspace_database::lock_writer(*writer_);
    auto p = build_presend_policy(g.guard.connection(), "m", preferences);
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return p.value_or(Value());
  }
  Value plan() {
    auto g = workspace_database::lock_writer(*writer_);
    return load_plan(g.guard.connection(), "m").value();
  }
  void store_plan(const Value& input) {
    auto g = workspace_database::lock_writer(*writer_);
    auto saved = save_plan(g.guard.connection(), "m", input);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }
  core::Result<Value> send(const std::vector<Value>& surfaces, const Value& pol, const PrivacyModelHost* host = nullptr) {
    // The input points at the recording and the policy, so both must outlive the call. Without a
    // host, only checks that need no model can run.
    PresendInput in{&recording_, surfaces, &pol, false};
    return presend_redact(host, *writer_, in);
  }
  std::string text_of(const core::Result<Value>& r, size_t i = 0) {
    // Returns the error as text, so a failed send shows its message in the comparison instead of
    // reading a missing result.
    if (!r) return "error: " + r.error().message;
    return r->at("surfaces")[i]["text"].get<std::string>();
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  // Repeats the stored segments and adds the speaker names, which the saved memo does not have. A
  // test can change one side and leave the other as it was.
  Value recording_ = json(R"({"id":"m","source_segments":[{"id":12,"text":"Dana said hello","speaker":"SPEAKER_01","start":3.5},
                                                          {"id":13,"text":"Lee here","speaker":"SPEAKER_02","start":5}],
                             "speaker_names":{"SPEAKER_01":"Dana","SPEAKER_02":"Lee"}})");
};

Value outbound(std::string_view key, std::string_view text, std::string_view kind = "") {
  Value s{{"key", std::string(key)}, {"text", std::string(text)}};
  // Leaves the member out when no kind is given, instead of sending an empty one.
  if (!kind.empty()) s["kind"] = std::string(kind);
  return s;
}

TEST_F(Presend, RefusesBeforeDetection) {
  const Value pol = policy();
  EXPECT_EQ(send({}, pol).error().message, "There is no text to protect before sending");
  Value no_id = recording_;
  no_id["id"] = "";
  PresendInput in{&no_id, std::vector<Value>{outbound("q", "x")}, &pol, false};
  EXPECT_EQ(presend_redact(nullptr, *writer_, in).error().message, "Recording identity is missing");
  EXPECT_TRUE(send({outbound("q", std::string(60'000, 'x'))}, pol).has_value());
  EXPECT_EQ(send({outbound("q", std::string(60'001, 'x'))}, pol).error().message,
            "The text is too large to protect before sending");
  // The two texts add up to 60,000, a size accepted for a single text, yet they are refused. The
  // total therefore counts something besides the texts themselves.
  EXPECT_EQ(send({outbound("a", std::string(30'000, 'x')), outbound("b", std::string(30'000, 'x'))}, pol).error().message,
            "The text is too large to protect before sending");
  Value old = pol;
  old["version"] = "presend-v1";
  // Stores a plan first, so the comparison after the refused send would show any write to it.
  store_plan(Value::object());
  const Value before = plan();
  EXPECT_EQ(send({outbound("q", "Dana")}, old).error().message,
            "The submitted privacy policy is unavailable; this send step was blocked");
  EXPECT_EQ(plan(), before);
}

TEST_F(Presend, SpeakersKeepTheirLabelAcrossSends) {
  const Value pol = policy();
  // The name occurs in two roles. In the speaker position it gets a stable label, while inside the
  // spoken text it is simply hidden, because nobody has confirmed who is meant there.
  auto first = send({outbound("excerpt:12", "[S12] (Dana) 3.5s: Dana said hello\n"), outbound("question", "mail dana@x.org")}, pol);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(text_of(first), "[S12] (Person 1) 3.5s: [redacted] said hello\n");
  EXPECT_EQ(text_of(first, 1), "mail [redacted]");
  // Counts the speaker label, the name in the speech and the mail address.
  EXPECT_EQ((*first)["replaced"], 3);
  EXPECT_EQ((*first)["categories"], json(R"(["contact.email","person"])"));
  EXPECT_EQ((*first)["status"], "partial");
  EXPECT_EQ((*first)["policy_hash"], pol["hash"]);
  EXPECT_EQ((*first)["model"]["status"], "not-configured");
  EXPECT_EQ((*first)["coverage"]["model_checked"], false);
  // The notes are checked by position, so adding one ahead of these two shifts the indexes.
  const Value notes = (*first)["coverage"]["notes"];
  EXPECT_EQ(notes[3], "Detected text language(s): en.");
  EXPECT_EQ(notes[4], "No local privacy model is selected, so model-only categories (for example names absent from your "
                      "speaker list) are not automatically checked.");

  auto again = send({outbound("excerpt:12", "[S12] (Dana) 3.5s: hi\n"), outbound("excerpt:13", "[S13] (Lee) 5.0s: Lee here\n")}, pol);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(text_of(again), "[S12] (Person 1) 3.5s: hi\n");
  EXPECT_EQ(text_of(again, 1), "[S13] (Person 2) 5.0s: [redacted] here\n");
  // The repeated speaker used no new number: one label for each of the two speakers leaves the
  // counter at 2.
  EXPECT_EQ(plan()["counters"]["person"], 2);
  EXPECT_EQ(plan()["automatic_pseudonyms"]["groups"].size(), 2u);
}

TEST_F(Presend, ConfirmedSourceOccurrenceGetsTheEntitysPseudonym) {
  // The reviewer confirmed the "Dana" of segment 12's text as one shared identity.
  const std::u32string seg = chars_of("Dana said hello");
  // The id must be built just as the policy builds it, from the source key, category, text,
  // surrounding context and ordinal. The range 0 to 4 is the name at the start of the segment.
  const std::string id = occurrence_id("transcript:txt#seg:0:12", "person", "Dana", context_window(seg, 0, 4), 0);
  // No scope is given, so the occurrence id limits the decision to that one place. Saving it takes
  // the label with number 1.
  store_plan(Value{{"entities", Value::array({Value{{"id", "e1"}, {"category", "person"}, {"action", "pseudonym"},
                                                    {"values", Value::array({"Dana"})}, {"occurrence_ids", Value::array({id})}}})}});
  const Value pol = policy();
  ASSERT_EQ(pol["source_occurrences"].size(), 1u);
  EXPECT_EQ(pol["source_occurrences"][0]["start"], 0);
  EXPECT_EQ(pol["source_occurrences"][0]["pseudonym"], "Person 1");
  // The speaker and the confirmed entity are separate identities even though the name is the same,
  // so the speaker gets the next number.
  auto r = send({outbound("excerpt:12", "[S12] (Dana) 3.5s: Dana said hello\n")}, pol);
  EXPECT_EQ(text_of(r), "[S12] (Person 2) 3.5s: Person 1 said hello\n");
  // An edited segment no longer confirms the occurrence: it is hidden.
  save_memo(json(R"({"id":"m","title":"t","segments":[{"id":12,"text":"Dana said hi","speaker":"SPEAKER_01","start":3.5}]})"));
  EXPECT_TRUE(policy()["source_occurrences"].empty());
  // The hash follows the policy's content, so the edited segment yields a different one.
  EXPECT_NE(policy()["hash"], pol["hash"]);
}

TEST_F(Presend, GeneratedLabelsAreNotRedactedAgain) {
  const Value pol = policy();
  // This send gives the speaker the label "Person 1", which the generated answers below then
  // quote.
  ASSERT_TRUE(send({outbound("excerpt:12", "[S12] (Dana) 3.5s: x\n")}, pol).has_value());
  Value with_term = pol;
  // The first term lies inside the label, and the second starts with the label but runs past its
  // end.
  with_term["custom_terms"] = Value::array({"Person", "Person 1 wrote"});
  auto r = send({outbound("answer", "Person 1 wrote to Person", "generated")}, with_term);
  // "Person" inside the label stays; the longer term reaching beyond it is hidden, and so is the lone word.
  EXPECT_EQ(text_of(r), "[redacted] to [redacted]");
  auto plain = send({outbound("answer", "Person 1 said", "generated")}, with_term);
  EXPECT_EQ(text_of(plain), "Person 1 said");
}

TEST_F(Presend, PseudonymOverlappingAHiddenValueBlocksTheSend) {
  Value pol = policy();
  // The same four characters are now claimed twice: the speaker label wants a pseudonym and the
  // custom term wants the value hidden. Neither wins, and the send stops.
  pol["custom_terms"] = Value::array({Value{{"category", "organization"}, {"value", "Dana"}}});
  auto r = send({outbound("excerpt:12", "[S12] (Dana) 3.5s: x\n")}, pol);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "Two redaction ranges overlap with different replacements. Adjust the overlapping choices and preview again.");
  EXPECT_FALSE(plan().contains("automatic_pseudonyms"));  // nothing written
}

TEST_F(Presend, DeletedMemoIsRefused) {
  const Value pol = policy();
  // The policy and the recording passed in still show no deletion, so the send has to look at the
  // stored record itself.
  save_memo(json(R"({"id":"m","title":"t","deleted_at":"2026-01-01T00:00:00+00:00"})"));
  EXPECT_EQ(send({outbound("q", "Dana")}, pol).error().message, "This recording was deleted; this send step was blocked");
}

TEST_F(Presend, ModelChunksAndFailClosed) {
  vtest::TempDir llm_dir;
  // The answers are served in order: a find, a server error, then an empty result.
  summary_test::FakeLlmServer llm(llm_dir, Value::array({redaction_test::chat_answer(R"({"candidates":[{"category":"person","text":"Zoe"}]})"),
                                                         json(R"({"status":500})"),
                                                         redaction_test::chat_answer(R"({"candidates":[]})")}));
  redaction_test::ScriptedHost scripted;
  scripted.base = redaction_test::base_of(llm);
  const PrivacyModelHost host = scripted.host();
  const Value pol = policy(json(R"({"redaction_model":"qwen3-8b"})"));
  EXPECT_EQ(pol["preferences"]["redaction_model"], "qwen3-8b");
  // A blank model name is treated as no selection.
  EXPECT_TRUE(policy(json(R"({"redaction_model":"  "})"))["preferences"]["redaction_model"].is_null());
  // 4 + 24,996 = 25,000 characters, which is more than two chunks of 12,000 can hold.
  std::string text = "Zoe " + std::string(24'996, 'x');
  // One failed chunk blocks the whole send, although the first chunk was answered properly.
  auto blocked = send({outbound("q", text)}, pol, &host);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message,
            "Local privacy processing failed; this send step was blocked. Earlier steps may already have sent text; "
            "inspect the run history. Check the privacy model in Settings.");
  const Value requests = llm.requests();
  ASSERT_EQ(requests.size(), 2u);  // the third chunk never ran
  // Measured in code points, not bytes.
  EXPECT_EQ(chars_of(json(requests[0]["body"].get<std::string>())["messages"][1]["content"].get<std::string>()).size(), 12'000u);

  auto ran = send({outbound("q", "Zoe met Ann")}, pol, &host);  // the script's last answer repeats
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ((*ran)["model"]["status"], "ran");
  EXPECT_EQ((*ran)["coverage"]["model_checked"], true);
  // The status stays "partial" even after the model has run without an error.
  EXPECT_EQ((*ran)["status"], "partial");
}

TEST_F(Presend, CloudWrapperChecksEveryField) {
  const Value pol = policy();
  std::vector<Value> surfaces{outbound("question", "call 555-123-4567 now")};
  PresendInput in{&recording_, surfaces, &pol, false};
  // This entry point requires a host, unlike the direct call, which accepts null. An empty host is
  // enough below because no model is selected.
  EXPECT_EQ(protect_memo_for_cloud(nullptr, writer_.get(), in).error().message,
            "The application is not available for local pre-send processing");
  const PrivacyModelHost host;
  auto sent = protect_memo_for_cloud(&host, writer_.get(), in);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(sent->texts.at("question"), "call [redacted] now");
  EXPECT_EQ(sent->metadata["enabled"], true);
  EXPECT_EQ(sent->metadata["policy_hash"], pol["hash"]);
  EXPECT_TRUE(sent->metadata["privacy_model"].is_null());
  // Results are looked up by key, so a surface without one cannot be returned and is refused.
  std::vector<Value> keyless{Value{{"text", "x"}}};
  PresendInput bad{&recording_, keyless, &pol, false};
  EXPECT_EQ(protect_memo_for_cloud(&host, writer_.get(), bad).error().message,
            "Pre-send text processing returned an invalid field");
}

TEST(PresendPseudonyms, CloudLabels) {
  Value plan = json(R"({"entities":[{"id":"e1","pseudonym":"Person 4"},{"id":"e2","pseudonym":"Person 2"},
                                    {"id":"e3","pseudonym":"Person 2"}],"counters":{"person":2}})");
  // Counters and groups are copies that the calls update, and each call builds on the ones before
  // it.
  Value counters = plan["counters"], groups = Value::object();
  // The counter says 2, but an entity already holds number 4, so numbering goes on at 5 and does
  // not fill the gap at 3.
  EXPECT_EQ(resolve_cloud_pseudonym(plan, counters, groups, "person", "speaker:S1", std::nullopt), "Person 5");
  EXPECT_EQ(counters["person"], 5);
  // The identity is found in the groups, so its label returns and no number is used.
  EXPECT_EQ(resolve_cloud_pseudonym(plan, counters, groups, "person", "speaker:S1", std::nullopt), "Person 5");
  // The category is part of the identity, so the same speaker starts a separate series here.
  EXPECT_EQ(resolve_cloud_pseudonym(plan, counters, groups, "custom", "speaker:S1", std::nullopt), "Custom term 1");
  // Requested label held by another entity too: a fresh number.
  EXPECT_EQ(resolve_cloud_pseudonym(plan, counters, groups, "person", "entity:e2", std::string("Person 2")), "Person 6");
  Value solo = json(R"({"entities":[{"id":"e1","pseudonym":"Person 2"}]})");
  Value c2 = Value::object(), g2 = Value::object();
  // Only the asking entity holds the requested label, so it may keep it.
  EXPECT_EQ(resolve_cloud_pseudonym(solo, c2, g2, "person", "entity:e1", std::string("Person 2")), "Person 2");
  EXPECT_EQ(resolve_cloud_pseudonym(solo, c2, g2, "nope", "speaker:S", std::nullopt), "Item 1");
  // The group key is a hash of this exact JSON text. Changing the tag, the order or the spacing
  // would make stored labels impossible to find.
  const std::string key = sha256_hex(R"(["cloud-identity-v2","person","entity:e1"])");
  EXPECT_EQ(g2[key], json(R"({"category":"person","identity_id":"entity:e1","label":"Person 2"})"));
  EXPECT_EQ(numbered_label("person", "Person 07"), 7u);
  // A plus sign and leading zeros are accepted, while a minus sign, an empty number or trailing
  // letters give no number.
  EXPECT_EQ(numbered_label("person", "Person +7"), 7u);
  EXPECT_FALSE(numbered_label("person", "Person -7"));
  EXPECT_FALSE(numbered_label("person", "Person "));
  EXPECT_FALSE(numbered_label("person", "Person 7a"));
}

}  // namespace
}  // namespace redaction
