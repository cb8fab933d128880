#include "firmware_upgrade/usb_evidence.h"

#include "core/digest.h"
#include "firmware_usb/usb_channel.h"

namespace firmware_upgrade {

namespace {

using core::json::Value;

std::unexpected<core::Error> evidence_refused() { return std::unexpected(firmware_usb::recovery_required_error()); }

bool text_is(const Value& object, const char* name, const std::string& expected) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get<std::string>() == expected;
}

// A text equal to the job's value when it has one; anything but a text when it has none.
bool optional_text_matches(const Value& object, const char* name, const std::optional<std::string>& expected) {
  const auto it = object.find(name);
  const bool is_text = it != object.end() && it->is_string();
  return expected ? is_text && it->get<std::string>() == *expected : !is_text;
}

bool true_in(const Value& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

core::Result<Value> evidence_json(const std::filesystem::path& folder, std::string_view name) {
  const auto bytes = TRY(firmware_usb::read_evidence_file(folder, name));
  auto parsed = core::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed || !parsed->is_object()) return evidence_refused();
  return *parsed;
}

bool record_names_the_job(const Value& record, const UsbEvidenceRequest& r) {
  return text_is(record, "job_id", r.job_id) && text_is(record, "binding_sha256", r.binding_sha256) &&
         text_is(record, "layout_sha256", r.digests.layout_sha256) &&
         optional_text_matches(record, "source_sha256", r.source_sha256) &&
         text_is(record, "app_sha256", r.digests.app_sha256) && text_is(record, "loader_sha256", r.digests.loader_sha256);
}

core::Status check_readback_files(const UsbEvidenceRequest& r, const std::filesystem::path& folder) {
  const auto app_before = TRY(firmware_usb::read_evidence_file(folder, "app-before.bin"));
  const auto app_after = TRY(firmware_usb::read_evidence_file(folder, "app-after.bin"));
  const auto protected_before = TRY(firmware_usb::read_evidence_file(folder, "protected-before.bin"));
  const auto protected_after = TRY(firmware_usb::read_evidence_file(folder, "protected-after.bin"));
  const Value start = TRY(evidence_json(folder, "flash-start.json"));
  const Value verified = TRY(evidence_json(folder, "flash-verified.json"));
  if (!record_names_the_job(start, r) || !record_names_the_job(verified, r)) return evidence_refused();
  if (app_before != app_after || app_after.size() != firmware_usb::kAppRegionBytes ||
      core::sha256_hex(std::span(app_after).first(firmware_usb::kUsbAppImageBytes)) != r.digests.app_sha256)
    return evidence_refused();
  const auto w = verified.find("witness");
  if (w == verified.end() || !w->is_object() || !true_in(*w, "image_readback_verified") ||
      !true_in(*w, "protected_ranges_verified"))
    return evidence_refused();
  const auto sectors = w->find("verified_sectors");
  if (sectors == w->end() || !sectors->is_number_integer() || sectors->get<int64_t>() != firmware_usb::kUsbTotalSectors)
    return evidence_refused();
  if (!optional_text_matches(*w, "extent_sha256", r.extent_sha256) ||
      !optional_text_matches(*w, "protected_sha256", r.protected_sha256))
    return evidence_refused();
  if (!r.extent_sha256 || core::sha256_hex(app_after) != *r.extent_sha256) return evidence_refused();
  if (protected_before != protected_after || protected_after.size() != firmware_usb::kProtectedBytes || !r.protected_sha256 ||
      core::sha256_hex(protected_after) != *r.protected_sha256)
    return evidence_refused();
  if (!optional_text_matches(start, "source_sha256", r.source_sha256) || !text_is(start, "app_sha256", r.digests.app_sha256) ||
      !text_is(start, "loader_sha256", r.digests.loader_sha256))
    return evidence_refused();
  return {};
}

}  // namespace

core::Result<bool> check_usb_evidence(const UsbEvidenceRequest& r) {
  if (!r.folder) return std::unexpected(r.folder.error());
  if (r.mode == UsbVerifyMode::readback) TRY(check_readback_files(r, *r.folder));
  if (!r.usb_call) return std::unexpected(core::Error("usb_library_unavailable", "usb_library_unavailable"));
  const Value reply = TRY(r.usb_call("verify", r.usb_binding));
  const bool back = true_in(reply, "normal_return_verified");
  if (back) TRY(r.usb_call("cancel", Value(nullptr)));
  return back;
}

core::Result<std::string> compact_json_bytes(const Value& value) {
  std::string out;
  out.reserve(128);
  try {
    core::json::append_compact(out, value);
  } catch (...) {
    return evidence_refused();
  }
  return out;
}

}  // namespace firmware_upgrade
