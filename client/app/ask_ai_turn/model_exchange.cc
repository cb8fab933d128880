/*
 * Sends JSON and streaming POSTs to the local model server and reduces the outcome to one status
 * or value. A request is built with its members in a fixed order, then perform_ticked runs it with
 * callbacks for the head, the body and the interruption. The head and body callbacks can only stop
 * the transfer, so they leave the reason in a shared BodyState that is read once it has ended. The
 * JSON call gathers the reply and parses it; the streaming call feeds an EventStream and copies
 * out what it collected, also when the transfer failed. Only local_json_exchange goes through the
 * restart wrapper.
 */
#include "ask_ai_turn/model_exchange.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.h"
#include "core/loopback_request.h"

namespace ask_ai {

namespace json = core::json;
using json::Value;
using ask_ai_runtime::ServerHandle;

namespace {

namespace lr = core::loopback_request;

// `first` in this order, then the other members (sorted).
json::Ordered in_order(const Value& object, std::initializer_list<std::string_view> first,
                       const std::function<json::Ordered(std::string_view, const Value&)>& member) {
  json::Ordered out = json::Ordered::object();
  for (std::string_view key : first)
    if (auto it = object.find(std::string(key)); it != object.end()) out[std::string(key)] = member(key, *it);
  // The contains test keeps a member already written by the first loop from being written again,
  // so each key appears once and in its earlier place.
  for (const auto& [key, value] : object.items())
    if (!out.contains(key)) out[key] = member(key, value);
  return out;
}

// A chat body as the server's interface lists it: `messages` (each `role`, then `content`),
// `temperature`, `max_tokens`, `stream`, `stream_options`, `chat_template_kwargs`, `grammar`.
json::Ordered wire_form(const Value& body) {
  if (!body.is_object()) return json::to_ordered(body);
  const auto plain = [](std::string_view, const Value& v) { return json::to_ordered(v); };
  return in_order(body, {"messages", "temperature", "max_tokens", "stream", "stream_options", "chat_template_kwargs", "grammar"},
                  [&](std::string_view key, const Value& v) {
                    // Only an array under `messages` gets the nested ordering. A message that is
                    // not an object, or a `messages` that is not an array, is passed on as it is.
                    if (key != "messages" || !v.is_array()) return json::to_ordered(v);
                    json::Ordered messages = json::Ordered::array();
                    for (const Value& m : v)
                      messages.push_back(m.is_object() ? in_order(m, {"role", "content"}, plain) : json::to_ordered(m));
                    return messages;
                  });
}

lr::Post build_request(const std::string& base, std::string_view path, const std::string& key, const Value& body,
                       bool streaming) {
  lr::Post post;
  post.url = base + std::string(path);
  post.body = json::write_compact(wire_form(body));
  post.headers = {"Content-Type: application/json", streaming ? "Accept: text/event-stream" : "Accept: application/json",
                  "Authorization: Bearer " + key};
  post.timeout = kRequestTimeout;
  return post;
}

// What a body callback decided; the transfer's own code says nothing more once it is set.
struct BodyState {
  // check_status is reached from the head callback, from each body chunk and once more after the
  // transfer; this flag makes the later calls do nothing, so on_headers cannot run twice.
  bool status_checked = false;
  long refused_status = 0;  // an error status seen on the reply's head
  // Set by a callback just before it returns false. The caller of the transfer reads it
  // afterwards, because the bool says only that the transfer should stop.
  std::optional<core::Error> failure;
  // Called once the status is known to be a success, before the first byte of the body.
  std::function<core::Status()> on_headers;
  std::function<core::Status(std::string_view)> on_bytes;
};

// Notes an error status of the reply's head, with which the request then fails; otherwise runs
// on_headers, once.
core::Status check_status(BodyState& s, long status) {
  if (s.status_checked) return {};
  s.status_checked = true;
  if (status >= 400 && status <= 599) {
    // An error status is not returned as a failure here: the result is still a success and only
    // refused_status tells. For a 503 the head callback lets the transfer go on, the first body
    // chunk stops it, and perform_ticked then builds the error text, which needs the effective URL
    // known only after the transfer.
    s.refused_status = status;
    return {};
  }
  if (s.on_headers) return s.on_headers();
  return {};
}

// Returns whether to go on reading. Bytes of a refused reply never reach on_bytes, so an error
// page is not taken for model output. Exceptions become a stored failure here, so none unwinds
// into the transfer that calls this.
bool take_exchange_body(BodyState& s, long status, std::string_view bytes) {
  try {
    if (auto st = check_status(s, status); !st) {
      s.failure = st.error();
      return false;
    }
    if (s.refused_status != 0) return false;
    if (auto st = s.on_bytes(bytes); !st) {
      s.failure = st.error();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    s.failure = core::Error(e.what());
  } catch (...) {
    s.failure = core::Error("unexpected error while reading the reply");
  }
  return false;
}

core::Status exchange_status_failure(long status, const std::string& url) {
  return core::fail(http_status_error_text(status, url), "http_status");
}

// Runs the transfer, asking `interrupted` at least every tick. Fails with the interruption, the
// body callback's failure or the transfer's error text.
core::Status perform_ticked(lr::Post& post, BodyState& state, const InterruptionCheck& interrupted) {
  // Written by give_way and read in the GaveWay case below, so the reason is the one that stopped
  // the transfer and `interrupted` is not asked a second time. The callbacks put into `post` refer
  // to locals of this call; `post` must not be sent again after it returns.
  std::optional<std::string> interruption;
  if (interrupted)
    post.give_way = [&] {
      interruption = interrupted();
      return interruption.has_value();
    };
  post.give_way_every = std::chrono::milliseconds(0);
  post.tick = std::chrono::duration_cast<std::chrono::milliseconds>(kInterruptionTick);
  // The head is judged as it arrives, so what follows a success is noted before the first token.
  post.on_head = [&state](long status) {
    if (auto st = check_status(state, status); !st) {
      state.failure = st.error();
      return false;
    }
    return true;
  };
  post.on_body = [&state](long status, std::string_view bytes) { return take_exchange_body(state, status, bytes); };
  auto sent = lr::send(post);
  if (!sent) {
    const lr::Failure& f = sent.error();
    switch (f.cause) {
      case lr::Cause::NoClient: return core::fail("builder error: the HTTP client could not be created");
      case lr::Cause::NotQueued: return core::fail("builder error: the request could not be queued");
      case lr::Cause::Driver: return core::fail(fmt::format("error sending request: {}", f.detail));
      // Causes are looked at before the recorded state, so an interruption is reported as such
      // even when an error status had already been seen.
      case lr::Cause::GaveWay: return core::fail(interruption.value_or(""), "interrupted");
      case lr::Cause::BadUrl:
        return core::fail(fmt::format("error sending request for url ({}): {}", post.url,
                                      curl_easy_strerror(CURLE_URL_MALFORMAT)));
      default: break;
    }
    // When a callback stopped the transfer, the transfer's own code would describe only the abort.
    // The refused status therefore comes first, then the callback's failure, and the transfer's
    // text is used when neither is set.
    if (state.refused_status != 0) return exchange_status_failure(state.refused_status, f.effective_url);
    if (state.failure) return std::unexpected(*state.failure);
    return core::fail(fmt::format("error sending request for url ({}): {}", f.effective_url, curl_easy_strerror(f.code)));
  }
  // Catches a reply that ended normally but had no body to trip on: an error status noted at the
  // head is turned into a failure here. If no callback has judged the status yet, this call does
  // it and runs on_headers.
  auto checked = check_status(state, sent->status);
  if (state.refused_status != 0) return exchange_status_failure(state.refused_status, sent->effective_url);
  return checked;
}

}  // namespace

// 404 gives "HTTP status 404 (client error) for url (...)" and 500 or above gives "server error".
// Anything below 500 is worded as a client error, so callers pass only 400 to 599.
std::string http_status_error_text(long status, std::string_view url) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, status, url);
}

core::Result<Value> send_bearer_request(ServerHandle& server, std::string_view path, const Value& body,
                                        const InterruptionCheck& interrupted) {
  const std::string base = TRY(ask_ai_runtime::ensure_alive(server));
  lr::Post post = build_request(base, path, server.server->access_key(), body, false);
  TRY(ask_ai_runtime::ensure_alive(server));
  std::string reply;
  BodyState state;
  state.on_bytes = [&reply](std::string_view bytes) -> core::Status {
    // Tested before the append, so the buffer never grows past the limit; a reply of exactly
    // 67,108,864 bytes still passes.
    if (reply.size() + bytes.size() > kMaxReplyBytes) return core::fail(std::string(kReplyTooLarge), "reply_too_large");
    reply.append(bytes);
    return {};
  };
  TRY(perform_ticked(post, state, interrupted));
  auto parsed = json::parse(reply);
  if (!parsed) return core::fail(fmt::format("error decoding response body: {}", parsed.error().message));
  return *parsed;
}

core::Result<Value> local_json_exchange(ServerHandle& server, std::string_view path, const Value& body,
                                        const InterruptionCheck& interrupted) {
  // The whole exchange is the unit the wrapper runs. The base address and access key are read from
  // the handle passed in, so a run after a restart builds its request from the new server's
  // values.
  const std::function<core::Result<Value>(ServerHandle&)> op = [&](ServerHandle& h) {
    return send_bearer_request(h, path, body, interrupted);
  };
  return ask_ai_runtime::with_runtime_restart(server, op);
}

core::Status stream_chat_completion(ServerHandle& server, const StreamRequest& request, TurnContext& turn,
                                    StreamOutputs& out) {
  // The handle may hold no server, and the window check below reads from it, so this comes first.
  // Failures up to the second alive check leave `out` as the caller passed it.
  if (!server.server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  // Prompt and answer allowance must fit together: with a window of 8,192, a prompt of 6,144 and
  // 2,048 for the answer just fits, while one prompt token more is refused before anything is
  // sent.
  if (server.server->context_tokens() < request.prompt_tokens + request.max_tokens)
    return core::fail(std::string(kContextExceeded), "context_exceeded");
  const std::string base = TRY(ask_ai_runtime::ensure_alive(server));
  lr::Post post = build_request(base, "/v1/chat/completions", server.server->access_key(), request.body, true);
  TRY(ask_ai_runtime::ensure_alive(server));

  // The piece is added to turn.answer before its event goes out, so the turn's text is never
  // behind what was announced. Without stream_deltas neither happens; out.text is read from the
  // stream itself, not from turn.answer.
  EventStream stream([&](std::string_view piece) -> core::Status {
    if (!request.stream_deltas) return {};
    turn.answer.append(piece);
    emit_turn_event(turn, "delta", Value{{"text", std::string(piece)}});
    return {};
  });
  auto collect = [&] {
    out.text = stream.text();
    out.finish_reason = stream.finish_reason();
    out.usage = stream.usage();
    out.reasoning_seen = stream.reasoning_seen();
    out.done_seen = stream.done_seen();
  };
  BodyState state;
  // Runs when the reply's status shows the request was accepted, which is what `request_accepted`
  // records. If the stage cannot be recorded, the failure ends the request.
  state.on_headers = [&]() -> core::Status {
    if (request.stage != "answer" || turn.planned_views.empty()) return {};
    Value views = Value::array();
    for (const auto& v : turn.planned_views) views.push_back(v);
    return record_turn_stage(turn, "media_supplied", Value{{"provided_views", views}, {"request_accepted", true}});
  };
  state.on_bytes = [&](std::string_view bytes) { return stream.feed(bytes); };
  const InterruptionCheck interrupted = [&turn] { return interruption_reason(turn); };
  auto performed = perform_ticked(post, state, interrupted);
  if (!performed) {
    collect();
    return performed;
  }
  // finish runs only after a complete transfer and before collect, so `out` reflects the stream's
  // final state. Its error is returned after collect, which keeps the partial text for the caller.
  auto finished = stream.finish();
  collect();
  TRY(finished);
  // A stop that arrived after the last tick still wins here over the stream's own verdict.
  TRY(check_interrupted(turn));
  return stream.verdict();
}

}  // namespace ask_ai
