#pragma once
// The script every page gets at document start, and the scripts the shell runs in a page to answer
// it. Page side:
//   window.__VESPERLYN__.invoke(name, args) -> Promise   (rejects with the shell's message text)
//   window.__VESPERLYN__.shell(module, name, args) -> Promise   (a shell operation, page_bridge.h)
//   window.__VESPERLYN__.listen(event, cb) -> unlisten function   (cb receives the payload)
//   window.__VESPERLYN__.channel(onmessage) -> channel object; pass it inside invoke's args
// Messages to the shell go through the script message handler kMessageHandlerName as JSON text
// {"page": <page token>, "id": <call id>, "name": <command>, "args": <value>}, with "module" added for a
// shell operation. Every answer carries the
// page token, so a late answer to a page that has since reloaded is ignored there.
//
// All texts handed to the page are embedded as JSON string literals and parsed by the page, so a
// reply body can never become script.
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

inline constexpr const char* kMessageHandlerName = "vesperlyn";

const std::string& page_bootstrap_script();

// Settles call `call_id` of page `page`: `json_text` is the value (ok) or the JSON string of the
// rejection message.
std::string reply_script(std::string_view page, uint64_t call_id, bool ok, std::string_view json_text);
std::string event_script(std::string_view event, std::string_view payload_json);
std::string channel_script(std::string_view page, uint64_t channel_id, std::string_view message_json);

}  // namespace shell
