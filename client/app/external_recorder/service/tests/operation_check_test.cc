/*
 * Checks the verdict after a recorder operation has failed: whether the link is kept or counted as
 * lost. Each test puts the link or the fake bridge into one state, passes in an error text, and
 * compares the returned bool with the journal line, the live state or the time spent.
 */
#include "external_recorder/service/operation_check.h"

#include "service_fixture.h"

namespace external_recorder::service::test {
namespace {

using core::json::Value;

class OperationCheckTest : public ServiceFixture {
 protected:
  // The order matters: start() installs the bridge that connect_link() scans and creates the
  // service that publishes the connecting state.
  void SetUp() override {
    ServiceFixture::SetUp();
    start();
    link = connect_link();
    ASSERT_TRUE(link);
    service->publish_connecting(Value{{"id", "AA:01"}, {"name", "KVB-100"}}, link->session_id);
  }
  // Fits a test that has run one operation so far; a test with two calls reads the lines itself.
  // With no line it returns null instead of touching an empty vector.
  Value only_line() {
    auto lines = lines_of("operation_wire_result");
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Value() : lines.front().fields;
  }
};

TEST_F(OperationCheckTest, APendingReplyIsALostLinkWithoutAQuery) {
  link->response_boundary.store(true);
  const size_t before = bridge->requests().size();
  EXPECT_FALSE(run_operation(*service, link.get(), "Recorder response timed out; reconnect before retrying", "download"));
  EXPECT_EQ(bridge->requests().size(), before);  // nothing was asked
  Value line = only_line();
  EXPECT_EQ(line["retained"], false);
  EXPECT_EQ(line["operation"], "download");
  EXPECT_EQ(line["canceled"], false);
  // A lost link publishes nothing here.
  EXPECT_EQ(service->state_snapshot()["phase"], "connecting");
}

TEST_F(OperationCheckTest, HalfAReplyOrNoSessionIsLostToo) {
  link->partial = "TRLM_DEV&BA";
  EXPECT_FALSE(run_operation(*service, link.get(), "x", "idle"));
  // Cleared so that the missing session is the sole cause of the second loss.
  link->partial.clear();
  EXPECT_FALSE(run_operation(*service, nullptr, "x", "idle"));
  EXPECT_EQ(lines_of("operation_wire_result").size(), 2u);
}

TEST_F(OperationCheckTest, ACancellationOnAHealthyLinkIsRetainedAndClearsTheError) {
  // An error is planted first, so the null at the end shows that it was cleared and not merely
  // never set.
  service->update_and_publish([](Value& live) { live["error"] = "earlier"; });
  EXPECT_TRUE(run_operation(*service, link.get(), tr::kCanceledCommandText, "idle"));
  Value line = only_line();
  EXPECT_EQ(line["retained"], true);
  EXPECT_EQ(line["canceled"], true);
  EXPECT_FALSE(line.contains("owner_id"));  // no priority owner: null, which the journal leaves out
  EXPECT_EQ(line["error_code"], "canceled");
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_TRUE(live["error"].is_null());
}

TEST_F(OperationCheckTest, AnotherFailureOnAHealthyLinkShowsItsText) {
  service->publish_session_ready(link->session_id, Value::array(), false, nullptr);
  const std::string error = tr::kResponseTimedOutText;
  EXPECT_TRUE(run_operation(*service, link.get(), error, "device_info"));
  EXPECT_EQ(only_line()["canceled"], false);
  // Not only while connecting: the error of an operation on a ready link shows too.
  EXPECT_EQ(service->state_snapshot()["error"], error);
}

TEST_F(OperationCheckTest, ASlowOrNegativeStatusAnswerIsALostLink) {
  bridge->connected = false;
  EXPECT_FALSE(run_operation(*service, link.get(), "x", "connect"));
  // The bridge counts as connected again, so only its silence can explain the second loss.
  bridge->connected = true;
  bridge->silent_ops.insert("connected");
  const auto before = clock.mono_now();
  EXPECT_FALSE(run_operation(*service, link.get(), "x", "connect"));
  const auto waited = clock.mono_now() - before;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::seconds(4));
  for (const auto& l : lines_of("operation_wire_result")) EXPECT_EQ(l.fields["retained"], false);
}

}  // namespace
}  // namespace external_recorder::service::test
