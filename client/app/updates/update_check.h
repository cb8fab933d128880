#pragma once
// The question to the backend whether a newer release exists, and the reading of its answer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "updates/update_service.h"

namespace updates {

struct CheckRequest {
  std::string base_url;
  std::string app_id;
  std::string install_id;
  std::optional<std::filesystem::path> ca_file;
};

// The reply's offer, none for "no_update", or "update_response_invalid" at the first broken rule.
core::Result<std::optional<UpdateOffer>> read_check_reply(std::string_view body);

// GET .../updates/check with 5 s to connect and 15 s in all, no redirects, at most 65,536 bytes.
// Errors: "update_service_timeout", "update_service_unavailable", "update_response_invalid".
core::Result<std::optional<UpdateOffer>> check_for_update(const CheckRequest& request);

// POST .../updates/events; accepted only as 202 with {"accepted": true}. Errors:
// "update_service_timeout", "update_service_unavailable", "update_response_invalid".
core::Status send_update_event(const CheckRequest& endpoint, const core::json::Value& body);

}  // namespace updates
