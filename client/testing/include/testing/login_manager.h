#pragma once
// A login manager of our own for tests: login1's Manager as far as the program and the capture
// library use it (Inhibit, and the PrepareForShutdown signal), on a private bus that the code under
// test takes for the system bus. Served from a thread with a main context of its own, so that a
// blocking Inhibit call from the test's thread is answered. Each granted Inhibit hands out the
// write end of a new pipe and keeps the read end, which sees the hang-up once the holder closes
// its descriptor.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vtest {

class StandInLoginManager {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    bool operator==(const Inhibit&) const = default;
  };

  // Serves on the bus at `address` once ready() (false: it could not take the name).
  explicit StandInLoginManager(std::string address);
  ~StandInLoginManager();
  StandInLoginManager(const StandInLoginManager&) = delete;
  StandInLoginManager& operator=(const StandInLoginManager&) = delete;

  bool ready() const { return ready_.load(); }
  // Why it could not serve; set before the constructor returns.
  const std::string& failure() const { return failure_; }
  // Inhibits granted so far.
  int inhibits() const { return inhibits_.load(); }
  // Every Inhibit asked for, refused ones included, in order.
  std::vector<Inhibit> calls() const;
  // Whether the descriptor handed out by granted Inhibit number `n` (from 1) is still open.
  bool inhibitor_held(int n) const;
  // From now on Inhibit answers with the D-Bus error `name`; none: grants again.
  void refuse_with(std::optional<std::string> name);
  void prepare_for_shutdown(bool starting);

 private:
  struct Served;
  void serve();

  std::string address_;
  std::unique_ptr<Served> served_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::string failure_;  // written before failed_ is set
  std::atomic<int> inhibits_{0};
  mutable std::mutex mu_;
  std::vector<Inhibit> calls_;              // guarded by mu_
  std::vector<int> held_;                   // read ends of granted inhibitors; guarded by mu_
  std::optional<std::string> refusal_;      // guarded by mu_
};

// A private bus (dbus-daemon listening on `socket`) with the stand-in on it; its address is
// "unix:path=" + socket. The stand-in leaves before the bus ends.
struct LoginManagerBus {
  core::process::Child daemon;
  std::string address;
  std::unique_ptr<StandInLoginManager> manager;

  static core::Result<LoginManagerBus> start(const std::filesystem::path& socket);
};

}  // namespace vtest
