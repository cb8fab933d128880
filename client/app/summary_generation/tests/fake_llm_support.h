#pragma once
// The scripted stand-in language-model server (fake_llm/fake_llm_server.cc), started as a real
// child for one test; `requests()` never hands back a null: a failed fetch fails the test and
// answers an empty array.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/process.h"
#include "testing/temp_dir.h"

namespace summary_test {

class FakeLlmServer {
 public:
  // `answers`: the script's "answers" array; `n_ctx` as reported on /props.
  FakeLlmServer(const vtest::TempDir& dir, const core::json::Value& answers, uint64_t n_ctx = 4096);
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  std::string base_url() const;
  // Every request received so far: objects with "body" and "authorization".
  core::json::Value requests() const;

 private:
  std::optional<core::process::Child> child_;
  int port_ = -1;
};

// One server-sent-event line carrying a content delta, and the last chunk with a finish reason
// and usage figures.
std::string sse_delta(std::string_view text);
std::string sse_finish(std::string_view reason);

}  // namespace summary_test
