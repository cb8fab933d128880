#include "secret-store/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace secret_store {
namespace {

TEST(MemoryStore, KeepsItemsPerServiceAndAccount) {
  MemoryStore store;
  ASSERT_TRUE(store.write("s", "a", "label", "one"));
  ASSERT_TRUE(store.write("s", "b", "label", "two"));
  ASSERT_TRUE(store.write("s", "a", "label", "three"));
  EXPECT_EQ(store.read("s", "a").value(), std::optional<std::string>("three"));
  EXPECT_EQ(store.read("t", "a").value(), std::nullopt);
  ASSERT_TRUE(store.remove("s", "a"));
  ASSERT_TRUE(store.remove("s", "a")) << "a missing item counts as removed";
  EXPECT_EQ(store.items().size(), 1u);
}

TEST(MemoryStore, SwitchesMakeOperationsFail) {
  MemoryStore store;
  store.fail_writes(true);
  EXPECT_EQ(store.write("s", "a", "l", "x").error().reason_code, kFailed);
  store.fail_removes(true);
  EXPECT_EQ(store.remove("s", "a").error().reason_code, kFailed);
  store.set_available(false);
  EXPECT_EQ(store.open().error().reason_code, kUnavailable);
  EXPECT_EQ(store.read("s", "a").error().reason_code, kUnavailable);
}

// A session without a Secret Service: nothing can be kept, and the store says it is unavailable
// instead of falling back to anything else.
TEST(LibsecretStore, WithoutASecretServiceIsUnavailable) {
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesperlyn-no-bus", 1);
  auto store = libsecret_store();
  EXPECT_EQ(store->open().error().reason_code, kUnavailable);
  EXPECT_EQ(store->write("com.vesperlyn.test", "a", "l", "secret").error().reason_code, kUnavailable);
  if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace secret_store
