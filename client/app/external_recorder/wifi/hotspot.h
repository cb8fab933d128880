#pragma once
// The recorder's own Wi-Fi hotspot around a Wi-Fi transfer: opened (or reused when this session
// already owns it) over the Bluetooth command channel, its network name and password shown to
// the user, the computer's arrival awaited until the recorder's endpoint answers, and closed
// again afterwards. The program never switches the computer's network itself. The credentials
// go only into the live state, never into the journal.
//
// Ownership as the live state records it: not owned -> (state 0, open acknowledged) owned,
// opening -> waiting_for_network -> ready | paused; owned -> (close acknowledged) closed, or
// closure_unknown (still owned) when the close failed or could not be confirmed.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "external_recorder/wifi/wifi_download.h"

namespace external_recorder::wifi {

inline constexpr std::chrono::seconds kNetworkWaitLimit{120};
inline constexpr std::chrono::seconds kProbeLimit{2};
inline constexpr std::chrono::milliseconds kProbeInterval{500};
inline constexpr std::chrono::seconds kHotspotReplyLimit{8};
inline constexpr std::chrono::seconds kWaitLineInterval{5};

inline constexpr const char* kReconnectOriginalText = "Reconnect the original recorder before continuing Wi-Fi Transfer";
inline constexpr const char* kSessionChangedText = "Recorder session changed before Wi-Fi Transfer";
inline constexpr const char* kWaitsForRecordingText =
    "Wi-Fi Transfer waits until recording stops. Continue transfer when ready.";
inline constexpr const char* kHotspotBusyText =
    "Recorder hotspot is already owned or busy. Close it manually before starting a new transfer.";
inline constexpr const char* kNoOwnershipText =
    "Cannot establish recorder hotspot ownership. Disconnect and reconnect before retrying Wi-Fi transfer.";
inline constexpr const char* kWifiStatePendingText =
    "A previous recorder Wi-Fi state read was not resolved. Disconnect and reconnect before starting Wi-Fi transfer.";
inline constexpr const char* kOpenNotAcknowledgedText = "Recorder hotspot open was not acknowledged";
inline constexpr const char* kNotReachableText =
    "Recorder hotspot is not reachable. Join the hotspot, then choose Continue transfer. Interrupted files restart "
    "from the beginning.";
inline constexpr const char* kControlLostText =
    "Bluetooth control disconnected. Reconnect and choose Continue transfer; Wi-Fi will not fall back to Bluetooth.";
inline constexpr const char* kCloseOfflineText = "Bluetooth control is offline; hotspot closure could not be verified";
inline constexpr const char* kReleasedSessionText = "Hotspot ownership belongs to a released recorder session";
inline constexpr const char* kCloseNotAcknowledgedText = "Recorder hotspot closure was not acknowledged";

// The current recorder connection as the caller holds it under the connection lock (none while
// Bluetooth control is offline).
struct Connection {
  transport::RecorderLink* link = nullptr;
  std::string session_id;
};

// Ready when the endpoint answered; the caller holds the connection lock throughout.
core::Status prepare_transfer(RecorderService& service, const Connection& connection, std::string_view batch_session,
                              const std::atomic<uint32_t>& cancel, const Endpoint& endpoint = recorder_endpoint());
// Closes an owned hotspot; the outcome reaches the user through the live state only.
void close_hotspot(RecorderService& service, const Connection& connection);

}  // namespace external_recorder::wifi
