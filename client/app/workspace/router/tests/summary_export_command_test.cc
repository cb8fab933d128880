// The export command for stored summaries through the real command table and the HeadlessShell:
// the Markdown of a summary, and the PDF path with a print the test answers (a real print runs in
// the display tests of summary_pdf).
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "service_fixture.h"

#include "app_context/application_context.h"
#include "commands/dispatch.h"
#include "summaries/summary_store.h"
#include "summary_pdf/pdf_export.h"
#include "summary_pdf/pdf_export_command.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/writer.h"

namespace wstest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A one-page PDF whose font maps "a" to KANGXI RADICAL ONE.
std::string radical_pdf() {
  // The document is built in memory through qpdf's object API, so no sample file is needed and
  // both the page text and its map are known exactly.
  QPDF pdf;
  pdf.emptyPDF();
  // The map has a single entry: character code 0x61, the letter "a", reads as U+2F00. The page
  // draws exactly that letter, so text taken from this PDF gives the radical, while the page text
  // in pdf_args holds the ordinary character U+4E00.
  QPDFObjectHandle map = pdf.makeIndirectObject(QPDFObjectHandle::newStream(
      &pdf, "1 beginbfchar\n<61> <2F00>\nendbfchar\n"));
  QPDFObjectHandle font = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  font.replaceKey("/ToUnicode", map);
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Resources", QPDFObjectHandle::parse("<< >>"));
  QPDFObjectHandle fonts = QPDFObjectHandle::parse("<< >>");
  fonts.replaceKey("/F0", pdf.makeIndirectObject(font));
  page.getKey("/Resources").replaceKey("/Font", fonts);
  page.replaceKey("/Contents", pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, "BT /F0 12 Tf (a) Tj ET")));
  QPDFPageDocumentHelper(pdf).addPage(page, false);
  // The memory output has to be chosen before write(), and the buffer can be fetched once write()
  // is done. The string is made from pointer and size because PDF bytes may contain zeros.
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.write();
  auto b = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// Reads raw bytes without newline translation. A file that cannot be opened gives an empty string,
// so the cases that expect no file ask fs::exists instead.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the shell's main loop on a thread of its own while the test body invokes commands from the
// test thread, much as a window would. The print handler is the fixture's print(), steered by the
// public members below. Memo "m" with the stored summary "s1" is ready before the loop starts.
class SummaryExportCommand : public ServiceFixture {
 protected:
  SummaryExportCommand() {
    // The current hooks are kept for the destructor, and the copy changes just the summary loader.
    // Loading a memo then goes through the real summary store, while the other hooks stay as they
    // were.
    saved_hooks_ = workspace_database::neighbour_hooks();
    workspace_database::NeighbourHooks hooks = *saved_hooks_;
    hooks.load_summary_state = [](storage::Connection& c, Json& m) { return summaries::load_summary_state(c, m); };
    workspace_database::set_neighbour_hooks(std::move(hooks));
    write_memo(memo("m"));
    {
      // The guard lives in this block alone, so the writer is free again before any command runs.
      auto guard = workspace_database::lock_writer_checked(ws_->writer());
      Json m = memo("m");
      auto st = summaries::store_generated_summary(
          guard->connection(), m, Json{{"id", "s1"}, {"title", "Notes"}, {"markdown", "We ship [S0]."}});
      // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot
      // be used in a constructor.
      EXPECT_TRUE(st) << st.error().message;
    }
    // Both handlers are in place before the loop thread starts, so no command or print can arrive
    // without one.
    shell_.set_command_handler(
        [this](shell::CommandRequest r) { return commands::dispatch_command(app_, std::move(r)); });
    shell_.set_print_handler([this](const std::string&, const shell::PdfPrintSetup& setup,
                                    std::function<void(bool)> done) { return print(setup, std::move(done)); });
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    // The window config is copied into the lambda, since `context` ends with the constructor and
    // the thread runs on after it.
    main_loop_ = std::thread([this, config = app_context::initial_window_configs(context).front()] {
      (void)shell_.run({config}, [] { return core::Status{}; });
    });
    // Waits up to about one second (500 times 2 ms) for the window that call() names as the sender
    // of its command.
    for (int i = 0; i < 500 && !shell_.window("main"); ++i) std::this_thread::sleep_for(2ms);
  }
  ~SummaryExportCommand() override {
    // A print left unanswered ends with the test.
    shell_.post_main([this] {
      // std::exchange empties `pending_` before the callback runs, so a held print is answered
      // once at most.
      if (pending_) std::exchange(pending_, nullptr)(false);
    });
    // The loop is stopped and joined before the hooks go back and the members are destroyed. The
    // handlers use `this`, and a std::thread destroyed while still joinable ends the program.
    shell_.quit(0);
    main_loop_.join();
    workspace_database::set_neighbour_hooks(*saved_hooks_);
  }

  // What the test's printer does: write `printed_` and answer, or keep the job open.
  shell::Status print(const shell::PdfPrintSetup& setup, std::function<void(bool)> done) {
    // The folder's mode is recorded during the print, as the folder is gone once the export ends.
    // The mask 07777 drops the file type bits, which lets the result be compared with 0700
    // directly; a failed stat leaves 0.
    struct stat st{};
    folder_mode_ = ::stat(setup.file.parent_path().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    paper_ = {setup.paper_width_pt, setup.paper_height_pt, setup.margin_pt};
    // Refusing returns an error without calling `done`, which differs from a job that starts and
    // then answers false.
    if (refuse_print_) return core::fail("no printer");
    // An unset `printed_` writes nothing, yet the print may still report success; that is how the
    // missing file case arises.
    if (printed_) {
      std::ofstream(setup.file, std::ios::binary) << *printed_;
      // Growing the file keeps its first bytes and fills the rest with zeros, so the file keeps
      // its PDF header and just its size changes.
      if (sparse_size_) fs::resize_file(setup.file, *sparse_size_);
    }
    if (hold_print_) {
      // The callback is stored before `held_` turns true, so whoever sees the flag knows the print
      // has been taken up. The status below still reports a started job.
      pending_ = std::move(done);
      held_ = true;
    } else {
      done(print_succeeds_);
    }
    return {};
  }

  // Invokes the export command as the window "main" and polls for its answer from the test thread.
  // When the time runs out it returns a failed outcome with the text "no answer", so a hung
  // command shows up as a failed expectation and not as a stuck test.
  shell::CallOutcome call(Json args) {
    auto pending = shell_.invoke("main", "voice_export", std::move(args));
    // The command answers every call; the bound only ends a hung one. A 4 MiB page text takes
    // seconds under the thread sanitizer on a loaded machine, so it is generous.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!pending->outcome() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    auto outcome = pending->outcome();
    return outcome ? *outcome : shell::CallOutcome{false, "no answer"};
  }

  // Arguments that export successfully as they stand; cases change single members to provoke one
  // refusal each. The reading text starts with U+4E00, the bytes E4 B8 80, which is the ordinary
  // form of the radical in the printed PDF.
  Json pdf_args(const std::string& name) {
    return Json{{"id", "m"},
                {"format", "pdf"},
                {"destination", (out_.path() / name).string()},
                {"summaryId", "s1"},
                {"expectedRevision", 1},
                {"pdfReadingText", "\xE4\xB8\x80 We ship."}};
  }

  // Finds the working folders of PDF exports directly under the fixture's data folder by their
  // name prefix. An empty result after a call shows that the export removed its folder.
  std::vector<fs::path> export_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("pdf-export-")) out.push_back(e.path());
    return out;
  }

  std::thread main_loop_;

 public:  // the printer's behaviour, set by the cases
  // These are public because the setup lambdas further down reach them through a
  // SummaryExportCommand reference, which protected access would not allow from the derived test
  // classes. Exports go to this separate folder, so they do not mix with what export_folders()
  // scans.
  vtest::TempDir out_;
  std::shared_ptr<const workspace_database::NeighbourHooks> saved_hooks_;
  std::optional<std::string> printed_ = radical_pdf();
  std::optional<uintmax_t> sparse_size_;
  bool print_succeeds_ = true;
  bool hold_print_ = false;
  bool refuse_print_ = false;
  std::function<void(bool)> pending_;  // main thread only
  // Atomic because print() sets it on the main thread while the export's wait reads it through
  // HeldPrintClock.
  std::atomic<bool> held_{false};       // a held print has started
  unsigned folder_mode_ = 0;
  std::array<double, 3> paper_{};
};

TEST_F(SummaryExportCommand, AStoredSummaryExportsAsItsMarkdown) {
  const fs::path target = out_.path() / "notes.md";
  auto r = call(Json{{"id", "m"}, {"format", "md"}, {"destination", target.string()}, {"summaryId", "s1"},
                     {"expectedRevision", 1}, {"includeSources", true}, {"locale", "en"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The marker [S0] in the stored Markdown comes out as footnote [^1]. The Sources part then gives
  // the time range of the cited segment and quotes its text.
  EXPECT_EQ(read_file(target),
            "# Notes\n\nWe ship [^1].\n\n## Sources\n\n[^1]: 00:00:00\u201300:00:01\n\n    > hello\n\n");
  auto changed = call(Json{{"id", "m"}, {"format", "md"}, {"destination", (out_.path() / "b.md").string()},
                           {"summaryId", "s1"}, {"expectedRevision", 7}});
  EXPECT_EQ(changed.value, "This summary changed. Reopen it before exporting.");
  // No expected revision is sent here, so the unknown id alone decides the answer.
  auto missing = call(Json{{"id", "m"}, {"format", "md"}, {"destination", (out_.path() / "c.md").string()},
                           {"summaryId", "nope"}});
  EXPECT_EQ(missing.value, "Summary not found");
}

TEST_F(SummaryExportCommand, ThePdfPathRefusesWhatItCannotMake) {
  struct Case {
    const char* what;
    Json changes;
    const char* answer;
  };
  // The "sources" case also carries the failure flag and still gets the original-only answer,
  // which shows that this check comes before the reported preparation error. The long text is one
  // byte over 4 MiB (4,194,304 bytes).
  const Case cases[] = {
      {"sources", {{"includeSources", true}, {"pdfPreparationFailed", true}}, "recording.export.pdfOriginalOnly"},
      {"redaction", {{"redaction", Json::object()}}, "recording.export.pdfOriginalOnly"},
      {"translation", {{"translation", Json::object()}}, "recording.export.pdfOriginalOnly"},
      {"no summary", {{"summaryId", nullptr}}, "recording.export.pdfOriginalOnly"},
      {"no revision", {{"expectedRevision", nullptr}}, "This summary changed. Reopen it before exporting."},
      {"prepared badly", {{"pdfPreparationFailed", true}}, "recording.export.pdfFailed"},
      {"changed", {{"pdfPreparationFailed", true}, {"pdfPreparationError", "source_changed"}},
       "This summary changed. Reopen it before exporting."},
      {"layout", {{"pdfPreparationFailed", true}, {"pdfPreparationError", "layout_unsupported"}},
       "recording.export.pdfLayoutUnsupported"},
      {"busy", {{"pdfPreparationFailed", true}, {"pdfPreparationError", "busy"}}, "recording.export.pdfBusy"},
      {"timeout", {{"pdfPreparationFailed", true}, {"pdfPreparationError", "timeout"}}, "recording.export.pdfTimeout"},
      {"other", {{"pdfPreparationFailed", true}, {"pdfPreparationError", "x"}}, "recording.export.pdfFailed"},
      {"stale revision", {{"expectedRevision", 2}}, "This summary changed. Reopen it before exporting."},
      {"other memo's summary", {{"summaryId", "zz"}}, "Summary not found"},
      {"no text", {{"pdfReadingText", nullptr}}, "recording.export.pdfFailed"},
      {"empty text", {{"pdfReadingText", ""}}, "recording.export.pdfFailed"},
      {"long text", {{"pdfReadingText", std::string(4'194'305, 'a')}}, "recording.export.pdfFailed"},
  };
  for (const Case& c : cases) {
    Json args = pdf_args("x.pdf");
    for (auto& [k, v] : c.changes.items()) {
      // A null in the table stands for a member left out of the request, since the cases must be
      // able to test absence as well as wrong values.
      if (v.is_null()) args.erase(k);
      else args[k] = v;
    }
    auto r = call(args);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.value, c.answer) << c.what;
  }
  // Checked once after all cases: a refusal that left the busy flag or a folder behind would show
  // here, whichever case caused it.
  EXPECT_FALSE(summary_pdf::pdf_export_busy());
  EXPECT_TRUE(export_folders().empty());
  EXPECT_FALSE(fs::exists(out_.path() / "x.pdf"));
  // An error ignored without the failure flag; "PDF" is not the PDF path.
  Json ignored = pdf_args("ok.pdf");
  ignored["pdfPreparationError"] = "busy";
  // Exactly 4 MiB is still accepted. This text holds neither form of the mapped character, and
  // that alone does not refuse the export.
  ignored["pdfReadingText"] = std::string(4'194'304, 'a');
  EXPECT_TRUE(call(ignored).ok);
  Json upper = pdf_args("u.pdf");
  upper["format"] = "PDF";
  EXPECT_EQ(call(upper).value, "This export format is not supported");
}

TEST_F(SummaryExportCommand, APrintedSummaryIsWrittenWithThePageText) {
  auto r = call(pdf_args("notes.pdf"));
  ASSERT_TRUE(r.ok) << r.value.dump();
  const std::string written = read_file(out_.path() / "notes.pdf");
  EXPECT_TRUE(written.starts_with("%PDF-"));
  // The entry for code 61 must have changed from the radical to the character the page text holds.
  // The search runs over the raw file bytes, so it also requires the map to be stored
  // uncompressed.
  EXPECT_EQ(written.find("<2F00>"), std::string::npos);
  EXPECT_NE(written.find("<61> <4E00>"), std::string::npos);
  EXPECT_EQ(folder_mode_, 0700u);
  // The sizes are A4 in points: 210 mm / 25.4 * 72 = 595.2756 and 297 mm gives 841.8898; the
  // margin of 51.0236 equals 18 mm. The doubles are compared exactly.
  EXPECT_EQ(paper_, (std::array<double, 3>{595.2756, 841.8898, 51.0236}));
  EXPECT_TRUE(export_folders().empty());
  EXPECT_FALSE(summary_pdf::pdf_export_busy());
  // The destination is never replaced.
  Json again = pdf_args("notes.pdf");
  // With the conflict flag the answer is the bare code. With the write failure flag instead, the
  // same conflict comes back as a prefix followed by the readable message.
  again["classifyExportDestinationConflict"] = true;
  EXPECT_EQ(call(again).value, "VESPERLYN_EXPORT_DESTINATION_EXISTS_V1");
  again["classifyExportDestinationConflict"] = false;
  again["classifyExportWriteFailure"] = true;
  EXPECT_EQ(call(again).value,
            "VESPERLYN_EXPORT_BEFORE_PUBLISH_V1:A file with that name already exists. Choose a different export filename");
  // A page text holding both forms of the character cannot say which one the page shows.
  Json both = pdf_args("both.pdf");
  // U+4E00 followed by U+2F00, so the mapped radical matches the text as it is and also in its
  // ordinary form.
  both["pdfReadingText"] = "\xE4\xB8\x80\xE2\xBC\x80";
  EXPECT_EQ(call(both).value, "recording.export.pdfTextAmbiguous");
}

// What the page offers for a recording with notes: each format writes a file with the recording's
// content, through the program's own export services; the mind map once the notes have one.
TEST_F(SummaryExportCommand, EveryFormatOfARecordingWithNotesWritesItsContent) {
  const auto dest = [this](const char* name) { return (out_.path() / name).string(); };
  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> holds;
    std::vector<std::string> lacks = {};
  };
  const Case cases[] = {
      {"notes.md",
       {{"format", "md"}, {"summaryId", "s1"}, {"expectedRevision", 1}, {"includeSources", false}, {"locale", "en"}},
       {"# Notes", "We ship"}},
      // The recording's Markdown: its notes, then every heading, also over a part it lacks.
      {"recording.md", {{"format", "md"}, {"locale", "en"}},
       {"# Memo m", "We ship", "## Mind map", "## Notes", "## Transcript", "hello"}},
      {"recording.txt", {{"format", "txt"}, {"locale", "en"}}, {"hello"}},
      {"recording.srt", {{"id", "timed"}, {"format", "srt"}, {"locale", "en"}}, {"-->", "hello"}},
  };
  // Subtitles keep the clock of the recording's media, so theirs has its file.
  const fs::path media = out_.path() / "timed.wav";
  // Four bytes are enough, as this case needs the file to exist and does not play it.
  std::ofstream(media, std::ios::binary) << "RIFF";
  write_memo(memo("timed", Json{{"source_path", media.string()}}));
  for (const Case& c : cases) {
    Json args = c.args;
    // Cases without an id use memo "m"; the subtitle case names "timed", the memo with the media
    // file.
    if (!args.contains("id")) args["id"] = "m";
    args["destination"] = dest(c.name);
    auto r = call(args);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
    const std::string written = read_file(dest(c.name));
    for (const std::string& piece : c.holds) EXPECT_NE(written.find(piece), std::string::npos) << c.name << ":\n" << written;
    for (const std::string& piece : c.lacks) EXPECT_EQ(written.find(piece), std::string::npos) << c.name << ":\n" << written;
  }
  ASSERT_TRUE(call(pdf_args("notes.pdf")).ok);
  EXPECT_TRUE(read_file(dest("notes.pdf")).starts_with("%PDF-"));

  // Before the notes have a mind map nothing is written; afterwards it is their outline.
  auto none = call(Json{{"id", "m"}, {"format", "mindmap.md"}, {"destination", dest("map.md")}});
  EXPECT_EQ(none.value, "This recording has no mind map yet");
  EXPECT_FALSE(fs::exists(dest("map.md")));
  {
    // The block ends the writer guard before the next export is called.
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    Json map{{"label", "Launch"}, {"children", Json::array({Json{{"label", "Venue"}}})}};
    ASSERT_TRUE(summaries::save_mindmap_state(guard->connection(), "m", "s1", "t1", map, 1, 1));
  }
  auto map = call(Json{{"id", "m"}, {"format", "mindmap.md"}, {"destination", dest("map.md")}});
  ASSERT_TRUE(map.ok) << map.value.dump();
  // Each level of the outline is indented by two spaces, so the child "Venue" stands below
  // "Launch".
  EXPECT_EQ(read_file(dest("map.md")), "- Launch\n  - Venue\n");
}

TEST_F(SummaryExportCommand, APrintThatFailsOrGivesNoPdfIsRefused) {
  struct Case {
    const char* what;
    std::function<void(SummaryExportCommand&)> setup;
  };
  // Each case spoils one thing and leaves the rest valid. A failed print still writes a good PDF,
  // the large file is one byte over 128 MiB (134,217,728), and the last case has a proper header
  // with no document behind it.
  const Case cases[] = {
      {"print failed", [](SummaryExportCommand& t) { t.print_succeeds_ = false; }},
      {"no print job", [](SummaryExportCommand& t) { t.refuse_print_ = true; }},
      {"no file", [](SummaryExportCommand& t) { t.printed_.reset(); }},
      {"empty file", [](SummaryExportCommand& t) { t.printed_ = ""; }},
      {"no hyphen", [](SummaryExportCommand& t) { t.printed_ = "%PDF1.7\n"; }},
      {"too large", [](SummaryExportCommand& t) { t.sparse_size_ = 134'217'729; }},
      {"not a pdf", [](SummaryExportCommand& t) { t.printed_ = "%PDF-1.7 but nothing else"; }},
  };
  for (const Case& c : cases) {
    // Every case starts again from a working printer; otherwise an earlier fault would hide the
    // one under test.
    printed_ = radical_pdf();
    sparse_size_.reset();
    print_succeeds_ = true;
    refuse_print_ = false;
    c.setup(*this);
    auto r = call(pdf_args("f.pdf"));
    EXPECT_EQ(r.value, "recording.export.pdfFailed") << c.what;
    EXPECT_TRUE(export_folders().empty()) << c.what;
    EXPECT_FALSE(summary_pdf::pdf_export_busy()) << c.what;
  }
  EXPECT_FALSE(fs::exists(out_.path() / "f.pdf"));
}

TEST_F(SummaryExportCommand, ThePdfPortsPrintOnlyFromAWindowAndAPrintNeverRunIsAFailedOne) {
  // Counts how often a printer was looked up, while `printed` tells whether the job itself ran.
  // Together they show how far each export got.
  int printers_asked = 0;
  bool printed = false;
  summary_pdf::PdfExportPorts ports;
  ports.workspace = [this]() -> core::Result<std::shared_ptr<workspace::WorkspaceState>> { return ws_; };
  ports.blocking = &app_.tasks.blocking();
  ports.printer = [&](const std::string& window) -> summary_pdf::PrintJob {
    ++printers_asked;
    // An empty job says that this window cannot print, and the export turns it into kNotAWindow.
    if (window != "main") return {};
    // The job drops its result sender without printing, as a main-thread task that never runs.
    return [&](std::shared_ptr<summary_pdf::PdfExportDirectory>, summary_pdf::PrintSender) { printed = true; };
  };
  workspace::PdfExportRequest request;
  request.memo_id = "m";
  request.summary_id = "s1";
  request.expected_revision = 1;
  request.destination = out_.path() / "p.pdf";
  request.reading_text = "We ship.";
  request.window = "settings";
  EXPECT_EQ(summary_pdf::export_summary_pdf(ports, request).text(), summary_pdf::kNotAWindow);
  EXPECT_FALSE(printed);
  request.window = "main";
  EXPECT_EQ(summary_pdf::export_summary_pdf(ports, request).text(), "recording.export.pdfFailed");
  EXPECT_TRUE(printed);
  EXPECT_EQ(printers_asked, 2);
  EXPECT_TRUE(export_folders().empty());
  EXPECT_FALSE(summary_pdf::pdf_export_busy());
  EXPECT_FALSE(fs::exists(out_.path() / "p.pdf"));
  // Without the workspace the export answers its failure before anything is printed.
  ports.workspace = []() -> core::Result<std::shared_ptr<workspace::WorkspaceState>> {
    return core::fail("The workspace is not open");
  };
  EXPECT_EQ(summary_pdf::export_summary_pdf(ports, request).text(), "The workspace is not open");
  // Still two lookups, one for "settings" and one for "main": the workspace failure came before a
  // third.
  EXPECT_EQ(printers_asked, 2);
}

// A manual clock whose time moves only once the held print has started on the main thread: the
// export's wait then times out with the print running, however late the main thread takes it up.
class HeldPrintClock final : public core::Clock {
 public:
  // Keeps a reference to the flag, so the fixture's `held_` has to outlive the clock.
  explicit HeldPrintClock(const std::atomic<bool>& held) : held_(held) {}
  WallTime wall_now() const override { return inner_.wall_now(); }
  MonoTime mono_now() const override { return inner_.mono_now(); }
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel = nullptr) const override {
    // The real wait is bounded at roughly ten seconds (10,000 times 1 ms). If no print starts, the
    // sleep goes on anyway and the test fails instead of hanging.
    for (int i = 0; i < 10'000 && !held_.load(); ++i) std::this_thread::sleep_for(1ms);
    return inner_.sleep_for(d, cancel);
  }

 private:
  const std::atomic<bool>& held_;
  core::ManualClock inner_;
};

TEST_F(SummaryExportCommand, APrintOutlivingTheWaitKeepsLaterPdfExportsOut) {
  HeldPrintClock clock(held_);
  // The app holds a plain pointer to this local clock, so the real clock has to be put back before
  // the test body ends.
  app_.clock = &clock;
  hold_print_ = true;
  EXPECT_EQ(call(pdf_args("a.pdf")).value, "recording.export.pdfTimeout");
  EXPECT_TRUE(summary_pdf::pdf_export_busy());
  EXPECT_EQ(export_folders().size(), 1u) << "the print still holds its folder";
  EXPECT_EQ(call(pdf_args("b.pdf")).value, "recording.export.pdfBusy");
  // Other formats are not held up.
  EXPECT_TRUE(call(Json{{"id", "m"}, {"format", "md"}, {"destination", (out_.path() / "c.md").string()}}).ok);

  // The late completion reaches nobody and frees the folder and the flag.
  std::atomic<bool> completed{false};
  // Posted to the main thread because `pending_` belongs to it. `completed` is set after the
  // callback returns, so the checks below do not run ahead of the cleanup. The answer is true, and
  // still no a.pdf may appear.
  shell_.post_main([this, &completed] {
    if (pending_) std::exchange(pending_, nullptr)(true);
    completed = true;
  });
  for (int i = 0; i < 2000 && !completed; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(summary_pdf::pdf_export_busy());
  EXPECT_TRUE(export_folders().empty());
  EXPECT_FALSE(fs::exists(out_.path() / "a.pdf"));
  // With the printer answering at once and real time restored, a new export must succeed, which
  // proves that the timeout left nothing blocked.
  hold_print_ = false;
  app_.clock = &core::real_clock();
  EXPECT_TRUE(call(pdf_args("d.pdf")).ok);
}

}  // namespace
}  // namespace wstest
