/*
 * Checks the cloud summary from transcript to stored document, first as pure functions and then
 * end to end. Segments become text items, items are packed into bounded parts, a part becomes one
 * chat request, and several notes are combined in rounds until one remains or the rounds stop. The
 * end-to-end tests save a memo, make a plan, build a request around it and run
 * generate_cloud_summary against the fixture's scripted server. They then compare the document,
 * the recorded request bodies and the stored run, which has to tell the truth about failed and
 * cancelled runs too.
 */
#include "cloud_ai/summary.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cloud_ai/presend.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/tests/cloud_fixture.h"
#include "core/unicode.h"

namespace cloud_ai {
namespace {

using testing_fixture::chat_reply;
using testing_fixture::CloudFixture;
using vtest::json;

Value seg(int id, double start, std::string text) {
  return Value{{"id", id}, {"speaker", "s1"}, {"start", start}, {"text", std::move(text)}};
}

// Characters per part, summed over its items. Counting Unicode scalars rather than bytes matches
// the unit of the packing limit.
std::vector<size_t> part_sizes(const std::vector<SourcePart>& parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) {
    size_t n = 0;
    for (const auto& i : p) n += core::unicode::scalar_count(i.text);
    out.push_back(n);
  }
  return out;
}

TEST(CloudSummaryParts, SegmentsRenderAsKeyedLines) {
  const Value request = json(R"({"source_segments":[{"id":7,"speaker":"spk_1","start":12.34,"text":"Good morning"},
                                                     {"id":8,"speaker":"spk_2","start":60,"text":"Hi"}],
                                 "speaker_names":{"spk_1":"Speaker A"}})");
  // The start time is shown with one decimal, so 12.34 becomes 12.3s and 60 becomes 60.0s. A
  // speaker without an entry in speaker_names, here spk_2, keeps its raw ID.
  auto items = build_source_items(request);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].key, "excerpt:7");
  EXPECT_EQ((*items)[0].text, "[S7] (Speaker A) 12.3s: Good morning\n");
  EXPECT_EQ((*items)[1].text, "[S8] (spk_2) 60.0s: Hi\n");
  struct Case {
    const char* request;
    const char* error;
  };
  // A missing list and an empty one have different errors. An ID must be a non-negative integer:
  // 3.0 is refused although its value is whole, and so is -1.
  for (const Case& c : {Case{R"({})", "The transcript is missing"},
                        Case{R"({"source_segments":[]})", "No transcript is available to summarize"},
                        Case{R"({"source_segments":[{"id":3.0,"text":"x"}]})", "A transcript segment has no numeric ID"},
                        Case{R"({"source_segments":[{"id":-1,"text":"x"}]})", "A transcript segment has no numeric ID"}}) {
    auto r = build_source_items(json(c.request));
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error().message, c.error) << c.request;
  }
}

TEST(CloudSummaryParts, PackingKeepsOrderAndSplitsOnlyOverLongItems) {
  auto item = [](const char* key, size_t n) { return SourceItem{key, std::string(n, 'a')}; };
  // Items are added while the sum stays within the limit: 10000 + 10000 fits into 24000, but
  // another 5000 would make 25000 and so opens a new part. The next case shows that a part may be
  // filled to exactly 24000.
  EXPECT_EQ(part_sizes(pack_source_parts({item("a", 10000), item("b", 10000), item("c", 5000)}, 24000)),
            (std::vector<size_t>{20000, 5000}));
  EXPECT_EQ(part_sizes(pack_source_parts({item("a", 24000), item("b", 1)}, 24000)), (std::vector<size_t>{24000, 1}));
  const auto parts = pack_source_parts({item("a", 100), item("big", 50000), item("c", 200)}, 24000);
  // The 50000 characters are cut into 24000, 24000 and 2000. The last piece stays a part of its
  // own although the following 200 characters would fit beside it. Pieces get the item's key with
  // a "#" and an index from zero.
  EXPECT_EQ(part_sizes(parts), (std::vector<size_t>{100, 24000, 24000, 2000, 200}));
  EXPECT_EQ(parts[1][0].key, "big#0");
  EXPECT_EQ(parts[3][0].key, "big#2");
  // Characters, not bytes.
  EXPECT_EQ(split_by_chars("äöü€", 3), (std::vector<std::string>{"äöü", "€"}));
  EXPECT_TRUE(split_by_chars("", 3).empty());
  // The keys hold the note's index and then the piece's index within that note. The second note is
  // too long for one piece, so it yields part:1:0 and part:1:1.
  const auto labelled = label_note_pieces({"one", std::string(36001, 'b')});
  ASSERT_EQ(labelled.size(), 3u);
  EXPECT_EQ(labelled[0].key, "part:0:0");
  EXPECT_EQ(labelled[2].key, "part:1:1");
}

TEST(CloudSummaryParts, InstructionsNameTheTemplate) {
  // An empty template falls back to the name Summary with no sections. Its missing prompt leaves
  // two spaces before "Return", which the expected text below includes.
  const std::string plain = summary_instructions(json(R"({"template":{}})"));
  EXPECT_NE(plain.find("The document template is Summary (sections: ); use"), std::string::npos);
  EXPECT_NE(plain.find("headings.  Return exactly one JSON object with string fields \"title\" and \"markdown\"."),
            std::string::npos);
  const std::string named = summary_instructions(
      json(R"({"template":{"id":"meeting","name":"Meeting","sections":["Decisions",3,"Actions"],"prompt":"Be brief."}})"));
  // The number 3 in the sections list is not a string and is skipped, so only Decisions and
  // Actions are named.
  EXPECT_NE(named.find("Meeting (sections: Decisions, Actions)"), std::string::npos);
  EXPECT_NE(named.find("headings. Be brief. Return"), std::string::npos);
  // A custom template's prompt travels with each part instead.
  EXPECT_EQ(summary_instructions(json(R"({"template":{"id":"custom","prompt":"Secret plan"}})")).find("Secret plan"),
            std::string::npos);
}

TEST(CloudSummaryParts, RepliesParseFencedJsonOrKeepTheText) {
  struct Case {
    const char* reply;
    const char* title;
    const char* markdown;
    bool structured;
  };
  // The code fence is removed and the title trimmed, and a "summary" field can stand in for
  // "markdown". With an empty markdown field the whole reply is kept as plain text and its title
  // is not used, so the JSON itself becomes the note.
  for (const Case& c : {Case{"```json\n{\"title\":\" T \",\"markdown\":\"# Notes\"}\n```", "T", "# Notes", true},
                        Case{"{\"summary\":\"only summary\"}", "", "only summary", true},
                        Case{"{\"markdown\":\"\",\"title\":\"x\"}", "", "{\"markdown\":\"\",\"title\":\"x\"}", false},
                        Case{"  plain notes  ", "", "plain notes", false}}) {
    auto r = parse_summary_reply(c.reply);
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(r->title, c.title) << c.reply;
    EXPECT_EQ(r->markdown, c.markdown) << c.reply;
    EXPECT_EQ(r->structured, c.structured) << c.reply;
  }
  // Nothing is left once the fence is removed, and that is an error rather than an empty note.
  EXPECT_EQ(parse_summary_reply("```json\n```").error().message, "The service returned no summary text");
}

TEST(CloudSummaryParts, RedactionReportsMergeIntoTheRunRecord) {
  Value record = neutral_redaction_record(json(R"({"hash":"h","preferences":{"redaction_model":"m"}})"));
  merge_redaction_report(record, json(R"({"status":"partial","replaced":2,"categories":["email","phone"],
      "coverage":{"languages":["en"],"model_checked":true,"notes":["n1"]}})"));
  merge_redaction_report(record, json(R"({"status":"complete","replaced":"x","categories":["phone","name",4],
      "coverage":{"languages":["en","de"],"model_coverage_verified":false,"notes":["n1","n2"]}})"));
  // The record keeps the worse status: a later "complete" does not lift an earlier "partial". The
  // count stays at 2 because "x" is not a number. Categories and languages are merged without
  // duplicates in order of first appearance, and the category 4 is dropped. A coverage flag the
  // second report leaves out, such as model_checked, keeps its earlier value.
  EXPECT_EQ(record["status"], "partial");
  EXPECT_EQ(record["replaced"], 2);
  EXPECT_EQ(record["categories"], json(R"(["email","phone","name"])"));
  EXPECT_EQ(record["coverage"], json(R"({"languages":["en","de"],"undetermined_language":false,"model_checked":true,
      "model_coverage_verified":false,"notes":["n1","n2"]})"));
  EXPECT_EQ(record["policy_hash"], "h");
  EXPECT_EQ(record["privacy_model"], "m");
}

// Drives generate_cloud_summary with a selected cloud model and a saved memo. The usual order is
// memo(), script(), plan(), request(), generate(): plan() reads the stored memo and settings, and
// request() copies the segments held at that moment. A change to the memo, the redaction setting
// or the permission therefore has to come before the plan that should reflect it.
class CloudSummary : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // The model has to exist before the selection, which refers to it by the ID returned here.
    model_ = add_model();
    call("PUT", "cloud/selection", {{"role", "summary"}, {"mode", "cloud"}, {"model_id", model_}});
    memo(Value::array({seg(1, 1.0, "We ship on Friday. Mail dana@example.org.")}));
  }
  // Keeps the segments in the fixture as well as in the store, so that request() sends the same
  // text the saved memo holds. Revision 3 matches the source_revision there.
  void memo(Value segments) {
    segments_ = std::move(segments);
    save_memo(Value{{"id", "m"}, {"title", "Weekly sync"}, {"segments", segments_}, {"revision", 3}});
  }
  // The plan the processing service would hand the stage.
  Value plan(bool manual) {
    // Two layers are checked: the result can be an error, and a successful one can still hold no
    // cloud plan, which the message reports as "local".
    auto first = with_conn([&](storage::Connection& c) { return plan_cloud_summary(c, "m", Value::object(), true); });
    EXPECT_TRUE(first && *first) << (first ? "local" : first.error().message);
    if (!manual) return **first;
    const Value& p = **first;
    // A manual submission repeats the connection, the model and their revisions from the first
    // plan, as a user's confirmation of a reviewed destination would. Planning again with it gives
    // the manual plan.
    Value submission{{"mode", "manual"}, {"connection_id", p["connection_id"]}, {"connection_revision", p["connection_revision"]},
                     {"internal_model_id", p["internal_model_id"]}, {"model_revision", p["model_revision"]}};
    auto reviewed = with_conn(
        [&](storage::Connection& c) { return plan_cloud_summary(c, "m", Value{{"cloud_submission", submission}}, false); });
    EXPECT_TRUE(reviewed && *reviewed);
    return **reviewed;
  }
  // The wire form of one summary job around the given plan. Tests that run twice replace task_id,
  // since stored_run() looks a run up by it.
  Value request(const Value& plan) {
    return Value{{"task_id", "task-1"},   {"memo_id", "m"},          {"attempt_id", "a-1"},
                 {"operation_id", "op-1"}, {"memo_title", "Weekly sync"}, {"language", "en"},
                 {"template", json(R"({"id":"meeting","name":"Meeting","version":2,"sections":["Summary"],"prompt":"Be brief."})")},
                 {"source_segments", segments_}, {"speaker_names", json(R"({"s1":"Dana"})")}, {"source_revision", 3},
                 {"cloud_summary", plan}};
  }
  core::Result<Value> generate(const Value& req) {
    SummaryProgress progress;
    // Collects the progress texts in the order they are published. The list is not cleared between
    // runs of the same test.
    progress.publish = [this](std::string_view text) -> core::Status {
      statuses_.emplace_back(text);
      return {};
    };
    progress.span_context = Value{{"task_id", "task-1"}, {"memo_id", "m"}};
    return generate_cloud_summary(app_, req, cancel_, progress);
  }
  // Replies in order; the last one repeats.
  void script(std::vector<std::string> replies) {
    // The handler runs on a server thread, hence the lock around the counter. It owns a copy of
    // the replies, but the position is served_ in the fixture, so a second script() in one test
    // continues from the old position unless served_ is reset.
    server_.handle("POST", "/v1/chat/completions", [this, replies](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(script_mu_);
      // The index is clamped to the last reply: with two replies, the third and later requests get
      // the second one again.
      const std::string& content = replies[std::min(served_, replies.size() - 1)];
      ++served_;
      res.set_content(chat_reply(content), "application/json");
    });
  }

  std::string model_;
  Value segments_;
  std::vector<std::string> statuses_;
  std::atomic<int32_t> cancel_{0};
  std::mutex script_mu_;
  size_t served_ = 0;
};

TEST_F(CloudSummary, OnePartIsOneRequestAndADocumentWithProvenance) {
  script({R"({"title":"Ship plan","markdown":"## Summary\nFriday release."})"});
  auto doc = generate(request(plan(true)));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["id"], "task-1");
  EXPECT_EQ((*doc)["title"], "Ship plan");
  EXPECT_EQ((*doc)["markdown"], "## Summary\nFriday release.");
  EXPECT_EQ((*doc)["template_version"], 2);
  EXPECT_EQ((*doc)["quality"]["issues"],
            json(R"(["Cloud-generated document. Vesperlyn has not independently verified its meaning, attribution, completeness or language.",
                     "Full transcript was sent in 1 bounded parts; later correction handling depends on the provider's combination of those parts."])"));
  const Value& prov = (*doc)["provenance"];
  EXPECT_EQ(prov["run_id"], "task-1");
  EXPECT_EQ(prov["source_parts"], 1);
  EXPECT_EQ(prov["structured_output"], true);
  EXPECT_EQ(prov["model_id"], "fake-1");
  // The redaction record is present even with redaction off, including the hash of the policy that
  // applied.
  EXPECT_EQ(prov["redaction"]["status"], "not-enabled");
  EXPECT_TRUE(prov["redaction"].contains("policy_hash"));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Writing cloud summary \u00b7 source part 1/1"}));

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "fake-1");
  EXPECT_EQ(bodies[0]["max_tokens"], 4096);
  // The plan has no influence on the instructions, so a null one is enough to compute the expected
  // text.
  EXPECT_EQ(bodies[0]["messages"][0]["content"], summary_instructions(request(Value())));
  // Redaction off: the fields' texts joined by line feeds, in field order.
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Recording title: Weekly sync\nOutput language: en\n[S1] (Dana) 1.0s: We ship on Friday. Mail dana@example.org.\n");
  const Value run = stored_run("task-1");
  EXPECT_EQ(run["status"], "generated");
  EXPECT_EQ(run["transmission"], "sent");
  EXPECT_EQ(run["send_attempts"], 1);
  EXPECT_EQ(run["sent_responses"], 1);
  EXPECT_EQ(run["partial_notes"], json(R"(["## Summary\nFriday release."])"));
  EXPECT_EQ(run["target"]["submission"], "manual");
  // The stored target leaves out the key reference and the redaction policy. The last check goes
  // further and searches the raw database bytes for the key.
  EXPECT_FALSE(run["target"].contains("key_ref"));
  EXPECT_FALSE(run["target"].contains("redaction_policy"));
  EXPECT_EQ(database_bytes().find(testing_fixture::kPlantedKey), std::string::npos);
}

TEST_F(CloudSummary, ACustomTemplatesPromptAndAnAutomaticLanguageTravelWithEachPart) {
  script({R"({"markdown":"x"})"});
  Value req = request(plan(true));
  // Without a language the request asks for the dominant language of the transcript, spelled out
  // in words, instead of passing a code on.
  req.erase("language");
  req["template"] = json(R"({"id":"custom","name":"Mine","sections":["One"],"prompt":"List every risk."})");
  ASSERT_TRUE(generate(req));
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Recording title: Weekly sync\nOutput language: the dominant language of the source transcript, detected from "
            "the transcript segments themselves rather than the app's interface language, never the literal word \"auto\"\n"
            "List every risk.\n[S1] (Dana) 1.0s: We ship on Friday. Mail dana@example.org.\n");
  EXPECT_EQ(bodies[0]["messages"][0]["content"].get<std::string>().find("List every risk."), std::string::npos);
}

TEST_F(CloudSummary, RedactionProtectsEveryTextBeforeItLeaves) {
  // Redaction is switched on before plan() runs, because planning reads the configuration from
  // this same database.
  with_conn([](storage::Connection& c) -> core::Status {
    Value cfg = TRY(load_cloud_config(c));
    cfg["redaction"]["enabled"] = true;
    return save_cloud_config(c, cfg);
  }).value();
  script({"plain notes without json"});
  auto doc = generate(request(plan(true)));
  ASSERT_TRUE(doc) << doc.error().message;
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string sent = bodies[0]["messages"][1]["content"];
  EXPECT_EQ(sent.find("dana@example.org"), std::string::npos) << sent;
  // The harmless sentence must survive, so a redaction that simply dropped the text would not
  // pass.
  EXPECT_NE(sent.find("We ship on Friday."), std::string::npos) << sent;
  const Value& redaction = (*doc)["provenance"]["redaction"];
  EXPECT_EQ(redaction["enabled"], true);
  EXPECT_GE(redaction["replaced"].get<int64_t>(), 1);
  EXPECT_EQ(stored_run("task-1")["redaction"], redaction);
  // Unstructured: the text kept whole and the issue that says so.
  EXPECT_EQ((*doc)["markdown"], "plain notes without json");
  // The fallback title is the fixed word Summary, not the template's name Meeting or the
  // recording's title.
  EXPECT_EQ((*doc)["title"], "Summary");
  // Indexes 0 and 1 are the two general notices checked in the one-part test. The structure issue
  // and then the redaction issue follow them.
  EXPECT_EQ((*doc)["quality"]["issues"][2],
            "The service did not return the requested JSON structure; a readable unstructured response was retained.");
  // Without a local privacy model the coverage is partial, and the document says so.
  EXPECT_EQ(redaction["status"], "partial");
  ASSERT_EQ((*doc)["quality"]["issues"].size(), 4u);
  EXPECT_EQ((*doc)["quality"]["issues"][3],
            "Pre-send text redaction completed with partial coverage. The protected text was sent with the recorded "
            "replacement count; coverage is not a guarantee.");
}

// The notes asked for automatically, on the plan the processing service hands the stage: with text
// redaction switched on, no personal value of the recording, and nothing its review chose to hide,
// is in the request.
TEST_F(CloudSummary, WithRedactionOnAutomaticNotesCarryNoPersonalValue) {
  // Personal values are spread over the fields that are sent: Alice in the title and as the
  // speaker name, and Bob, a phone number and an address in the text. Bob is also covered by the
  // hide choice saved below.
  segments_ = Value::array({seg(1, 1.0, "Ring Bob on 555 1234 or mail alice@example.com.")});
  save_memo(Value{{"id", "m"}, {"title", "Sync with Alice"}, {"segments", segments_}, {"revision", 3},
                  {"speaker_names", {{"s1", "Alice"}}}});
  save_hide_choice("m", "person", "Bob");
  call("PUT", "cloud/redaction", {{"enabled", true}});
  // An automatic run needs this permission; without it generate() would fail before sending and
  // there would be no body to inspect.
  call("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", true}, {"model_id", model_}});
  script({R"({"title":"Call","markdown":"## Summary\nA call."})"});
  Value req = request(plan(false));
  EXPECT_EQ(req["cloud_summary"]["submission"], "automatic");
  // request() fills in a fixed title and speaker name, so both are replaced to match the saved
  // memo.
  req["memo_title"] = "Sync with Alice";
  req["speaker_names"] = Value{{"s1", "Alice"}};
  auto doc = generate(req);
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(chat_bodies().size(), 1u);
  // The raw body is searched, so the instructions and every other field of the request count too,
  // not only the transcript text.
  for (const auto& r : server_.requests())
    if (r.path == "/v1/chat/completions") {
      EXPECT_EQ(personal_values_in(r.body), std::vector<std::string>{}) << r.body;
    }
  EXPECT_GE((*doc)["provenance"]["redaction"]["replaced"].get<int64_t>(), 4);
}

TEST_F(CloudSummary, AFailingPreSendStepSendsNothingAndRecordsTheBlockedStage) {
  with_conn([](storage::Connection& c) -> core::Status {
    Value cfg = TRY(load_cloud_config(c));
    cfg["redaction"]["enabled"] = true;
    return save_cloud_config(c, cfg);
  }).value();
  script({R"({"markdown":"x"})"});
  app_.ports.privacy = nullptr;  // no application to run the local step
  struct Case {
    size_t text_chars;
    const char* stage;
  };
  // The two lengths lie on either side of the 24000-character part limit. A text that fits is
  // stopped at the pre-send step, while 24001 characters in one segment are stopped earlier, at
  // the redaction of the source.
  for (const Case& c : {Case{10, "pre-send-redaction"}, Case{24001, "source-redaction"}}) {
    memo(Value::array({seg(1, 1.0, std::string(c.text_chars, 'w'))}));
    Value req = request(plan(true));
    // A task ID per case gives each one its own stored run.
    req["task_id"] = std::string("task-") + c.stage;
    auto doc = generate(req);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "The application is not available for local pre-send processing");
    const Value run = stored_run(req["task_id"]);
    EXPECT_EQ(run["redaction"]["status"], "failed") << c.stage;
    EXPECT_EQ(run["redaction"]["blocked_stage"], c.stage);
    EXPECT_EQ(run["blocked_stage"], c.stage);
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["transmission"], "not-sent");
  }
  // Checked after the loop, so it covers both cases.
  EXPECT_TRUE(chat_bodies().empty());
}

TEST_F(CloudSummary, AutomaticWithoutPermissionFailsAfterTheRunExists) {
  script({R"({"markdown":"x"})"});
  // This plan records that no permission exists. Planning itself succeeds; the refusal comes from
  // generate(), once there is a run to mark as failed.
  const Value automatic = plan(false);
  EXPECT_EQ(automatic["submission"], "automatic");
  EXPECT_EQ(automatic["auto_authorized"], false);
  auto doc = generate(request(automatic));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "Automatic cloud summaries require permission for this destination");
  EXPECT_EQ(stored_run("task-1")["status"], "failed");
  EXPECT_TRUE(chat_bodies().empty());
  // With the permission granted for this destination it goes out.
  call("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", true}, {"model_id", model_}});
  // A new plan is needed because auto_authorized is fixed when the plan is made; the earlier one
  // would still say false.
  Value req = request(plan(false));
  req["task_id"] = "task-2";
  EXPECT_EQ(req["cloud_summary"]["auto_authorized"], true);
  ASSERT_TRUE(generate(req));
  EXPECT_EQ(chat_bodies().size(), 1u);
}

TEST_F(CloudSummary, LongTranscriptsAreSentInPartsAndCombined) {
  // 50,000 characters of one segment: pieces of 24,000, 24,000 and 2,000 characters.
  memo(Value::array({seg(1, 0, std::string(50000 - 19, 'x'))}));
  // Three replies for the parts and a fourth for the combining request. The 19 subtracted above is
  // the length of "[S1] (Dana) 0.0s: " plus the line feed, which brings the rendered line to
  // exactly 50000.
  script({R"({"title":"","markdown":"first"})", R"({"title":"Second title","markdown":"second"})",
          R"({"markdown":"third"})", R"({"title":"Combined","markdown":"all three"})"});
  auto doc = generate(request(plan(true)));
  ASSERT_TRUE(doc) << doc.error().message;
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 3; ++i) {
    const std::string content = bodies[i]["messages"][1]["content"];
    const std::string header = "Recording title: Weekly sync\nOutput language: en\n";
    ASSERT_TRUE(content.starts_with(header));
    // The header is plain ASCII, so its byte size equals its character count. It is sent in
    // addition to the 24000 characters and does not reduce them.
    sizes.push_back(core::unicode::scalar_count(content) - header.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{24000, 24000, 2000}));
  EXPECT_EQ(bodies[3]["messages"][0]["content"], std::string(kCombineInstructions));
  // Only the notes' markdown goes into the combining request, in part order; the title "Second
  // title" is left out.
  EXPECT_EQ(bodies[3]["messages"][1]["content"], "first\nsecond\nthird");
  EXPECT_EQ((*doc)["title"], "Combined");
  EXPECT_EQ((*doc)["markdown"], "all three");
  EXPECT_EQ((*doc)["provenance"]["source_parts"], 3);
  const Value run = stored_run("task-1");
  EXPECT_EQ(run["partial_notes"], json(R"(["first","second","third"])"));
  EXPECT_EQ(run["combined_notes"], json(R"(["all three"])"));
  EXPECT_EQ(run["reduction_round"], 1);
  EXPECT_EQ(run["send_attempts"], 4);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Writing cloud summary \u00b7 source part 1/3",
                                                 "Writing cloud summary \u00b7 source part 2/3",
                                                 "Writing cloud summary \u00b7 source part 3/3", "Combining cloud summary"}));
}

TEST_F(CloudSummary, RoundsStopWithoutProgressOrAfterEight) {
  // Two parts whose notes are too long to combine in one request.
  memo(Value::array({seg(1, 0, std::string(15000, 'x')), seg(2, 9, std::string(15000, 'y'))}));
  // A reply whose markdown has exactly n characters. The memo's two 15000-character segments do
  // not fit into one 24000-character part, which gives the two starting notes.
  auto note = [](size_t n) { return core::json::write_compact(Value{{"markdown", std::string(n, 'n')}}); };
  {
    // The combined notes never shrink: one round, then both are joined.
    script({note(20000)});
    auto doc = generate(request(plan(true)));
    ASSERT_TRUE(doc) << doc.error().message;
    // Two requests for the parts and two for the single round, in which each note is still too
    // long to share a request with the other.
    EXPECT_EQ(chat_bodies().size(), 2u + 2u);
    EXPECT_EQ((*doc)["markdown"], std::string(20000, 'n') + "\n\n---\n\n" + std::string(20000, 'n'));
    EXPECT_EQ(stored_run("task-1")["reduction_round"], 1);
  }
  // Leaves only the second run's requests to be counted below.
  server_.clear_requests();
  {
    // Shrinking every round but never to one note: eight rounds of two requests.
    std::vector<std::string> replies{note(20000), note(20000)};
    // Two equal notes per round, 100 characters shorter each time: 19900 after round one and 19200
    // after round eight. Even 19200 twice is too much for one request, so it is the limit on
    // rounds that ends the run.
    for (size_t r = 1; r <= 8; ++r) replies.insert(replies.end(), 2, note(20000 - r * 100));
    // The position is shared by successive scripts, so without this reset the second run would
    // start partway through its replies.
    served_ = 0;
    script(replies);
    Value req = request(plan(true));
    req["task_id"] = "task-2";
    auto doc = generate(req);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(chat_bodies().size(), 2u + 16u);
    EXPECT_EQ(stored_run("task-2")["reduction_round"], 8);
    EXPECT_EQ((*doc)["markdown"], std::string(19200, 'n') + "\n\n---\n\n" + std::string(19200, 'n'));
  }
}

TEST_F(CloudSummary, CancelOrTrashStopsTheRunAndKeepsEarlierNotes) {
  memo(Value::array({seg(1, 0, std::string(20000, 'x')), seg(2, 9, std::string(20000, 'y'))}));
  // The second request trashes the recording while it is in flight.
  server_.handle("POST", "/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
    // The counter is compared before it is incremented, so 1 means the second request. Its reply
    // is still valid, but the note must not be stored, which is why only one partial note is
    // expected.
    if (served_++ == 1) trash("m");
    res.set_content(chat_reply(R"({"markdown":"notes"})"), "application/json");
  });
  auto doc = generate(request(plan(true)));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "The recording or run was deleted; its result was not saved");
  Value run = stored_run("task-1");
  EXPECT_EQ(run["status"], "cancelled");
  EXPECT_EQ(run["invalidated"], true);
  EXPECT_EQ(run["partial_notes"], json(R"(["notes"])"));

  // The memo is brought back from the trash first, so that the second run can only be stopped by
  // the cancel flag.
  Value restored = load_memo("m");
  restored["deleted_at"] = nullptr;
  save_memo(restored);
  // Raised before generate(), so the run is stored as cancelled with nothing sent, unlike the
  // first run, which was stopped midway.
  cancel_.store(1);
  Value req = request(plan(true));
  req["task_id"] = "task-2";
  EXPECT_EQ(generate(req).error().message, "Processing cancelled");
  EXPECT_EQ(stored_run("task-2")["status"], "cancelled");
  EXPECT_EQ(stored_run("task-2")["transmission"], "not-sent");
}

}  // namespace
}  // namespace cloud_ai
