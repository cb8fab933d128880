/*
 * Runs the whole helper inside the test process against a bundle built on disk and an image served
 * over loopback HTTPS, then looks at the exit code, the printed lines and the files left behind.
 * SetUp builds a working update; a test changes `request` or the options and calls run_helper,
 * which writes the records as JSON and enters the program through main_with. Output of successive
 * runs piles up in `lines`, so tests that run the helper repeatedly clear it. Timeouts are
 * measured on a manual clock and need no real waiting. Some tests call single steps directly, such
 * as verify_bundle or the waits.
 */
#include "update_run.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/digest.h"
#include "core/fault.h"
#include "core/fs.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include "core/process.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "update_fixture.h"
#include "update_install.h"

namespace calbrest_update_helper_core {
namespace {

using namespace test;

// One test authority for all tests, built at first use. The server's certificate and the helper's
// ca_file must come from the same one, or the helper could not verify the connection.
const vtest::TestCa& ca() {
  static const vtest::TestCa instance;
  return instance;
}

// An installed 1.0.0 bundle, a signed 1.1.0 image on the loopback HTTPS server, and a request.
struct UpdateRun : ::testing::Test {
  // Members are built from top to bottom, so `dir` must stay above the paths derived from it; it
  // is also destroyed last, after the server.
  vtest::TempDir dir;
  vtest::LoopbackServer server{ca()};
  Publisher publisher;
  fs::path apps = dir.path() / "apps";
  fs::path installed = apps / "Vesperlyn.app";
  fs::path updates = dir.path() / "updates";
  std::string lines;
  UpdateRequest request;
  core::ManualClock clock;

  void SetUp() override {
    make_bundle(publisher, installed, "1.0.0", RELAUNCH_PROBE);
    const fs::path next = dir.path() / "build" / "Vesperlyn.app";
    make_bundle(publisher, next, "1.1.0", RELAUNCH_PROBE);
    std::ofstream(next / "share" / "notes.txt") << "new";  // unsealed: refused if it stayed
    fs::remove(next / "share" / "notes.txt");
    const fs::path image = dir.path() / "build" / "vesperlyn-1.1.0.tar";
    make_image(next, image);
    // The digest and size in the request come from the very bytes the server sends, so the
    // download passes unless a test changes the request.
    const std::string bytes = slurp(image);
    server.serve_static("/v/vesperlyn-1.1.0.tar", bytes);
    request.current_version = "1.0.0";
    request.target_version = "1.1.0";
    // The query belongs to the address but not to the file name, which safe_file_name takes
    // without it.
    request.download_url = server.url("/v/vesperlyn-1.1.0.tar") + "?token=abc";
    request.sha256 = core::sha256_hex(bytes);
    request.size_bytes = bytes.size();
    // Non-zero, as validation demands. Tests that get as far as a wait replace this ID or the
    // process_exists callback.
    request.main_pid = 1;
    request.install_path = installed.string();
    request.executable_path = (installed / "vesperlyn_app").string();
    request.relaunch_after_install = true;
    request.approval_path = (updates / "update-approved").string();
    request.state_path = (updates / "update-state.json").string();
    // Tests write the approval and open the lock file here themselves, which would fail without
    // the folder.
    fs::create_directories(updates);
  }
  // Collects the output in `lines` through the fixture, so the options must not outlive it.
  // process_exists is not set here; a test that needs the application running or gone sets it.
  RunOptions options() {
    RunOptions o;
    o.out = [this](std::string_view l) { lines += l; };
    o.trust = publisher.trust();
    o.clock = &clock;
    o.ca_file = ca().ca_file();
    return o;
  }
  // Writes `request` as it is at the moment of the call, so changes have to come first. Each
  // stream is a temporary that closes at the end of its statement, so both files are complete
  // before main_with reads them.
  int run_helper(RunOptions o) {
    const fs::path p = dir.path() / "policy.json", r = dir.path() / "request.json";
    std::ofstream(p) << core::json::to_text(policy());
    std::ofstream(r) << core::json::to_text(request);
    return main_with({p.string(), r.string()}, o);
  }
  std::string state() const { return slurp(*request.state_path); }
  std::string version_at(const fs::path& bundle) const { return slurp(bundle / "share" / "version.txt"); }
};

TEST_F(UpdateRun, DownloadsVerifiesWaitsInstallsByExchangeKeepingTheBackupAndRelaunches) {
  // The main program: a real process that approves, then exits.
  core::process::SpawnOptions main_program;
  main_program.program = "/bin/sleep";
  main_program.args = {"30"};
  auto app = core::process::Child::spawn(main_program);
  ASSERT_TRUE(app);
  request.main_pid = static_cast<uint32_t>(app->pid());
  int polls = 0;
  RunOptions o = options();
  bool approved = false;
  // The first two calls find the child running. The third writes the approval file and still
  // answers true, the next one ends the child, and from its exit on the answer is false. The
  // helper therefore meets the approval first and the exit only afterwards.
  o.process_exists = [&](uint32_t pid) {
    if (!approved && ++polls == 3) {
      std::ofstream(*request.approval_path) << "1";  // the user approves; the program then quits
      approved = true;
    } else if (approved && !app->status()) {
      (void)app->terminate(std::chrono::seconds(1));
    }
    // The child's own status is asked first, because a process that has exited but was not yet
    // reaped still accepts signal 0 and would look alive.
    return !app->status() && process_exists(pid);
  };
  ASSERT_EQ(run_helper(o), 0) << lines;
  EXPECT_EQ(version_at(installed), "1.1.0");
  EXPECT_EQ(version_at(backup_path(installed)), "1.0.0") << "the previous version is kept";
  // The exchange put the old bundle at this path, and the rename to the backup path then emptied
  // it.
  EXPECT_FALSE(fs::exists(staged_path(installed)));
  EXPECT_EQ(lines,
            "{\"state\":\"downloading\",\"message\":\"Downloading verified update package\"}\n"
            "{\"state\":\"verifying\",\"message\":\"Verifying platform signing identity\"}\n"
            "{\"state\":\"ready\",\"message\":\"Verified update is ready for application approval\"}\n"
            "{\"state\":\"waiting_for_main_exit\",\"message\":\"Waiting for the application to exit\"}\n"
            "{\"state\":\"installing\",\"message\":\"Installing update\"}\n"
            "{\"state\":\"relaunching\",\"message\":\"Relaunching application\"}\n"
            "{\"state\":\"succeeded\",\"message\":\"Update installed successfully\"}\n");
  EXPECT_NE(state().find(R"("state":"succeeded")"), std::string::npos);
  // The relaunched program is a separate process running in real time, so the manual clock is no
  // help; 200 rounds of 10 ms allow it about two seconds.
  for (int i = 0; i < 200 && !fs::exists(installed / "relaunched"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(installed / "relaunched")) << "the new version was started";
}

// Every refusal happens before the installed bundle is touched.
TEST_F(UpdateRun, RefusalsLeaveTheInstalledBundleAsItWas) {
  // Walks all of `apps`, not just the bundle, so a staged or backup folder left beside it also
  // shows up as a difference.
  auto snapshot = [&] {
    std::string s;
    for (const auto& e : fs::recursive_directory_iterator(apps)) s += e.path().string() + "\n";
    return s + version_at(installed);
  };
  const std::string before = snapshot();
  struct Case {
    const char* name;
    std::function<void(UpdateRequest&, RunOptions&)> change;
    std::string error;
  };
  Publisher stranger;
  const std::vector<Case> cases = {
      {"no publisher key", [](UpdateRequest&, RunOptions& o) { o.trust = Trust{}; },
       "update package is unverifiable: no publisher key is configured"},
      {"another key", [&](UpdateRequest&, RunOptions& o) { o.trust = stranger.trust(); },
       "Linux package signature is invalid"},
      {"another digest", [](UpdateRequest& r, RunOptions&) { r.sha256 = std::string(64, 'b'); },
       "download SHA256 verification failed"},
      {"installed version differs", [](UpdateRequest& r, RunOptions&) { r.current_version = "1.0.1"; },
       "Linux application bundle version does not match update state"},
      {"relaunch outside the bundle", [](UpdateRequest& r, RunOptions&) { r.executable_path = "/bin/true"; },
       "Linux relaunch executable is outside the installed bundle"},
      {"other architecture", [](UpdateRequest& r, RunOptions&) { r.architecture = Architecture::Arm64; },
       "Linux application bundle architecture does not match the update request"},
  };
  for (const auto& c : cases) {
    // Cases edit the shared request, so it is put back at the end of each round.
    auto saved = request;
    RunOptions o = options();
    o.process_exists = [](uint32_t) { return false; };
    // Without an approval path, and with the application reported gone, there is nothing to wait
    // for and a run can get as far as the install checks.
    request.approval_path.reset();
    c.change(request, o);
    lines.clear();
    EXPECT_EQ(run_helper(o), 1) << c.name;
    // Only the end is compared, because the cases stop at different steps and so print different
    // lines before it.
    EXPECT_TRUE(lines.ends_with(R"({"state":"failed","message":)" + core::json::quote(c.error) + "}\n"))
        << c.name << ": " << lines;
    EXPECT_NE(state().find(R"("state":"failed")"), std::string::npos) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    request = saved;
  }
  // A file added to the installed bundle breaks its seal.
  std::ofstream(installed / "share" / "extra") << "x";
  RunOptions o = options();
  o.process_exists = [](uint32_t) { return false; };
  request.approval_path.reset();
  lines.clear();
  EXPECT_EQ(run_helper(o), 1);
  EXPECT_NE(lines.find("Linux application bundle signature is invalid"), std::string::npos) << lines;
}

// A bundle with several faults is refused for the first check it fails, in the fixed order:
// identifier, version, executable name, executable, signature (the seal's and the sealed files'),
// signer, architecture.
TEST_F(UpdateRun, BundleChecksRunInTheirOrderAndStopAtTheFirstFailure) {
  Publisher stranger;
  // Rewrites the bundle's seal through `change` and signs it with `by`.
  auto reseal = [](const fs::path& b, const Publisher& by, const std::function<void(core::json::Value&)>& change) {
    auto seal = core::json::parse(slurp(b / "seal.json"));
    ASSERT_TRUE(seal);
    change(*seal);
    // Dumped once, then both written and signed, since the signature must match the bytes of
    // seal.json. Resealing with the right key thus leaves the changed field as the fault, not the
    // signature.
    const std::string text = seal->dump();
    std::ofstream(b / "seal.json", std::ios::binary | std::ios::trunc) << text;
    std::ofstream(b / "seal.sig", std::ios::binary | std::ios::trunc) << by.sign(text);
  };
  // Captures by value because the returned function runs after this call has ended.
  auto set = [](const char* key, core::json::Value v) {
    return [key, v](core::json::Value& seal) { seal[key] = v; };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"untrusted signer and identifier",
       [&](const fs::path& b) {
         // The signer is wrong as well, but the identifier is checked earlier and decides the
         // message.
         reseal(b, publisher, [](core::json::Value& s) {
           s["publisher"] = "OTHER";
           s["bundleId"] = "com.example.other";
         });
       },
       "Linux application bundle identifier is not trusted by policy"},
      {"no seal", [](const fs::path& b) { fs::remove(b / "seal.json"); },
       "Linux application bundle is missing bundleId"},
      {"seal without a version",
       [&](const fs::path& b) { reseal(b, publisher, [](core::json::Value& s) { s.erase("version"); }); },
       "Linux application bundle is missing version"},
      {"foreign signature and another version",
       [&](const fs::path& b) { reseal(b, stranger, set("version", "0.9.0")); },
       "Linux application bundle version does not match update state"},
      {"untrusted signer and an executable name with a slash",
       [&](const fs::path& b) {
         // The named file does exist in the bundle; the slash alone gets the name refused.
         reseal(b, publisher, [](core::json::Value& s) {
           s["publisher"] = "OTHER";
           s["executable"] = "share/version.txt";
         });
       },
       "Linux application bundle executable name is invalid"},
      {"untrusted signer and no executable",
       [&](const fs::path& b) {
         // A folder bearing the executable's name does not count as the executable.
         fs::remove(b / "vesperlyn_app");
         fs::create_directory(b / "vesperlyn_app");
         reseal(b, publisher, set("publisher", "OTHER"));
       },
       "Linux application bundle executable is missing"},
      {"foreign signature", [&](const fs::path& b) { reseal(b, stranger, [](core::json::Value&) {}); },
       "Linux application bundle signature is invalid"},
      {"no signature", [](const fs::path& b) { fs::remove(b / "seal.sig"); },
       "Linux application bundle signature is invalid"},
      {"untrusted signer and a file beside the sealed ones",
       [&](const fs::path& b) {
         // The seal is correctly signed here. The added file is what breaks the check, and it does
         // so before the signer is looked at.
         std::ofstream(b / "share" / "extra") << "x";
         reseal(b, publisher, set("publisher", "OTHER"));
       },
       "Linux application bundle signature is invalid"},
      {"untrusted signer", [&](const fs::path& b) { reseal(b, publisher, set("publisher", "OTHER")); },
       "Linux application bundle signer is not trusted by policy"},
      {"no signer named",
       [&](const fs::path& b) { reseal(b, publisher, [](core::json::Value& s) { s.erase("publisher"); }); },
       "Linux application bundle signer is not trusted by policy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate folder for each case keeps one fault from carrying over into the next.
    const fs::path b = dir.path() / ("case-" + std::to_string(n++)) / "Vesperlyn.app";
    make_bundle(publisher, b, "1.0.0", RELAUNCH_PROBE);
    // Passing before the fault is applied shows that the refusal below comes from the fault alone.
    ASSERT_TRUE(verify_bundle(policy(), "1.0.0", request.architecture, b, publisher.trust())) << c.name;
    c.fault(b);
    auto r = verify_bundle(policy(), "1.0.0", request.architecture, b, publisher.trust());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST_F(UpdateRun, AFailedBackupRenameSwapsBackAndWritesTheRollback) {
  RunOptions o = options();
  o.process_exists = [](uint32_t) { return false; };
  request.approval_path.reset();
  // The injected error takes the place of the rename that follows the exchange. At that point
  // 1.1.0 is installed and 1.0.0 sits at the staged path; the second exchange reverses this, which
  // leaves 1.1.0 staged. The fault is active while this object is in scope.
  core::fault::Scoped fault("update_install.backup_rename", EXDEV);
  EXPECT_EQ(run_helper(o), 1);
  EXPECT_EQ(version_at(installed), "1.0.0") << "the previous version is back";
  EXPECT_EQ(version_at(staged_path(installed)), "1.1.0");
  // The file keeps the rollback record although the last output line says failed, so the two are
  // checked separately.
  EXPECT_NE(state().find(R"("state":"rollback")"), std::string::npos) << state();
  EXPECT_NE(state().find(R"("error":"update_install_failed")"), std::string::npos);
  EXPECT_TRUE(lines.ends_with(
      "{\"state\":\"failed\",\"message\":\"application backup move failed and the previous version was restored: "
      "Invalid cross-device link (os error 18)\"}\n"))
      << lines;
}

TEST_F(UpdateRun, ASecondHelperForTheSameStateFolderStopsAtTheLock) {
  const fs::path lock = updates / "update.lock";
  // flock locks belong to the open file description, not to the process, so this one blocks the
  // helper even though both run in the same process.
  core::fs::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run_helper(options()), 1);
  EXPECT_EQ(lines, "{\"state\":\"failed\",\"message\":\"another update helper is already running\"}\n");
  // The state file belongs to the helper holding the lock, so the refused one must not write it.
  EXPECT_FALSE(fs::exists(*request.state_path));
}

// The check is the system's `kill -0`: a process this helper may not signal (another user's, as
// a reused identifier can be) and a `kill` that cannot be started both count as gone.
TEST(ProcessExists, CountsOnlyAProcessTheKillCommandMaySignal) {
  EXPECT_TRUE(process_exists(static_cast<uint32_t>(::getpid())));
  // Linux process IDs stay far below INT32_MAX, so no process can have this one.
  EXPECT_FALSE(process_exists(static_cast<uint32_t>(INT32_MAX)));
  {
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    vtest::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    const bool found = process_exists(static_cast<uint32_t>(::getpid()));
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(found) << "no kill on the search path: the application counts as gone";
  }
  // Process 1 belongs to the system; asked by a user who may not signal it, it is not ours to wait for.
  if (::geteuid() != 0) {
    EXPECT_FALSE(process_exists(1));
    return;
  }
  // Root may signal process 1, so the question is asked from a child that has given up root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, as after setuid the process may no longer do so. Exit code 2
    // means the change failed, 1 that process 1 counted as running, 0 the expected answer. _exit
    // keeps the child from running the exit handlers it inherited from the test program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(process_exists(1) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's process counted as running";
}

TEST_F(UpdateRun, WaitsGiveUpOnTheInjectedClock) {
  RunOptions o = options();
  o.process_exists = [](uint32_t) { return true; };
  // The application never exits here, so the wait has to end by itself, after exactly 300 seconds
  // of the manual clock.
  const auto t0 = clock.mono_now();
  EXPECT_EQ(wait_for_process(7, o).error().message, "application did not exit within five minutes");
  EXPECT_EQ(clock.mono_now() - t0, std::chrono::seconds(300));
  EXPECT_EQ(wait_for_approval(dir.path() / "none", 7, o).error().message, "update approval timed out after one hour");
  // With neither an approval file nor a process, the wait reports the exit at once instead of
  // running to its timeout.
  o.process_exists = [](uint32_t) { return false; };
  EXPECT_EQ(wait_for_approval(dir.path() / "none", 7, o).error().message, "application exited before update approval");
  EXPECT_EQ(safe_file_name("https://h/a/").error().message, "update URL has no safe file name");
  // The slash inside the query must not count: taking the text after the last slash of the whole
  // address would give `y`.
  EXPECT_EQ(*safe_file_name("https://h/a/v.tar?x=/y"), "v.tar");
}

}  // namespace
}  // namespace calbrest_update_helper_core
