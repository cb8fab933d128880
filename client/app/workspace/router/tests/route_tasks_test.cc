// The mind-map request, the cloud routes, the summary and redaction routes, the export command's
// revision tasks and the assistant scope listing, over a real workspace behind the real router.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "service_fixture.h"

#include "core/journal.h"
#include "version_access/version_access.h"
#include "workspace/exports/export_command.h"
#include "workspace/exports/recording_export.h"
#include "workspace/request_handler.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/summaries_routes/summary_routes.h"
#include "workspace/tasks/route_tasks.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace wstest {
namespace {

using namespace std::chrono_literals;
namespace cr = workspace::cloud_routes;

// Records what the pipeline was asked to do.
struct SubmitSpy {
  // Guards the list, since the submit function may run on another thread than the test.
  std::mutex mu;
  std::vector<Json> calls;
};

// The summary store's members of a recording, as that store attaches them when a memo is read.
class ScopedSummaryState {
 public:
  // Copies the current hooks, replaces only load_summary_state and installs the result. The other
  // hooks keep working as before. Hooks must already be installed at this point, because the
  // pointer is dereferenced at once.
  ScopedSummaryState() : saved_(*workspace_database::neighbour_hooks()) {
    workspace_database::NeighbourHooks h = saved_;
    // The hook holds its own share of the map, not a pointer to this object, so a copy of the hook
    // that outlives the object still has valid data.
    auto members = members_;
    h.load_summary_state = [members](storage::Connection&, Json& memo) -> core::Status {
      std::lock_guard lock(members->first);
      // A memo without an entry is left as it was and the hook still reports success. Where there
      // is an entry, its members overwrite those of the same name.
      auto it = members->second.find(memo.value("id", ""));
      if (it != members->second.end())
        for (auto& [k, v] : it->second.items()) memo[k] = v;
      return {};
    };
    workspace_database::set_neighbour_hooks(std::move(h));
  }
  // Puts the saved hooks back. They are shared by the whole process, so without this a later test
  // would still see this test's summaries.
  ~ScopedSummaryState() { workspace_database::set_neighbour_hooks(saved_); }
  // Replaces the whole entry for the memo; members from an earlier call are not merged in.
  void set(const std::string& memo_id, Json m) {
    std::lock_guard lock(members_->first);
    members_->second[memo_id] = std::move(m);
  }

 private:
  workspace_database::NeighbourHooks saved_;
  std::shared_ptr<std::pair<std::mutex, std::map<std::string, Json>>> members_ =
      std::make_shared<std::pair<std::mutex, std::map<std::string, Json>>>();
};

class RouteTasks : public ServiceFixture {
 protected:
  // As a member of the derived class it is built after the ServiceFixture base and destroyed
  // before it, so the hooks are changed and put back while the base exists.
  ScopedSummaryState summary_state_;
  // Replaces the processing port with one that notes each request and gives a fixed answer. The
  // spy is shared with the port, so the test can read the calls after the requests are done.
  std::shared_ptr<SubmitSpy> spy_submit(Json answer = Json{{"id", "job-1"}}) {
    auto spy = std::make_shared<SubmitSpy>();
    ports_->submit_processing = [spy, answer](Json a_values) -> core::Result<Json> {
      std::lock_guard lock(spy->mu);
      spy->calls.push_back(a_values);
      return answer;
    };
    return spy;
  }
  // s1 has a revision and s2 has none, which lets a test see what is sent when the revision is
  // missing.
  static Json summaries() {
    return Json::array({Json{{"id", "s1"}, {"revision", 3}, {"mindmap", {{"label", "root"}}}}, Json{{"id", "s2"}}});
  }
};

TEST_F(RouteTasks, TheMindMapIsRequestedFromTheChosenSummaryAndNothingIsWritten) {
  auto spy = spy_submit();
  write_memo(memo("m", {{"revision", 7}}));
  // s2 is the selected one, so a request that ends up with s1 can only have got it from the body.
  summary_state_.set("m", Json{{"summaries", summaries()}, {"selected_summary_id", "s2"}});
  // A mind-map request only passes work on. The rows are compared at the end to show that it
  // leaves the stored memo alone.
  const std::string before = stored_rows("m");
  struct Case {
    Json body;
    std::string summary;
    uint64_t revision;
  };
  // The first case sends s1 with its revision 3. The other two name no usable summary and fall
  // back to s2, which has no revision, so 1 is sent in its place.
  const Case cases[] = {
      {Json{{"summary_id", "  s1  "}, {"style", "radial"}}, "s1", 3},  // trimmed; other members kept
      {Json{{"summary_id", "   "}}, "s2", 1},                          // blank: the selected one, no revision
      {Json::array({1, 2}), "s2", 1},                                  // not an object: an empty request
  };
  for (const Case& c : cases) {
    auto answer = request("POST", "memos/m/mindmap", c.body);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["id"], "job-1");
  }
  // The count is checked before the loop because the loop indexes three calls.
  ASSERT_EQ(spy->calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Json& call = spy->calls[i];
    EXPECT_EQ(call["action"], "mindmap");
    EXPECT_EQ(call["flag"], false);
    // The request tells the pipeline that the version access is already held and goes along with
    // the work.
    EXPECT_EQ(call["holds_version_access"], true);
    EXPECT_EQ(call["body"]["summary_id"], cases[i].summary);
    EXPECT_EQ(call["body"]["summary_revision"], cases[i].revision);
  }
  EXPECT_EQ(spy->calls[0]["body"]["style"], "radial");
  // The list [1, 2] adds nothing to the body: just summary_id and summary_revision are left.
  EXPECT_EQ(spy->calls[2]["body"].size(), 2u);
  EXPECT_EQ(stored_rows("m"), before);
}

TEST_F(RouteTasks, AMindMapWithoutAUsableSummaryIsRefusedAndReleasesItsVersionAccess) {
  auto spy = spy_submit();
  write_memo(memo("none"));
  write_memo(memo("gone"));
  // The selection names s9, but the list holds only s1 and s2. This is the case of a chosen
  // summary that has since gone, as opposed to a memo that never had one.
  summary_state_.set("gone", Json{{"summaries", summaries()}, {"selected_summary_id", "s9"}});
  // Counted before the requests, so that the last line compares with the level at the start and
  // not with a fixed zero.
  const uint64_t before = version_access::gate().active_accesses();
  auto no_summary = request("POST", "memos/none/mindmap", Json{{"summary_id", " "}});
  ASSERT_FALSE(no_summary);
  EXPECT_EQ(no_summary.error().message, workspace::kMindmapNeedsSummary);
  auto gone = request("POST", "memos/gone/mindmap");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, workspace::kMindmapSummaryGone);
  auto missing = request("POST", "memos/nobody/mindmap");
  EXPECT_EQ(missing.error().message, "Record not found");
  // Both refusals and the failed lookup must happen before the pipeline is asked.
  EXPECT_TRUE(spy->calls.empty());
  // The route takes a version access that a successful request hands on. A refusal has nobody to
  // hand it to, so a count that stays higher would mean the access leaked.
  EXPECT_EQ(version_access::gate().active_accesses(), before);
}

TEST_F(RouteTasks, CloudPathsAreSortedToTheirOwners) {
  // Each fake owner answers with its own name and counts its calls, so the table can show both who
  // answered and who was left alone.
  auto index = fake_owner(&workspace::router::RouterPorts::cloud_index, Json("index"));
  auto command = fake_owner(&workspace::router::RouterPorts::cloud_command, Json("command"));
  struct Case {
    std::string method, path, answer;
  };
  // "cloud/indexesx" goes to the command owner, because the index owner takes whole segments and
  // not a bare prefix. Checking audio needs both POST and a model in the path, and each lack has
  // its own text. The byte 0xFF in the last query is not valid UTF-8, which is refused before any
  // preview starts.
  const Case cases[] = {
      {"GET", "cloud/indexes", "index"},
      {"DELETE", "cloud/indexes/abc/xyz", "index"},
      {"POST", "cloud/index-preview", "index"},
      {"GET", "cloud/indexesx", "command"},
      {"POST", "cloud/connections/openai/test", "command"},
      {"POST", "cloud/audio-preview", std::string(cr::kUnsupportedAudio)},
      {"GET", "cloud/models/m/verify-audio", std::string(cr::kUnsupportedAudio)},
      {"POST", "cloud/verify-audio", std::string(cr::kModelIdentityMissing)},
      {"GET", "cloud/audio-preview?role=\xff", std::string(cr::kInvalidAudioRequest)},
  };
  for (const Case& c : cases) {
    auto answer = request(c.method, c.path);
    const std::string got = answer ? answer->get<std::string>() : answer.error().message;
    EXPECT_EQ(got, c.answer) << c.method << " " << c.path;
  }
  // Three index rows and two command rows. The four audio rows must not have reached either owner.
  EXPECT_EQ(index->load(), 3);
  EXPECT_EQ(command->load(), 2);

  // Filled by the port through a reference. It is read only after request() has returned.
  Json verified;
  ports_->verify_audio = [&](Json a_values) -> core::Result<Json> {
    verified = a_values;
    return Json{{"ok", true}};
  };
  ASSERT_TRUE(request("POST", "cloud/models/whisper-1/verify-audio", Json{{"sample", 1}}));
  // The model id comes from the path and the body is passed along beside it, so the body needs no
  // model of its own.
  EXPECT_EQ(verified["model_id"], "whisper-1");
  EXPECT_EQ(verified["body"]["sample"], 1);
  // A task that dies answers the route's own text.
  ports_->cloud_index = [](Json) -> core::Result<Json> { throw std::runtime_error("boom"); };
  EXPECT_EQ(request("GET", "cloud/indexes").error().message, cr::kIndexStopped);
  ports_->cloud_command = [](Json) -> core::Result<Json> { throw std::runtime_error("boom"); };
  // The call to rfind with position 0 tests only the start of the text, so whatever follows the
  // prefix is free to differ.
  EXPECT_EQ(request("GET", "cloud/keys").error().message.rfind(cr::kCloudFailedPrefix, 0), 0u);
}

TEST(CloudQuery, FormPairsAreDecodedAndTheLastOneWins) {
  // One query covers the rules. The second role replaces the first, "+" becomes a blank and %2F a
  // slash, the empty piece between "&&" is skipped, and "flag" without "=" gets an empty value.
  // The escape %zz is not valid hex and stays as written.
  auto pairs = cr::parse_query("role=a&role=b&memo_id=x+y%2Fz&&flag&bad=%zz");
  ASSERT_TRUE(pairs);
  EXPECT_EQ((*pairs)["role"], "b");
  EXPECT_EQ((*pairs)["memo_id"], "x y/z");
  EXPECT_EQ((*pairs)["flag"], "");
  EXPECT_EQ((*pairs)["bad"], "%zz");
  // A raw byte that is not UTF-8 refuses the whole query, unlike a bad escape, which is kept as
  // text.
  EXPECT_FALSE(cr::parse_query("a=\xff"));
}

// Answers at once with the parameters it was given.
class EchoPreview : public cr::AudioPreviewPort {
 public:
  core::Result<Json> prepare_and_send_file(std::string role, std::optional<std::string> memo_id,
                                           std::optional<std::string> model_id, std::shared_ptr<cr::AudioPermit>,
                                           std::shared_ptr<core::CancelFlag>,
                                           std::chrono::steady_clock::time_point) override {
    // "-" stands for a parameter that was not given, so it can be told from one given as empty.
    return Json{{"role", role}, {"memo_id", memo_id.value_or("-")}, {"model_id", model_id.value_or("-")}};
  }
};

TEST_F(RouteTasks, ThePreviewQueryIsReadAsAWebAddressReadsIt) {
  // The cast registers the object as the port interface, not as its own class.
  app_.state.manage(std::static_pointer_cast<cr::AudioPreviewPort>(std::make_shared<EchoPreview>()));
  struct Case {
    std::string query, role, memo_id = "-";
  };
  // A raw "#" ends the query, so a memo_id after it is lost, while %23 is an ordinary character of
  // the value. Tabs and line ends are dropped anywhere. Blanks and control bytes are cut at the
  // end, but an escaped %20 survives: "a+b%20\x02 " gives "a b ". C++ reads \x01b as one escape,
  // the byte 0x1B, which is kept inside a value. A query that begins with "#" is empty, so the
  // default role applies.
  const Case cases[] = {
      {"role=a#b", "a"},
      {"role=a#memo_id=m", "a"},
      {"role=a%23b", "a#b"},
      {"role=a\x01b&memo_id=\x7f", "a\x01b", "\x7f"},
      {"role=a\tb\nc\r", "abc"},
      {"role=a+b%20\x02 ", "a b "},
      {"#role=a", "transcription_file"},
      {"memo_id=x%C3%A9&role=%zz", "%zz", "x\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto answer = request("GET", "cloud/audio-preview?" + c.query);
    ASSERT_TRUE(answer) << c.query << ": " << answer.error().message;
    EXPECT_EQ((*answer)["role"], c.role) << c.query;
    EXPECT_EQ((*answer)["memo_id"], c.memo_id) << c.query;
  }
}

// A preview that blocks until told, to hold the two permits.
class HeldPreview : public cr::AudioPreviewPort {
 public:
  core::Result<Json> prepare_and_send_file(std::string role, std::optional<std::string> memo_id,
                                           std::optional<std::string> model_id, std::shared_ptr<cr::AudioPermit>,
                                           std::shared_ptr<core::CancelFlag>,
                                           std::chrono::steady_clock::time_point) override {
    // The wait below releases this lock, so a second preview can enter and be counted while the
    // first is still held.
    std::unique_lock lock(mu);
    ++started;
    // Wakes the test, which waits for the count to reach two. The count is raised first, under the
    // lock, so the test can't miss it.
    cv.notify_all();
    // The limit of ten seconds lets a failing test end instead of hanging for good.
    cv.wait_for(lock, 10s, [&] { return released; });
    return Json{{"role", role}, {"memo_id", memo_id.value_or("")}, {"model_id", model_id.value_or("")}};
  }
  // Public because the test itself locks it to read the count and to set the release.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
};

TEST_F(RouteTasks, AThirdAudioPreviewIsRefusedAtOnceWhileTwoArePreparing) {
  auto port = std::make_shared<HeldPreview>();
  app_.state.manage(std::static_pointer_cast<cr::AudioPreviewPort>(port));
  // Started without waiting for the answer. A plain request() would wait for a preview that is not
  // released until later in this test.
  auto first = workspace::start_voice_api_request(app_, *ws_, {"GET", "cloud/audio-preview?role=a&role=b", Json()});
  auto second =
      workspace::start_voice_api_request(app_, *ws_, {"GET", "cloud/audio-preview?memo_id=m&model_id=x", Json()});
  {
    std::unique_lock lock(port->mu);
    // Both previews must be inside the port, and so hold their permits, before the third is sent.
    // Otherwise the third could get a permit itself and the result would depend on timing.
    ASSERT_TRUE(port->cv.wait_for(lock, 10s, [&] { return port->started == 2; }));
  }
  // The refusal comes while the first two are still held, so it can't have waited for a permit.
  // The lock was given back at the end of the block above.
  auto third = request("GET", "cloud/audio-preview");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, cr::kAudioBusy);
  {
    std::lock_guard lock(port->mu);
    // It stays true from here on, so the last request of the test passes through the port without
    // blocking.
    port->released = true;
  }
  port->cv.notify_all();
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a && b);
  // The last of two equal names wins here as well. The second request names no role and gets the
  // default.
  EXPECT_EQ((*a)["role"], "b");
  EXPECT_EQ((*b)["role"], "transcription_file");
  EXPECT_EQ((*b)["memo_id"], "m");
  EXPECT_EQ((*b)["model_id"], "x");
  // Both permits are back.
  EXPECT_TRUE(request("GET", "cloud/audio-preview"));
}

// Summary documents kept in memory for the routes.
struct FakeSummaries {
  std::mutex mu;
  std::map<std::string, Json> docs;
  std::string selected;
};

class SummaryRoutes : public RouteTasks {
 protected:
  // Builds the services from the placeholders and replaces only the four that these tests use.
  // store_ is declared below, but members are initialised before this body runs, so it can be used
  // here.
  SummaryRoutes() {
    store_->docs["s1"] = Json{{"id", "s1"}, {"revision", 3}, {"text", "Notes"}};
    workspace::SummaryRouteServices s = workspace::placeholder_summary_route_services();
    // The lambdas share the store itself and keep no pointer to the fixture, since the services
    // are held outside it.
    auto store = store_;
    s.load_summary = [store](storage::Connection&, std::string_view, std::string_view id) -> core::Result<Json> {
      std::lock_guard lock(store->mu);
      auto it = store->docs.find(std::string(id));
      if (it == store->docs.end()) return core::fail("Summary not found");
      return it->second;
    };
    s.update_summary = [store](storage::Connection&, Json& memo, std::string_view id,
                               const Json& body) -> core::Status {
      // The check comes before any change, so a refused edit leaves both the memo and the document
      // untouched.
      if (body.value("title", "").empty()) return core::fail("Title must contain 1–200 characters");
      // The edit writes to the memo as well as to the summary. This member is what shows a test
      // whether the route saved the recording afterwards.
      memo["notes_title"] = body["title"];
      std::lock_guard lock(store->mu);
      store->docs[std::string(id)]["revision"] = 4;
      return {};
    };
    s.select_summary = [store](storage::Connection&, Json& memo, std::string_view id) -> core::Status {
      // Knows a single summary, s1; any other id gives the same error as a failed load.
      if (id != "s1") return core::fail("Summary not found");
      memo["selected_summary_id"] = std::string(id);
      return {};
    };
    s.export_summary_text = [](const Json& summary, std::string_view format, bool sources,
                               std::string_view locale) -> core::Result<std::string> {
      if (format != "md" && format != "txt") return core::fail("This export format is not supported");
      // Puts each option it received into the text, so a test can read them from the answer, for
      // example "Notes|txt|true|ru".
      return fmt::format("{}|{}|{}|{}", summary["text"].get<std::string>(), format, sources, locale);
    };
    workspace::set_summary_route_services(std::move(s));
  }
  // The services are global, so the placeholders go back in for whichever test runs next.
  ~SummaryRoutes() override {
    workspace::set_summary_route_services(workspace::placeholder_summary_route_services());
  }
  std::shared_ptr<FakeSummaries> store_ = std::make_shared<FakeSummaries>();
};

TEST(SummaryExportOptions, TheQueryIsReadPieceByPiece) {
  struct Case {
    std::string query, error, format, locale;
    bool sources = false;
    std::optional<uint64_t> revision;
  };
  // An unknown locale falls back to "en" instead of failing. Values are not decoded: "zh%2DCN" is
  // not taken as "zh-CN" and also gives "en". Empty pieces are skipped and "+3" is read as 3. A
  // repeated unknown name is reported as unknown, so the name is checked before the repeat. The
  // number with twenty nines does not fit in 64 bits and is refused, not wrapped or cut.
  const Case cases[] = {
      {"", "", "md", "en"},
      {"format=txt&include_sources=true&locale=zh-CN", "", "txt", "zh-CN", true},
      {"locale=fr", "", "md", "en"},
      {"locale=zh%2DCN", "", "md", "en"},
      {"expected_revision=+3&&", "", "md", "en", false, 3},
      {"format=md&format=txt", "Duplicate export option"},
      {"format", "Invalid export option"},
      {"colour=red", "Unknown export option"},
      {"colour=red&colour=blue", "Unknown export option"},
      {"include_sources=True", "include_sources must be true or false"},
      {"expected_revision=-1", "Invalid summary revision"},
      {"expected_revision=", "Invalid summary revision"},
      {"expected_revision=99999999999999999999", "Invalid summary revision"},
  };
  for (const Case& c : cases) {
    auto parsed = workspace::parse_summary_export_options(c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.query;
      EXPECT_EQ(parsed.error().message, c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(parsed) << c.query << ": " << parsed.error().message;
    EXPECT_EQ(parsed->format, c.format) << c.query;
    EXPECT_EQ(parsed->locale, c.locale) << c.query;
    EXPECT_EQ(parsed->include_sources, c.sources) << c.query;
    // The revision stays unset when the query has none, which differs from asking for revision 0.
    EXPECT_EQ(parsed->expected_revision, c.revision) << c.query;
  }
}

TEST_F(SummaryRoutes, ListReadExportAndSelect) {
  write_memo(memo("m"));
  // The list is read from the members that the hook attaches to the memo, while a single summary
  // comes from the store behind the services. Both have to be set up for this test.
  summary_state_.set("m", Json{{"summaries", Json::array({Json{{"id", "s1"}}})}});
  auto list = request("GET", "memos/m/summaries");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ((*list)["summaries"][0]["id"], "s1");
  // With no selection the answer gives null instead of failing.
  EXPECT_TRUE((*list)["selected_summary_id"].is_null());
  EXPECT_EQ((*request("GET", "memos/m/summaries/s1"))["revision"], 3);
  EXPECT_EQ(request("GET", "memos/m/summaries/s9").error().message, "Summary not found");
  EXPECT_EQ((*request("GET", "memos/m/summaries/s1/export?format=txt&include_sources=true&locale=ru"))["text"],
            "Notes|txt|true|ru");
  // The stored revision is 3 and the caller expects 2, so the text is refused instead of exporting
  // a version the user has not seen.
  EXPECT_EQ(request("GET", "memos/m/summaries/s1/export?expected_revision=2").error().message,
            "This summary changed. Reopen it before exporting.");
  // The option reader lets an unknown format through. This refusal comes from the export service.
  EXPECT_EQ(request("GET", "memos/m/summaries/s1/export?format=pdfx").error().message,
            "This export format is not supported");
  EXPECT_EQ(request("GET", "memos/m/summaries/s1/other").error().message, workspace::kNotServedYet);

  // The id must be text. A number is refused by the route before the selection service is called.
  EXPECT_EQ(request("PUT", "memos/m/summary-selection", Json{{"summary_id", 5}}).error().message,
            "Summary ID is required");
  // The selection stays open while the recording is processed; an edit does not.
  write_memo(memo("m", {{"status", "transcribing"}}));
  // Writing the memo again with a busy status does not lose its summaries, because the hook
  // attaches them at each read.
  auto selected = request("PUT", "memos/m/summary-selection", Json{{"summary_id", "s1"}});
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ((*selected)["selected_summary_id"], "s1");
  // Goes through a valid title, so the refusal can come only from the gate.
  EXPECT_EQ(request("PATCH", "memos/m/summaries/s1", Json{{"title", "T"}}).error().message,
            "Wait for processing to finish or pause it first");
}

TEST_F(SummaryRoutes, ASummaryEditSavesTheRecordingInTheSameTransactionOrNotAtAll) {
  write_memo(memo("m"));
  // Compared after the refused edit to show that not even the updated_at time was saved.
  const std::string before = stored_rows("m");
  auto refused = request("PATCH", "memos/m/summaries/s1", Json{{"title", ""}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Title must contain 1–200 characters");
  EXPECT_EQ(stored_rows("m"), before);
  auto saved = request("PATCH", "memos/m/summaries/s1", Json{{"title", "Weekly"}});
  ASSERT_TRUE(saved) << saved.error().message;
  // The services changed this member only in the loaded copy. Finding it in the store shows that
  // the route saved the recording after the edit.
  EXPECT_EQ(load_memo("m")["notes_title"], "Weekly");
  EXPECT_NE(load_memo("m")["updated_at"], "2024-05-01T10:00:00+00:00");
}

TEST_F(SummaryRoutes, RedactionRequestsReachTheirOperationWithTheRecording) {
  std::vector<std::string> seen;
  // Starts from the services the fixture has installed and adds one, so the summary functions stay
  // in place.
  workspace::SummaryRouteServices s = *workspace::summary_route_services();
  s.redaction = [&](storage::Connection&, std::string_view op, const Json& memo, const Json&) -> core::Result<Json> {
    // Notes the operation together with the id of the memo it was given. An operation that ran
    // without a loaded recording would show an empty or missing id.
    seen.push_back(std::string(op) + ":" + core::json::member_text(memo, "id"));
    return Json{{"ok", true}};
  };
  workspace::set_summary_route_services(s);
  write_memo(memo("m"));
  // The method and the last segment together choose the operation: PUT editor applies a change
  // while POST editor opens it. The order here must match the expected list below.
  for (auto [method, leaf] : {std::pair{"GET", "model"}, {"GET", "plan"}, {"PUT", "plan"}, {"PUT", "model"},
                              {"PUT", "editor"}, {"POST", "selection"}, {"POST", "preview"}, {"POST", "editor"}})
    ASSERT_TRUE(request(method, std::string("memos/m/redaction/") + leaf));
  // Every route runs after the recording of its path is loaded, the privacy model's too.
  EXPECT_EQ(seen, (std::vector<std::string>{"read_model_choice:m", "load_plan:m", "save_plan:m",
                                            "save_model_choice:m", "apply_editor_change:m", "add_selection_rule:m",
                                            "preview_export:m", "open_editor:m"}));
  // The path is known for PUT and POST, but that does not make it served for GET.
  EXPECT_EQ(request("GET", "memos/m/redaction/editor").error().message, workspace::kNotServedYet);
  // An unknown recording answers its load error although the choice does not depend on it; a busy
  // one lets it be read, and its change waits like any write.
  EXPECT_EQ(request("GET", "memos/none/redaction/model").error().message, "Record not found");
  EXPECT_EQ(request("PUT", "memos/none/redaction/model").error().message, "Record not found");
  // Only the status changes, so the difference between reading and writing the choice comes from
  // the gate.
  write_memo(memo("m", {{"status", "transcribing"}}));
  EXPECT_TRUE(request("GET", "memos/m/redaction/model"));
  for (const char* leaf : {"model", "plan"})
    EXPECT_EQ(request("PUT", std::string("memos/m/redaction/") + leaf).error().message,
              "Wait for processing to finish or pause it first")
        << leaf;
}

TEST_F(SummaryRoutes, TheExportCommandsRevisionTasksWriteNothingForAChangedSummary) {
  workspace::ExportServices e = workspace::placeholder_export_services();
  auto store = store_;
  // Unlike the route service of the same name, this one gets no connection. It reads the same
  // in-memory store, so both sides see the same revisions.
  e.load_summary = [store](std::string_view, std::string_view id) -> core::Result<Json> {
    std::lock_guard lock(store->mu);
    if (!store->docs.contains(std::string(id))) return core::fail("Summary not found");
    return store->docs[std::string(id)];
  };
  workspace::set_export_services(e);
  // Two documents whose revision is not a plain count: one is negative and one is missing.
  store_->docs["neg"] = Json{{"id", "neg"}, {"revision", -4}};
  store_->docs["none"] = Json{{"id", "none"}};
  vtest::TempDir out;
  const auto target = out.path() / "notes.pdf";
  EXPECT_TRUE(workspace::check_summary_revision(*ws_, "m", "s1", 3));
  // s1 is at 3, so 4 does not match. The revision -4 must not pass as 4, and a missing revision
  // must not pass as 0, which a careless default would allow.
  for (auto [id, expected] : {std::pair{"s1", 4}, {"neg", 4}, {"none", 0}}) {
    auto outcome = workspace::export_summary_task(*ws_, "m", id, static_cast<uint64_t>(expected), {target, "%PDF-1"});
    EXPECT_EQ(outcome.text(), workspace::kSummaryChangedBeforeExport) << id;
  }
  EXPECT_EQ(workspace::check_summary_revision(*ws_, "m", "s9", 3).error().message, "Summary not found");
  // Checked after the three refused exports and before the good one, since all four share the
  // target.
  EXPECT_FALSE(std::filesystem::exists(target));
  // With the matching revision 3 the same call writes the file, so the refusals above came from
  // the revision and not from the target.
  EXPECT_TRUE(workspace::export_summary_task(*ws_, "m", "s1", 3, {target, "%PDF-1"}).ok());
  EXPECT_TRUE(std::filesystem::exists(target));
  // This test installed the export services itself, and the fixture resets only the summary ones,
  // so they are put back here.
  workspace::set_export_services(workspace::placeholder_export_services());
}

TEST(ExportClassification, CodesOnlyWhenThePageAsksForThem) {
  using K = workspace::ExportOutcome::Kind;
  const auto exists = workspace::ExportOutcome::failure(K::Exists, "exists");
  // A failure that tells of a finished cleanup and carries the real cause inside. The caller needs
  // that cause, not the wrapper.
  auto wrapped = workspace::ExportOutcome::failure(K::CleanupCompleted, "");
  wrapped.inner = std::make_shared<workspace::ExportOutcome>(exists);
  // With both switches off the plain message is given, even for a kind that has a code.
  EXPECT_EQ(workspace::classify_export_failure(exists, false, false), "exists");
  // The wrapper's own message is empty and the code is that of the inner failure, so the
  // classification looks through the wrapper.
  EXPECT_EQ(workspace::classify_export_failure(wrapped, false, true), "VESPERLYN_EXPORT_DESTINATION_EXISTS_V1");
  EXPECT_EQ(workspace::classify_export_failure(workspace::ExportOutcome::failure(K::Published, "late"), true, true),
            "VESPERLYN_EXPORT_PUBLISHED_V1");
  // This kind adds its message after the code. The kinds before and after it give the code alone
  // and drop theirs.
  EXPECT_EQ(workspace::classify_export_failure(workspace::ExportOutcome::failure(K::NotPublished, "no"), true, false),
            "VESPERLYN_EXPORT_BEFORE_PUBLISH_V1:no");
  EXPECT_EQ(workspace::classify_export_failure(workspace::ExportOutcome::failure(K::Unwritten, "w"), true, false),
            "VESPERLYN_EXPORT_UNPUBLISHED_WRITE_V1");
}

class ScopeListing : public RouteTasks {
 protected:
  // Returns the ids in scope. A failed listing also gives an empty list, so a test that needs to
  // tell the two apart passes the error argument.
  std::vector<std::string> ids(const workspace::AssistantScope& scope, std::string* error = nullptr) {
    // The listing reads through the writer's connection, so the lock has to be held until the
    // result is there.
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    auto listed = workspace::list_scope_memos(scope, guard->connection());
    std::vector<std::string> out;
    if (!listed) {
      if (error) *error = listed.error().message;
      return out;
    }
    for (const Json& m : *listed) out.push_back(m["id"]);
    // Sorted, so the expectations don't depend on the order in which the listing returns the
    // memos.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ScopeListing, TrashedAndHalfDeletedMergedRecordingsAreLeftOut) {
  write_record("folder", Json{{"id", "f1"}, {"name", "Team"}});
  write_memo(memo("a", {{"folder_id", "f1"}, {"starred", true}}));
  write_memo(memo("b", {{"folder_id", "f1"}}));
  write_memo(memo("c"));
  write_memo(memo("trashed", {{"deleted_at", "2024-05-02T10:00:00+00:00"}, {"starred", true}}));
  write_memo(memo("src"));
  // Built from "src", so whether it is listed depends on the state of that recording too.
  write_memo(memo("merged", {{"merge_sources", Json::array({Json{{"memo_id", "src"}}})}}));
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({"global", "", Json(), std::nullopt}), (V{"a", "b", "c", "merged", "src"}));
  // "trashed" is starred as well, so it is missing here because of its deletion and not because of
  // the filter.
  EXPECT_EQ(ids({"global", "", Json(), "starred"}), (V{"a"}));
  EXPECT_EQ(ids({"folder", "f1", Json(), std::nullopt}), (V{"a", "b"}));
  // An empty folder id means the memos that are in no folder, not all of them.
  EXPECT_EQ(ids({"folder", "", Json(), std::nullopt}), (V{"c", "merged", "src"}));
  // Naming a trashed memo directly does not bring it into the scope.
  EXPECT_EQ(ids({"folder", "f1", Json{{"memo_id", "trashed"}}, std::nullopt}), V{});
  EXPECT_EQ(ids({"global", "", Json{{"memo_id", "c"}}, std::nullopt}), (V{"c"}));
  // A memo_id of the wrong type matches nothing. If it were ignored, the whole workspace would be
  // listed in place of one memo.
  EXPECT_EQ(ids({"global", "", Json{{"memo_id", 3}}, std::nullopt}), V{});
  std::string error;
  EXPECT_TRUE(ids({"folder", "nope", Json(), std::nullopt}, &error).empty());
  // An unknown folder is an error and not an empty scope.
  EXPECT_EQ(error, "Record not found");

  // Sets the mark straight in the stored metadata, as if a permanent delete had stopped half way.
  // Both "src" and the recording merged from it must drop out.
  exec("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.purging', 1) WHERE id = 'src'");
  EXPECT_EQ(ids({"global", "", Json(), std::nullopt}), (V{"a", "b", "c"}));
  // Removing the mark brings both back, so the rule is applied at each listing and nothing on the
  // merged recording was changed.
  exec("UPDATE memo_meta SET meta_json = json_remove(meta_json, '$.purging') WHERE id = 'src'");
  EXPECT_EQ(ids({"global", "", Json(), std::nullopt}), (V{"a", "b", "c", "merged", "src"}));
}

}  // namespace
}  // namespace wstest
