#pragma once
// Bringing the confirmed recorder back while its link is down: for a manual operation that holds
// priority (owned) or for the automatic pass (unowned). The reconnect acts only while the recovery
// rule holds — checked before the search and again before the new link is installed — and gives
// way with kRecoveryChangedText as soon as the situation changed underneath it.
//
// States: slot claimed (40 tries, 50 ms apart) -> authorised -> candidate search (an owned
// reconnect first takes a candidate it already sees; else a scan of 12 s owned, 3 s unowned,
// candidates read every 250 ms) -> connected and listed -> authorised again -> installed and
// published ready. A failure publishes the link as down with the last list kept; a superseded
// attempt publishes nothing.
#include <chrono>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::sync {

inline constexpr const char* kRecorderUnavailableText = "Confirmed recorder is unavailable. Reconnect it manually.";
inline constexpr const char* kListKeptText = "The recorder is disconnected; the last loaded list is kept.";
inline constexpr std::chrono::seconds kOwnedScanWindow{12};
inline constexpr std::chrono::seconds kUnownedScanWindow{3};
inline constexpr std::chrono::milliseconds kCandidatePoll{250};

// The live state with the confirmed recorder and the current device's preferences beside it, as
// the recovery rule reads them.
core::json::Value recovery_view(batches::ManagementDocument& document, const core::Clock& clock);

// The recovery rule on one view: connection not paused, `device_id` is the confirmed recorder, the
// stored state loaded, no other device and no session in the live state; owned: `owner_id` is the
// current owner and the phase connected, auth_required or disconnected; unowned: no owner and the
// phase disconnected.
bool recovery_authorized(const core::json::Value& view, std::string_view device_id,
                         std::optional<std::string_view> owner_id, std::optional<std::string_view> current_owner_id);

}  // namespace external_recorder::sync
