#pragma once
// Named fault points for durable paths. Production code asks `fault::hit("name")` before a step;
// a test arms a point to fail the Nth time it is reached with a chosen errno, then sweeps N.
#include <optional>
#include <string>
#include <string_view>

namespace core::fault {

// Returns the errno to fail with when the point is armed and due, else nothing. Cheap when
// nothing is armed.
std::optional<int> hit(std::string_view point);

// Fails the `nth` (1-based) arrival at `point` with `err`; `times` arrivals from there on fail.
void arm(std::string point, int err, int nth = 1, int times = 1);
void disarm_all();
// How often `point` was reached since the last disarm_all (arrivals count only while some point is
// armed, so the unarmed path stays one atomic load).
int hits(std::string_view point);

// Arms for the life of the object.
class Scoped {
 public:
  Scoped(std::string point, int err, int nth = 1, int times = 1) { arm(std::move(point), err, nth, times); }
  ~Scoped() { disarm_all(); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};

}  // namespace core::fault
