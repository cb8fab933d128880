/*
 * Suspends one quit event while a callback is asked for a decision, then matches the answer to it
 * by generation. An answer given before the callback returns is recorded first and applied
 * afterwards.
 */
#include "quit_deferral.h"

namespace capture {

void QuitDeferral::handle(QuitEvent event, bool on_main) {
  if (!on_main || pending_) {
    refuse(event);
    return;
  }
  pending_ = std::move(event);
  pending_generation_ = 0;
  const uint64_t generation = request_quit_ ? request_quit_() : 0;
  if (!pending_) return;  // cannot happen: complete() never resumes while the generation is 0
  pending_generation_ = generation;
  if (generation == 0) {
    resume_pending(false);
  } else if (generation == completed_generation_) {
    resume_pending(completed_allowed_);
  }
}

void QuitDeferral::complete(uint64_t generation, bool allow) {
  if (generation >= completed_generation_) {
    completed_generation_ = generation;
    completed_allowed_ = allow;
  }
  if (pending_ && pending_generation_ != 0 && generation == pending_generation_) resume_pending(allow);
}

void QuitDeferral::resume_pending(bool allow) {
  if (!pending_) return;
  QuitEvent event = std::move(*pending_);
  // Emptied before the call below, so a resume function that calls handle() again finds nothing
  // pending.
  pending_.reset();
  pending_generation_ = 0;
  if (event.resume) event.resume(allow);
}

}  // namespace capture
