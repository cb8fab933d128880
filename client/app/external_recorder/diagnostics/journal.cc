#include "external_recorder/diagnostics/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/nonblocking_channel.h"
#include "core/oneshot.h"
#include "core/uuid.h"
#include "external_recorder/diagnostics/pseudonym_salt.h"
#include "core/poison_mutex.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "external_recorder/diagnostics/journal_fields.h"
#include "shared_objects/diagnostics_writers.h"

namespace external_recorder::diagnostics {

namespace fs = std::filesystem;
using core::json::Value;
using Mono = core::Clock::MonoTime;

// A line as its caller hands it over: its fields as given, the two moments read at the call and
// the numbers of the hand-over. The writer cleans, composes and frees it, so a caller pays for no
// text and no tree of its own (an event name that fits is kept inline, without an allocation).
struct JournalEntry {
  static constexpr size_t kInlineEvent = 64;
  std::array<char, kInlineEvent> event_inline{};
  size_t event_size = 0;
  std::string event_long;  // only for a name longer than the inline room
  Value fields;
  core::Clock::WallTime at{};
  int64_t elapsed_ms = 0;
  uint64_t sequence = 0;
  uint64_t dropped = 0;

  void set_event(std::string_view name) {
    event_size = name.size();
    if (name.size() <= kInlineEvent) {
      std::copy(name.begin(), name.end(), event_inline.begin());
    } else {
      event_long.assign(name);
    }
  }
  std::string_view event() const {
    return event_size <= kInlineEvent ? std::string_view(event_inline.data(), event_size) : std::string_view(event_long);
  }
};

using JournalMessage = std::variant<JournalEntry, core::OneShotSender<bool>>;

// Numbering and queueing happen together under this lock, so the file keeps the numbers in order.
// Its holder runs a few instructions and no system call: a waiter spins, yielding only if the
// holder was taken off its processor.
class JournalHandOverLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < 2048) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct JournalShared {
  explicit JournalShared(JournalSettings s) : settings(std::move(s)), queue(kJournalQueueCapacity) {}

  const JournalSettings settings;
  core::NonBlockingChannel<JournalMessage> queue;
  std::atomic<bool> writer_alive{false};

  // Set before the writer starts, never changed.
  int64_t process_id = 0;
  std::string run_id;
  std::string quoted_run_id;
  std::string quoted_app_id;
  std::string quoted_app_version;
  Mono started{};

  JournalHandOverLock hand_over;  // guards `sequence`
  uint64_t sequence = 0;
  std::atomic<uint64_t> dropped_events{0};

  mutable core::PoisonableMutex mu;  // guards the members below
  std::string build_sha256 = "pending";
  std::string status = "starting";
  std::map<std::string, std::pair<std::string, Mono>> last_written;
  bool writable = false;
};

namespace {

// The members of every line, in the byte order of their names. The writer fills in the null ones:
// the build's digest, and the numbers of the hand-over.
constexpr std::array<std::string_view, 12> kJournalFixedMembers = {
    "app_id", "app_version", "at",       "build_sha256", "dropped_events", "elapsed_ms",
    "event",  "platform",    "process_id", "run_id",     "schema",         "sequence"};

// The compact text of the line, line feed included: the cleaned fields merged in name order with the
// fixed members, which win over a field of the same name (as write_compact would write the same
// tree).
void journal_compose_line(std::string& out, const JournalShared& shared, const Value& cleaned,
                          const JournalEntry& entry, std::string_view digest) {
  bool first = true;
  auto begin_member = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    core::json::append_quoted(out, name);
    out += ':';
  };
  auto put_fixed = [&](size_t index) {
    begin_member(kJournalFixedMembers[index]);
    switch (index) {
      case 0: out += shared.quoted_app_id; break;
      case 1: out += shared.quoted_app_version; break;
      case 2:
        core::json::append_quoted(out, core::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(entry.at)));
        break;
      case 3: fmt::format_to(std::back_inserter(out), "\"{}\"", digest); break;
      case 4: fmt::format_to(std::back_inserter(out), "{}", entry.dropped); break;
      case 5: fmt::format_to(std::back_inserter(out), "{}", entry.elapsed_ms); break;
      case 6: core::json::append_quoted(out, entry.event()); break;
      case 7: out += "\"linux\""; break;
      case 8: fmt::format_to(std::back_inserter(out), "{}", shared.process_id); break;
      case 9: out += shared.quoted_run_id; break;
      case 10: out += '1'; break;
      default: fmt::format_to(std::back_inserter(out), "{}", entry.sequence); break;
    }
  };
  out += '{';
  size_t next = 0;
  if (cleaned.is_object()) {
    for (auto it = cleaned.begin(); it != cleaned.end(); ++it) {
      const std::string& name = it.key();
      while (next < kJournalFixedMembers.size() && kJournalFixedMembers[next] < name)
        put_fixed(next++);
      if (next < kJournalFixedMembers.size() && kJournalFixedMembers[next] == name) continue;
      begin_member(name);
      core::json::append_compact(out, it.value());
    }
  }
  while (next < kJournalFixedMembers.size()) put_fixed(next++);
  out += "}\n";
}

core::Error journal_io_error(std::string text) { return core::Error{std::move(text)}; }

core::Error journal_errno_error(const char* what) { return journal_io_error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Present and a link: refused; absent: fine; unreadable: the write fails.
core::Status journal_refuse_link(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(journal_errno_error("journal file"));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(journal_io_error("symlink"));
  return {};
}

std::optional<uint64_t> journal_file_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

fs::path journal_rotated(const fs::path& dir, int n) {
  return n == 0 ? dir / kJournalFileName : dir / fmt::format("recorder.{}.jsonl", n);
}

void run_journal_writer(const std::shared_ptr<JournalShared>& shared) {
  const core::Clock& clock = *shared->settings.clock;
  std::string hash = "unavailable";
  if (auto h = core::sha256_file_hex(shared->settings.executable)) hash = *h;
  // The moment of the last failed write (a plain pair: GCC 12 misreads an optional time here).
  bool write_failed = false;
  Mono last_failure{};
  auto locked = [&](auto&& change) {
    if (auto guard = shared->mu.lock()) change();
  };
  std::string text;  // reused: one buffer for every line
  for (;;) {
    // The idle wait has no deadline of anyone's: it ends with a line or the journal's close, and
    // runs on the real clock so that it never moves a clock that the journal was handed.
    auto message = shared->queue.receive(std::chrono::hours(1), core::real_clock());
    if (!message) {
      if (shared->queue.closed()) break;
      continue;
    }
    if (auto* reply = std::get_if<core::OneShotSender<bool>>(&*message)) {
      reply->send(true);
      continue;
    }
    const JournalEntry& line = std::get<JournalEntry>(*message);
    const Mono now = clock.mono_now();
    if (write_failed && std::chrono::duration_cast<std::chrono::seconds>(now - last_failure) < kJournalWriteBackoff) {
      shared->dropped_events.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    locked([&] {
      shared->status = "writing";
      shared->build_sha256 = hash;
    });
    text.clear();
    journal_compose_line(text, *shared, sanitize_fields(line.fields), line, hash);
    const auto written = write_journal_text(shared->settings.directory, text);
    if (!written) shared->dropped_events.fetch_add(1, std::memory_order_relaxed);
    locked([&] {
      shared->build_sha256 = hash;
      shared->writable = written.has_value();
      shared->status = written ? "none" : "write_failed";
    });
    if (written) {
      write_failed = false;
    } else {
      write_failed = true;
      last_failure = now;
    }
  }
}

bool journal_is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool journal_non_negative(const Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// The time in the journal's own form, keeping the offset the text was written with.
std::optional<std::string> journal_canonical_time(const std::string& text) {
  const auto parsed = core::parse_rfc3339(text);
  if (!parsed || text.empty()) return std::nullopt;
  int offset_minutes = 0;
  std::string offset = "+00:00";
  const char last = text.back();
  if (last != 'Z' && last != 'z') {
    if (text.size() < 6) return std::nullopt;
    const std::string_view tail = std::string_view(text).substr(text.size() - 6);
    if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return std::nullopt;
    const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
    const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
    offset_minutes = (tail[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    offset = std::string(tail);
  }
  std::string local = core::format_rfc3339(*parsed + std::chrono::minutes(offset_minutes));
  local.replace(local.size() - 6, 6, offset);
  return local;
}

constexpr std::string_view kLinkedEvents[] = {
    "firmware_usb_admission",  "firmware_usb_authorization", "firmware_usb_progress",
    "firmware_usb_verification", "firmware_usb_cleanup",     "firmware_usb_terminal",
    "trusted_reconnect_waiting_authorization", "trusted_reconnect_authorization_resolved"};

}  // namespace

RecorderJournal::RecorderJournal(JournalSettings settings) {
  if (!settings.start_thread) settings.start_thread = shared_objects::start_named_thread;
  if (!settings.clock) settings.clock = &core::real_clock();
  shared_ = std::make_shared<JournalShared>(std::move(settings));
  shared_->process_id = static_cast<int64_t>(::getpid());
  shared_->run_id = core::new_uuid_v4();
  shared_->quoted_run_id = core::json::quote(shared_->run_id);
  shared_->quoted_app_id = core::json::quote(shared_->settings.app_id);
  shared_->quoted_app_version = core::json::quote(shared_->settings.app_version);
  shared_->started = shared_->settings.clock->mono_now();
  shared_->writer_alive = shared_->settings.start_thread("recorder-diagnostics", [s = shared_] {
    run_journal_writer(s);
    s->writer_alive = false;
  });
}

RecorderJournal::~RecorderJournal() {
  shared_->queue.close();
  // The writer reads the settings' clock and folder while it drains: give it a moment to end, so
  // a journal never outlives what its owner handed it (the process's own journal is never closed).
  for (int i = 0; i < 2000 && shared_->writer_alive.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

const std::string& RecorderJournal::run_id() const { return shared_->run_id; }

void RecorderJournal::append(std::string_view event, const Value& fields) { append(event, Value(fields)); }

void RecorderJournal::append(std::string_view event, Value&& fields) {
  const core::Clock& clock = *shared_->settings.clock;
  // The caller reads its two moments and hands the fields over as they are: cleaning them, the
  // time's text and the line's composition are the writer's, so that a caller waits only for
  // the numbering and queueing of the callers beside it.
  JournalMessage message(std::in_place_type<JournalEntry>);
  JournalEntry& entry = std::get<JournalEntry>(message);
  entry.set_event(event);
  entry.fields = std::move(fields);
  entry.at = clock.wall_now();
  entry.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - shared_->started).count();
  bool wake = false;
  bool queued = false;
  {
    std::lock_guard hold(shared_->hand_over);
    entry.sequence = ++shared_->sequence;
    entry.dropped = shared_->dropped_events.load(std::memory_order_relaxed);
    queued = shared_->writer_alive.load(std::memory_order_acquire) &&
             shared_->queue.try_send_deferred(message, wake) == core::SendResult::Sent;
    if (!queued) shared_->dropped_events.fetch_add(1, std::memory_order_relaxed);
  }
  if (wake) shared_->queue.wake_receiver();
}

void RecorderJournal::append_deduplicated(std::string_view event, const std::string& key, const Value& fields,
                                          bool throttled) {
  const std::string text = core::json::write_compact(sanitize_fields(fields));
  {
    auto guard = shared_->mu.lock();
    if (!guard) return;
    const Mono now = shared_->settings.clock->mono_now();
    auto& table = shared_->last_written;
    auto it = table.find(key);
    if (it == table.end() && table.size() >= kJournalDedupKeys) {
      auto oldest = table.begin();
      for (auto i = table.begin(); i != table.end(); ++i)
        if (i->second.second < oldest->second.second) oldest = i;
      table.erase(oldest);
    }
    if (it != table.end()) {
      if (throttled ? now - it->second.second < std::chrono::seconds(5) : it->second.first == text) return;
      it->second = {text, now};
    } else {
      table.emplace(key, std::pair{text, now});
    }
  }
  append(event, fields);
}

Value RecorderJournal::status() const {
  auto guard = shared_->mu.lock();
  if (!guard) return Value{{"enabled", true}, {"writable", false}, {"status", "not_checked"}};
  const auto& dir = shared_->settings.directory;
  return Value{{"enabled", true},
               {"writable", shared_->writable},
               {"status", shared_->status},
               {"run_id", shared_->run_id},
               {"directory", dir ? Value(core::unicode::sanitize_utf8(dir->string())) : Value()},
               {"build_sha256", shared_->build_sha256},
               {"dropped_events", shared_->dropped_events.load(std::memory_order_relaxed)}};
}

bool RecorderJournal::flush() { return flush(*shared_->settings.clock); }

bool RecorderJournal::flush(const core::Clock& wait_clock) {
  auto [sender, receiver] = core::make_oneshot<bool>();
  // Urgent: a writer napping between lines answers at once.
  if (!shared_->writer_alive ||
      shared_->queue.try_send(JournalMessage(std::move(sender)), /*urgent=*/true) != core::SendResult::Sent)
    return false;
  return receiver.wait(kJournalFlushWait, wait_clock).has_value();
}

core::Status write_journal_line(const std::optional<fs::path>& directory, const Value& line) {
  std::string text = core::json::write_compact(line);
  text += '\n';
  return write_journal_text(directory, text);
}

core::Status write_journal_text(const std::optional<fs::path>& directory, std::string_view text) {
  if (!directory) return std::unexpected(journal_io_error("unavailable"));
  const fs::path& dir = *directory;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(journal_io_error(ec.message()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(journal_errno_error("journal folder"));
  if (S_ISLNK(st.st_mode)) return std::unexpected(journal_io_error("symlink"));
  (void)::chmod(dir.c_str(), 0700);
  for (int n = 1; n <= kJournalRotatedFiles; ++n) TRY(journal_refuse_link(journal_rotated(dir, n)));
  TRY(journal_refuse_link(journal_rotated(dir, 0)));

  const fs::path current = journal_rotated(dir, 0);
  if (const auto size = journal_file_size(current)) {
    const uint64_t total = *size > UINT64_MAX - text.size() ? UINT64_MAX : *size + text.size();
    if (total > kJournalRotateBytes) {
      for (int n = kJournalRotatedFiles; n >= 1; --n) {
        const fs::path target = journal_rotated(dir, n);
        TRY(journal_refuse_link(target));
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(journal_errno_error("journal rotation"));
        const fs::path source = journal_rotated(dir, n - 1);
        if (::rename(source.c_str(), target.c_str()) != 0 && errno != ENOENT)
          return std::unexpected(journal_errno_error("journal rotation"));
      }
    }
  }
  core::fs::UniqueFd fd(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(errno == ELOOP ? journal_io_error("symlink") : journal_errno_error("journal file"));
  // Never appended to (or its mode changed) through a second name or as another user's file.
  struct stat file {};
  if (::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 1 || file.st_uid != ::geteuid())
    return std::unexpected(journal_io_error("journal file"));
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  (void)::fchmod(fd.get(), 0600);
  TRY(core::fs::write_all(fd.get(), text));
  if (::fdatasync(fd.get()) != 0) return std::unexpected(journal_errno_error("journal sync"));
  return {};
}

std::optional<Value> project_linked_line(const Value& line) {
  if (!line.is_object()) return std::nullopt;
  const auto event = line.find("event");
  if (event == line.end() || !event->is_string()) return std::nullopt;
  bool linked = false;
  for (std::string_view e : kLinkedEvents) linked = linked || *event == e;
  if (!linked) return std::nullopt;
  const auto run = line.find("run_id");
  const auto at = line.find("at");
  if (run == line.end() || !run->is_string() || at == line.end() || !at->is_string()) return std::nullopt;
  const auto run_id = core::canonical_uuid(run->get_ref<const std::string&>());
  const auto time = journal_canonical_time(at->get_ref<const std::string&>());
  if (!run_id || !time) return std::nullopt;

  Value out = sanitize_fields(line);
  out.erase("job_id");
  if (const auto job = line.find("job_id"); job != line.end() && job->is_string() &&
                                            job->get_ref<const std::string&>().size() == 24 &&
                                            journal_is_hex(job->get_ref<const std::string&>()))
    out["job_id"] = *job;
  for (const char* name : {"process_id", "sequence", "elapsed_ms", "dropped_events"})
    if (const auto v = line.find(name); v != line.end() && journal_non_negative(*v)) out[name] = *v;
  if (const auto v = line.find("build_sha256");
      v != line.end() && v->is_string() && v->get_ref<const std::string&>().size() == 64 &&
      journal_is_hex(v->get_ref<const std::string&>()))
    out["build_sha256"] = *v;
  if (const auto v = line.find("error_code");
      v != line.end() && v->is_string() &&
      classify_error(v->get_ref<const std::string&>()) == v->get_ref<const std::string&>())
    out["error_code"] = *v;
  if (const auto v = line.find("app_version"); v != line.end() && v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    bool plain = text.size() <= 64;
    for (char c : text)
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '+' || c == '-');
    if (plain) out["app_version"] = text;
  }
  out.erase("warning_code");
  out["schema"] = 1;
  out["event"] = *event;
  out["run_id"] = *run_id;
  out["at"] = *time;
  return out;
}

namespace {
std::atomic<RecorderJournal*> g_journal{nullptr};
std::once_flag g_journal_once;
}  // namespace

void init_journal(JournalSettings settings) {
  // Never destroyed: lines may still be appended from other threads while the process exits.
  std::call_once(g_journal_once, [&] {
    if (settings.salt_file) {
      // Without a readable salt this run still keys its pseudonyms, with a salt of its own.
      auto salt = load_or_create_pseudonym_salt(*settings.salt_file);
      std::string key = salt ? std::move(*salt) : std::string(kPseudonymSaltBytes, '\0');
      if (!salt) core::random_bytes(key.data(), key.size());
      install_pseudonym_salt(std::move(key));
    }
    g_journal = new RecorderJournal(std::move(settings));
  });
}

RecorderJournal* process_journal() { return g_journal.load(); }

void append_event(std::string_view event, const Value& fields) {
  if (auto* j = process_journal()) j->append(event, fields);
}

void append_event(std::string_view event, Value&& fields) {
  if (auto* j = process_journal()) j->append(event, std::move(fields));
}

Value journal_status() {
  if (auto* j = process_journal()) return j->status();
  return Value{{"enabled", true}, {"writable", false}, {"status", "not_checked"}};
}

bool flush_journal() {
  auto* j = process_journal();
  return j && j->flush();
}

}  // namespace external_recorder::diagnostics
