/*
 * Exercises the connection key functions against an in-memory secret store, then the helper that
 * validates text fields. The fixture installs its store globally before each test and clears it
 * afterwards. The tests turn on the store's failure switches to see which message comes back.
 */
#include "cloud_ai/keys.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace cloud_ai {
namespace {

class CloudKeys : public ::testing::Test {
 protected:
  void SetUp() override { set_secret_store(store_); }
  void TearDown() override { set_secret_store(nullptr); }
  std::shared_ptr<secret_store::MemoryStore> store_ = std::make_shared<secret_store::MemoryStore>();
};

TEST_F(CloudKeys, KeysLiveUnderTheServiceAndTheirReference) {
  ASSERT_TRUE(store_connection_key("conn-1", "sk-secret"));
  // Looks into the store itself, since reading back through read_connection_key would also pass
  // with a wrong service name.
  EXPECT_EQ(store_->items().at({"com.vesperlyn.cloud", "conn-1"}), "sk-secret");
  EXPECT_EQ(read_connection_key("conn-1").value(), "sk-secret");
  ASSERT_TRUE(delete_connection_key("conn-1"));
  EXPECT_EQ(read_connection_key("conn-1").error().message, kKeyMissing);
  EXPECT_TRUE(delete_connection_key("never-there")) << "a missing key counts as removed";
}

TEST_F(CloudKeys, FailuresHaveTheirOwnTexts) {
  store_->fail_writes(true);
  EXPECT_EQ(store_connection_key("a", "k").error().message, kKeyNotSaved);
  store_->fail_removes(true);
  EXPECT_EQ(delete_connection_key("a").error().message, kKeyNotRemoved);
  // Writes and removals are still set to fail, so these results show that an unavailable store is
  // reported ahead of either failure.
  store_->set_available(false);
  for (auto error : {store_connection_key("a", "k").error(), delete_connection_key("a").error(),
                     read_connection_key("a").error(), open_key_entry("availability-probe").error()})
    EXPECT_EQ(error.message, kStoreUnavailable);
  set_secret_store(nullptr);
  EXPECT_EQ(store_connection_key("a", "k").error().message, kStoreUnavailable) << "no store is no plain-text fallback";
}

TEST(CloudTextField, TrimsAndCountsCharacters) {
  using vtest::json;
  // The limit applies after trimming and counts characters, not bytes: five é take ten bytes in
  // UTF-8 and still fit a limit of 5.
  EXPECT_EQ(required_text_field(json(R"("  abcd  ")"), "Name", 4).value(), "abcd");
  EXPECT_EQ(required_text_field(json(R"("ééééé")"), "Name", 5).value(), "ééééé");
  EXPECT_EQ(required_text_field(json(R"("abcde")"), "Name", 4).error().message, "Name is too long");
  for (const char* v : {R"("   ")", "3", "null"})
    EXPECT_EQ(required_text_field(json(v), "Name", 4).error().message, "Name is required") << v;
}

}  // namespace
}  // namespace cloud_ai
