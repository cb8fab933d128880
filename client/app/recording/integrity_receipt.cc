/*
 * Maps three small session records to and from JSON through declared schemas, and decides whether
 * a receipt may stand for a given session. Parsing and validity are separate steps: from_json can
 * succeed on a receipt with an unknown reason or a foreign session id, so a caller has to pass the
 * result to receipt_valid_for before relying on it.
 */
#include "recording/integrity_receipt.h"

#include <algorithm>
#include <array>

namespace recording {

namespace cj = core::json;

const cj::Schema<Controls>& Controls::schema() {
  // Built once on first use, and the returned reference stays valid for the rest of the program.
  static const auto s = cj::Schema<Controls>("Controls")
                            .field(cj::required("microphone", &Controls::microphone))
                            .field(cj::required("microphone_muted", &Controls::microphone_muted))
                            .field(cj::required("system_audio", &Controls::system_audio))
                            .field(cj::required("output", &Controls::output))
                            .allow_array_form();
  return s;
}

core::Result<Controls> Controls::from_json(std::string_view text) { return cj::from_text<Controls>(text); }

std::string Controls::to_json() const { return cj::to_text(*this); }

const cj::Schema<Receipt>& Receipt::schema() {
  static const auto s = cj::Schema<Receipt>("Receipt")
                            .field(cj::required("version", &Receipt::version))
                            .field(cj::required("session_id", &Receipt::session_id))
                            .field(cj::required("reason", &Receipt::reason))
                            .field(cj::required("operation_id", &Receipt::operation_id))
                            .field(cj::required("outcome", &Receipt::outcome))
                            .field(cj::optional("controls", &Receipt::controls));
  return s;
}

core::Result<Receipt> Receipt::from_json(std::string_view text) { return cj::from_text<Receipt>(text); }

std::string Receipt::to_json() const { return cj::to_text(*this); }

namespace {

// The empty text is a member of both sets, so a receipt without a reason or an outcome passes. The
// fallback marker is stricter and needs a reason.
constexpr std::array<std::string_view, 4> kReasons = {"", "device_route_changed", "playback_route_change",
                                                      "playback_change_unconfirmed"};
constexpr std::array<std::string_view, 7> kOutcomes = {"",          "pending",   "prepared",   "rejected",
                                                       "confirmed", "unchanged", "unconfirmed"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  // Matches the whole text and its case: "Pending" is not "pending".
  return std::find(set.begin(), set.end(), text) != set.end();
}

bool device_name_ok(std::string_view name) {
  // The size is in bytes, so a name in a non-Latin script reaches 1,024 with fewer characters.
  return !name.empty() && name.size() <= 1024 && name.find('\0') == std::string_view::npos;
}

}  // namespace

bool receipt_valid_for(const Receipt& receipt, std::string_view session_id) {
  if (receipt.version != 1 || receipt.session_id != session_id) return false;
  if (!one_of(kReasons, receipt.reason) || !one_of(kOutcomes, receipt.outcome)) return false;
  // Missing controls are accepted, but when present both names must pass: an empty output fails
  // the receipt even if the microphone is fine.
  if (receipt.controls && !(device_name_ok(receipt.controls->microphone) && device_name_ok(receipt.controls->output)))
    return false;
  return true;
}

const cj::Schema<Association>& Association::schema() {
  static const auto s = cj::Schema<Association>("Association")
                            .field(cj::required("key", &Association::key))
                            .field(cj::required("instance", &Association::instance));
  return s;
}

core::Result<Association> Association::from_json(std::string_view text) {
  return cj::from_text<Association>(text);
}

}  // namespace recording
