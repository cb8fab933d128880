/*
 * Runs an operation between its enter and exit log lines and turns anything thrown into a return
 * code.
 */
#pragma once
// The frame of a framed export (see internal.h).
#include <exception>

namespace maltorin::internal {

template <class F>
int32_t framed(const char* op, F&& body) {
  try {
    log_native_event(op, "enter");
    int32_t rc = body();
    log_native_exit(op, rc);
    return rc;
  } catch (const std::exception& e) {
    // Building the report allocates strings and may throw again; the inner try keeps that from
    // leaving the frame.
    try {
      report_native_failure(op, e.what());
      log_native_exit(op, -100);
    } catch (...) {
    }
    return -100;
  } catch (...) {
    try {
      report_native_failure(op, "unknown exception");
      log_native_exit(op, -101);
    } catch (...) {
    }
    return -101;
  }
}

}  // namespace maltorin::internal
