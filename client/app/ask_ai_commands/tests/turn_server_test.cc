/*
 * Starts a fixture server through start_for_turn, sets the run's flag and asks for the restart
 * directly, to show that the restart reads the same flag object the first start was given.
 */
#include "ask_ai_commands/turn_services.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "ask_ai_runtime/tests/llama_server_fixture.h"

namespace {

// A turn cancelled after its server was lost: the restart sees the run's flag and starts nothing.
TEST(TurnServer, ARestartAfterTheTurnWasCancelledStartsNothing) {
  // Embedding and answer starts go through different await functions, so both paths run, each with
  // a fresh fixture.
  for (bool embedding : {false, true}) {
    llama_fixture::LlamaServerFixture fx;
    if (embedding)
      fx.embedding_model("m");
    else
      fx.answer_model("m");
    auto run_cancel = std::make_shared<std::atomic<bool>>(false);
    auto handle = ask_ai_commands::start_for_turn(fx.host, "m", run_cancel, embedding, false);
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_EQ(fx.starts("m").size(), 1u);

    run_cancel->store(true);
    auto restarted = ask_ai_runtime::restart_lost_server(*handle);
    ASSERT_FALSE(restarted) << "embedding " << embedding;
    EXPECT_EQ(restarted.error().message, ask_ai_runtime::kCancelled);
    EXPECT_FALSE(handle->server.has_value());
    EXPECT_EQ(fx.starts("m").size(), 1u) << "embedding " << embedding;
  }
}

}  // namespace
