/*
 * Runs the recorder journal against real files: tests append events through a JournalRig, flush so
 * that the writer thread has put the lines on disk, then compare the parsed lines, the raw text
 * and the status. Journal time comes from a manual clock in the rig, so silences are stepped
 * rather than slept, while the rig's own flush waits on the real clock because the writer is a
 * real thread. Other tests call the line writer and the export projection directly, without a
 * journal object. The test of the process-wide journal needs an executable in which nothing has
 * started that journal before it.
 */
#include "external_recorder/diagnostics/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/time.h"
#include "core/uuid.h"
#include "external_recorder/diagnostics/journal_fields.h"
#include "journal_support.h"

namespace external_recorder::diagnostics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test::JournalRig;

// Uses lstat, so a link reports its own mode and not that of its target. The mask 07777 keeps the
// set-id and sticky bits too, so a stray one would fail a comparison with 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The free text of an error is reduced to a class before it is stored: "No space left on device"
// becomes disk_full, and the member "error" itself is left out.
TEST(RecorderJournal, AWorkerPauseKeepsOnlyTheClassOfItsError) {
  JournalRig rig;
  // As the batch worker writes it, with an error that names a file of the user's.
  rig.journal().append("batch_worker_paused",
                       Value{{"batch_id", "b1"},
                             {"session_id", "s1"},
                             {"transport", "ble"},
                             {"error", "Write failed: /home/ann/Meetings/board-review.wav: No space left on device"}});
  const auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error_code"], "disk_full");
  EXPECT_EQ(lines[0]["transport"], "ble");
  EXPECT_FALSE(lines[0].contains("error"));
  // The raw file is searched as well, because the text could have survived under another member
  // name that the parsed checks don't look at.
  const std::string text = test::file_text(rig.current());
  EXPECT_EQ(text.find("board-review"), std::string::npos);
  EXPECT_EQ(text.find("Write failed"), std::string::npos);
}

TEST(RecorderJournal, ALineCarriesItsFixedMembersInNameOrderAndNothingElse) {
  JournalRig rig;
  // The clock moves between the building of the rig and the first append, which is where the 1500
  // in elapsed_ms comes from.
  rig.clock().advance(std::chrono::milliseconds(1500));
  rig.journal().append("run_start", Value{{"batch_id", "b1"}, {"ssid", "Home"}, {"phase", "running"}});
  // A value that is no object still makes a line and takes a number; it just adds no members of
  // its own.
  rig.journal().append("not_an_object", Value("plain text"));
  const auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 2u);
  const Value& first = lines[0];
  EXPECT_EQ(first["event"], "run_start");
  EXPECT_EQ(first["schema"], 1);
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(first["dropped_events"], 0);
  EXPECT_EQ(first["elapsed_ms"], 1500);
  EXPECT_EQ(first["platform"], "linux");
  EXPECT_EQ(first["app_id"], "com.example.recorder-tests");
  EXPECT_EQ(first["app_version"], "0.2.1");
  EXPECT_EQ(first["process_id"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(first["build_sha256"], *core::sha256_file_hex(rig.executable()));
  // The id is stored as its pseudonym, while the network name next to it is dropped whole.
  EXPECT_EQ(first["batch_id"], pseudonymize_id("b1"));
  EXPECT_FALSE(first.contains("ssid"));
  EXPECT_TRUE(core::canonical_uuid(first["run_id"].get<std::string>()));
  EXPECT_EQ(first["run_id"], rig.journal().run_id());
  EXPECT_TRUE(first["at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(lines[1]["sequence"], 2);
  // The first line has two members beyond the fixed ones, batch_id and phase, so taking two from
  // its size leaves exactly the fixed set.
  EXPECT_EQ(lines[1].size(), first.size() - 2) << "only the fixed members";

  // Compact, members in byte order, one line feed each.
  const std::string text = test::file_text(rig.current());
  // Writing the parsed line again gives the same bytes only if the file was already compact and in
  // the serializer's member order. The search for a space works because no value stored by these
  // two calls holds one.
  EXPECT_EQ(text.substr(0, text.find('\n')), core::json::write_compact(first));
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Owner-only access is wanted on both the file and the folder the journal made for itself.
  EXPECT_EQ(mode_of(rig.current()), 0600u);
  EXPECT_EQ(mode_of(rig.folder()), 0700u);

  const Value status = rig.journal().status();
  EXPECT_EQ(status["status"], "none");
  EXPECT_EQ(status["writable"], true);
  EXPECT_EQ(status["directory"], rig.folder().string());
  EXPECT_EQ(status["dropped_events"], 0);
}

// The writer composes the text from what the call handed over: each stored line is, byte for
// byte, the compact text of the cleaned fields with the fixed members, whatever the fields hold.
TEST(RecorderJournal, EveryStoredLineIsTheCompactTextOfItsCleanedFieldsAndFixedMembers) {
  JournalRig rig;
  // Compared below at its full 90 characters, which shows that a long event name is stored uncut.
  const std::string long_event(90, 'e');
  const std::vector<std::pair<std::string, Value>> cases = {
      {"operation_wire_result", Value{{"canceled", false}, {"error", "Recorder response timed out"},
                                      {"operation", "download"}, {"operation_generation", 7},
                                      {"owner_id", nullptr}, {"retained", true}, {"session_id", "s-1"}}},
      {"run_start", Value::object()},
      {"quoted \"event\"\n", Value{{"phase", "ready"}, {"warning", "disk full"}, {"zz_unknown", 1}}},
      {long_event, Value{{"attempt", 3}, {"device_id", "AA:01"}, {"ok", true}}},
      {"not_an_object", Value::array({1, 2})},
  };
  for (const auto& [event, fields] : cases) {
    // This case goes through the call that takes its fields by move, and with fields of its own;
    // the empty object in the table only holds its place.
    if (event == "run_start") {
      Value moved{{"batch_id", "b1"}, {"wait_ms", 20}};
      rig.journal().append(event, std::move(moved));
    } else {
      rig.journal().append(event, fields);
    }
  }
  const auto lines = rig.lines();
  const std::string text = test::file_text(rig.current());
  ASSERT_EQ(lines.size(), cases.size());
  // Walks the raw text from line feed to line feed, in step with the parsed lines.
  size_t from = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t end = text.find('\n', from);
    ASSERT_NE(end, std::string::npos);
    const Value& line = lines[i];
    // Index 1 is the run_start case, so its expectation repeats the fields that were moved in
    // above instead of the empty ones in the table.
    Value expected = i == 1 ? sanitize_fields(Value{{"batch_id", "b1"}, {"wait_ms", 20}}) : sanitize_fields(cases[i].second);
    // These values differ from run to run, so they are taken from the line itself. The comparison
    // therefore proves the order, the quoting and the cleaned fields, not the fixed values.
    for (const char* fixed : {"app_id", "app_version", "at", "build_sha256", "dropped_events", "elapsed_ms", "platform",
                              "process_id", "run_id", "schema", "sequence"})
      expected[fixed] = line[fixed];
    expected["event"] = cases[i].first;
    EXPECT_EQ(text.substr(from, end - from), core::json::write_compact(expected)) << "line " << i;
    from = end + 1;
  }
  // Nothing may follow the last line feed, so no extra or half-written line goes unnoticed.
  EXPECT_EQ(from, text.size());
}

// The moments of a line are those of its call, not of its writing.
TEST(RecorderJournal, ALineKeepsTheTimeOfItsCallThoughTheWriterComesLater) {
  JournalRig rig(/*hold=*/true);
  rig.clock().advance(std::chrono::milliseconds(250));
  // The manual clock stands still until it is advanced, so this is the very moment the append
  // below will see.
  const std::string called_at = core::now_rfc3339(rig.clock());
  Value fields{{"session_id", "s-9"}, {"error", "Binding key was rejected"}};
  rig.journal().append("ble_connect_failed", std::move(fields));
  // Were the time taken by the writer, elapsed_ms would be 10,800,250 here and not 250.
  rig.clock().advance(std::chrono::hours(3));
  rig.release_writer();
  const auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["at"], called_at);
  EXPECT_EQ(lines[0]["elapsed_ms"], 250);
  EXPECT_EQ(lines[0]["session_id"], pseudonymize_id("s-9"));
  EXPECT_EQ(lines[0]["error_code"], "authentication");
}

// With the writer held, 256 of the 300 lines fit in the queue and 44 are refused. Refused lines
// use up numbers too: the file holds 1 to 256, numbers 257 to 300 are gone, and the next line is
// 301 with a dropped count of 44.
TEST(RecorderJournal, LinesThatFindTheQueueFullLeaveGapsAndRaiseTheCounter) {
  JournalRig rig(/*hold=*/true);
  for (int i = 0; i < 300; ++i) rig.journal().append("operation_begin", Value{{"operation", "download"}});
  EXPECT_FALSE(rig.journal().flush(core::real_clock())) << "a full queue takes no flush either";
  rig.release_writer();
  // Until the writer has room again a flush is refused as well.
  for (int i = 0; i < 500 && !rig.journal().flush(core::real_clock()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Appended only after a flush got through, so this line is sure to find room and can carry the
  // final count.
  rig.journal().append("operation_end", Value::object());
  const auto lines = rig.lines();
  // The 256 lines that were queued and the one appended afterwards.
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines[255]["sequence"], 256);
  EXPECT_EQ(lines[256]["sequence"], 301) << "44 lines are missing";
  EXPECT_EQ(lines[256]["dropped_events"], 44);
}

// Four threads append 2000 lines in all, possibly faster than the writer stores them. How many are
// dropped depends on timing, so the test checks relations between the numbers and no fixed count.
TEST(RecorderJournal, LinesFromManyThreadsKeepTheirNumbersInFileOrderAndCountEveryGap) {
  JournalRig rig;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        rig.journal().append("operation_begin", Value{{"operation", "download"}, {"attempt", i}});
    });
  for (auto& p : producers) p.join();
  // A flush finds room once the writer has caught up.
  for (int i = 0; i < 500 && !rig.journal().flush(core::real_clock()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto lines = rig.lines();
  ASSERT_FALSE(lines.empty());
  // Numbers start at 1, so zero lets the first line pass the strict comparison.
  uint64_t previous = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The number and the drop count must agree on each line: if the tenth line (i = 9) has
    // sequence 12, two earlier lines were refused and dropped_events has to be 12 - 10 = 2.
    const auto sequence = lines[i]["sequence"].get<uint64_t>();
    ASSERT_GT(sequence, previous) << "line " << i;
    // Every number missing before a line was a line that found the queue full, and the line says so.
    EXPECT_EQ(lines[i]["dropped_events"].get<uint64_t>(), sequence - (i + 1)) << "line " << i;
    EXPECT_EQ(lines[i]["build_sha256"], *core::sha256_file_hex(rig.executable()));
    previous = sequence;
  }
  // Stored and dropped lines together make up the 2000 calls. This also covers lines refused after
  // the last stored one, which no line in the file could report.
  EXPECT_EQ(lines.size() + rig.journal().status()["dropped_events"].get<uint64_t>(),
            static_cast<size_t>(kThreads * kPerThread));
}

TEST(RecorderJournal, AFlushWaitsTwoSecondsOnTheJournalsClockAndNoLonger) {
  JournalRig rig(/*hold=*/true);
  rig.journal().append("operation_begin", Value{{"operation", "download"}});
  // The writer does not answer: the flush gives up exactly when the journal's clock says 2 s passed.
  const auto before = rig.clock().mono_now();
  EXPECT_FALSE(rig.journal().flush());
  EXPECT_EQ(rig.clock().mono_now() - before, kJournalFlushWait);
  // A writer that runs answers only once every earlier line is on disk. (Waited for on the real
  // clock: on the manual one the disk's own time would already count as the limit passing.)
  rig.release_writer();
  rig.journal().append("operation_end", Value::object());
  ASSERT_TRUE(rig.journal().flush(core::real_clock()));
  // The file is read directly, because rig.lines() would flush a second time and could hide a
  // first flush that answered too early.
  const auto lines = test::journal_lines(rig.current());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "operation_begin");
  EXPECT_EQ(lines[1]["event"], "operation_end");
}

// When the thread can't be started, both lines count as dropped at once, the status stays at
// "starting", a flush reports failure and the folder isn't even created.
TEST(RecorderJournal, AWriterThatCouldNotStartCountsEveryLine) {
  vtest::TempDir dir;
  JournalSettings s;
  s.directory = dir.file("journal");
  s.start_thread = [](std::string, std::function<void()>) { return false; };
  RecorderJournal journal(std::move(s));
  journal.append("run_start", Value::object());
  journal.append("run_start", Value::object());
  EXPECT_EQ(journal.status()["dropped_events"], 2);
  EXPECT_EQ(journal.status()["status"], "starting");
  EXPECT_FALSE(journal.flush());
  EXPECT_FALSE(fs::exists(dir.file("journal")));
}

// Rotation is decided before the write. Two mebibytes are 2,097,152 bytes, so the 2,097,000
// already there leave room for 152, and the line of 222 bytes plus its line feed doesn't fit.
TEST(RecorderJournal, ALineThatWouldPassTwoMebibytesStartsAFreshFile) {
  vtest::TempDir dir;
  const fs::path folder = dir.file("journal");
  fs::create_directories(folder);
  std::ofstream(folder / "recorder.jsonl") << std::string(2'097'000, 'x');
  // Each numbered file holds its own number, so its text tells after the shift where it came from:
  // "1" has to turn up in recorder.2.jsonl.
  for (int n = 1; n <= 4; ++n) std::ofstream(folder / fmt::format("recorder.{}.jsonl", n)) << n;
  const Value line{{"event", "e"}, {"pad", std::string(200, 'p')}};
  ASSERT_TRUE(write_journal_line(folder, line));
  EXPECT_EQ(test::file_text(folder / "recorder.jsonl"), core::json::write_compact(line) + "\n");
  EXPECT_EQ(fs::file_size(folder / "recorder.1.jsonl"), 2'097'000u);
  EXPECT_EQ(test::file_text(folder / "recorder.2.jsonl"), "1");
  EXPECT_EQ(test::file_text(folder / "recorder.3.jsonl"), "2");
  EXPECT_EQ(test::file_text(folder / "recorder.4.jsonl"), "3") << "the oldest is gone";
  EXPECT_FALSE(fs::exists(folder / "recorder.5.jsonl"));

  // A small line that still fits is appended.
  ASSERT_TRUE(write_journal_line(folder, Value{{"event", "f"}}));
  EXPECT_EQ(test::journal_lines(folder / "recorder.jsonl").size(), 2u);
}

// A link is refused under any of the three tried names, even recorder.3.jsonl, which this write
// would not append to. The message must be "symlink" and the file behind the link must stay as it
// was.
TEST(RecorderJournal, LinksAnywhereInTheJournalRefuseEveryWrite) {
  struct Case {
    const char* link;
  } cases[] = {{"recorder.3.jsonl"}, {"recorder.jsonl"}, {"recorder.1.jsonl"}};
  for (const auto& c : cases) {
    vtest::TempDir dir;
    const fs::path folder = dir.file("journal");
    fs::create_directories(folder);
    std::ofstream(dir.file("elsewhere")) << "not the journal";
    fs::create_symlink(dir.file("elsewhere"), folder / c.link);
    const auto r = write_journal_line(folder, Value{{"event", "e"}});
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().message, "symlink") << c.link;
    EXPECT_EQ(test::file_text(dir.file("elsewhere")), "not the journal");
  }
  // Here the journal folder itself is the link. The folder behind it has to stay empty, so the
  // refusal comes before any file is created.
  vtest::TempDir dir;
  fs::create_directories(dir.file("real"));
  fs::create_symlink(dir.file("real"), dir.file("journal"));
  const auto r = write_journal_line(dir.file("journal"), Value{{"event", "e"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "symlink");
  EXPECT_TRUE(fs::is_empty(dir.file("real")));
  // No folder at all is told apart from a refused one by its own message.
  EXPECT_EQ(write_journal_line(std::nullopt, Value::object()).error().message, "unavailable");
}

// A failed write starts a silence on the journal's clock in which lines are discarded; the first
// line after it goes to disk again.
TEST(RecorderJournal, AFailedWriteSilencesTheJournalForThirtySeconds) {
  JournalRig rig;
  fs::create_directories(rig.folder());
  // The link alone makes the write fail, whether or not its target exists.
  fs::create_symlink("/nonexistent", rig.folder() / "recorder.3.jsonl");
  rig.journal().append("first", Value::object());
  // A flush succeeds even though the write failed: it says that the writer has dealt with the
  // earlier lines, not that they were stored.
  ASSERT_TRUE(rig.journal().flush(core::real_clock()));
  EXPECT_EQ(rig.journal().status()["status"], "write_failed");
  EXPECT_EQ(rig.journal().status()["writable"], false);
  // The obstacle is taken away before the next append, so only the silence can explain why that
  // line isn't written.
  fs::remove(rig.folder() / "recorder.3.jsonl");

  rig.clock().advance(std::chrono::seconds(29));
  rig.journal().append("at_29_seconds", Value::object());
  ASSERT_TRUE(rig.journal().flush(core::real_clock()));
  EXPECT_FALSE(fs::exists(rig.current())) << "discarded without touching the disk";
  // One line lost to the failed write and one discarded during the silence.
  EXPECT_EQ(rig.journal().status()["dropped_events"], 2);

  // 29 + 1 seconds: the silence is over at exactly 30, not just after it.
  rig.clock().advance(std::chrono::seconds(1));
  rig.journal().append("at_30_seconds", Value::object());
  const auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "at_30_seconds");
  // The two lost lines used numbers 1 and 2, so the gap shows in the file as well as in the
  // dropped count.
  EXPECT_EQ(lines[0]["sequence"], 3);
  EXPECT_EQ(lines[0]["dropped_events"], 2);
  // One successful write clears the earlier failure from the status.
  EXPECT_EQ(rig.journal().status()["status"], "none");
}

// Without a folder the writer still runs and answers the flush, but the line counts as dropped and
// the status reports a failed write with a null directory.
TEST(RecorderJournal, WithoutAStorageFolderEveryWriteIsUnavailable) {
  vtest::TempDir dir;
  JournalSettings s;
  s.executable = dir.file("missing");
  s.start_thread = [](std::string, std::function<void()> body) {
    std::thread(std::move(body)).detach();
    return true;
  };
  RecorderJournal journal(std::move(s));
  journal.append("run_start", Value::object());
  ASSERT_TRUE(journal.flush());
  const Value status = journal.status();
  EXPECT_EQ(status["writable"], false);
  EXPECT_EQ(status["status"], "write_failed");
  EXPECT_TRUE(status["directory"].is_null());
  EXPECT_EQ(status["dropped_events"], 1);
  // The executable doesn't exist, so this word stands where its digest would be.
  EXPECT_EQ(status["build_sha256"], "unavailable");
}

TEST(RecorderJournal, TheProcessJournalBeforeItExistsIsNotChecked) {
  ASSERT_EQ(process_journal(), nullptr);
  // The whole object is compared, so before the journal exists the status has these three members
  // and no directory or counter.
  EXPECT_EQ(journal_status(), (Value{{"enabled", true}, {"writable", false}, {"status", "not_checked"}}));
  append_event("run_start", Value::object());  // ignored
  EXPECT_FALSE(flush_journal());
}

// Each planted value contains the same word, so one search of the raw file covers them all. Four
// event names are tried in case the cleaning depends on the event.
TEST(RecorderJournal, PlantedPersonalValuesNeverReachTheFile) {
  JournalRig rig;
  const Value planted{{"ssid", "PlantedHomeNetwork"},
                      {"password", "PlantedPassw0rd"},
                      {"key", "PlantedBindingKey"},
                      {"file_name", "PlantedMeeting.wav"},
                      {"path", "/home/someone/PlantedFolder"},
                      {"error", "PlantedErrorText: could not open PlantedMeeting.wav"},
                      {"device_id", "PlantedDeviceId"},
                      {"message", "PlantedMessage"}};
  for (const char* event : {"wifi_credentials_ready", "transfer_result", "operation_end", "ble_connect_failed"})
    rig.journal().append(event, planted);
  // The count comes first: it flushes the lines and shows that the search below isn't passing on
  // an empty file.
  ASSERT_EQ(rig.lines().size(), 4u);
  EXPECT_EQ(test::file_text(rig.current()).find("Planted"), std::string::npos);
}

// The export rebuilds a stored line from checked members. An unfit event, run id or time costs the
// whole line; an unfit optional member is left out alone.
TEST(RecorderJournal, TheExportShowsOnlyLinkedEventsInTheirCanonicalForm) {
  const std::string job = pseudonymize_id("job-1");
  const Value stored{{"event", "firmware_usb_progress"},
                     {"run_id", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},
                     {"at", "2026-03-01T10:00:00.500+02:00"},
                     {"job_id", job},
                     {"device_id", pseudonymize_id("dev")},
                     {"phase", "programming"},
                     {"sequence", 7},
                     {"elapsed_ms", -1},
                     {"process_id", 42},
                     {"dropped_events", 0},
                     {"build_sha256", std::string(64, 'a')},
                     {"error_code", "timeout"},
                     {"warning_code", "timeout"},
                     {"app_id", "com.example"},
                     {"platform", "linux"},
                     {"app_version", "0.2.1+linux"}};
  const auto projected = project_linked_line(stored);
  ASSERT_TRUE(projected);
  // Compared with the stored line, the run id is in lower case, schema is added and device_id is
  // pseudonymized a second time, while job_id stays as it is. The negative elapsed_ms,
  // warning_code, app_id and platform are gone.
  EXPECT_EQ(*projected, (Value{{"event", "firmware_usb_progress"},
                               {"schema", 1},
                               {"run_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
                               {"at", "2026-03-01T10:00:00.500+02:00"},
                               {"job_id", job},
                               {"device_id", pseudonymize_id(pseudonymize_id("dev"))},
                               {"phase", "programming"},
                               {"sequence", 7},
                               {"process_id", 42},
                               {"dropped_events", 0},
                               {"build_sha256", std::string(64, 'a')},
                               {"error_code", "timeout"},
                               {"app_version", "0.2.1+linux"}}));

  // The same members under an event that isn't linked give nothing at all.
  Value other = stored;
  other["event"] = "recorder_state";
  EXPECT_FALSE(project_linked_line(other));
  Value bad_run = stored;
  bad_run["run_id"] = "not-a-uuid";
  EXPECT_FALSE(project_linked_line(bad_run));
  Value bad_time = stored;
  bad_time["at"] = "yesterday";
  EXPECT_FALSE(project_linked_line(bad_time));
  // A time ending in Z is rewritten with +00:00, whereas the +02:00 above kept its offset. The
  // unknown error text is dropped without losing the line.
  Value zulu = stored;
  zulu["at"] = "2026-03-01T08:00:00Z";
  zulu["error_code"] = "Planted free text";
  zulu["job_id"] = "job-1";
  const auto z = project_linked_line(zulu);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)["at"], "2026-03-01T08:00:00+00:00");
  EXPECT_FALSE(z->contains("error_code"));
  EXPECT_FALSE(z->contains("job_id")) << "a stored job id that is not a pseudonym is dropped";
  EXPECT_FALSE(project_linked_line(Value("text")));
}

}  // namespace
}  // namespace external_recorder::diagnostics
