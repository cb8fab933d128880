/*
 * Checks a cloud model's protocol and capabilities against a catalogue, and translates requests
 * and replies for the text and embedding protocols. The lookups search a freshly built catalogue
 * by id, so no state is shared. build_adapter_request and read_adapter_reply branch on the same
 * ids and must change together, or a request could go out whose reply cannot be read. Being marked
 * supported in the catalogue does not imply an adapter here: "deepgram" is supported, yet both
 * functions answer kProtocolNotSupportedYet for it.
 */
#include "cloud_ai/protocols.h"

#include <algorithm>
#include <set>

#include "core/unicode.h"

namespace cloud_ai {

using core::json::member;
using core::json::text_is;

namespace {

// validate_capabilities tests this list before the protocol's roles, so a new role in the
// catalogue must be added here too or it is refused as unknown.
constexpr std::string_view kCapabilities[] = {"chat",          "summary",           "embeddings",
                                              "transcription", "transcription_file", "transcription_live"};

Value entry(const char* id, const char* transport, std::initializer_list<const char*> roles, bool supported) {
  Value r = Value::array();
  for (const char* role : roles) r.push_back(role);
  return {{"id", id}, {"transport", transport}, {"roles", std::move(r)}, {"supported", supported}};
}

// "base/v1//" becomes "base/v1", so adding "/messages" gives no doubled slash.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// An absent key and a non-object both give JSON null, so the copied message still has the key.
Value copy_member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Value(nullptr) : *it;
}

}  // namespace

Value protocol_catalog() {
  Value catalog = Value::array();
  catalog.push_back(entry("openai-chat", "text", {"summary", "chat"}, true));
  catalog.push_back(entry("openai-embeddings", "embeddings", {"embeddings"}, true));
  catalog.push_back(entry("anthropic-messages", "text", {"summary", "chat"}, true));
  catalog.push_back(entry("openai-audio-transcriptions", "transcription", {"transcription"}, false));
  catalog.push_back(entry("deepgram", "audio", {"transcription_file", "transcription_live"}, true));
  catalog.push_back(entry("deepgram-live", "transcription", {"transcription"}, false));
  return catalog;
}

std::optional<Value> describe_protocol(std::string_view protocol) {
  // The catalogue is a temporary that ends with this loop, so the match is moved out instead of
  // being referred to.
  for (Value& e : protocol_catalog())
    if (text_is(member(e, "id"), protocol)) return std::move(e);
  return std::nullopt;
}

// Looks at roles only, not at the supported flag: "deepgram-live" provides "transcription" here
// although check_protocol_supported refuses it. An unknown protocol provides nothing.
bool protocol_supports_role(std::string_view protocol, std::string_view role) {
  auto e = describe_protocol(protocol);
  if (!e) return false;
  for (const Value& r : member(*e, "roles"))
    if (text_is(r, role)) return true;
  return false;
}

core::Status check_protocol_supported(std::string_view protocol) {
  auto e = describe_protocol(protocol);
  if (!e || !core::json::is_true(member(*e, "supported"))) return core::fail(std::string(kUnsupportedProtocol));
  return {};
}

core::Result<std::vector<std::string>> validate_capabilities(std::string_view protocol, const Value& capabilities) {
  TRY(check_protocol_supported(protocol));
  std::vector<std::string> accepted;
  // A value that is not an array is treated as an empty list and fails below with "Choose at least
  // one capability".
  if (capabilities.is_array()) {
    for (const Value& c : capabilities) {
      auto name = core::json::as_string(c);
      // The order decides the message: a misspelt or non-text name is unknown, while "chat" under
      // "openai-embeddings" is known but not provided. One bad entry refuses the whole list.
      if (!name || std::find(std::begin(kCapabilities), std::end(kCapabilities), *name) == std::end(kCapabilities))
        return core::fail("Unknown model capability");
      if (!protocol_supports_role(protocol, *name))
        return core::fail("The selected protocol does not provide this capability");
      // Keeps the first of each name: ["chat","summary","chat"] gives chat, summary.
      if (std::find(accepted.begin(), accepted.end(), *name) == accepted.end()) accepted.emplace_back(*name);
    }
  }
  if (accepted.empty()) return core::fail("Choose at least one capability for this model");
  return accepted;
}

// Order and repeats do not matter: ["a","b","a"] equals ["b","a"]. Non-text entries are skipped,
// and a value that is not an array equals nothing, not even itself.
bool same_string_set(const Value& a, const Value& b) {
  if (!a.is_array() || !b.is_array()) return false;
  auto strings = [](const Value& v) {
    std::set<std::string> out;
    for (const Value& e : v)
      if (e.is_string()) out.insert(e.get<std::string>());
    return out;
  };
  return strings(a) == strings(b);
}

core::Result<AdapterRequest> build_adapter_request(std::string_view protocol, const AdapterInput& in) {
  AdapterRequest req;
  const std::string base = without_trailing_slashes(in.base_url);
  // A blank system prompt is left out of the request instead of being sent empty.
  const bool has_system = !core::unicode::is_blank(in.system_prompt);
  if (protocol == "openai-chat") {
    req.url = base + "/chat/completions";
    req.headers.emplace_back("Authorization", "Bearer " + in.key);
    Value messages = Value::array();
    // Here the system prompt is the first message; the anthropic-messages branch sends it as a
    // field of the body.
    if (has_system) messages.push_back({{"role", "system"}, {"content", in.system_prompt}});
    for (const Value& m : in.messages)
      messages.push_back({{"role", copy_member(m, "role")}, {"content", copy_member(m, "content")}});
    req.body = {{"model", in.model}, {"messages", std::move(messages)}, {"max_tokens", in.max_tokens}, {"temperature", 0}};
    // json_output has an effect in this branch only.
    if (in.json_output) req.body["response_format"] = {{"type", "json_object"}};
    return req;
  }
  if (protocol == "anthropic-messages") {
    req.url = base + "/messages";
    req.headers.emplace_back("x-api-key", in.key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
    Value messages = Value::array();
    for (const Value& m : in.messages) {
      const Value& content = member(m, "content");
      // Content that is not text becomes an empty text part, where the openai-chat branch copies
      // it as it is.
      Value part = {{"type", "text"}, {"text", content.is_string() ? content : Value("")}};
      // Roles other than "assistant" are sent as "user".
      messages.push_back({{"role", text_is(member(m, "role"), "assistant") ? "assistant" : "user"},
                          {"content", Value::array({std::move(part)})}});
    }
    req.body = {{"model", in.model}, {"max_tokens", in.max_tokens}, {"messages", std::move(messages)}};
    if (has_system) req.body["system"] = in.system_prompt;
    return req;
  }
  if (protocol == "openai-embeddings") {
    req.url = base + "/embeddings";
    req.headers.emplace_back("Authorization", "Bearer " + in.key);
    // Only the last message is embedded. This fixed phrase is used when there is no message or its
    // content is not text.
    Value input = "Vesperlyn connection check";
    if (!in.messages.empty() && member(in.messages.back(), "content").is_string())
      input = member(in.messages.back(), "content");
    req.body = {{"model", in.model}, {"input", std::move(input)}};
    return req;
  }
  return core::fail(std::string(kProtocolNotSupportedYet));
}

core::Result<std::string> read_adapter_reply(std::string_view protocol, const Value& reply) {
  constexpr std::string_view kNoText = "The service returned no text";
  if (protocol == "openai-chat") {
    const Value& choices = member(reply, "choices");
    // Only the first choice is read; a missing or empty list leaves the content without text.
    const Value& content = choices.is_array() && !choices.empty() ? member(member(choices[0], "message"), "content")
                                                                   : member(Value(), "");
    if (content.is_string()) return content.get<std::string>();
    std::string joined;
    // Content may also come as a list of parts, joined without a separator: "Hel" and "lo" give
    // "Hello".
    if (content.is_array())
      for (const Value& part : content)
        if (member(part, "text").is_string()) joined += member(part, "text").get<std::string>();
    if (joined.empty()) return core::fail(std::string(kNoText));
    return joined;
  }
  if (protocol == "anthropic-messages") {
    const Value& content = member(reply, "content");
    std::string joined;
    // Parts of another type are skipped even when they carry a text member.
    if (content.is_array())
      for (const Value& part : content)
        if (text_is(member(part, "type"), "text") && member(part, "text").is_string())
          joined += member(part, "text").get<std::string>();
    if (joined.empty()) return core::fail(std::string(kNoText));
    return joined;
  }
  if (protocol == "openai-embeddings") {
    const Value& data = member(reply, "data");
    const Value& vector = data.is_array() && !data.empty() ? member(data[0], "embedding") : member(Value(), "");
    if (!vector.is_array() || vector.empty()) return core::fail("The service returned no embedding vector");
    // The caller gets the length, not the vector: 768 numbers give "768 dimensions".
    return std::to_string(vector.size()) + " dimensions";
  }
  return core::fail(std::string(kProtocolNotSupportedYet));
}

}  // namespace cloud_ai
