/*
 * Checks the rules of a plan and the course of a confirmation by calling the functions directly,
 * without a controller or a service. FakeRecorder keeps a listing and offers it through the
 * DeletionPorts that run_confirmation works with; its sets decide by file name which deletes are
 * refused, which files stay listed and which copies no longer match. The run tests compare the
 * per-file outcomes with the commands the fake noted, so a command that should not have been sent
 * shows up as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "external_recorder/deletion/deletion_run.h"
#include "external_recorder/transport/device_file.h"

namespace del = external_recorder::deletion;
using external_recorder::transport::DeviceFile;
using core::json::Value;

namespace {

// Size and duration are always set because plan_item dereferences both.
DeviceFile recorder_file(std::string id, std::string name) {
  return DeviceFile{.id = std::move(id), .directory = "REC", .name = std::move(name), .size_bytes = 4096, .duration_sec = 12.5};
}

// Has the shape of a prepared item: file_id is what a confirmation selects by, and "file" carries
// the fields that are compared with a fresh listing.
Value plan_item(const DeviceFile& f, bool verified) {
  return Value{{"directory", f.directory},
               {"file", Value{{"id", f.id}, {"directory", f.directory}, {"name", f.name}, {"size_bytes", *f.size_bytes},
                              {"duration_sec", *f.duration_sec}}},
               {"file_id", f.id},
               {"name", f.name},
               {"reason", verified ? "verified" : "not verified"},
               {"verified_copy", verified}};
}

// A recorder that keeps a listing and answers delete commands, with the copies' verdicts.
struct FakeRecorder {
  std::vector<DeviceFile> files;
  // All three hold file names, so the test files need different names.
  std::set<std::string> refuse, keep_listed, copy_changed;
  std::vector<std::string> commands;
  std::vector<std::string> settled;
  bool capturing = false;

  // The lambdas keep a pointer to this object, so it has to outlive the run. publish_items and
  // file_deleted are left empty, so a run must cope with callbacks that are not set.
  del::DeletionPorts ports() {
    del::DeletionPorts p;
    p.connected = [] { return true; };
    // The listing says "not recording" even while capturing is true, so a test that sets it
    // depends on recording_state alone.
    p.list_files = [this]() -> core::Result<del::Listing> { return del::Listing{false, files}; };
    p.recording_state = [this]() -> core::Result<bool> { return capturing; };
    p.send_delete = [this](const DeviceFile& f) -> core::Result<del::DeleteReply> {
      // Noted before the answer is chosen, so refused commands are in the list too.
      commands.push_back("TRLM_BLE&D&" + f.directory + "&" + f.name);
      if (refuse.count(f.name)) return del::DeleteReply::Refused;
      if (!keep_listed.count(f.name))
        std::erase_if(files, [&](const DeviceFile& x) { return x.name == f.name; });
      return del::DeleteReply::Acknowledged;
    };
    p.verify_item_copy = [this](const DeviceFile& f) -> core::Result<bool> { return !copy_changed.count(f.name); };
    p.has_verified_copy = [](const DeviceFile&) -> core::Result<bool> { return true; };
    p.settle_link_after_failure = [this](std::string_view t) { settled.emplace_back(t); };
    return p;
  }
};

// The limit is inclusive: a plan made at 1000 expires at 1300, is accepted at 1300 and refused at
// 1301.
TEST(DeletionPlan, ConfirmableForExactlyThreeHundredSeconds) {
  const DeviceFile a = recorder_file("1", "A.WAV");
  const Value plan = del::build_deletion_plan({"req", {"key-a"}, "s-1", "dev"}, 1000, Value::array({plan_item(a, true)}));
  EXPECT_EQ(plan["expires_at"], 1300);
  const Value request{{"plan_id", plan["id"]}, {"session_id", "s-1"}, {"file_ids", {"1"}}};
  EXPECT_TRUE(del::confirmed_plan_items(plan, request, "dev", 1300));
  auto late = del::confirmed_plan_items(plan, request, "dev", 1301);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, del::kPlanExpiredText);
  // An empty slot is reported as such even at 1301, when a plan would have expired as well.
  auto consumed = del::confirmed_plan_items(std::nullopt, request, "dev", 1301);
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().message, del::kReviewAgainText);
  // Each pair changes one thing, the plan id, the session or the device, at a time when the plan
  // is still valid. All three get the same text as an expired plan.
  for (const auto& [req, device] : {std::pair{Value{{"plan_id", "other"}, {"session_id", "s-1"}, {"file_ids", {"1"}}}, "dev"},
                                    std::pair{Value{{"plan_id", plan["id"]}, {"session_id", "s-2"}, {"file_ids", {"1"}}}, "dev"},
                                    std::pair{request, "dev-2"}}) {
    auto refused = del::confirmed_plan_items(plan, req, device, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, del::kPlanExpiredText);
  }
  Value broken = plan;
  broken["expires_at"] = -5;
  EXPECT_FALSE(del::confirmed_plan_items(broken, request, "dev", 1)) << "a negative expiry counts as 0";
}

TEST(DeletionPlan, UnverifiedItemsNeedTheRiskAcknowledged) {
  const DeviceFile a = recorder_file("1", "A.WAV"), b = recorder_file("2", "B.WAV");
  const Value plan =
      del::build_deletion_plan({"req", {"ka", "kb"}, "s", "dev"}, 0, Value::array({plan_item(a, true), plan_item(b, false)}));
  // Without a value the field is left out of the request, which has to be refused just like an
  // explicit false.
  auto ask = [&](Value ids, std::optional<bool> ack) {
    Value r{{"plan_id", plan["id"]}, {"session_id", "s"}, {"file_ids", ids}};
    if (ack) r["acknowledge_unverified"] = *ack;
    return del::confirmed_plan_items(plan, r, "dev", 0);
  };
  EXPECT_TRUE(ask({"1"}, std::nullopt)) << "only verified files: no acknowledgement";
  // One unverified file among the selected ones is enough to require the acknowledgement.
  EXPECT_EQ(ask({"2", "1"}, std::nullopt).error().message, del::kAcknowledgeUnverifiedText);
  EXPECT_EQ(ask({"2"}, false).error().message, del::kAcknowledgeUnverifiedText);
  auto both = ask({"2", "1"}, true);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0]["file_id"], "2") << "the request's order";
  EXPECT_EQ(ask({"3"}, true).error().message, del::kOutsidePlanText);
}

// The order of the files matters. A is deleted, B is refused and C is held back, and the run goes
// on after each of them; D leaves a doubt, and E comes last to show that nothing follows it.
TEST(DeletionRun, EachFileIsDeletedOnlyWhenProvenAndDoubtStopsTheRun) {
  FakeRecorder recorder;
  const DeviceFile a = recorder_file("1", "A.WAV"), b = recorder_file("2", "B.WAV"), c = recorder_file("3", "C.WAV"),
                   d = recorder_file("4", "D.WAV"), e = recorder_file("5", "E.WAV");
  recorder.files = {a, b, c, d, e};
  recorder.refuse = {"B.WAV"};
  recorder.copy_changed = {"C.WAV"};
  recorder.keep_listed = {"D.WAV"};
  std::vector<std::string> deleted_ids;
  auto ports = recorder.ports();
  ports.file_deleted = [&](std::string_view id) { deleted_ids.emplace_back(id); };
  std::atomic<uint32_t> cancel{0};
  // C is planned as verified, so its copy is checked again and the mismatch keeps the command from
  // being sent.
  auto run = del::run_confirmation({plan_item(a, true), plan_item(b, false), plan_item(c, true), plan_item(d, false),
                                    plan_item(e, true)},
                                   ports, cancel);
  ASSERT_TRUE(run) << run.error().message;
  const Value& items = (*run)["items"];
  EXPECT_EQ(items[0]["status"], "deleted");
  EXPECT_EQ(items[1]["status"], "failed");
  EXPECT_EQ(items[1]["error"], "Recorder refused deletion");
  EXPECT_EQ(items[2]["status"], "failed");
  EXPECT_EQ(items[2]["error"], "Device content no longer matches the verified copy; not deleted");
  EXPECT_EQ(items[3]["status"], "unknown") << "acknowledged but still listed";
  EXPECT_EQ(items[3]["error"], del::kNotConfirmedText);
  EXPECT_EQ(items[4]["status"], "not_attempted") << "the run stopped at the doubt";
  EXPECT_EQ((*run)["error"], del::kNotConfirmedText);
  // The link is settled once, for D; neither the refusal of B nor the changed copy of C calls for
  // it.
  EXPECT_EQ(recorder.settled, std::vector<std::string>{del::kNotConfirmedText});
  EXPECT_EQ(recorder.commands, (std::vector<std::string>{"TRLM_BLE&D&REC&A.WAV", "TRLM_BLE&D&REC&B.WAV",
                                                         "TRLM_BLE&D&REC&D.WAV"}));
  // D was acknowledged but is not reported as deleted, because the listing did not confirm it.
  EXPECT_EQ(deleted_ids, std::vector<std::string>{"1"});
}

TEST(DeletionRun, NothingIsSentToAChangedFileACapturingRecorderOrAfterCancel) {
  FakeRecorder recorder;
  const DeviceFile a = recorder_file("1", "A.WAV");
  DeviceFile changed = a;
  // The id stays the same and only the size differs, 9999 against 4096, so the file must be
  // recognized by more than its id.
  changed.size_bytes = 9999;
  recorder.files = {changed};
  std::atomic<uint32_t> cancel{0};
  auto run = del::run_confirmation({plan_item(a, false)}, recorder.ports(), cancel);
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["items"][0]["error"], "Recording changed or is no longer present; not deleted");
  recorder.files = {a};
  // The listed file matches the plan again, which leaves the capture as the one obstacle.
  recorder.capturing = true;
  run = del::run_confirmation({plan_item(a, false)}, recorder.ports(), cancel);
  EXPECT_EQ((*run)["items"][0]["status"], "not_attempted");
  EXPECT_TRUE(recorder.commands.empty());
  recorder.capturing = false;
  // Capturing is off again, so the cancel flag alone has to stop this run.
  cancel = 1;
  run = del::run_confirmation({plan_item(a, false)}, recorder.ports(), cancel);
  EXPECT_EQ((*run)["error"], del::kCleanupStoppedText);
  EXPECT_TRUE(recorder.commands.empty());
}

}  // namespace
