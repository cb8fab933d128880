// Recording exports against golden files (md, txt, srt and mindmap.md in en, ru and zh-CN), the
// builders' edge cases, and the refusals that must leave no file behind.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/unicode.h"
#include "testing/temp_dir.h"
#include "workspace/exports/reading_transcript.h"
#include "workspace/exports/recording_export.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;

// Returns the bytes unchanged, or an empty string when the file cannot be opened, so a missing
// golden file shows up as a mismatch and not as a crash.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Times are in seconds. An empty speaker string stands for a line without a speaker.
Json seg(const char* speaker, double start, double end, const char* text) {
  return Json{{"speaker", speaker}, {"start", start}, {"end", end}, {"text", text}};
}

// One memo per language, with a selected summary, a nested mind map, notes and two speakers.
Json memo_in(const std::string& language) {
  // Any language other than en and ru falls to the Chinese branch. selected_summary_id must match
  // the id of the summary added at the end, which carries the mind map.
  Json m{{"id", "m-" + language}, {"language", language}, {"selected_summary_id", "s1"}};
  Json mindmap{{"label", "Root"},
               {"children", {Json{{"label", "A"}, {"children", {Json{{"label", "A1"}}}}}, Json{{"label", "B"}}}}};
  if (language == "en") {
    m["title"] = "Weekly sync";
    m["notes"] = "Bring the budget.";
    // The lone "," and "." are segments of their own, to be folded into the words before them. One
    // speaker then pauses for three seconds, from 6.0 to 9.0, and the last line starts at 3725 s,
    // which is 1:02:05, so the golden files also cover times past the hour.
    m["segments"] = {seg("SPEAKER_00", 0.0, 2.0, "Hello"), seg("SPEAKER_00", 2.0, 2.1, ","),
                     seg("SPEAKER_00", 2.2, 3.5, "world"), seg("SPEAKER_00", 3.5, 3.6, "."),
                     seg("SPEAKER_01", 4.0, 6.0, "We moved the review."), seg("SPEAKER_01", 9.0, 11.0, "Thursday works."),
                     seg("SPEAKER_00", 3725.0, 3727.0, "Late note.")};
  } else if (language == "ru") {
    m["title"] = "Еженедельная встреча";
    m["notes"] = "Взять бюджет.";
    // Only one of the two speakers has a stored name, so a given name and a generated label meet
    // in the same transcript.
    m["speaker_names"] = {{"SPEAKER_01", "Анна"}};
    // The last start, 59.9 s, lies just under a minute: cutting it to whole seconds gives 00:59,
    // rounding gives 01:00. The golden files fix which one is shown.
    m["segments"] = {seg("SPEAKER_00", 0.0, 2.0, "Привет"), seg("SPEAKER_00", 2.1, 3.0, "всем."),
                     seg("SPEAKER_01", 4.0, 6.0, "Обзор перенесли."), seg("SPEAKER_00", 59.9, 61.0, "Хорошо.")};
  } else {
    m["title"] = "周会";
    m["notes"] = "带上预算。";
    // The Latin "OK" follows Chinese text from the same speaker after a short pause, so the golden
    // files fix how the two scripts are joined.
    m["segments"] = {seg("SPEAKER_00", 0.0, 2.0, "大家好"), seg("SPEAKER_00", 2.1, 3.0, "我们开始。"),
                     seg("SPEAKER_00", 3.1, 4.0, "OK"), seg("SPEAKER_01", 5.0, 6.0, "好的。")};
  }
  mindmap["label"] = language == "en" ? "Topics" : language == "ru" ? "Темы" : "主题";
  m["summaries"] = {Json{{"id", "s1"}, {"mindmap", mindmap}}};
  return m;
}

// Opens a real workspace in a temporary folder and replaces the process-wide export services with
// predictable ones. Tests call run() to go through the stored memo, or publish_export_content() to
// pass a memo directly. The services are global, so the destructor has to put the placeholders
// back or later tests would inherit these stubs.
class RecordingExport : public ::testing::Test {
 protected:
  RecordingExport() {
    auto opened = workspace::Workspace::open(data_.path());
    // ASSERT macros return from the function and cannot be used in a constructor, and no test can
    // run without a workspace, so a failed open ends the process.
    if (!opened) std::abort();
    ws_ = std::make_unique<workspace::WorkspaceState>(std::move(*opened));
    // Starts from the placeholder set and replaces four services: the language is read from the
    // memo, subtitles are not blocked, and segment timing is passed through unchanged. Services
    // left alone keep their placeholder behaviour.
    workspace::ExportServices s = workspace::placeholder_export_services();
    s.recording_language = [](const Json& memo) -> core::Result<std::string> { return memo["language"].get<std::string>(); };
    s.timed_export_blocker = [](const Json&) -> core::Result<std::optional<std::string>> { return std::nullopt; };
    s.segment_timing_quality = [](const Json& memo) -> core::Result<std::vector<Json>> {
      return std::vector<Json>(memo["segments"].begin(), memo["segments"].end());
    };
    // The text spells out the arguments it received, as in "Summary s1 (md, en)", so a test can
    // tell from the file which id, format and locale reached the service.
    s.export_summary_text = [](const Json& summary, std::string_view format, bool, std::string_view locale)
        -> core::Result<std::string> {
      return "Summary " + summary["id"].get<std::string>() + " (" + std::string(format) + ", " + std::string(locale) + ")\n";
    };
    workspace::set_export_services(std::move(s));
  }
  ~RecordingExport() override { workspace::set_export_services(workspace::placeholder_export_services()); }

  // The writer guard is held until save returns, so it is released before the test exports. A
  // failed ASSERT leaves only this helper, not the calling test, though it still marks the test as
  // failed.
  void save(const Json& memo) {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", memo));
  }
  workspace::ExportOutcome run(workspace::RecordingExportRequest r) { return workspace::export_recording(*ws_, r); }

  // The folders are declared before the workspace. Destruction runs in reverse, so the workspace
  // closes before its folder is removed.
  vtest::TempDir data_;
  vtest::TempDir out_;
  std::unique_ptr<workspace::WorkspaceState> ws_;
};

TEST_F(RecordingExport, GoldenFilesInThreeLanguages) {
  // With the variable set, each fresh export is copied over its golden file before the comparison,
  // which then compares a file with its own copy. Only a run without the variable checks anything,
  // so read the changed golden files before keeping them.
  const bool update = std::getenv("VESPERLYN_UPDATE_GOLDEN") != nullptr;
  for (const std::string language : {"en", "ru", "zh-CN"}) {
    // The summaries are the summary documents' own members, which the memo store does not keep:
    // the content is built from the memo as loaded with them.
    const Json memo = memo_in(language);
    for (const std::string format : {"md", "txt", "srt", "mindmap.md"}) {
      // Names join language and format, as in "zh-CN.mindmap.md". Three languages and four formats
      // give twelve golden files, and since no name repeats, the writer's refusal to overwrite
      // does not get in the way.
      const std::string name = language + "." + format;
      const fs::path dest = out_.path() / name;
      auto outcome = workspace::publish_export_content(
          data_.path(), memo, {.memo_id = "m-" + language, .format = format, .destination = dest, .locale = language});
      ASSERT_TRUE(outcome.ok()) << name << ": " << outcome.text();
      const fs::path golden = fs::path(EXPORT_GOLDEN_DIR) / name;
      if (update) fs::copy_file(dest, golden, fs::copy_options::overwrite_existing);
      EXPECT_EQ(read_file(dest), read_file(golden)) << name;
    }
  }
}

TEST_F(RecordingExport, EmptyMemoAsMarkdown) {
  save(Json{{"id", "e"}});
  const fs::path dest = out_.path() / "e.md";
  ASSERT_TRUE(run({.memo_id = "e", .format = "md", .destination = dest, .locale = "en"}).ok());
  // With only an id stored, the title falls back to "Recording", and the mind map, notes and
  // transcript headings stand over empty parts.
  EXPECT_EQ(read_file(dest), "# Recording\n\n\n## Mind map\n\n\n## Notes\n\n\n\n## Transcript\n\n");
  // Every heading stands, also over a part the recording lacks; the parts are written as they are.
  save(Json{{"id", "n"}, {"title", "Sync"}, {"notes", "Bring the budget."},
            {"segments", Json::array({seg("SPEAKER_00", 0, 1, "Hi")})}});
  const fs::path notes = out_.path() / "n.md";
  ASSERT_TRUE(run({.memo_id = "n", .format = "md", .destination = notes, .locale = "en"}).ok());
  // The Markdown transcript gives the start time down to the millisecond and no speaker, although
  // the segment has one.
  EXPECT_EQ(read_file(notes),
            "# Sync\n\n\n## Mind map\n\n\n## Notes\n\nBring the budget.\n\n## Transcript\n\n[00:00:00,000] Hi");
}

// One SubRip cue read back: its times in seconds and its lines.
struct ReadCue {
  double start = 0, end = 0;
  std::vector<std::string> lines;
};

// A strict little reader for what the exporter writes: a number line, a time line, then text lines
// up to a blank line or the end. The cue number is read and dropped, so numbering is not checked
// here.
std::vector<ReadCue> read_srt(const std::string& text) {
  std::vector<ReadCue> cues;
  std::istringstream in(text);
  std::string line;
  // Takes a fixed-width time apart by position: "01:02:03,457" gives 3600 + 120 + 3 + 0.457 =
  // 3723.457. Hours of three digits would shift the positions, so the cases must stay under 100
  // hours.
  auto seconds = [](const std::string& t) {
    return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2)) +
           std::stoi(t.substr(9, 3)) / 1000.0;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ReadCue cue;
    std::getline(in, line);
    // The start takes the first 12 characters and the arrow with its spaces takes 5, so the end
    // time begins at position 17.
    cue.start = seconds(line.substr(0, 12));
    cue.end = seconds(line.substr(17, 12));
    while (std::getline(in, line) && !line.empty()) cue.lines.push_back(line);
    cues.push_back(std::move(cue));
  }
  return cues;
}

// Each segment is one cue with its own times and its text as it stands, however long it runs
// or however many lines it holds.
TEST_F(RecordingExport, EachSegmentIsOneSubtitleCue) {
  // Each text would tempt a subtitle builder to split it: several sentences, a long duration, no
  // spaces to break at, or a line break inside. The short line is the plain case beside them.
  struct Case {
    const char* what;
    double start, end;
    const char* text;
  } cases[] = {
      {"two sentences over twelve seconds", 10.0, 22.0,
       "We moved the design review to Thursday morning. Anna will send the agenda to everyone tonight."},
      {"Chinese without spaces", 5.0, 17.0, "我们把设计评审改到了星期四上午。安娜今晚会把议程发给所有人。"},
      {"a short line", 1.0, 3.5, "Hello, everyone."},
      {"a passage of thirty seconds", 0.0, 30.0,
       "First point. Second point is longer than the first one. Third point. Fourth point closes the list."},
      {"an original over its translation", 0.0, 12.0, "We moved the review to Thursday.\nМы перенесли обзор на четверг."},
  };
  for (const Case& c : cases) {
    Json memo{{"id", "cues"}, {"segments", Json::array({Json{{"id", 0}, {"start", c.start}, {"end", c.end}, {"text", c.text}}})}};
    const fs::path dest = out_.path() / "cues.srt";
    // The cases share one file name and the writer refuses an existing target, so the previous
    // file has to go first. Removing a file that is not there is no error, which covers the first
    // pass.
    fs::remove(dest);
    auto outcome = workspace::publish_export_content(data_.path(), memo,
                                                     {.memo_id = "cues", .format = "srt", .destination = dest, .locale = "en"});
    ASSERT_TRUE(outcome.ok()) << c.what << ": " << outcome.text();
    const std::vector<ReadCue> cues = read_srt(read_file(dest));
    // Stops the test before cues[0] is read from what might be an empty list.
    ASSERT_EQ(cues.size(), 1u) << c.what;
    // SubRip times have whole milliseconds, so the tolerance is slightly more than one of them,
    // which leaves room for rounding and for floating-point error.
    EXPECT_NEAR(cues[0].start, c.start, 0.0011) << c.what;
    EXPECT_NEAR(cues[0].end, c.end, 0.0011) << c.what;
    std::string text;
    // Puts the line breaks back between lines only. The original and its translation become one
    // two-line string again, so a lost or added line shows up as a difference.
    for (const std::string& line : cues[0].lines) text += (text.empty() ? "" : "\n") + line;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST_F(RecordingExport, RefusalsWriteNothing) {
  save(memo_in("en"));
  // A memo with a segment but no mind map, which the last case needs; the memo from memo_in has
  // segments too.
  save(Json{{"id", "plain"}, {"segments", Json::array({Json{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "Hi"}}})}});
  const fs::path dest = out_.path() / "x.md";
  // Each request is meant to fail for one reason. An empty redaction object still counts as
  // redaction, so it is refused together with the bilingual mode. The editor case repeats the
  // right format, so that it gets past the format comparison and fails on "other.md" against
  // "x.md".
  struct Case {
    workspace::RecordingExportRequest request;
    const char* message;
  } cases[] = {
      {{.memo_id = "m-en", .format = "pdf", .destination = dest}, "This export format is not supported"},
      {{.memo_id = "m-en", .format = "md", .destination = data_.path() / "sub" / "x.md"},
       "Choose an export location outside the app data folder"},
      {{.memo_id = "m-en", .format = "md", .destination = dest, .translation = Json{{"mode", "both"}}},
       "Choose an export language mode"},
      {{.memo_id = "m-en", .format = "md", .destination = dest, .redaction = Json::object(),
        .translation = Json{{"mode", "bilingual"}}},
       "Redaction for translated exports is not available. Choose original export or turn redaction off"},
      {{.memo_id = "m-en", .format = "md", .destination = dest, .redaction = Json{{"format", "txt"}}},
       "The export request does not match its reviewed preview"},
      {{.memo_id = "m-en", .format = "md", .destination = dest,
        .redaction = Json{{"format", "md"}, {"editor", true}, {"filename", "other.md"}}},
       "The destination filename differs from the reviewed export. Edit the title in the export copy, then preview "
       "again."},
      {{.memo_id = "none", .format = "md", .destination = dest}, "Record not found"},
      // Without a mind map there is nothing to write: an empty file would read as a success.
      {{.memo_id = "plain", .format = "mindmap.md", .destination = dest}, "This recording has no mind map yet"},
  };
  // Compares the exact text, since several refusals would otherwise look alike. Most of the cases
  // name the same destination, so one check after the loop covers them.
  for (const Case& c : cases) {
    auto outcome = run(c.request);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.text(), c.message);
  }
  EXPECT_FALSE(fs::exists(dest));
  // The refused path inside the workspace must not leave its parent folder behind either.
  EXPECT_FALSE(fs::exists(data_.path() / "sub"));
  // A folder beside the workspace whose name starts with the same letters is outside it.
  const fs::path beside = data_.path().string() + "-exports";
  // This folder is built by adding to the temporary folder's name, so it lies beside that folder
  // and not in it. No TempDir member owns it, which is why the test removes it itself.
  fs::create_directories(beside);
  EXPECT_TRUE(run({.memo_id = "m-en", .format = "md", .destination = beside / "m.md"}).ok());
  fs::remove_all(beside);
}

// Subtitles keep the audio's clock: they are refused once the recording's media changed or went
// missing, by the timing rules the export services start with.
TEST_F(RecordingExport, SubtitlesFollowTheRecordingMedia) {
  // Copies the current services and puts back only the placeholder's blocker, because the
  // fixture's stub lets every recording through. The other stubs stay in force.
  workspace::ExportServices s = *workspace::export_services();
  s.timed_export_blocker = workspace::placeholder_export_services().timed_export_blocker;
  workspace::set_export_services(std::move(s));
  const fs::path source = out_.path() / "source.m4a";
  std::ofstream(source) << "recorded";
  Json memo = memo_in("en");
  memo["source_path"] = source.string();
  // The hash is taken once, while the file still holds "recorded". The cases below rewrite or
  // delete the file but keep comparing it with this value.
  const std::string recorded = *core::sha256_file_hex(source);
  // A refusal needs evidence: replaced media has a hash that no longer matches, and deleted media
  // cannot be read. Without a stored hash there is nothing to compare with, so that export goes
  // ahead.
  struct Case {
    const char* what;
    const char* media;  // the source file's bytes, or null for none
    bool hashed;        // the memo records the hash of the media it was transcribed from
    const char* refusal;  // null when the export goes ahead
  } cases[] = {
      {"unchanged", "recorded", true, nullptr},
      {"no hash recorded", "recorded", false, nullptr},
      {"replaced", "something else", true,
       "Recording media changed. Retranscribe the current audio before exporting timed subtitles."},
      {"deleted", nullptr, true,
       "Recording media is unavailable. Restore the original file before exporting timed subtitles."},
  };
  for (const auto& c : cases) {
    // Each case starts without the source file and writes it only if it has bytes, so the deleted
    // case really finds none.
    fs::remove(source);
    if (c.media) std::ofstream(source) << c.media;
    // Works on a copy, so the provenance added for one case does not reach the next, above all the
    // case without a hash.
    Json m = memo;
    if (c.hashed) m["provenance"]["asr"] = Json{{"source_media_sha256", recorded}, {"normalized_sha256", "n"}};
    // The file is named after the case, as in "unchanged.srt", so a success does not block the
    // next case with an existing target.
    const fs::path dest = out_.path() / (std::string(c.what) + ".srt");
    auto outcome = workspace::publish_export_content(
        data_.path(), m, {.memo_id = "m-en", .format = "srt", .destination = dest, .locale = "en"});
    if (c.refusal) {
      EXPECT_FALSE(outcome.ok()) << c.what;
      EXPECT_EQ(outcome.text(), c.refusal) << c.what;
      EXPECT_FALSE(fs::exists(dest)) << c.what;
    } else {
      EXPECT_TRUE(outcome.ok()) << c.what << ": " << outcome.text();
      EXPECT_TRUE(fs::exists(dest)) << c.what;
    }
  }
}

TEST_F(RecordingExport, SummaryRevisionAndAudioWithASummary) {
  save(memo_in("en"));
  auto s = *workspace::export_services();
  // Only load_summary changes here. It reports revision 4 for any id except "none", whose summary
  // has no revision at all.
  s.load_summary = [](std::string_view, std::string_view id) -> core::Result<Json> {
    if (id == "none") return Json{{"id", "none"}};
    return Json{{"id", std::string(id)}, {"revision", 4}};
  };
  workspace::set_export_services(s);
  const fs::path dest = out_.path() / "s.md";
  // The caller last saw revision 3 and the summary is at 4, so the export is refused instead of
  // writing text the user has not seen.
  EXPECT_EQ(run({.memo_id = "m-en", .format = "md", .destination = dest, .summary_id = "s1", .expected_revision = 3})
                .text(),
            "This summary changed. Reopen it before exporting.");
  // A missing revision does not count as 0: expecting 0 is still refused as a change.
  EXPECT_EQ(run({.memo_id = "m-en", .format = "md", .destination = dest, .summary_id = "none", .expected_revision = 0})
                .text(),
            "This summary changed. Reopen it before exporting.");
  EXPECT_FALSE(fs::exists(dest));
  // "audio" with a summary id is a summary export.
  ASSERT_TRUE(run({.memo_id = "m-en", .format = "audio", .destination = dest, .summary_id = "s1", .expected_revision = 4})
                  .ok());
  // The stub's text shows that the summary path was taken and was handed "audio" as its format; no
  // recording file was copied. The request names no locale, and "en" comes out.
  EXPECT_EQ(read_file(dest), "Summary s1 (audio, en)\n");
}

TEST(ExportBuilders, PlainTextTimesAndOutlineDepth) {
  const Json memo{{"segments", {Json{{"start", 3723.4567}, {"text", "a"}}, Json{{"start", -5}, {"text", "b"}},
                                Json{{"start", 360000.0}}}}};
  // 3723.4567 s is 1 h 2 min 3.4567 s, and the milliseconds round up to 457. A negative start is
  // held at zero, 360000 s widens the hours to 100, and a segment without text keeps its time and
  // the space after it.
  EXPECT_EQ(workspace::transcript_plain_text(memo), "[01:02:03,457] a\n[00:00:00,000] b\n[100:00:00,000] ");
  Json node{{"label", "L5"}};
  // Wraps from the inside out, giving six levels from L0 to L5. The expected outline ends at L4,
  // so anything below the fifth level is left out without a mark.
  for (int i = 4; i >= 0; --i) node = Json{{"label", "L" + std::to_string(i)}, {"children", {node}}};
  EXPECT_EQ(workspace::mindmap_outline(node), "- L0\n  - L1\n    - L2\n      - L3\n        - L4\n");
  // A stored -1 must not match an expected 0, and neither must an absent revision; only an equal
  // stored number counts as unchanged.
  EXPECT_TRUE(workspace::revision_differs(Json{{"revision", -1}}, 0));
  EXPECT_TRUE(workspace::revision_differs(Json::object(), 0));
  EXPECT_FALSE(workspace::revision_differs(Json{{"revision", 4}}, 4));
}

TEST(ReadingTranscript, PunctuationTurnsAndNames) {
  // The first language goes with the recording and chooses the speaker label, as the zh-CN check
  // below shows, while the second stays "en" throughout. omit leaves out speaker names and keeps
  // the times.
  auto text = [](const Json& memo, std::string_view lang = "en", bool omit = false) {
    return workspace::render_reading_transcript(memo, lang, "en", omit);
  };
  // Opening punctuation goes in front; a leading non-opening mark is dropped.
  auto folded = workspace::attach_punctuation_fragments(
      {seg("A", 0, 1, "!"), seg("A", 1, 2, "("), seg("A", 2, 3, "aside"), seg("A", 3, 4, ")")});
  // The "!" has no text before it and is dropped, "(" waits for the next text, and ")" joins the
  // text before it, so four segments become one.
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0]["text"], "(aside)");

  // The pause is measured from the end of one segment to the start of the next. From 1 to 9.0 is 8
  // s, which starts a new turn with its own heading.
  EXPECT_EQ(text(Json{{"segments", {seg("SPEAKER_00", 0, 1, "a"), seg("SPEAKER_00", 9.0, 10, "b")}}}),
            "Speaker 1 · 00:00\na\n\nSpeaker 1 · 00:09\nb");
  // Here the pause is 7.9 s, just under that limit: the text gets a new paragraph, but the heading
  // is not repeated.
  EXPECT_EQ(text(Json{{"segments", {seg("SPEAKER_00", 0, 1, "a"), seg("SPEAKER_00", 8.9, 10, "b")}}}),
            "Speaker 1 · 00:00\na\n\nb");
  Json turn_start = seg("SPEAKER_00", 1, 2, "b");
  // The flag forces a new turn even though the second segment starts exactly where the first one
  // ends.
  turn_start["reading_turn_start"] = true;
  EXPECT_EQ(text(Json{{"segments", {seg("SPEAKER_00", 0, 1, "a"), turn_start}}}, "en", true), "00:00\na\n\n00:01\nb");
  // Lines without a speaker make turns as one speaker's lines do: close ones join, a long pause parts them.
  EXPECT_EQ(text(Json{{"segments", {seg("", 0, 1, "a"), seg("", 1.5, 3, "b"), seg("", 65, 66, "c")}}}),
            "00:00\na b\n\n01:05\nc");

  // "alice" in third place: Speaker 3, or 4 when a user name or SPEAKER_02 holds 3.
  Json three{{"segments", {seg("x", 0, 1, "1"), seg("y", 10, 11, "2"), seg("alice", 20, 21, "3")}}};
  // Searches for the heading alone, since only the number given to the third speaker matters and
  // not the rest of the text.
  EXPECT_NE(text(three).find("Speaker 3 · 00:20"), std::string::npos);
  three["speaker_names"] = {{"x", "Speaker 3"}};
  EXPECT_NE(text(three).find("Speaker 4 · 00:20"), std::string::npos);
  // A stored name that is the machine's own label is replaced.
  Json machine{{"segments", {seg("bob", 0, 1, "hi")}},
               {"speaker_names", {{"bob", "Bob?"}}},
               {"speaker_identities", {{"bob", {{"source", "automatic-match"}, {"label", "Bob?"}}}}}};
  // "Bob?" equals the label stored by the automatic match, so it does not count as a name the user
  // chose, and the numbered label takes its place.
  EXPECT_EQ(text(machine), "Speaker 1 · 00:00\nhi");
  // The number comes from the speaker id, not from the order of appearance: SPEAKER_01 is the only
  // speaker here and is still number 2.
  EXPECT_EQ(text(Json{{"segments", {seg("SPEAKER_01", 0, 1, "你好")}}}, "zh-CN"), "说话人 2 · 00:00\n你好");

  // Two speakers both named Alice in a merged memo carry their source numbers.
  Json merged{{"merged", true},
              {"segments", {seg("a", 0, 1, "one"), seg("b", 10, 11, "two")}},
              {"speaker_names", {{"a", "Alice"}, {"b", "Alice"}}},
              {"merge_sources", {Json{{"memo_id", "m1"}, {"speaker_map", {{"a", 1}}}},
                                 Json{{"memo_id", "m2"}, {"speaker_map", {{"b", 1}}}}}}};
  // The source number is the position in merge_sources of the entry whose speaker_map holds the
  // speaker: "a" is in the first and "b" in the second.
  EXPECT_EQ(text(merged), "Alice · Source 1 · 00:00\none\n\nAlice · Source 2 · 00:10\ntwo");
  EXPECT_EQ(text(Json::object()), "");
}

}  // namespace
