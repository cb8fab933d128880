// A recording's cloud search through the page, in a real GtkShell under a private Xvfb at the minimum
// window size, against answer and embeddings services on 127.0.0.1: the embeddings model is checked
// and chosen for search in Settings; in the recording the search is switched on, what the index sends
// is reviewed, a build is stopped while it waits at the service, another is built to the end, a
// question goes with the index's excerpts, the index is cleared with the search, and a question with
// the search on again but no index is refused in words before anything leaves.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;

class CloudIndexViews : public vtest::DisplayTest {
 protected:
  // Thirty lines, one of which is about the venue.
  static void store_workspace(const vtest::TempDir& data) {
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    Json segments = Json::array();
    for (int i = 0; i < 30; ++i) {
      const std::string said = i == 17 ? "Ana books the venue for the review." : "Item " + std::to_string(i + 1) + " of the agenda is noted.";
      segments.push_back(Json{{"id", i}, {"start", 3.0 * i}, {"end", 3.0 * i + 2.5}, {"text", said},
                              {"speaker", i % 2 ? "SPEAKER_01" : "SPEAKER_00"}});
    }
    Json memo{{"id", "ci1"}, {"title", "Launch review"}, {"status", "ready"}, {"duration", 90.0},
              {"created_at", "2024-05-04T10:00:00+00:00"}, {"asr_complete", true}, {"segments", segments},
              {"speaker_names", Json{{"SPEAKER_00", "Ana"}, {"SPEAKER_01", "Ben"}}}};
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", memo));
  }
};

TEST_F(CloudIndexViews, ARecordingIsSearchedThroughTheIndexItsPersonReviewedBuiltAndCleared) {
  struct Run {
    const char* theme;
    const char* lang;
    std::vector<std::string> settings;
    std::vector<std::string> off;
    std::vector<std::string> preview;
    std::string building;
    std::string stopped;
    std::string missing;
    std::string ready;
    std::string cleared;
    std::string refusal;
    std::string off_again;
    std::string to_search;  // where the question itself goes while the search is on
    std::string stopped_wait;  // what the page says once the person stopped waiting for an answer
  };
  const Run runs[] = {
      {"light", "en", {"Search service", "Search model", "Used for search", "Answers questions"},
       {"Cloud search", "The index is built by Search model at http://127.0.0.1", "Search this recording through its cloud index",
        "Cloud search is off"},
       {"The entire transcript leaves this computer: 30 lines, 1,", "It goes to Search model at http://127.0.0.1",
        "Hiding before sending is off", "The service may charge for it.", "Send and build the index"},
       "Building the index: 0 of 30 pieces sent.",
       "The build stopped; the earlier index is kept.",
       "Cloud search is on, but the recording has no index yet",
       "The index is ready: 30 pieces of the transcript.",
       "The index was cleared.",
       "Cloud search is on for this recording but its index is not ready",
       "Cloud search is off: questions send the excerpts that match their words.",
       "With cloud search on, the question also goes to Search model at http://127.0.0.1",
       "Request cancelled; an in-flight cloud request may already have been sent"},
      {"dark", "ru", {"Search service", "Search model", "Используется для поиска", "Отвечает на вопросы"},
       {"Облачный поиск", "Индекс строит Search model по адресу http://127.0.0.1", "Искать в этой записи по облачному индексу"},
       {"С этого компьютера уходит вся расшифровка: 30 строк", "Она уходит в Search model по адресу http://127.0.0.1",
        "Скрытие перед отправкой выключено", "Отправить и построить индекс"},
       "Индекс строится: отправлено 0 из 30 частей.",
       "Построение остановлено; прежний индекс сохранён.",
       "Облачный поиск включён, но индекса у записи ещё нет",
       "Индекс готов: 30 частей расшифровки.",
       "Индекс удалён.",
       "Для этой записи включён облачный поиск, но её индекс не готов",
       "Облачный поиск выключен: вопросы отправляют фрагменты",
       "Пока включён облачный поиск, вопрос уходит и в Search model по адресу http://127.0.0.1",
       "Ожидание отменено; запрос, возможно, уже ушёл в облако"},
      {"light", "zh", {"Search service", "Search model", "用于搜索"},
       {"云端搜索", "索引由 http://127.0.0.1", "通过云端索引搜索这条录音"},
       {"整份转写稿将离开这台电脑：30 行", "它将发送到 http://127.0.0.1", "发送前隐藏已关闭", "发送并建立索引"},
       "正在建立索引：已发送 0 / 30 段。",
       "已停止建立；之前的索引保留。",
       "云端搜索已开启，但这条录音还没有索引",
       "索引已就绪：共 30 段转写稿。",
       "索引已清除。",
       "这条录音已开启云端搜索，但索引尚未就绪",
       "云端搜索已关闭",
       "开启云端搜索时，问题也会发送到 http://127.0.0.1",
       "已停止等待；请求可能已经发送到云端"},
  };
  const char* shots[] = {"settings-cloud-search", "cloud-index-off", "cloud-index-preview", "cloud-index-building",
                         "cloud-index-ready", "cloud-index-asked", "cloud-index-cleared", "cloud-index-refused", "cloud-ask-stopped"};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.theme) + " " + run.lang);
    vtest::TempDir data;
    ASSERT_NO_FATAL_FAILURE(store_workspace(data));
    vtest::ProbeOptions options = page_options(run.lang);
    auto probe =
        run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", run.theme, "cloud-index"}, options);
    ASSERT_TRUE(probe) << probe.error().message;
    keep_shots(shots, std::string("900x640-") + run.theme + "-" + run.lang + "-");
    const Json& r = probe->report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    for (const char* step : {"settings_shown", "answer_added", "answer_checked", "answer_chosen", "search_added", "search_checked",
                             "search_chosen", "panel_shown", "review_before", "switched_on", "previewed", "building", "stopped",
                             "previewed_again", "built", "ask_shown", "answered", "cleared", "cleared_off", "refused", "switched_off",
                             "waiting", "wait_ended", "run_cancelled", "answered_after_stop"})
      ASSERT_TRUE(r.value(step, false)) << step << ": " << r.dump();
    const auto has = [&](const char* member, const std::string& piece) {
      const std::string said = r.value(member, std::string());
      EXPECT_NE(said.find(piece), std::string::npos) << piece << " missing from " << member << ":\n" << said;
    };
    for (const auto& piece : run.settings) has("settings_text", piece);
    for (const auto& piece : run.off) has("off_text", piece);
    for (const auto& piece : run.preview) has("preview", piece);
    has("building_text", run.building);
    has("stopped_text", run.stopped);
    has("stopped_readiness", run.missing);
    has("missing_text", run.missing);
    has("ready_text", run.ready);
    has("ask_text", "Ana books the venue for the review.");
    has("ask_text", run.to_search);
    has("cleared_text", run.cleared);
    has("cleared_text", run.off_again);
    has("refusal", run.refusal);
    has("off_again", run.off_again);
    EXPECT_EQ(r.value("ask_state", std::string("?")), "") << r.dump();
    // "Stop waiting" ended the wait at once, said what became of the question and left it in the box;
    // its late answer was not saved, and the next question was answered.
    EXPECT_EQ(r.value("wait_ended_text", std::string()), run.stopped_wait) << r.dump();
    EXPECT_EQ(r.value("question_kept", std::string()), "When is the review held?") << r.dump();
    EXPECT_EQ(r.value("stopped_problems", Json::array()), Json::array()) << r.dump();
    EXPECT_EQ(r.value("after_stop_text", std::string()).find("When is the review held?"), std::string::npos) << r.dump();
    EXPECT_EQ(r.value("after_stop_state", std::string("?")), "") << r.dump();
    // Nothing internal on screen: no key of the page's texts, no route, no program value.
    for (const char* member : {"settings_text", "off_text", "preview", "building_text", "stopped_text", "ready_text", "built_state",
                               "ask_text", "cleared_text", "refusal", "off_again", "wait_ended_text", "after_stop_text"})
      for (const char* absent : {"cloudIndex.", "cloud/", "embedding-index", "stale", "run_id", "sk-probe"})
        EXPECT_EQ(r.value(member, std::string()).find(absent), std::string::npos) << absent << " in " << member;
    for (const char* list : {"settings_problems", "preview_problems", "building_problems", "ready_problems"})
      EXPECT_EQ(r.value(list, Json::array()), Json::array()) << list << ": " << r.dump();
    EXPECT_FALSE(r.value("scrolls_sideways", true));
    EXPECT_FALSE(r.value("page_holds_key", true));
    // Each service got its own key as the bearer; the stopped build sent its first slice only, the
    // finished one two slices (24 and 6 pieces), the question one; the question to the answer model
    // carried the index's excerpts with the venue line, and nothing left for the refused one.
    int embeddings = 0, answers = 0, with_index = 0;
    for (const Json& q : r["provider_requests"]) {
      const std::string path = q.value("path", std::string());
      if (path == "/v1/embeddings") {
        ++embeddings;
        EXPECT_EQ(q.value("authorization", std::string()), "Bearer sk-probe-search-key");
      } else {
        ++answers;
        EXPECT_EQ(q.value("authorization", std::string()), "Bearer sk-probe-answer-key");
        if (q.value("index_excerpts", false)) {
          ++with_index;
          EXPECT_TRUE(q.value("venue_line", false)) << q.dump();
        }
      }
    }
    EXPECT_EQ(embeddings, 1 + 1 + 2 + 1) << r.dump();
    EXPECT_EQ(answers, 2 + 1 + 2) << r.dump();
    EXPECT_EQ(with_index, 1) << r.dump();
    for (const char* shot : shots) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << r["pixels"].dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << r["pixels"][shot].dump();
    }
  }
}

}  // namespace
