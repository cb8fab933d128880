// Shows a summary page with Chinese text in a real GtkShell, prints it
// through the export's print stage, rewrites the text layer with the page text and leaves the PDF.
//   summary_pdf_print_probe <out-dir>   writes <out-dir>/report.json and export.pdf, exits 0
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_setup/pdf_print.h"
#include "summary_pdf/pdf_export.h"
#include "summary_pdf/pdf_text_layer.h"
#include "testing/display_probe.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// The page text as the front end passes it: what the page shows, line by line.
constexpr const char* kReadingText = "会议纪要\n我们周五发布第一版\nWe ship on Friday.";
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><style>body{font-family:'WenQuanYi Micro Hei';"
    "font-size:16pt}</style></head><body><h1>会议纪要</h1><p>我们周五发布第一版</p>"
    "<p>We ship on Friday.</p></body></html>";

// Tells the probe once the document has loaded and its fonts are ready.
constexpr const char* kReadyCheck = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__probe_ready || document.readyState !== 'complete') return;
  window.__probe_ready = true;
  document.fonts.ready.then(() => V.invoke('probe_page_ready', {}));
})();)JS";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: summary_pdf_print_probe <out-dir>\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  sh.register_scheme("app", [](const shell::SchemeRequest&) {
    shell::SchemeResponse resp;
    resp.mime_type = "text/html";
    resp.body = kPage;
    return resp;
  });
  shell::WindowConfig window;
  window.label = "main";
  window.url = "app://localhost/index.html";
  window.width = 800;
  window.height = 600;
  Json report;
  auto receiver = std::make_shared<core::OneShot<bool>>();
  // The page is printed once it has loaded and its fonts are ready, as a person's export prints
  // the page they see: a fixed wait printed a blank page on a loaded machine.
  std::atomic<bool> ready{false};
  const auto print = [&] {
    auto w = sh.window("main");
    if (!w || !summary_pdf::try_begin_pdf_export()) return vtest::probe::finish(sh, out, {{"error", "no window"}});
    auto directory = summary_pdf::PdfExportDirectory::create(out);
    if (!directory) return vtest::probe::finish(sh, out, {{"error", directory.error().message}});
    auto [sender, rx] = core::make_oneshot<bool>();
    *receiver = std::move(rx);
    auto dir = *directory;
    app_setup::print_to_pdf(sh, *w, dir, std::move(sender));
    vtest::probe::every(100ms, [&, dir]() mutable {
      auto answer = receiver->try_take();
      if (!answer) return true;
      if (!*answer) {
        vtest::probe::finish(sh, out, {{"error", answer->error().message}});
        return false;
      }
      std::ifstream in(dir->document(), std::ios::binary);
      const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto rewritten = summary_pdf::rewrite_pdf_text_layer(pdf, kReadingText);
      if (!rewritten) {
        vtest::probe::finish(sh, out, {{"error", rewritten.error().message}, {"printed_bytes", pdf.size()}});
        return false;
      }
      std::ofstream(out / "printed.pdf", std::ios::binary) << pdf;
      std::ofstream(out / "export.pdf", std::ios::binary) << *rewritten;
      const std::filesystem::path folder = dir->path();
      dir.reset();
      report["reading_text"] = kReadingText;
      report["printed_bytes"] = pdf.size();
      report["export_bytes"] = rewritten->size();
      report["rewritten"] = *rewritten != pdf;
      report["folder_left"] = std::filesystem::exists(folder);
      report["busy_after"] = summary_pdf::pdf_export_busy();
      vtest::probe::finish(sh, out, report);
      return false;
    });
  };
  sh.set_command_handler([&](shell::CommandRequest r) {
    if (r.name == "probe_page_ready" && !ready.exchange(true)) {
      sh.post_main(print);  // printing runs on the main thread
    }
    if (r.reply) r.reply->resolve("null");
    return true;
  });
  return vtest::probe::run(sh, {window}, [&]() -> shell::Status {
    vtest::probe::every(100ms, [&] {
      if (ready) return false;
      if (auto w = sh.window("main")) (void)w->eval(kReadyCheck);
      return true;
    });
    return {};
  });
}
