/*
 * Runs one update from its two JSON files to the installed and, if asked, relaunched application.
 * main_with calls run, which reads the records, takes the lock and validates, then hands over to
 * execute for the phases themselves. Each step returns early on failure, so later phases are
 * reached only after the earlier ones succeeded. main_with turns a failure into the failed state,
 * the final output line and the exit code. RunOptions carries the output, trust, clock and process
 * check through all of it, so the waits can run against a substitute clock.
 */
#include "update_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/fs.h"
#include "core/json.h"
#include "download_driver.h"
#include "update_install.h"

extern char** environ;

namespace calbrest_update_helper_core {
namespace fs = std::filesystem;
namespace dc = calbrest_download_core;
using namespace std::chrono_literals;

namespace {

bool alive(const RunOptions& o, uint32_t pid) { return o.process_exists ? o.process_exists(pid) : process_exists(pid); }

}  // namespace

// Asked of the system's own `kill -0`, found on the search path, so only a process this helper may
// signal counts: one that now belongs to someone else, or a `kill` that cannot start, reads as gone.
bool process_exists(uint32_t pid) {
  const std::string id = std::to_string(pid);
  char* argv[] = {const_cast<char*>("kill"), const_cast<char*>("-0"), const_cast<char*>(id.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  // The child closes every descriptor from 3 up, so `kill` starts with the standard streams alone
  // and holds none of the helper's files open.
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  const int rc = ::posix_spawnp(&child, "kill", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, so EINTR tries again; giving up there would report a live
  // process as gone and leave the child unreaped.
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Polls 7200 times at half a second, which is 3600 seconds. The marker is tested before the
// process, so an application that writes its approval and exits at once still counts as approving.
core::Status wait_for_approval(const fs::path& marker, uint32_t main_pid, const RunOptions& o) {
  for (int poll = 0; poll < 7200; ++poll) {
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
    if (!alive(o, main_pid)) return core::fail("application exited before update approval");
    o.clock->sleep_for(500ms);
  }
  return core::fail("update approval timed out after one hour");
}

// 600 polls of half a second make 300 seconds. A process that is already gone returns at once,
// without a sleep.
core::Status wait_for_process(uint32_t main_pid, const RunOptions& o) {
  for (int poll = 0; poll < 600; ++poll) {
    if (!alive(o, main_pid)) return {};
    o.clock->sleep_for(500ms);
  }
  return core::fail("application did not exit within five minutes");
}

core::Result<std::string> safe_file_name(std::string_view url) {
  // The query goes first because it may contain slashes itself: "d/app.tar?sig=a/b" must give
  // "app.tar", not "b". Without a '?', find returns npos and substr keeps the whole text.
  url = url.substr(0, url.find('?'));
  const auto slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..")
    return core::fail("update URL has no safe file name");
  return std::string(name);
}

// An unreadable, oversized (over 1 MiB) or malformed state file counts as no rollback, so
// main_with then reports the failure as usual.
bool state_is_rollback(const UpdateRequest& request) {
  if (!request.state_path) return false;
  auto text = core::fs::read_file(*request.state_path, uint64_t{1} << 20);
  if (!text) return false;
  auto v = core::json::parse(*text);
  return v && v->is_object() && core::json::text_is(core::json::member(*v, "state"), "rollback");
}

core::Status execute(const UpdatePolicy& policy, const UpdateRequest& request, const RunOptions& o) {
  // The size reported in every state after the download; 0 if the request gives none.
  const uint64_t s = request.size_bytes.value_or(0);
  TRY(emit_state(o.out, request, UpdatePhase::Downloading, "Downloading verified update package", 0));
  // The downloaded image lies in this folder and is handed to install, so `dir` has to stay in
  // scope until then.
  auto dir = TRY(TempFolder::create("calbrest-update"));
  const fs::path image = dir.path() / TRY(safe_file_name(request.download_url));
  auto download = dc::DownloadRequest::make(request.download_url, image);
  download.expected_size = request.size_bytes;
  download.expected_sha256 = request.sha256;
  dc::DownloadOptions options;
  options.ca_file = o.ca_file;
  const auto outcome = TRY(dc::download(std::move(download), options, dc::DownloadControl{}, {}));
  if (!std::holds_alternative<dc::DownloadResult>(outcome)) return core::fail("update download was paused unexpectedly");

  TRY(emit_state(o.out, request, UpdatePhase::Verifying, "Verifying platform signing identity", s));
  TRY(verify_platform_trust(policy, image, o.trust));
  // Approval is asked for only after the signature check, so the application is never offered a
  // package that failed it.
  if (request.approval_path) {
    TRY(emit_state(o.out, request, UpdatePhase::Ready, "Verified update is ready for application approval", s));
    TRY(wait_for_approval(*request.approval_path, request.main_pid, o));
  }
  TRY(emit_state(o.out, request, UpdatePhase::WaitingForMainExit, "Waiting for the application to exit", s));
  // Installation must not begin while the application may still be using the files to be replaced.
  TRY(wait_for_process(request.main_pid, o));
  TRY(emit_state(o.out, request, UpdatePhase::Installing, "Installing update", s));
  TRY(install(o.out, policy, request, image, o.trust));
  if (request.relaunch_after_install) {
    TRY(emit_state(o.out, request, UpdatePhase::Relaunching, "Relaunching application", s));
    // The application outlives this helper: it is started and left to run, not waited for.
    pid_t pid = 0;
    const std::string exe = request.executable_path;
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    // The update is already installed here, so a failed start is recorded as Succeeded with an
    // error code, and returning success keeps the exit code at 0.
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
      TRY(emit_state(o.out, request, UpdatePhase::Succeeded, "Update installed; application relaunch failed", s,
                     "update_relaunch_failed"));
      emit(o.out, "relaunch_failed", "application must be started manually");
      return {};
    }
  }
  TRY(emit_state(o.out, request, UpdatePhase::Succeeded, "Update installed successfully", s));
  return {};
}

namespace {

template <class T>
core::Result<T> read_record(const std::string& path) {
  const std::string text = TRY(core::fs::read_file(path, uint64_t{16} << 20));
  return core::json::from_text<T>(text);
}

core::Result<int> run(const std::vector<std::string>& args, const RunOptions& o, core::fs::UniqueFd& lock,
                      std::optional<UpdateRequest>& request_out) {
  if (args.size() != 2) return core::fail("usage: calbrest-update-helper <policy.json> <request.json>");
  const auto policy = TRY(read_record<UpdatePolicy>(args[0]));
  const auto request = TRY(read_record<UpdateRequest>(args[1]));
  if (request.state_path) {
    const fs::path state = *request.state_path;
    if (!state.has_parent_path()) return core::fail("update state path has no parent directory");
    const fs::path lock_path = state.parent_path() / "update.lock";
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a relaunched application
    // that inherited this descriptor would keep the lock after the helper ended.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return core::fail("failed to open update lock: " + core::os_error_text(errno));
    lock.reset(fd);
    // LOCK_NB makes a second helper fail at once instead of queueing behind the first.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      lock.reset();
      return core::fail("another update helper is already running");
    }
  }
  TRY(validate_policy(policy));
  TRY(validate_request(request));
  // Set only after the lock and both validations. A helper refused by the lock therefore emits no
  // Failed state while another one is at work.
  request_out = request;
  TRY(execute(policy, request, o));
  return 0;
}

}  // namespace

int main_with(const std::vector<std::string>& args, const RunOptions& o) {
  // Owned here and not in run, so the lock is still held while the Failed state is written.
  core::fs::UniqueFd lock;
  std::optional<UpdateRequest> request;
  auto r = run(args, o, lock, request);
  if (r) return *r;
  if (request && !state_is_rollback(*request))
    (void)emit_state(o.out, *request, UpdatePhase::Failed, "Update failed", 0, "update_failed");
  // Released before the final line, so whoever reacts to "failed" by starting another helper does
  // not meet this one's lock.
  lock.reset();
  emit(o.out, "failed", r.error().message);
  return 1;
}

}  // namespace calbrest_update_helper_core
