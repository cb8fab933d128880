// A sanitized program that exports libstdc++'s out-of-line shared_ptr release to the library
// beside it, as our probes and the program do to the web view's engine.
//   vptr_probe engine      the library releases through our copy
//   vptr_probe wrong-type  a member call of ours through an object of another type
#include <cstdio>
#include <memory>
#include <string_view>

#include "script_engine_stand_in.h"

namespace {

struct Expected {
  virtual ~Expected() = default;
  virtual int value() const { return 1; }
};

struct Unrelated {
  virtual ~Unrelated() = default;
  virtual int other() const { return 2; }
};

__attribute__((noinline)) int call_as_expected(const void* object) {
  return static_cast<const Expected*>(object)->value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // Our own release of a watched object: the same out-of-line path, over type info the check knows.
  auto ours = std::make_shared<Expected>();
  const std::weak_ptr<Expected> watcher = ours;
  ours.reset();
  if (mode == "engine") {
    std::printf("released %ld\n", stand_in_release_watched());
    return watcher.expired() ? 0 : 3;
  }
  if (mode == "wrong-type") {
    const Unrelated unrelated;
    std::printf("called %d\n", call_as_expected(&unrelated));
    return 0;
  }
  std::fprintf(stderr, "usage: vptr_probe engine|wrong-type\n");
  return 2;
}
