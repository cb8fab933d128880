#pragma once
// Holding a quit from outside until the main program has decided.
//
// A quit event arrives on the main loop (the login manager's shutdown notice, held by a delay
// inhibitor). It is suspended and the main program's request_quit callback is
// asked; it answers 0 (refused at once) or a generation that it answers later with complete().
//
// States (main loop only; no lock):
//   idle                     --event-->              pending, generation unknown (callback runs)
//   pending, unknown         --callback returns 0--> idle (event refused)
//   pending, unknown         --returns g, g already completed--> idle (event resumed as answered)
//   pending, unknown         --returns g-->          pending, waiting for g
//   pending, waiting for g   --complete(g, allow)--> idle (event resumed with allow)
// A second event while one is pending is refused and the first stays pending. Answers older than
// the latest recorded one are not recorded; answers for another generation resume nothing.
#include <cstdint>
#include <functional>
#include <optional>

namespace capture {

// One suspended quit event. `resume(true)` lets it go through, `resume(false)` refuses it; called
// exactly once. A sender that wants no reply gives an empty function.
struct QuitEvent {
  std::function<void(bool allowed)> resume;
};

class QuitDeferral {
 public:
  explicit QuitDeferral(std::function<uint64_t()> request_quit) : request_quit_(std::move(request_quit)) {}

  // On the main loop only; `on_main` false refuses the event.
  void handle(QuitEvent event, bool on_main);
  void complete(uint64_t generation, bool allow);

  bool pending() const { return pending_.has_value(); }
  uint64_t pending_generation() const { return pending_generation_; }
  uint64_t completed_generation() const { return completed_generation_; }
  bool completed_allowed() const { return completed_allowed_; }

 private:
  void resume_pending(bool allow);
  static void refuse(QuitEvent& event) {
    if (event.resume) event.resume(false);
  }

  std::function<uint64_t()> request_quit_;
  std::optional<QuitEvent> pending_;
  uint64_t pending_generation_ = 0;
  uint64_t completed_generation_ = 0;
  bool completed_allowed_ = false;
};

}  // namespace capture
