#include "ask_ai_turn/model_exchange.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace ask_ai {

namespace json = core::json;
using json::Value;
using ask_ai_runtime::ServerHandle;

namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

struct Request {
  CurlPtr curl{nullptr, curl_easy_cleanup};
  HeaderPtr headers{nullptr, curl_slist_free_all};
  std::string url;
  std::string body;
};

// On the heap: the transfer keeps pointers into the URL and body texts, which a move of a short
// text would leave behind.
core::Result<std::unique_ptr<Request>> build_request(const std::string& base, std::string_view path,
                                                     const std::string& key, const Value& body, bool streaming) {
  auto owned = std::make_unique<Request>();
  Request& r = *owned;
  r.curl.reset(curl_easy_init());
  if (!r.curl) return core::fail("builder error: the HTTP client could not be created");
  r.url = base + std::string(path);
  r.body = json::write_compact(body);
  auto add = [&](const std::string& h) { r.headers.reset(curl_slist_append(r.headers.release(), h.c_str())); };
  add("Content-Type: application/json");
  add(streaming ? "Accept: text/event-stream" : "Accept: application/json");
  add("Authorization: Bearer " + key);
  CURL* c = r.curl.get();
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, r.headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  return owned;
}

long response_status(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// What a body callback decided; the transfer's own code says nothing more once it is set.
struct BodyState {
  CURL* curl = nullptr;
  bool status_checked = false;
  std::optional<core::Error> failure;
  // Called once the status is known to be a success, before the first byte of the body.
  std::function<core::Status()> on_headers;
  std::function<core::Status(std::string_view)> on_bytes;
};

core::Status check_status(BodyState& s) {
  if (s.status_checked) return {};
  s.status_checked = true;
  const long status = response_status(s.curl);
  if (status >= 400 && status <= 599) {
    char* url = nullptr;
    curl_easy_getinfo(s.curl, CURLINFO_EFFECTIVE_URL, &url);
    return core::fail(http_status_error_text(status, url ? url : ""), "http_status");
  }
  if (s.on_headers) return s.on_headers();
  return {};
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<BodyState*>(user);
  try {
    if (auto st = check_status(*s); !st) {
      s->failure = st.error();
      return 0;
    }
    if (auto st = s->on_bytes(std::string_view(data, size * n)); !st) {
      s->failure = st.error();
      return 0;
    }
    return size * n;
  } catch (const std::exception& e) {
    s->failure = core::Error(e.what());
  } catch (...) {
    s->failure = core::Error("unexpected error while reading the reply");
  }
  return 0;
}

// Runs the transfer, asking `interrupted` at least every tick. Fails with the interruption, the
// body callback's failure or the transfer's error text.
core::Status perform_ticked(CURL* c, BodyState& state, const InterruptionCheck& interrupted) {
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  MultiPtr multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return core::fail("builder error: the HTTP client could not be created");
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return core::fail("builder error: the request could not be queued");
  struct Detach {
    CURLM* m;
    CURL* c;
    ~Detach() { curl_multi_remove_handle(m, c); }
  } detach{multi.get(), c};
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return core::fail(fmt::format("error sending request: {}", curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode rc = msg->data.result;
      if (state.failure) return std::unexpected(*state.failure);
      if (rc != CURLE_OK) {
        char* url = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
        return core::fail(fmt::format("error sending request for url ({}): {}", url ? url : "", curl_easy_strerror(rc)));
      }
      return check_status(state);
    }
    if (interrupted)
      if (auto reason = interrupted()) return core::fail(*reason, "interrupted");
    int ready = 0;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kInterruptionTick.count()), &ready);
  }
}

}  // namespace

std::string http_status_error_text(long status, std::string_view url) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, status, url);
}

core::Result<Value> send_bearer_request(ServerHandle& server, std::string_view path, const Value& body,
                                        const InterruptionCheck& interrupted) {
  const std::string base = TRY(ask_ai_runtime::ensure_alive(server));
  auto request = TRY(build_request(base, path, server.server->access_key(), body, false));
  Request& r = *request;
  TRY(ask_ai_runtime::ensure_alive(server));
  std::string reply;
  BodyState state;
  state.curl = r.curl.get();
  state.on_bytes = [&reply](std::string_view bytes) -> core::Status {
    if (reply.size() + bytes.size() > kMaxReplyBytes) return core::fail(std::string(kReplyTooLarge), "reply_too_large");
    reply.append(bytes);
    return {};
  };
  TRY(perform_ticked(r.curl.get(), state, interrupted));
  auto parsed = json::parse(reply);
  if (!parsed) return core::fail(fmt::format("error decoding response body: {}", parsed.error().message));
  return *parsed;
}

core::Result<Value> local_json_exchange(ServerHandle& server, std::string_view path, const Value& body,
                                        const InterruptionCheck& interrupted) {
  const std::function<core::Result<Value>(ServerHandle&)> op = [&](ServerHandle& h) {
    return send_bearer_request(h, path, body, interrupted);
  };
  return ask_ai_runtime::with_runtime_restart(server, op);
}

core::Status stream_chat_completion(ServerHandle& server, const StreamRequest& request, TurnContext& turn,
                                    StreamOutputs& out) {
  if (!server.server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  if (server.server->context_tokens() < request.prompt_tokens + request.max_tokens)
    return core::fail(std::string(kContextExceeded), "context_exceeded");
  const std::string base = TRY(ask_ai_runtime::ensure_alive(server));
  auto built = TRY(build_request(base, "/v1/chat/completions", server.server->access_key(), request.body, true));
  Request& r = *built;
  TRY(ask_ai_runtime::ensure_alive(server));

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
  state.curl = r.curl.get();
  state.on_headers = [&]() -> core::Status {
    if (request.stage != "answer" || turn.planned_views.empty()) return {};
    Value views = Value::array();
    for (const auto& v : turn.planned_views) views.push_back(v);
    return record_turn_stage(turn, "media_supplied", Value{{"provided_views", views}, {"request_accepted", true}});
  };
  state.on_bytes = [&](std::string_view bytes) { return stream.feed(bytes); };
  const InterruptionCheck interrupted = [&turn] { return interruption_reason(turn); };
  auto performed = perform_ticked(r.curl.get(), state, interrupted);
  if (!performed) {
    collect();
    return performed;
  }
  auto finished = stream.finish();
  collect();
  TRY(finished);
  TRY(check_interrupted(turn));
  return stream.verdict();
}

}  // namespace ask_ai
