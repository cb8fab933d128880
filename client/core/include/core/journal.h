#pragma once
// The runtime journal's one entry point. Every subsystem calls `runtime_journal::record`; the
// journal writer of the application sits behind it as the backend, and tests may add a sink that
// sees every call as made. Never fails towards the caller.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace runtime_journal {

// "error" when the event ends in "_failed", is "panic_observed" or "queue_failure", or outcome is
// "failed"; "warn" when outcome is "cancelled"; otherwise "info".
std::string level_for(std::string_view event, const nlohmann::json& fields);

struct Entry {
  std::string ts;
  std::string level;
  std::string module;
  std::string event;
  nlohmann::json fields;  // an object
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Entry& entry) noexcept = 0;
};

// Appends one JSON line per entry to a file (created 0600).
class FileSink final : public Sink {
 public:
  explicit FileSink(std::string path);
  void write(const Entry& entry) noexcept override;

 private:
  std::mutex mu_;
  std::string path_;
};

// Keeps entries in memory, for tests.
class MemorySink final : public Sink {
 public:
  void write(const Entry& entry) noexcept override;
  std::vector<Entry> entries() const;
  std::vector<Entry> events_named(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Installs the process's sink (nullptr drops events). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

void record(std::string_view module, std::string_view event, nlohmann::json fields);
// As record(), with the level given by the caller (anything but the four levels becomes "info").
void record_at_level(std::string_view module, std::string_view event, nlohmann::json fields,
                     std::string_view level);

// The writer behind record(): validates, filters and queues without blocking. Installed by the
// journal's start; nullptr before. Must not throw.
using Backend = void (*)(std::string_view module, std::string_view event, nlohmann::json fields,
                         std::string_view level) noexcept;
void set_backend(Backend backend);

// The JSON line of an entry: {"ts","level","module","event", then the fields}.
std::string entry_line(const Entry& entry);

// Installs a MemorySink for a scope and restores the previous sink afterwards.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  MemorySink& sink() { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace runtime_journal
