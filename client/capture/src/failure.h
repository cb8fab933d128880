#pragma once
// The failure of a capture source start, a permission probe or a device operation: a sentence shown
// unchanged, or a missing permission.
#include <expected>
#include <string>

namespace capture {

struct CaptureFailure {
  enum class Kind { message, permission, other };
  Kind kind = Kind::message;
  std::string text;  // for `other`: the platform's description, to be prefixed by the caller

  static CaptureFailure message(std::string t) { return {Kind::message, std::move(t)}; }
  static CaptureFailure permission(std::string t) { return {Kind::permission, std::move(t)}; }
  static CaptureFailure other(std::string t) { return {Kind::other, std::move(t)}; }
};

template <class T>
using CaptureResult = std::expected<T, CaptureFailure>;

}  // namespace capture
