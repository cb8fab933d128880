#pragma once
// The one marker for a service whose subsystem is not built yet. Every placeholder answers a
// clear error through it, so `grep 'pending("'` finds what is left.
#include <string>

#include "core/error.h"

namespace core {

inline Error pending_error(const char* what) {
  return Error(std::string("Not available in this build yet (") + what + ")", "not_implemented");
}

// Usage: return core::pending("subsystem 8: recording service");
inline std::unexpected<Error> pending(const char* what) { return std::unexpected(pending_error(what)); }

// True for the error of a placeholder (the subsystem is not in this build).
inline bool is_pending(const Error& error) { return error.reason_code == "not_implemented"; }

}  // namespace core
