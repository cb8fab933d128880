// The settings route (defaults, ordered validation, the expected_* guards, what is stored), the
// status route and the what's-new routes.
#include <memory>
#include <vector>

#include "service_fixture.h"

#include "core/fs.h"
#include "diagnostic_bridge/report_consent.h"

#include "workspace/settings_route.h"
#include "workspace/status_route.h"
#include "workspace/whats_new_state.h"
#include "workspace_database/writer.h"

namespace wstest {
namespace {

// Puts fixed model rules in place of the real ones: small-q5_1 is the one batch model that counts
// as downloaded, and local-llm the one answer model that is accepted. The catalog is shared by the
// process, so the destructor sets the default again for the tests that follow.
class Settings : public ServiceFixture {
 protected:
  Settings() {
    // Starts from the default catalog, so that whatever is not replaced below keeps its normal
    // rule.
    workspace::SettingsCatalog c = workspace::default_settings_catalog();
    // A fixed locale keeps the results independent of the machine's language.
    c.current_locale = [] { return std::string("en"); };
    c.validate_batch_model_choice = [](std::string_view id) -> core::Status {
      if (id == "small-q5_1") return {};
      return core::fail("Model is not downloaded");
    };
    c.usable_batch_model = [](const Json& id) { return id == "small-q5_1"; };
    c.validate_answer_model = [](std::string_view id) -> core::Status {
      if (id == "local-llm") return {};
      return core::fail("Choose a model that supports both summaries and AI Chat");
    };
    // An override of small-q5_1 is used as it is. Anything else, a missing key included, leads to
    // large-v3-turbo-q5_0, which is therefore the current model at the start of each test.
    c.effective_batch_model = [](const Json& prefs,
                                 const std::string&) -> core::Result<workspace::EffectiveBatchModel> {
      if (prefs.value("batch_model_override", Json()) == "small-q5_1")
        return workspace::EffectiveBatchModel{"small-q5_1", false};
      return workspace::EffectiveBatchModel{"large-v3-turbo-q5_0", false};
    };
    workspace::set_settings_catalog(c);
    // The settings route restarts the model check through the router's port.
    model_checks_ = fake_owner(&workspace::router::RouterPorts::model_check, Json{{"ok", true}});
  }
  ~Settings() override { workspace::set_settings_catalog(workspace::default_settings_catalog()); }

  // The row's raw text, so that tests can compare it byte for byte instead of by parsed value. The
  // lock is released on return, and a request may follow at once. Without a row the answer is
  // "none".
  std::string stored_preferences() {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    auto stmt = guard->connection().prepare(
        "SELECT payload FROM records WHERE kind='preferences' AND id='preferences'");
    auto row = stmt->step();
    return row && *row ? stmt->text(0) : "none";
  }

  // Calls of the model_check owner. The fixture is built anew for each test, so the count starts
  // at 0.
  std::shared_ptr<std::atomic<int>> model_checks_;
};

// A GET merges the defaults into its answer without writing them, which is why the row is compared
// with its text from before the first request.
TEST_F(Settings, GetFillsTheDefaultsAndStoresNothing) {
  // The open stored the Trash's retention defaults, as in the program.
  const std::string opened = stored_preferences();
  auto view = request("GET", "settings");
  ASSERT_TRUE(view) << view.error().message;
  // The value of this member is not known in advance: its type is checked, and then it is taken
  // out so that the rest can be compared as a whole.
  ASSERT_TRUE((*view)["trash_retention_since"].is_string());
  view->erase("trash_retention_since");
  const Json expected = {{"id", "preferences"},
                         {"locations", Json::array()},
                         {"templates", Json::array()},
                         {"upload_policy", "keep_both"},
                         {"ask_ai_experimental_multimodal", false},
                         {"transcription_language", "follow-interface"},
                         {"common_languages", Json::array()},
                         {"auto_transcribe", true},
                         {"auto_summarize", false},
                         {"default_summary_template", "general-summary"},
                         {"default_summary_language", "follow-interface"},
                         {"redaction_model", nullptr},
                         {"batch_model", "large-v3-turbo-q5_0"},
                         {"batch_model_override", nullptr},
                         {"batch_model_fixed", false},
                         {"batch_model_fallback", false},
                         {"trash_retention_days", 30},
                         {"diagnostic_reports", false}};
  EXPECT_EQ(*view, expected);
  EXPECT_EQ(stored_preferences(), opened);
  // A POST to this route acts as a read: the false in its body is ignored, and the answer still
  // has the default true.
  EXPECT_EQ((*request("POST", "settings", Json{{"auto_transcribe", false}}))["auto_transcribe"], true);
  EXPECT_EQ(stored_preferences(), opened);
  // Neither the GET nor the POST restarts the model check.
  EXPECT_EQ(model_checks_->load(), 0);
}

// The choice lives in a file of its own in the data folder. The answers show it as a setting, but
// the preferences row must stay the same through each change of it.
TEST_F(Settings, TheDiagnosticReportChoiceIsKeptBesideTheSdkNotInThePreferences) {
  const auto consent_file = dir_.path() / diagnostic_bridge::kReportConsentFileName;
  // A first PUT writes the defaults into the row, so a later difference could come only from the
  // consent.
  ASSERT_TRUE(request("PUT", "settings", Json{{"auto_transcribe", false}}));
  const std::string before = stored_preferences();
  auto refused = request("PUT", "settings", Json{{"diagnostic_reports", "yes"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "diagnostic_reports must be a boolean");
  // The wrong type is refused before the file is created.
  EXPECT_FALSE(std::filesystem::exists(consent_file));

  auto on = request("PUT", "settings", Json{{"diagnostic_reports", true}});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["diagnostic_reports"], true);
  EXPECT_TRUE(diagnostic_bridge::read_report_consent(dir_.path()));
  // A separate GET reads the choice back, so it was kept and not just echoed by the PUT.
  EXPECT_EQ((*request("GET", "settings"))["diagnostic_reports"], true);
  EXPECT_FALSE(core::json::parse(stored_preferences())->contains("diagnostic_reports"));
  EXPECT_EQ(stored_preferences(), before);

  // A damaged record reads as no consent.
  ASSERT_TRUE(core::fs::atomic_replace(consent_file, R"({"consent_version":1,"reports_with_content":tru)"));
  EXPECT_EQ((*request("GET", "settings"))["diagnostic_reports"], false);
  // The damaged file does not stand in the way of a new choice, which replaces it.
  auto off = request("PUT", "settings", Json{{"diagnostic_reports", false}});
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ((*off)["diagnostic_reports"], false);
  EXPECT_FALSE(diagnostic_bridge::read_report_consent(dir_.path()));
}

// A consent that cannot be written fails the PUT before anything is stored.
TEST_F(Settings, AConsentThatCannotBeWrittenLeavesTheRowAsItWas) {
  // Stores auto_transcribe as false; the refused PUT below asks for true, so a partial write would
  // show in the row.
  ASSERT_TRUE(request("PUT", "settings", Json{{"auto_transcribe", false}}));
  const std::string before = stored_preferences();
  // A folder where the consent record goes: it cannot be replaced.
  std::filesystem::create_directories(dir_.path() / diagnostic_bridge::kReportConsentFileName / "x");
  auto refused = request("PUT", "settings", Json{{"auto_transcribe", true}, {"diagnostic_reports", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, diagnostic_bridge::kReportConsentSaveFailed);
  EXPECT_EQ(stored_preferences(), before);
}

// An empty body still writes the defaults to the row. Two values are left out: auto_summarize,
// until a body names it, and batch_model, which the answer works out from the catalog.
TEST_F(Settings, AnEmptyPutStoresTheDefaultsButNotAnUnchosenAutoSummarize) {
  auto view = request("PUT", "settings", Json::object());
  ASSERT_TRUE(view) << view.error().message;
  const Json stored = *core::json::parse(stored_preferences());
  EXPECT_FALSE(stored.contains("auto_summarize"));
  EXPECT_FALSE(stored.contains("batch_model"));
  EXPECT_EQ(stored["transcription_language"], "follow-interface");
  // One accepted PUT, one restart of the model check.
  EXPECT_EQ(model_checks_->load(), 1);
  // The answer is the document as a read gives it, the unstored default included.
  EXPECT_EQ((*view)["auto_summarize"], false);
  EXPECT_EQ(*view, *request("GET", "settings"));
  // The same false as the default, but now chosen by the body, so it is stored.
  ASSERT_TRUE(request("PUT", "settings", Json{{"auto_summarize", false}}));
  EXPECT_EQ((*core::json::parse(stored_preferences()))["auto_summarize"], false);
}

// Each refused body must give its own text and leave the row byte for byte as it was. The first
// PUT gives the row a value, auto_transcribe false, that differs from the default and from what
// some of the bodies ask for.
TEST_F(Settings, ValidatesInOrderAndAFailedPutStoresNothing) {
  ASSERT_TRUE(request("PUT", "settings", Json{{"auto_transcribe", false}}));
  const std::string before = stored_preferences();
  // A PUT body and the exact error text expected for it.
  struct Case {
    Json body;
    std::string error;
  };
  // The texts depend on the fixture's rules: large-v3-q5_0 is not downloaded and "other" is not an
  // answer model. The list of nine languages holds "en" twice, so entries are counted before
  // repeats are removed. The expected_* cases name values that differ from the current ones, such
  // as small-q5_1 while large-v3-turbo-q5_0 is in use. Bodies that also carry a valid key show
  // that it is not stored when another one fails.
  const Case cases[] = {
      {{{"auto_transcribe", "no"}}, "auto_transcribe must be a boolean"},
      {{{"auto_summarize", 1}, {"auto_transcribe", true}}, "auto_summarize must be a boolean"},
      {{{"batch_model_override", 3}}, "Invalid model ID"},
      {{{"batch_model", "large-v3-q5_0"}}, "Model is not downloaded"},
      {{{"default_ai_model", 7}}, "Invalid AI model"},
      {{{"default_ai_model", "other"}}, "Choose a model that supports both summaries and AI Chat"},
      {{{"ask_ai_experimental_multimodal", "on"}}, "Experimental multimodal setting must be true or false"},
      {{{"transcription_language", 5}}, "Invalid language"},
      {{{"transcription_language", "xx"}}, "This language is not supported by the selected model"},
      {{{"common_languages", "en"}}, "Common languages must be a list"},
      {{{"common_languages", Json::array()}}, "Choose 1 to 8 common languages"},
      {{{"common_languages", Json::array({"en", "zh", "ja", "ko", "de", "fr", "es", "ru", "en"})}},
       "Choose 1 to 8 common languages"},
      {{{"common_languages", Json::array({"en", 3})}}, "Each common language must be a code"},
      // Every entry is a code before any is looked up.
      {{{"common_languages", Json::array({"tlh", 3})}}, "Each common language must be a code"},
      {{{"common_languages", Json::array({"en", "tlh"})}},
       "This language is not offered by any integrated transcription model"},
      {{{"default_summary_template", "none-such"}}, "Choose an available template"},
      {{{"auto_transcribe", true}, {"default_summary_language", "english"}},
       "Choose an available summary language"},
      {{{"expected_batch_model", 1}}, "Invalid expected transcription model"},
      {{{"expected_batch_model", "small-q5_1"}},
       "Transcription selection changed while preparing. Review the current model and retry."},
      {{{"expected_model_preferences", "x"}}, "Invalid expected model preferences"},
      {{{"expected_model_preferences", {{"transcription_language", "auto"}}}},
       "AI selection changed while preparing. Review the current model and retry."},
      {{{"expected_model_preferences", {{"default_ai_model", "local-llm"}}}},
       "AI selection changed while preparing. Review the current model and retry."},
      // A guard fails before the body's valid keys are applied.
      {{{"auto_transcribe", true}, {"expected_batch_model", "small-q5_1"}},
       "Transcription selection changed while preparing. Review the current model and retry."},
  };
  for (const Case& c : cases) {
    auto answer = request("PUT", "settings", c.body);
    ASSERT_FALSE(answer) << c.body.dump();
    EXPECT_EQ(answer.error().message, c.error) << c.body.dump();
    // Compared after each case, so a failure points at the body that changed the row.
    EXPECT_EQ(stored_preferences(), before) << c.body.dump();
  }
  // The one call belongs to the accepted PUT at the top; the refused ones add none.
  EXPECT_EQ(model_checks_->load(), 1);
}

// A template is chosen by its exact id and stored as sent. "Study-Notes" differs from
// "study-notes" by its capitals alone and is refused.
TEST_F(Settings, TheDefaultTemplateMayBeAnyBuiltInOne) {
  for (const char* id : {"general-summary", "study-notes", "customer-interview"}) {
    auto view = request("PUT", "settings", Json{{"default_summary_template", id}});
    ASSERT_TRUE(view) << id << ": " << view.error().message;
    EXPECT_EQ((*core::json::parse(stored_preferences()))["default_summary_template"], id);
  }
  auto unknown = request("PUT", "settings", Json{{"default_summary_template", "Study-Notes"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Choose an available template");
}

// The row is cut off in the middle of its JSON. A GET still answers, but a PUT must fail and leave
// the damaged text where it is.
TEST_F(Settings, AWriteRefusesWhenTheStoredPreferencesCannotBeRead) {
  // Reading falls back to the defaults; a write on top of that would store them over the record.
  exec("UPDATE records SET payload='{\"auto_transcribe\": false,' WHERE kind='preferences' AND id='preferences'");
  const std::string damaged = stored_preferences();
  // Proves that there was a row for the UPDATE to damage; without one the rest of the test would
  // check nothing.
  ASSERT_NE(damaged, "none");
  auto view = request("GET", "settings");
  ASSERT_TRUE(view) << view.error().message;
  // The default true, although the damaged text still says false: no part of it is used.
  EXPECT_EQ((*view)["auto_transcribe"], true);
  auto put = request("PUT", "settings", Json{{"auto_summarize", true}});
  ASSERT_FALSE(put);
  EXPECT_EQ(stored_preferences(), damaged);
  // The only PUT was refused, so the model check was not restarted.
  EXPECT_EQ(model_checks_->load(), 0);
}

// One body that touches many rules at once. Both guards hold, since large-v3-turbo-q5_0 is the
// current model and no default_ai_model is set, which matches null. The batch_model given would be
// refused by the fixture, but it is not looked at because batch_model_override is present.
TEST_F(Settings, AcceptedValuesAreStoredAsTheRulesSay) {
  auto view = request("PUT", "settings",
                      Json{{"common_languages", Json::array({"en", "en", "zh"})},
                           {"batch_model_override", nullptr},
                           {"batch_model", "large-v3-q5_0"},
                           {"expected_batch_model", "large-v3-turbo-q5_0"},
                           {"expected_model_preferences", {{"default_ai_model", nullptr}}},
                           {"default_summary_language", "简体中文"},
                           {"transcription_language", "auto"},
                           {"unknown_key", 1}});
  ASSERT_TRUE(view) << view.error().message;
  const Json stored = *core::json::parse(stored_preferences());
  // The repeated "en" is dropped, and the order of the rest is kept.
  EXPECT_EQ(stored["common_languages"], Json::array({"en", "zh"}));
  EXPECT_FALSE(stored.contains("batch_model_override"));  // the override key wins even when null
  EXPECT_FALSE(stored.contains("unknown_key"));
  EXPECT_FALSE(stored.contains("expected_batch_model"));
  EXPECT_EQ(stored["default_summary_language"], "简体中文");
  // The null override is journaled as following the default model, and "auto" as a change from
  // "follow-interface".
  EXPECT_EQ(journal_->events_named("batch_model_following").size(), 1u);
  EXPECT_EQ(journal_->events_named("transcription_language_changed").size(), 1u);

  // Without the override key, batch_model is the choice itself: small-q5_1 passes the fixture's
  // check and the answer reports it as fixed.
  auto fixed =
      request("PUT", "settings", Json{{"batch_model", "small-q5_1"}, {"default_ai_model", "local-llm"}});
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ((*fixed)["batch_model"], "small-q5_1");
  EXPECT_EQ((*fixed)["batch_model_fixed"], true);
  ASSERT_EQ(journal_->events_named("batch_model_fixed").size(), 1u);
  EXPECT_EQ(journal_->events_named("batch_model_fixed")[0].fields["model_id"], "small-q5_1");
  // The guard now names the answer model stored by the PUT before, so it holds and the language
  // change goes through.
  EXPECT_TRUE(request("PUT", "settings",
                      Json{{"expected_model_preferences", {{"default_ai_model", "local-llm"}}},
                           {"transcription_language", "ja"}}));
}

// After a PUT is stored, three owners are called once each: the selection record, the model check
// and the waiting work.
TEST_F(Settings, AStoredPutReachesTheSelectionRecordTheModelCheckAndTheWaitingWorkThroughThePorts) {
  // Shared with the owner's lambda, which the ports keep, so the list is valid for as long as
  // either uses it.
  auto selections = std::make_shared<std::vector<Json>>();
  ports_->record_model_selection = [selections](Json values) -> core::Result<Json> {
    selections->push_back(std::move(values));
    return Json();
  };
  const auto resumed = fake_owner(&workspace::router::RouterPorts::resume_waiting_work);
  auto view = request("PUT", "settings", Json{{"auto_transcribe", false}});
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_EQ(selections->size(), 1u);
  // The owner gets the preferences as they were stored, not the body that was sent.
  EXPECT_EQ((*selections)[0]["preferences"], *core::json::parse(stored_preferences()));
  EXPECT_EQ(model_checks_->load(), 1);
  EXPECT_EQ(resumed->load(), 1);
  // A refused PUT reaches none of them.
  ASSERT_FALSE(request("PUT", "settings", Json{{"auto_transcribe", "no"}}));
  // The numbers stand still after the refused PUT, so the owners are reached after validation and
  // not before it.
  EXPECT_EQ(selections->size(), 1u);
  EXPECT_EQ(model_checks_->load(), 1);
  EXPECT_EQ(resumed->load(), 1);
}

// A null owner is an absent one. The PUT must not depend on them: it stores the row and answers
// with the new value.
TEST_F(Settings, APutStoresAndAnswersWithItsOwnersAbsent) {
  ports_->record_model_selection = nullptr;
  ports_->model_check = nullptr;
  ports_->resume_waiting_work = nullptr;
  auto view = request("PUT", "settings", Json{{"auto_transcribe", false}});
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["auto_transcribe"], false);
  EXPECT_EQ((*core::json::parse(stored_preferences()))["auto_transcribe"], false);
}

// Three PUTs: one accepted, one refused, and one that does not name the answer model. The first
// two give one stage each, the third gives none.
TEST_F(Settings, AnAnswerModelChangeIsOneSettingsStageOfTheChainWithoutTheErrorText) {
  ASSERT_TRUE(request("PUT", "settings", Json{{"default_ai_model", "local-llm"}}));
  ASSERT_FALSE(request("PUT", "settings", Json{{"default_ai_model", "other"}}));
  EXPECT_TRUE(request("PUT", "settings", Json{{"auto_transcribe", true}}));  // no stage without the key
  // journal_ belongs to this test alone, so these lists hold no stages from other tests.
  const auto begun = journal_->events_named("stage_begin");
  const auto ended = journal_->events_named("stage_end");
  ASSERT_EQ(begun.size(), 2u);
  ASSERT_EQ(ended.size(), 2u);
  // Begin and end are paired by position, and the shared span_id confirms that they belong
  // together.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(begun[i].module, "chain");
    EXPECT_EQ(ended[i].module, "chain");
    EXPECT_EQ(begun[i].fields["stage"], "settings");
    EXPECT_EQ(ended[i].fields["setting_id"], "default_ai_model");
    EXPECT_EQ(ended[i].fields["span_id"], begun[i].fields["span_id"]);
  }
  // Each PUT opens a span of its own, even for the same setting.
  EXPECT_NE(begun[0].fields["span_id"], begun[1].fields["span_id"]);
  EXPECT_EQ(ended[0].fields["outcome"], "success");
  EXPECT_EQ(ended[0].fields["model_id"], "local-llm");
  for (const auto& e : ended) EXPECT_TRUE(e.fields["elapsed_ms"].is_number_unsigned()) << e.fields.dump();
  // A failure closes the span with its outcome and reason code, never with its text.
  EXPECT_EQ(ended[1].fields["outcome"], "failed");
  EXPECT_EQ(ended[1].fields["reason_code"], "other");
  EXPECT_FALSE(ended[1].fields.contains("error"));
  // The refused model is not named in the closing event either.
  EXPECT_FALSE(ended[1].fields.contains("model_id"));
}

// Follows one workspace through its states: nothing chosen, a preferences row, a PUT, and then a
// release marked as seen.
TEST_F(Settings, StatusReportsPreferencesAndTheLastSeenRelease) {
  ports_->ai_status = [](Json) -> core::Result<Json> {
    return Json{{"asr", true}, {"model", "yes"}};
  };
  auto fresh = request("GET", "status");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ((*fresh)["profile"], "local");
  // Only a true boolean counts as a running service: the "yes" of model becomes false, and
  // understanding, which the owner left out, is false as well.
  EXPECT_EQ((*fresh)["services"], (Json{{"asr", true}, {"model", false}, {"understanding", false}}));
  EXPECT_EQ((*fresh)["preferences_exist"], false);
  EXPECT_TRUE((*fresh)["whats_new_last_seen_version"].is_null());
  EXPECT_EQ((*fresh)["app_version"], "0.2.1");
  EXPECT_EQ((*fresh)["data_dir"], dir_.path().string());
  EXPECT_EQ((*fresh)["data_location_unavailable"], false);
  EXPECT_TRUE((*fresh)["pending_data_dir"].is_null());

  // Writing the row directly is not enough for preferences_exist. It turns true after the PUT
  // below, even though that PUT has an empty body.
  write_record("preferences", Json{{"id", "preferences"}, {"auto_transcribe", true}});
  EXPECT_EQ((*request("GET", "status"))["preferences_exist"], false);
  ASSERT_TRUE(request("PUT", "settings", Json::object()));
  EXPECT_EQ((*request("GET", "status"))["preferences_exist"], true);

  // A version needs three numeric parts: "1.2" has two, and "1.2.3b" ends in a letter. Each
  // refusal leaves its own event.
  EXPECT_EQ(request("PUT", "whats-new/seen", Json{{"version", "1.2"}}).error().message,
            "Invalid build version");
  EXPECT_EQ(request("PUT", "whats-new/seen", Json{{"version", "1.2.3b"}}).error().message,
            "Invalid build version");
  EXPECT_EQ(journal_->events_named("seen_rejected").size(), 2u);
  EXPECT_EQ(*request("PUT", "whats-new/seen", Json{{"version", "0.2.1"}}),
            (Json{{"last_seen_version", "0.2.1"}}));
  // Marking the same release again is accepted and journaled again, hence two events.
  ASSERT_TRUE(request("PUT", "whats-new/seen", Json{{"version", "0.2.1"}}));
  EXPECT_EQ(journal_->events_named("seen_written").size(), 2u);
  EXPECT_EQ((*request("GET", "status"))["whats_new_last_seen_version"], "0.2.1");
}

// The route is called directly with facts made here, so that the pending folder can hold bytes a
// test could not easily put there through the application.
TEST_F(Settings, StatusRefusesAPendingFolderThatIsNotUtf8RatherThanNamingAnotherOne) {
  workspace::LocationFacts facts;
  // The single byte e9 is not valid UTF-8 at the end of a text. The second path spells the same
  // letter as the two bytes c3 a9 and is accepted.
  facts.pending_dir = std::string("/media/caf\xe9");
  const workspace::StatusSources sources{.ai_status = [] { return core::Result<Json>(Json::object()); },
                                         .app_version = "0.2.1"};
  auto status = workspace::route_status(sources, *ws_, facts);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "JSON error: path contains invalid UTF-8 characters");
  facts.pending_dir = "/media/caf\xc3\xa9";
  ASSERT_TRUE(workspace::route_status(sources, *ws_, facts));
}

// Four states of the row are read in turn: absent, a number where text belongs, text that is not
// JSON, and a proper version. The first three give an empty answer and not an error.
TEST_F(Settings, TheWhatsNewReaderTreatsDamagedContentAsNothingSeen) {
  // Each call locks the writer and releases it on return, so that exec can take the lock between
  // two reads. The star would fail on an error, so damaged content must come back as a good result
  // without a value.
  auto read = [&] {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    return *workspace::read_whats_new_seen_version(guard->connection());
  };
  EXPECT_FALSE(read());
  exec("INSERT INTO records(id,kind,payload) VALUES('state','whats_new','{\"last_seen_version\": 3}')");
  EXPECT_FALSE(read());
  exec("UPDATE records SET payload='not json' WHERE id='state'");
  EXPECT_FALSE(read());
  exec("UPDATE records SET payload='{\"id\":\"state\",\"last_seen_version\":\"0.2.1\"}' WHERE id='state'");
  // The reader recovers as soon as the content is valid; the earlier damage leaves no trace.
  EXPECT_EQ(read(), "0.2.1");
}

}  // namespace
}  // namespace wstest
