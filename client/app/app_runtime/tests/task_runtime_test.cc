#include "app_runtime/task_runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/thread_names.h"
#include "runtime_journal/field_rules.h"

// A fault or record on a worker names its thread; the journal keeps that field only for the name
// it knows, so every worker carries that one name.
TEST(TaskRuntime, EveryWorkerCarriesTheThreadNameTheJournalKeeps) {
  app::TaskRuntime runtime(3, 1);
  for (int i = 0; i < 6; ++i) {
    std::promise<std::string> name;
    auto seen = name.get_future();
    runtime.spawn([&name] { name.set_value(core::current_thread_name()); });
    const std::string got = seen.get();
    EXPECT_EQ(got, "app-task");
    EXPECT_TRUE(runtime_journal::field_value_valid("thread", got)) << got;
  }
}
