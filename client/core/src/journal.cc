/*
 * Turns events into levelled entries and passes them to two optional receivers: a process-wide
 * sink, swapped under a mutex, and a backend function pointer held in an atomic. record derives
 * the level from the event name and fields, then record_at_level builds an Entry for the sink and
 * forwards the arguments to the backend. The sinks here append JSON lines to a file or keep
 * entries in memory, and ScopedCapture installs a memory sink for its own lifetime. Exceptions
 * raised while recording are swallowed.
 */
#include "core/journal.h"

#include <fcntl.h>
#include <atomic>
#include <unistd.h>

#include "core/fs.h"
#include "core/time.h"

namespace runtime_journal {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;  // guarded by g_sink_mu
// Lets record_at_level skip the mutex while no sink is installed; it is stored only with g_sink_mu
// held, in step with g_sink.
std::atomic<bool> g_has_sink{false};
std::atomic<Backend> g_backend{nullptr};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string outcome_of(const nlohmann::json& fields) {
  if (!fields.is_object()) return {};
  auto it = fields.find("outcome");
  if (it == fields.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Sinks get an object whatever the caller passed: null becomes {}, and a bare 5 becomes {"value":
// 5}.
nlohmann::json as_object(nlohmann::json fields) {
  if (fields.is_object()) return fields;
  if (fields.is_null()) return nlohmann::json::object();
  return nlohmann::json{{"value", std::move(fields)}};
}

}  // namespace

std::string level_for(std::string_view event, const nlohmann::json& fields) {
  const std::string outcome = outcome_of(fields);
  // The name is tested before a cancelled outcome, so "copy_failed" with outcome "cancelled" is
  // still an error.
  if (ends_with(event, "_failed") || event == "panic_observed" || event == "queue_failure" || outcome == "failed")
    return "error";
  if (outcome == "cancelled") return "warn";
  return "info";
}

std::string entry_line(const Entry& entry) {
  try {
    nlohmann::ordered_json line;
    line["ts"] = entry.ts;
    line["level"] = entry.level;
    line["module"] = entry.module;
    line["event"] = entry.event;
    if (entry.fields.is_object()) {
      for (const auto& [key, value] : entry.fields.items()) {
        // A field named like one of the four members above is dropped, or it would overwrite the
        // entry's own value.
        if (key == "ts" || key == "level" || key == "module" || key == "event") continue;
        line[key] = nlohmann::ordered_json(value);
      }
    }
    // Invalid UTF-8 from outside (a device name, a path) must not cost the whole line.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return {};  // only an allocation failure gets here
  }
}

FileSink::FileSink(std::string path) : path_(std::move(path)) {}

void FileSink::write(const Entry& entry) noexcept {
  try {
    std::string line = entry_line(entry);
    if (line.empty()) return;
    line.push_back('\n');
    std::lock_guard lock(mu_);
    // Opening per entry means a file renamed or deleted between writes is created again at the
    // path.
    core::fs::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return;
    // One write keeps each line whole beside other appenders; the loop only covers a short write.
    (void)core::fs::write_all(fd.get(), line);
  } catch (...) {
  }
}

void MemorySink::write(const Entry& entry) noexcept {
  try {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
  } catch (...) {
  }
}

std::vector<Entry> MemorySink::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<Entry> MemorySink::events_named(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_)
    if (e.event == event) out.push_back(e);
  return out;
}

void MemorySink::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mu);
  // After the swap `sink` holds the previous one, which goes back to the caller instead of being
  // destroyed under the lock.
  std::swap(g_sink, sink);
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

void set_backend(Backend backend) { g_backend.store(backend, std::memory_order_release); }

void record_at_level(std::string_view module, std::string_view event, nlohmann::json fields,
                     std::string_view level) {
  try {
    if (level != "info" && level != "warn" && level != "debug" && level != "error") level = "info";
    // The sink is for tests and sees the call as made; the backend filters on its own.
    if (g_has_sink.load(std::memory_order_acquire)) {
      // The sink may have been removed since the flag was read, hence the second test. The
      // shared_ptr copy keeps it alive through write, which runs outside g_sink_mu.
      if (std::shared_ptr<Sink> sink = current_sink()) {
        Entry entry;
        entry.fields = as_object(fields);
        entry.level = std::string(level);
        entry.ts = core::now_rfc3339();
        entry.module = std::string(module);
        entry.event = std::string(event);
        sink->write(entry);
      }
    }
    if (Backend backend = g_backend.load(std::memory_order_acquire)) backend(module, event, std::move(fields), level);
  } catch (...) {
    // The journal never fails towards its caller.
  }
}

void record(std::string_view module, std::string_view event, nlohmann::json fields) {
  std::string level;
  try {
    level = level_for(event, fields);
  } catch (...) {
    return;
  }
  record_at_level(module, event, std::move(fields), level);
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<MemorySink>()), previous_(set_sink(sink_)) {}

// Puts back the sink found at construction, so nested captures must end in reverse order.
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace runtime_journal
