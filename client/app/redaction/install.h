#pragma once
// Plugs redaction into the workspace: the plan table at every open, the plan removed with a memo's
// permanent deletion, and the plan and privacy-model routes of voice_api (the router holds the
// writer connection for them). The routes not built yet keep answering their placeholders.
namespace redaction {

void install_services();

}  // namespace redaction
