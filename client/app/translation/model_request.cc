/*
 * Sends one JSON request to the local model server and turns each outcome into either parsed JSON
 * or an error text. The server's liveness is confirmed twice, first to get the address and again
 * once the request is built. Transport failures, refused statuses and unreadable bodies get
 * different messages, and giving way has its own fixed one, so a caller can tell it from a real
 * failure.
 */
#include "translation/model_request.h"

#include <fmt/format.h>

namespace translation {

core::Result<core::json::Value> send_translation_request(ModelServer& server, std::string_view path,
                                                         const core::json::Value& body, std::chrono::seconds timeout,
                                                         const GiveWay& give_way, ModelConnection& connection) {
  namespace lr = core::loopback_request;
  const std::string base = TRY(server.ensure_alive());
  lr::Post post;
  post.url = base + std::string(path);
  post.body = core::json::write_compact(body);
  // The key travels only in this header; nothing here logs headers.
  post.headers = {"Content-Type: application/json", "Authorization: Bearer " + server.access_key()};
  post.timeout = timeout;
  // Asked once per interval also while data keeps arriving.
  if (give_way) post.give_way = give_way;
  post.give_way_every = kYieldCheckInterval;
  post.tick = kYieldCheckInterval;

  // Checked again right before anything is sent: the child may have gone since.
  TRY(server.ensure_alive());
  auto sent = lr::send(connection, post);
  if (!sent) {
    const lr::Failure& f = sent.error();
    // Only causes with a message of their own return here; the others fall through to be told
    // apart by their libcurl code.
    switch (f.cause) {
      case lr::Cause::NoClient: return core::fail("builder error: the HTTP client could not be built");
      case lr::Cause::BadUrl: return core::fail(fmt::format("builder error: invalid URL {}", post.url));
      case lr::Cause::NotQueued: return core::fail("builder error: the request could not be queued");
      case lr::Cause::GaveWay: return core::fail(std::string(kYieldedToLive));
      default: break;
    }
    if (f.code == CURLE_OPERATION_TIMEDOUT) return core::fail(fmt::format("operation timed out: {}", f.detail));
    return core::fail(fmt::format("error sending request for url ({}): {}", post.url, f.detail));
  }
  // A redirect counts as a failure too: only 200 to 299 goes on to parsing.
  if (sent->status < 200 || sent->status > 299)
    return core::fail(fmt::format("HTTP status error ({}) for url ({})", sent->status, post.url));
  auto parsed = core::json::parse(sent->body);
  if (!parsed) return core::fail(fmt::format("error decoding response body: {}", parsed.error().message));
  return std::move(*parsed);
}

core::Result<core::json::Value> send_translation_request(ModelServer& server, std::string_view path,
                                                         const core::json::Value& body, std::chrono::seconds timeout,
                                                         const GiveWay& give_way) {
  // Local to this call, so nothing is reused between requests; callers sending several in a row
  // gain from passing their own connection.
  ModelConnection connection;
  return send_translation_request(server, path, body, timeout, give_way, connection);
}

}  // namespace translation
