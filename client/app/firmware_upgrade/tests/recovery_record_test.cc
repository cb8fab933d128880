// The firmware upgrade recovery file, its upgrade job with the merged-in Witness keys, and the USB
// mutation proof the job carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "firmware_upgrade/recovery_record.h"
#include "firmware_upgrade/usb_mutation_proof_record.h"
#include "testing/record_errors.h"

namespace {

namespace cj = core::json;
using firmware_upgrade::RecoveryRecord;
using firmware_upgrade::UpgradeJob;
using firmware_upgrade::UsbMutationProof;
using firmware_upgrade::Witness;

using vtest::read_error;

// The position after the last byte of a one-line text: where errors found after the closing
// brace of the outermost object are reported.
std::string at_end(std::string_view text) { return fmt::format(" at line 1 column {}", text.size()); }

// The six required members, with `extra` members spliced in before them.
std::string job_text(std::string_view extra = "") {
  return fmt::format(R"({{{}"id":"job-1","phase":"preparing","write_started":false,"transferred_bytes":0,)"
                     R"("total_bytes":1024,"battery_min_percent":30}})",
                     extra);
}

constexpr const char* kMinimalJobWritten =
    R"({"transport":"ble","usb_phase":null,"image_readback_verified":false,"protected_ranges_verified":false,)"
    R"("normal_return_verified":false,"verified_sectors":0,"array_mutation_started":false,)"
    R"("usb_no_array_write_verified":false,"extent_sha256":null,"protected_sha256":null,"total_sectors":0,)"
    R"("usb_binding":null,"usb_mutation_proof":null,"usb_idle_confirmed":false,"usb_power_confirmed":false,)"
    R"("id":"job-1","phase":"preparing","target":null,"receiver_profile":null,"write_started":false,)"
    R"("receiver_validated":false,"natural_disconnect":false,"transferred_bytes":0,"total_bytes":1024,)"
    R"("blocker":null,"error":null,"verification":null,"completion":null,"before_version":null,)"
    R"("verified_version":null,"expected_version":null,"device_id":null,"session_id":null,"source_sha256":null,)"
    R"("payload_sha256":null,"battery_percent":null,"battery_min_percent":30})";

constexpr const char* kProof =
    R"({"version":1,"job_id":"job-9","source_sha256":"s0","app_sha256":"a1","loader_sha256":"l2",)"
    R"("layout_sha256":"y3","binding_sha256":"b4","array_intent":true})";

// Every member set, the Witness keys among them; as the compact writer writes it.
constexpr const char* kFullJob =
    R"({"transport":"usb","usb_phase":"writing","image_readback_verified":true,"protected_ranges_verified":true,)"
    R"("normal_return_verified":false,"verified_sectors":4294967295,"array_mutation_started":true,)"
    R"("usb_no_array_write_verified":false,"extent_sha256":"e5","protected_sha256":"p6","total_sectors":8192,)"
    R"("usb_binding":{"a":[1,2.5,null],"z":"last"},"usb_mutation_proof":{"version":1,"job_id":"job-9",)"
    R"("source_sha256":"s0","app_sha256":"a1","loader_sha256":"l2","layout_sha256":"y3","binding_sha256":"b4",)"
    R"("array_intent":true},"usb_idle_confirmed":true,"usb_power_confirmed":true,"id":"job-9","phase":"verifying",)"
    R"("target":"2.4.0","receiver_profile":"rx-b","write_started":true,"receiver_validated":true,)"
    R"("natural_disconnect":true,"transferred_bytes":18446744073709551615,"total_bytes":18446744073709551615,)"
    R"("blocker":"battery_low","error":"usb \"stall\"","verification":"pending","completion":"none",)"
    R"("before_version":"2.3.9","verified_version":"2.4.0","expected_version":"2.4.0","device_id":"dev-1",)"
    R"("session_id":"sess-2","source_sha256":"s0","payload_sha256":"pl7","battery_percent":255,)"
    R"("battery_min_percent":255})";

TEST(UpgradeJobRecord, MinimalJobTakesDefaultsAndIsWrittenWithAllThirtySevenKeys) {
  auto job = UpgradeJob::from_json(job_text());
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->transport, "ble");
  EXPECT_EQ(job->total_sectors, 0u);
  EXPECT_EQ(job->witness, Witness{});
  EXPECT_TRUE(job->usb_binding.is_null());
  EXPECT_FALSE(job->usb_mutation_proof);
  EXPECT_FALSE(job->battery_percent);
  EXPECT_EQ(job->to_json(), kMinimalJobWritten);
  EXPECT_EQ(job->to_value().size(), 37u);
}

TEST(UpgradeJobRecord, FullJobRoundTripsAndItsThreeFormsAgree) {
  auto job = UpgradeJob::from_json(kFullJob);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->witness.verified_sectors, UINT32_MAX);
  EXPECT_EQ(job->witness.extent_sha256, "e5");
  EXPECT_EQ(job->transferred_bytes, UINT64_MAX);
  EXPECT_EQ(job->battery_percent, 255);
  ASSERT_TRUE(job->usb_mutation_proof);
  EXPECT_EQ(job->usb_mutation_proof->binding_sha256, "b4");
  EXPECT_EQ(job->to_json(), kFullJob);

  // The value form (the reported status) holds the same members, sorted; the pretty text the same
  // members in declared order.
  const cj::Value value = job->to_value();
  EXPECT_TRUE(cj::strict_equal(value, *cj::parse(kFullJob)));
  EXPECT_EQ(value.begin().key(), "array_mutation_started");
  auto pretty = cj::parse_ordered(cj::to_pretty_text(*job));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(cj::write_compact(*pretty), kFullJob);
}

TEST(UpgradeJobRecord, WitnessKeysMayComeAnywhereAndUnknownKeysMayRepeat) {
  const std::string text = job_text(
      R"("verified_sectors":12,"note":1,"note":{"x":[]},"protected_sha256":null,"extent_sha256":"e",)"
      R"("legacy":{"deep":[{"a":null}]},"normal_return_verified":true,)");
  auto job = UpgradeJob::from_json(text);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->witness.verified_sectors, 12u);
  EXPECT_TRUE(job->witness.normal_return_verified);
  EXPECT_EQ(job->witness.extent_sha256, "e");
  EXPECT_FALSE(job->witness.protected_sha256);
  // Unknown keys are dropped: written back there is no `note` or `legacy`.
  EXPECT_EQ(job->to_json().find("note"), std::string::npos);
}

TEST(UpgradeJobRecord, ReadCases) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"phase":"p","write_started":false,"transferred_bytes":0,"total_bytes":0})",
       "missing field `id` at line 1 column 73"},
      {R"({"id":"j","phase":"p","write_started":false,"transferred_bytes":0,"battery_min_percent":1})",
       "missing field `total_bytes` at line 1 column 90"},
      {job_text(R"("transport":null,)"), "invalid type: null, expected a string at line 1 column 17"},
      {job_text(R"("id":"again",)"), "duplicate field `id` at line 1 column 18"},
      {job_text(R"("total_sectors":null,)"), "invalid type: null, expected u32 at line 1 column 21"},
      {job_text(R"("battery_percent":256,)"), "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {job_text(R"("usb_mutation_proof":{"version":1},)"), "missing field `job_id` at line 1 column 35"},
      {R"(["ble",null,0,null,null,false,false,"j","p",null,null,false])",
       "invalid type: sequence, expected struct UpgradeJob at line 1 column 0"},
      // A set-aside value must still be well-formed JSON.
      {job_text(R"("legacy":[1,],)"), "trailing comma at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<UpgradeJob>(c.text), c.error) << c.text;
}

TEST(UpgradeJobRecord, WitnessValuesAreCheckedAfterTheJobsOwnRequiredKeys) {
  struct Case {
    std::string extra;
    std::string error;  // reported at the closing brace of the job
  } cases[] = {
      {R"("image_readback_verified":true,"image_readback_verified":true,)", "duplicate field `image_readback_verified`"},
      {R"("image_readback_verified":false,"image_readback_verified":false,)", "duplicate field `image_readback_verified`"},
      {R"("image_readback_verified":1,)", "invalid type: integer `1`, expected a boolean"},
      {R"("usb_no_array_write_verified":"true",)", "invalid type: string \"true\", expected a boolean"},
      {R"("array_mutation_started":null,)", "invalid type: null, expected a boolean"},
      {R"("verified_sectors":-1,)", "invalid value: integer `-1`, expected u32"},
      {R"("verified_sectors":1.5,)", "invalid type: floating point `1.5`, expected u32"},
      {R"("verified_sectors":4294967296,)", "invalid value: integer `4294967296`, expected u32"},
      {R"("extent_sha256":7,)", "invalid type: integer `7`, expected a string"},
      {R"("protected_sha256":["a"],)", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    const std::string text = job_text(c.extra);
    EXPECT_EQ(read_error<UpgradeJob>(text), c.error + at_end(text)) << text;
  }
  // A missing job key is named before a bad Witness value is looked at.
  EXPECT_EQ(read_error<UpgradeJob>(R"({"verified_sectors":-1})"), "missing field `id` at line 1 column 23");
}

TEST(UpgradeJobRecord, UsbBindingHoldsAnyValueAndBatteryPercentItsRange) {
  for (std::string binding : {"null", "7", R"({"port":"1-2","serial":"X"})", R"(["a",true])"}) {
    auto job = UpgradeJob::from_json(job_text(R"("usb_binding":)" + binding + ","));
    ASSERT_TRUE(job) << binding << ": " << job.error().message;
    EXPECT_EQ(cj::write_compact(job->usb_binding), binding);
  }
  auto full = UpgradeJob::from_json(job_text(R"("battery_percent":255,)"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->battery_percent, 255);
  auto none = UpgradeJob::from_json(job_text(R"("battery_percent":null,)"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->battery_percent);
}

TEST(WitnessRecord, IsWrittenOnItsOwnWithItsEightKeys) {
  Witness w;
  w.image_readback_verified = true;
  w.verified_sectors = 64;
  w.extent_sha256 = "ab";
  EXPECT_EQ(w.to_json(),
            R"({"image_readback_verified":true,"protected_ranges_verified":false,"normal_return_verified":false,)"
            R"("verified_sectors":64,"array_mutation_started":false,"usb_no_array_write_verified":false,)"
            R"("extent_sha256":"ab","protected_sha256":null})");
}

TEST(RecoveryRecordFile, ReadCases) {
  const std::string job = job_text();
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"schema_version":1,"written_by":"0.2.1","job":)" + job + "}", "<ok>"},
      {R"({"schema_version":2,"job":)" + job + "}", "<ok>"},  // the service refuses it, not the record
      {R"({"schema_version":1,"job":null})", "invalid type: null, expected struct UpgradeJob at line 1 column 30"},
      {R"({"note":1})", "missing field `schema_version` at line 1 column 10"},
      {R"({"schema_version":1})", "missing field `job` at line 1 column 20"},
      {R"({"schema_version":1,"schema_version":1,"job":)" + job + "}", "duplicate field `schema_version` at line 1 column 36"},
      // The array form: the version and the job in that order (the job itself is only an object).
      {"[1," + job + "]", "<ok>"},
      {"[1]", "invalid length 1, expected struct RecoveryRecord with 2 elements at line 1 column 3"},
      {"[1,[" + job + "]]", "invalid type: sequence, expected struct UpgradeJob at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RecoveryRecord>(c.text), c.error) << c.text;
}

TEST(RecoveryRecordFile, IsOneCompactObjectWithTheVersionThenTheJob) {
  auto job = UpgradeJob::from_json(kFullJob);
  ASSERT_TRUE(job);
  RecoveryRecord record{.schema_version = 1, .job = *job};
  const std::string text = record.to_json();
  EXPECT_EQ(text, std::string(R"({"schema_version":1,"job":)") + kFullJob + "}");
  auto back = RecoveryRecord::from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->to_json(), text);
}

TEST(UsbMutationProofRecord, ReadsInAnyOrderAndWritesInTableOrderWithoutUnknownKeys) {
  auto p = UsbMutationProof::from_json(
      R"({"array_intent":true,"binding_sha256":"b4","layout_sha256":"y3","loader_sha256":"l2","extra":{"k":[1]},)"
      R"("app_sha256":"a1","source_sha256":"s0","job_id":"job-9","version":1})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->to_json(), kProof);
  EXPECT_TRUE(cj::strict_equal(p->to_value(), *cj::parse(kProof)));
  // The array form holds the eight values in table order.
  auto listed = UsbMutationProof::from_json(R"([1,"job-9","s0","a1","l2","y3","b4",true])");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->to_json(), kProof);
}

TEST(UsbMutationProofRecord, ReadCases) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"version":1,"job_id":"j","source_sha256":"s","app_sha256":"a","loader_sha256":"l","layout_sha256":"y","binding_sha256":"b"})",
       "missing field `array_intent` at line 1 column 124"},
      {R"({"source_sha256":"s"})", "missing field `version` at line 1 column 21"},
      {R"({"version":4294967295,"job_id":"j","source_sha256":"s","app_sha256":"a","loader_sha256":"l","layout_sha256":"y","binding_sha256":"b","array_intent":false})",
       "<ok>"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"app_sha256":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"array_intent":0})", "invalid type: integer `0`, expected a boolean at line 1 column 17"},
      {R"({"array_intent":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {R"({"binding_sha256":"b","binding_sha256":"b"})", "duplicate field `binding_sha256` at line 1 column 38"},
      {R"([1,"j","s","a","l","y","b"])", "invalid length 7, expected struct UsbMutationProof with 8 elements at line 1 column 27"},
      {R"([1,"j","s","a","l","y","b",true,0])", "trailing characters at line 1 column 33"},
      {R"(true)", "invalid type: boolean `true`, expected struct UsbMutationProof at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<UsbMutationProof>(c.text), c.error) << c.text;
}

}  // namespace
