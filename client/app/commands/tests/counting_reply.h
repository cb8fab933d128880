#pragma once
// A command reply for the command tests that keeps the last answer and counts them all.
#include <atomic>
#include <mutex>
#include <string>

#include "shell/shell.h"

namespace commands_test {

// Counts every answer, so a second answer or a missing one shows.
class CountingReply final : public shell::Reply {
 public:
  void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
  void reject(std::string message) override { answer(false, std::move(message)); }
  bool answered() const override { return answers.load() > 0; }
  void answer(bool success, std::string body) {
    std::lock_guard lock(mu);
    ++answers;
    ok = success;
    text = std::move(body);
  }
  std::atomic<int> answers{0};
  std::mutex mu;
  bool ok = false;
  std::string text;
};

}  // namespace commands_test
