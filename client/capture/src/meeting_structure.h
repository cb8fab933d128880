#pragma once
// The control structure of a meeting window in a form that keeps the meeting private: roles, hashed
// identifiers, and only a fixed list of control labels. The walk is the same whichever accessibility
// tree answers; the desktop module reads the real one.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace capture {

// One element of an accessibility tree as the walk reads it. Each read may fail (the element is
// gone, the application does not answer): a failed read is nullopt, or no children.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  virtual std::optional<std::string> role() = 0;
  virtual std::optional<std::string> subrole() = 0;
  // Whether the element is a button, a check box or a menu button: only their titles are read.
  virtual bool is_control() = 0;
  virtual std::optional<std::string> identifier() = 0;
  virtual std::optional<std::string> title() = 0;
  // The first `limit` children, in order.
  virtual std::vector<std::unique_ptr<AccessibleElement>> children(size_t limit) = 0;
};

// Whether `title` is one of the control labels a report may carry (compared exactly).
bool allowed_control_label(std::string_view title);

// The depth-first, pre-order description of `window` and its descendants: at most 256 entries and
// 8 levels, 64 children per element, each {"role", "subrole", "depth"} with "identifier_hash" and
// "control_label" where they apply.
nlohmann::json meeting_control_metadata(AccessibleElement& window);

}  // namespace capture
