// A stand-in for the update helper: started with the policy and request paths like the real one,
// it plays the steps of "fake-scenario" in the hand-off folder (the folder of the request), one per
// line:
//   lock                          hold "update.lock" from now on
//   state NAME RECEIVED TOTAL P   write "update-state.json" (TOTAL and P may be "null")
//   raw TEXT                      write TEXT as the state file
//   sleep MS | exit CODE | hang   wait, end, or wait until killed
//   wait-approval                 wait until "update-approved" exists
//   leave-group                   join the parent's process group (no longer a group leader)
//   spawn-sleeper                 start a grandchild that sleeps in our group
// It always writes "fake-args" and "fake-pid" first: its arguments, where its standard streams point, and
// whether it leads its own process group.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void write_atomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text; }
  std::rename(tmp.c_str(), path.c_str());
}

std::string link_of(const char* fd) {
  char buf[256] = {};
  const ssize_t n = ::readlink((std::string("/proc/self/fd/") + fd).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "closed";
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const std::string dir = dir_of(argv[2]);
  {
    std::ofstream args(dir + "/fake-args", std::ios::trunc);
    args << argv[1] << "\n" << argv[2] << "\n" << link_of("0") << "\n" << link_of("1") << "\n" << link_of("2") << "\n"
         << (::getpgrp() == ::getpid() ? "leader" : "member") << "\n";
  }
  std::ofstream(dir + "/fake-pid", std::ios::trunc) << ::getpid();
  std::ifstream scenario(dir + "/fake-scenario");
  std::string line;
  int lock_fd = -1;
  while (std::getline(scenario, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "lock") {
      lock_fd = ::open((dir + "/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return 3;
    } else if (verb == "state") {
      std::string name, received, total, progress;
      in >> name >> received >> total >> progress;
      write_atomic(dir + "/update-state.json",
                   "{\"state\":\"" + name + "\",\"currentVersion\":\"0.2.1\",\"targetVersion\":\"0.3.0\","
                   "\"receivedBytes\":" + received + ",\"totalBytes\":" + total + ",\"progress\":" + progress +
                   ",\"message\":\"\",\"error\":null,\"releaseNotes\":null,\"silent\":true}");
    } else if (verb == "raw") {
      std::string rest;
      std::getline(in, rest);
      write_atomic(dir + "/update-state.json", rest.empty() ? rest : rest.substr(1));
    } else if (verb == "sleep") {
      long ms = 0;
      in >> ms;
      sleep_ms(ms);
    } else if (verb == "exit") {
      int status = 0;
      in >> status;
      return status;
    } else if (verb == "hang") {
      for (;;) ::pause();
    } else if (verb == "wait-approval") {
      struct stat st {};
      while (::stat((dir + "/update-approved").c_str(), &st) != 0) sleep_ms(10);
    } else if (verb == "leave-group") {
      if (::setpgid(0, ::getpgid(::getppid())) != 0) return 4;
    } else if (verb == "spawn-sleeper") {
      if (::fork() == 0) {
        for (;;) ::pause();
      }
    }
  }
  (void)lock_fd;
  return 0;
}
