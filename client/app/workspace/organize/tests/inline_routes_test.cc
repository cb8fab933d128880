// The router's own routes: the update install gate and its blockers, the updates route table and
// the merge cancellation.
#include "workspace/organize/inline_routes.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace {

using core::json::Value;

// Stands in for the update port: some public fields are what the port answers, while the lists and
// `blocked` keep what the route asked of it. The defaults describe a port that is up, with an open
// gate, no blockers and a restart that succeeds, so a test sets only the fields it is about.
class FakeUpdates : public workspace::UpdateInstallPort {
 public:
  bool available() override { return up; }
  Gate read_gate() override { return gate; }
  std::vector<std::string> install_blockers() override { return blockers; }
  void record_blocked(const std::vector<std::string>& reasons) override { blocked = reasons; }
  void journal(std::string_view event) override { events.emplace_back(event); }
  bool request_restart(bool interrupt) override {
    restarts.push_back(interrupt);
    return restart_ok;
  }
  void record_failure(std::string_view code, std::string_view reason) override {
    failures.push_back(std::string(code) + "/" + std::string(reason));
  }
  Value current_status() override { return Value{{"state", "ready"}}; }

  bool up = true;
  Gate gate{true, std::nullopt};
  std::vector<std::string> blockers;
  // Unset until `record_blocked` runs, which keeps a call with an empty list apart from no call.
  std::optional<std::vector<std::string>> blocked;
  std::vector<std::string> events, failures;
  std::vector<bool> restarts;
  bool restart_ok = true;
};

TEST(UpdateInstall, GateAndOperationChecks) {
  struct Case {
    const char* body;
    std::optional<std::string> current;
    bool allowed;
  };
  // An `operation_id` left out or null passes for a plain install, while the number 42 is refused
  // even with no operation current. With `interrupt_work`, leaving the id out while "op" is
  // current is refused and naming "op" passes.
  for (Case c :
       {Case{R"({})", std::nullopt, false},  // no safe point
        Case{R"({"safe_point":true})", std::nullopt, true},
        Case{R"({"safe_point":true,"operation_id":null})", std::string("op"), true},
        Case{R"({"safe_point":true,"operation_id":42})", std::string("op"), false},
        Case{R"({"safe_point":true,"operation_id":42})", std::nullopt, false},
        Case{R"({"safe_point":true,"operation_id":"op"})", std::string("op"), true},
        Case{R"({"safe_point":true,"interrupt_work":true})", std::string("op"), false},
        Case{R"({"safe_point":true,"interrupt_work":true,"operation_id":"op"})", std::string("op"), true}}) {
    SCOPED_TRACE(c.body);
    FakeUpdates u;
    u.gate.current_operation_id = c.current;
    auto r = workspace::update_install_route(u, vtest::json(c.body));
    EXPECT_EQ(bool(r), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error().message, workspace::kUpdateInstallBlocked);
      EXPECT_TRUE(u.restarts.empty());
    }
  }
  // This body passes with an open gate, as the second case above shows, so the refusal comes from
  // the closed gate.
  FakeUpdates closed;
  closed.gate.install_allowed = false;
  EXPECT_EQ(workspace::update_install_route(closed, vtest::json(R"({"safe_point":true})")).error().message,
            workspace::kUpdateInstallBlocked);
  // An empty body is refused as blocked when the port is up, so getting the other message shows
  // that availability is checked first.
  FakeUpdates down;
  down.up = false;
  EXPECT_EQ(workspace::update_install_route(down, Value::object()).error().message,
            workspace::kUpdateStateUnavailable);
}

TEST(UpdateInstall, BlockersAnswerTheStatusUnlessWorkMayBeInterrupted) {
  FakeUpdates u;
  u.blockers = {"recording", "recorder_active"};
  // Blockers are not an error here: the route succeeds with the port's current status, hands over
  // the reasons in order and asks for no restart.
  auto r = workspace::update_install_route(u, vtest::json(R"({"safe_point":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["state"], "ready");
  EXPECT_EQ(u.blocked, (std::vector<std::string>{"recording", "recorder_active"}));
  EXPECT_TRUE(u.restarts.empty());

  FakeUpdates i;
  // The blockers stay set, but the request may interrupt work, so they are not recorded. The
  // restart is made to fail, yet the route still answers a value and the failure shows up through
  // `record_failure`, joined here as code/reason.
  i.gate.current_operation_id = "op";
  i.blockers = {"recording", "queued_work", "pipeline_active"};
  i.restart_ok = false;
  ASSERT_TRUE(workspace::update_install_route(
      i, vtest::json(R"({"safe_point":true,"interrupt_work":true,"operation_id":"op"})")));
  EXPECT_FALSE(i.blocked);
  EXPECT_EQ(i.events, (std::vector<std::string>{"update_work_interrupt_requested"}));
  EXPECT_EQ(i.restarts, (std::vector<bool>{true}));
  EXPECT_EQ(i.failures, (std::vector<std::string>{"update_install_failed/update_restart_blocked"}));
}

TEST(UpdatesRoutes, OnlyTheTableRowsMatch) {
  EXPECT_EQ(workspace::match_updates_route("GET", "updates/status"), "status");
  EXPECT_EQ(workspace::match_updates_route("POST", "updates/preferences"), "preferences");
  for (auto [m, p] : {std::pair{"POST", "updates/status"}, std::pair{"GET", "updates/install"},
                      std::pair{"POST", "updates/x"}})
    EXPECT_EQ(workspace::match_updates_route(m, p).error().message, workspace::kUpdateResponseInvalid)
        << m << " " << p;
}

TEST(MergeCancel, TrimsAndAlwaysAnswersOk) {
  std::vector<std::string> owners;
  auto record = [&](const std::string& o) { owners.push_back(o); };
  // Only the first body leads to a call: "  r1 " is trimmed and prefixed to "manual:r1". Blank,
  // numeric and missing ids are answered ok without calling `record`.
  for (const char* body :
       {R"({"request_id":"  r1 "})", R"({"request_id":"   "})", R"({"request_id":5})", "{}"})
    EXPECT_EQ(workspace::merge_cancel_route(vtest::json(body), record), vtest::json(R"({"ok":true})"));
  EXPECT_EQ(owners, (std::vector<std::string>{"manual:r1"}));
}

}  // namespace
