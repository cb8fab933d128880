/*
 * Works in three phases. Under the writer lock it reads the model, its connection, the key and the
 * configuration's revision; with the lock released it runs the probes; then it locks again,
 * reloads the configuration and stores the outcomes if the revision still matches. A failed probe
 * is stored as a "failed" entry with its detail and does not stop the others, while a failed
 * lookup, key read or revision comparison ends the run before the save.
 */
#include "cloud_ai/verify.h"

#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/protocols.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/send.h"
#include "core/time.h"
#include "core/unicode.h"

namespace cloud_ai {

using core::json::member;
using core::json::Value;

// The result is a view into the caller's text and owns nothing, so the reply must outlive it.
std::string_view strip_code_fence(std::string_view reply) {
  // The longer marker goes first, or "json" would be left in front of the object. A fenced
  // {"ok":true} loses 7 characters in front and 3 behind, and the last trim removes the line
  // breaks.
  std::string_view text = core::unicode::trim(reply);
  while (text.starts_with("```json")) text.remove_prefix(7);
  while (text.starts_with("```")) text.remove_prefix(3);
  while (text.ends_with("```")) text.remove_suffix(3);
  return core::unicode::trim(text);
}

namespace {

struct Probe {
  bool verified = false;
  std::string detail;
};

// Takes its input by value, so the prompt, messages and limits set for one capability do not carry
// over to the next. A name other than "chat" or "summary" gets the embeddings request; the caller
// must filter names first.
Probe run_probe(std::string_view capability, SendInput in) {
  const auto user = [](std::string text) { return std::vector<Value>{{{"role", "user"}, {"content", std::move(text)}}}; };
  if (capability == "chat") {
    in.messages = user("Reply with the single word OK.");
    in.max_tokens = 8;
    auto reply = send_request(in);
    if (!reply) return {false, reply.error().message};
    // The wording is not compared with "OK": a reply with something other than white space passes.
    if (core::unicode::trim(*reply).empty()) return {false, "The service returned no text"};
    return {true, "Text reply accepted"};
  }
  if (capability == "summary") {
    in.system_prompt = "Answer with one JSON object and no other text.";
    in.messages = user(R"(Return {"ok":true}.)");
    in.max_tokens = 32;
    in.json_output = true;
    auto reply = send_request(in);
    if (!reply) return {false, reply.error().message};
    auto parsed = core::json::parse(strip_code_fence(*reply));
    if (!parsed) return {false, "The service did not return the requested JSON"};
    // Valid JSON is not enough: {"ok":false} parses and still fails here.
    if (!core::json::is_true(member(*parsed, "ok"))) return {false, "The service returned unexpected structured output"};
    return {true, "Structured output accepted"};
  }
  in.messages = user("Vesperlyn connection check");
  auto reply = send_request(in);
  if (!reply) return {false, reply.error().message};
  return {true, *reply};
}

}  // namespace

core::Result<Value> verify_model(workspace_database::WorkspaceWriter& writer, std::string_view model_id) {
  Value model, connection;
  std::string key;
  Value revision;
  {
    // This scope ends the guard before the first probe; what the probes need is kept in the locals
    // declared above.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    const Value config = TRY(load_cloud_config(guard.connection()));
    model = TRY(find_model(config, model_id));
    connection = TRY(find_connection(config, core::json::member_text(model, "connection_id")));
    if (core::json::text_is(member(connection, "protocol"), "deepgram"))
      return core::fail(
          "Audio verification requires an explicit recording upload. Use verify-audio after reviewing its destination "
          "and entire-recording scope.");
    key = TRY(read_connection_key(core::json::member_text(connection, "key_ref")));
    // Kept for the comparison after the probes, which run against this snapshot.
    revision = member(config, "revision");
  }
  const std::string protocol = core::json::member_text(connection, "protocol");
  SendInput base;
  base.protocol = protocol;
  base.base_url = core::json::member_text(connection, "base_url");
  base.key = key;
  base.model = core::json::member_text(model, "model_id");
  Value verified = Value::object();
  const Value& capabilities = member(model, "capabilities");
  // Without a capability array nothing is probed and the outcome stays empty, which counts as not
  // verified below.
  if (capabilities.is_array()) {
    for (const Value& c : capabilities) {
      const std::string name = core::json::text_or_empty(c);
      Probe probe;
      auto descriptor = describe_protocol(protocol);
      if (!protocol_supports_role(protocol, name)) probe = {false, "This protocol does not provide this capability"};
      else if (!descriptor || !core::json::is_true(member(*descriptor, "supported")))
        probe = {false, "Transcription adapters are not available yet"};
      else if (name == "chat" || name == "summary" || name == "embeddings") probe = run_probe(name, base);
      else probe = {false, "Transcription adapters are not available yet"};
      // Keyed by name, so a capability listed twice is probed twice and the later outcome replaces
      // the earlier.
      verified[name] = {{"state", probe.verified ? "verified" : "failed"}, {"at", core::now_rfc3339()}, {"detail", probe.detail}};
    }
  }
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  if (member(config, "revision") != revision) return core::fail(std::string(kConfigChangedDuringVerification));
  // Points into the reloaded configuration, so the model list must not be changed while it is in
  // use.
  Value* stored = nullptr;
  for (Value& m : config["models"])
    if (core::json::text_is(member(m, "id"), model_id)) stored = &m;
  if (stored == nullptr) return core::fail(std::string(kModelGone));
  // Starts from "not empty" so a model without capabilities cannot pass by default. With chat
  // verified and summary failed, the result is false.
  bool all = !verified.empty();
  for (const auto& [name, entry] : verified.items()) all = all && core::json::text_is(member(entry, "state"), "verified");
  (*stored)["verified"] = verified;
  (*stored)["verified_at"] = core::now_rfc3339();
  // Copied before the calls below change the configuration.
  Value result = *stored;
  if (!all) {
    clear_model_selections(config, model_id);
    revoke_unverified_authorizations(config);
  }
  TRY(save_cloud_config(conn, config));
  return attach_connection_name(result, config["connections"]);
}

}  // namespace cloud_ai
