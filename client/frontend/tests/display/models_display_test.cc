// Models in the real GtkShell under a private Xvfb at the minimum window size, light and dark, in
// English, Russian and Chinese: on a computer with no model yet the page has the sources of the
// models it advises measured, and stops that when the person leaves; a download's row says where
// the download stands, in words.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asset_download/sources.h"
#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;

bool said_in(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class ModelsViews : public vtest::DisplayTest {
 protected:
  // The probe's `mode` over a new workspace at the minimum window size; its shot kept under a name
  // with the theme and language.
  Json run(const char* mode, const char* theme, const char* lang) {
    vtest::TempDir data;
    if (auto ws = workspace::Workspace::open(data.path()); !ws) return Json{{"error", ws.error().message()}};
    auto probe = run_probe("frontend_views_probe", {data.path().string(), out_.path().string(), "900", "640", theme, mode},
                           page_options(lang));
    if (!probe) return Json{{"error", probe.error().message}};
    keep_shot_as(mode, std::string("900x640-") + theme + "-" + lang + "-" + mode + ".png");
    return probe->report;
  }
};

// The hosts of the built-in download sources, as a proxy is asked for them ("host:443").
std::set<std::string> source_hosts() {
  std::set<std::string> out;
  for (const auto& a : asset_download::builtin_registry().assets)
    for (const auto& s : a.sources) {
      const auto start = s.url.find("://");
      if (start == std::string::npos) continue;
      const auto end = s.url.find('/', start + 3);
      out.insert(s.url.substr(start + 3, end - start - 3) + ":443");
    }
  return out;
}

// Models on a computer with no model yet advises a speech model and a notes model; meanwhile the
// program measures their download sources (through the system proxy here, which holds each
// request), and leaving Models stops the measuring: the held request is let go and no other source
// is asked after it.
TEST_F(ModelsViews, TheAdvisedModelsSourcesAreMeasuredUntilThePersonLeaves) {
  const Json r = run("models-setup", "dark", "en");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_TRUE(r.value("advised", false)) << r.dump();
  const Json requests = r.value("requests_on_models", Json::array());
  ASSERT_FALSE(requests.empty()) << r.dump();
  const std::set<std::string> hosts = source_hosts();
  for (const Json& line : requests) {
    const std::string l = line.get<std::string>();
    ASSERT_TRUE(l.starts_with("CONNECT ")) << l;
    const std::string target = l.substr(8, l.find(' ', 8) - 8);
    EXPECT_TRUE(hosts.contains(target)) << target;
  }
  EXPECT_TRUE(r.value("released", false)) << r.dump();
  EXPECT_EQ(r.value("requests_later", -1), r.value("requests_when_left", -2)) << r.dump();
  // A run left to itself asks every source of both advised models' files (six) within its time.
  EXPECT_LT(r.value("requests_later", 99), 6) << r.dump();
  EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
  EXPECT_LE(r.value("page_width", 1e9), r.value("width", 0.0) + 1) << r.dump();
}

// A download the mirror answers with "503, try again later": the row says which file, that
// it waits to try again, the attempt and round, the time so far, when the next try comes, the
// server's answer, the host and the connection, in the page's language, all inside the window.
TEST_F(ModelsViews, ADownloadsRowSaysWhereTheDownloadStands) {
  struct Run {
    const char* theme;
    const char* lang;
    std::vector<std::string> said;
  };
  const Run runs[] = {
      {"light", "en", {"Model file · Waiting to try again · attempt ", " · round ", " of 3 · ", " so far · next try in 0:",
                       " · server answered 503 · from 127.0.0.1 · through the system proxy"}},
      {"dark", "ru", {"Файл модели · Ожидание новой попытки · попытка ", " · круг ", " из 3 · прошло ", " · новая попытка через 0:",
                      " · ответ сервера: 503 · с 127.0.0.1 · через системный прокси"}},
      {"dark", "zh", {"模型文件 · 等待重试 · 第 ", " 次尝试 · 第 ", " 轮（共 3 轮） · 已用 ", " 后重试 · 服务器返回 503 · 来自 127.0.0.1 · 通过系统代理"}},
  };
  for (const Run& run_case : runs) {
    SCOPED_TRACE(std::string(run_case.theme) + " " + run_case.lang);
    const Json r = run("models-download", run_case.theme, run_case.lang);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("offered", false)) << r.dump();
    ASSERT_TRUE(r.value("said", false)) << r.dump();
    const std::string detail = r.value("detail", std::string());
    for (const std::string& piece : run_case.said) EXPECT_TRUE(said_in(detail, piece)) << piece << " missing from: " << detail;
    for (const char* internal : {"backoff", "request_headers", "sha256", "system proxy\"", "retry_after", "http_status"})
      EXPECT_FALSE(said_in(detail, internal)) << internal << " in " << detail;
    EXPECT_GE(r.value("left", -1.0), 0.0) << r.dump();
    EXPECT_LE(r.value("right", 1e9), r.value("width", 0.0) + 1) << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_LE(r.value("page_width", 1e9), r.value("width", 0.0) + 1) << r.dump();
    ASSERT_TRUE(r.contains("pixels") && r["pixels"].contains("models-download")) << r.dump();
    EXPECT_GE(r["pixels"]["models-download"].value("colours", 0), 16) << r["pixels"].dump();
    EXPECT_TRUE(r.value("cancelled", false)) << r.dump();
  }
}

// The language models' list as a person meets it with the search model installed: the search
// model's row, with its size and what it is for, among the answer models; Remove takes it away.
// An answer model's download shows its bytes as they come, Cancel keeps them and turns the button
// into Resume, which finishes the download. The search model's own download, where no server
// answers, ends in one sentence of the page beside a button that tries again: no byte count, host
// or route. In the three languages, light and dark, inside the window at its minimum size.
TEST_F(ModelsViews, TheSearchModelIsOfferedAndADownloadSaysItsBytesAndWhyItStopped) {
  struct Run {
    const char* theme;
    const char* lang;
    const char* purpose;
    const char* download;
    const char* of;        // between the bytes so far and the whole file
    const char* saved;     // in the saved part's line once paused
    const char* resume;
    const char* cancelled;
    const char* offline;
    const char* retry;
  };
  const Run runs[] = {
      {"light", "en", "Finds passages across your recordings", "Download", " of 6.0 MB", "saved", "Resume download",
       "The download was stopped. What was already saved is kept.",
       "The download server cannot be reached. Check the internet connection, then try again; what was already saved is kept.",
       "Try again"},
      {"dark", "en", "Finds passages across your recordings", "Download", " of 6.0 MB", "saved", "Resume download",
       "The download was stopped. What was already saved is kept.",
       "The download server cannot be reached. Check the internet connection, then try again; what was already saved is kept.",
       "Try again"},
      {"light", "ru", "Находит фрагменты во всех записях", "Скачать", " из 6,0 МБ", "Сохранено", "Продолжить загрузку",
       "Загрузка остановлена. Уже скачанное сохранится.",
       "Сервер загрузки недоступен. Проверьте подключение к интернету и попробуйте снова; уже скачанное сохранится.",
       "Попробовать снова"},
      {"dark", "zh", "在所有录音中查找片段", "下载", " / 6.0 MB", "已保存", "继续下载", "下载已停止。已下载的部分会保留。",
       "无法连接下载服务器。请检查网络连接后重试；已下载的部分会保留。", "重试"},
  };
  for (const Run& c : runs) {
    SCOPED_TRACE(std::string(c.theme) + " " + c.lang);
    const Json r = run("models-search", c.theme, c.lang);
    for (const char* shot : {"models-progress", "models-paused"})
      keep_shot_as(shot, std::string("900x640-") + c.theme + "-" + c.lang + "-" + shot + ".png");
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_TRUE(r.value("listed", false)) << r.dump();
    const std::string meta = r.value("search_meta", std::string());
    EXPECT_TRUE(said_in(meta, c.purpose)) << meta;
    EXPECT_TRUE(said_in(meta, std::string(c.lang) == "ru" ? "64 КБ" : "64 KB")) << meta;
    const Json order = r.value("order", Json::array());
    ASSERT_FALSE(order.empty()) << r.dump();
    EXPECT_EQ(order.back(), "qwen3-embedding-0.6b") << "the search model follows the answer models: " << order.dump();
    ASSERT_TRUE(r.value("removed", false)) << r.dump();
    EXPECT_EQ(r.value("removed_button", std::string()), c.download) << r.dump();
    ASSERT_TRUE(r.value("progress", false)) << r.dump();
    const std::string progress = r.value("progress_bytes", std::string());
    EXPECT_TRUE(said_in(progress, c.of)) << progress;
    EXPECT_EQ(r.value("progress_problems", Json::array()), Json::array()) << r.dump();
    ASSERT_TRUE(r.value("paused", false)) << r.dump();
    const std::string paused = r.value("paused_bytes", std::string());
    EXPECT_TRUE(said_in(paused, c.saved) && said_in(paused, c.of)) << paused;
    EXPECT_EQ(r.value("paused_button", std::string()), c.resume) << r.dump();
    EXPECT_EQ(r.value("paused_line", std::string()), c.cancelled) << r.dump();
    ASSERT_TRUE(r.value("resumed", false)) << r.dump();
    ASSERT_TRUE(r.value("failed", false)) << r.dump();
    EXPECT_EQ(r.value("failure", std::string()), c.offline) << r.dump();
    EXPECT_EQ(r.value("failure_button", std::string()), c.retry) << r.dump();
    EXPECT_EQ(r.value("failure_action", std::string()), "retry") << r.dump();
    const std::string row = r.value("failure_row", std::string());
    for (const char* internal : {"65536", "127.0.0.1", "proxy", "Retry resumes", "huggingface", "bytes;", "paused"})
      EXPECT_FALSE(said_in(row, internal)) << internal << " in " << row;
    EXPECT_GE(r.value("left", -1.0), 0.0) << r.dump();
    EXPECT_LE(r.value("right", 1e9), r.value("width", 0.0) + 1) << r.dump();
    EXPECT_EQ(r.value("problems", Json::array()), Json::array()) << r.dump();
    EXPECT_LE(r.value("page_width", 1e9), r.value("width", 0.0) + 1) << r.dump();
    ASSERT_TRUE(r.contains("pixels")) << r.dump();
    for (const char* shot : {"models-progress", "models-paused", "models-search"}) {
      ASSERT_TRUE(r["pixels"].contains(shot)) << shot << " " << r["pixels"].dump();
      EXPECT_GE(r["pixels"][shot].value("colours", 0), 16) << shot << " " << r["pixels"].dump();
    }
  }
}

}  // namespace
