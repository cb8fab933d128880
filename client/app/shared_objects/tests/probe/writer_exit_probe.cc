// Makes the task-diagnostics writer thread take an entry while the process runs its static
// destructors, and prints whether that entry reached the installed body:
//   writer_exit_probe   → "second written" / "second lost" on stdout, exit status 0 unless it crashed
// The first entry holds the writer inside the body until the exit handler registered first (so it
// runs after the destructors of every static made later) says the statics are gone; the second
// entry is then taken and must still find its body.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "shared_objects/diagnostics_writers.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTask = "6f1c2b4e-8d3a-4c5b-9e7f-0a1b2c3d4e5f";

struct Flags {
  std::mutex mu;
  std::condition_variable cv;
  bool first_entered = false;
  bool statics_gone = false;
  bool second_written = false;
};

Flags& flags() {
  static auto* f = new Flags();  // never destroyed: used by the exit handler and the writer
  return *f;
}

class HoldingBody final : public shared_objects::TaskEventBody {
 public:
  core::Status write(const shared_objects::TaskEvent& event) override {
    Flags& f = flags();
    std::unique_lock lock(f.mu);
    if (event.stage == "first") {
      f.first_entered = true;
      f.cv.notify_all();
      f.cv.wait_for(lock, 20s, [&] { return f.statics_gone; });
    } else {
      f.second_written = true;
      f.cv.notify_all();
    }
    return {};
  }
};

void after_statics() {
  Flags& f = flags();
  std::unique_lock lock(f.mu);
  f.statics_gone = true;
  f.cv.notify_all();
  const bool written = f.cv.wait_for(lock, 20s, [&] { return f.second_written; });
  std::printf("%s\n", written ? "second written" : "second lost");
  std::fflush(stdout);
}

}  // namespace

int main() {
  flags();
  std::atexit(after_statics);
  if (!shared_objects::install_task_event_body(std::make_unique<HoldingBody>())) return 3;
  shared_objects::record_task_event(kTask, "first", core::json::Value::object());
  {
    Flags& f = flags();
    std::unique_lock lock(f.mu);
    if (!f.cv.wait_for(lock, 20s, [&] { return f.first_entered; })) return 4;
  }
  shared_objects::record_task_event(kTask, "second", core::json::Value::object());
  return 0;
}
