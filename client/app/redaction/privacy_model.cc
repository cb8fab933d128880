/*
 * Asks a local model which passages of a text are private and turns its reply into redaction
 * terms. run_privacy_model drives the work: it settles selection, model kind, installation and
 * length, takes a queue ticket unless told not to, starts the server, sends the text through
 * call_with_restart and hands the reply to parse_privacy_model_candidates. Its outcome is a status
 * rather than an error, and only "ran" can come with terms. The calls share one server handle,
 * whose dead flag separates a lost server, which earns one restart, from a bad answer, which does
 * not.
 */
#include "redaction/privacy_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "ask_ai_runtime/runtime_restart.h"
#include "core/journal.h"
#include "core/loopback_request.h"
#include "core/unicode.h"
#include "redaction/model_choice.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

// Counted in Unicode scalars, not bytes: 200 pass, 201 reject the whole reply.
constexpr size_t kMaxProposalChars = 200;
// Applies to each request, so a resend after a restart gets its own full allowance.
constexpr long kRequestTimeoutMs = 60'000;

PrivacyModelRun with_status(std::string_view status, std::string_view reason) {
  return PrivacyModelRun{{}, privacy_model_status(status, reason)};
}

}  // namespace

// A missing, non-string or blank preference means no selection, which the run reports as
// "not-configured" instead of "failed". " m1 " selects "m1".
std::optional<std::string> selected_privacy_model(const Value& preferences) {
  const auto raw = json::as_string(json::member(preferences, "redaction_model"));
  if (!raw) return std::nullopt;
  const std::string trimmed(core::unicode::trim(*raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

PrivacyModelRun privacy_model_failed(std::string_view reason) { return with_status("failed", reason); }

// The ids come from model_categories(), which the reply parser also checks against, so the prompt
// cannot offer a category that parsing then refuses. Doubled braces are fmt escapes for literal
// ones.
std::string privacy_model_prompt() {
  const auto keys = model_categories();
  std::string list;
  for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", " : "") + std::string(keys[i]);
  return fmt::format(
      "You are a privacy candidate detector for an export redaction tool. Return JSON only: "
      "{{\"candidates\":[{{\"category\":\"<id>\",\"text\":\"<exact substring>\"}}]}}. Allowed category ids: {}. "
      "Copy each \"text\" verbatim from the input, character for character; never paraphrase, translate, normalize "
      "or invent text. Return one entry per occurrence. If nothing is found return {{\"candidates\":[]}}.",
      list);
}

// Returns the answer text and its finish reason, both unjudged. Only a failed ensure_alive sets
// server.dead; transport errors, non-2xx statuses and malformed replies leave it alone, so
// call_with_restart passes those on without restarting.
core::Result<std::pair<std::string, std::string>> call_privacy_model(PrivacyModelServer& server, std::string_view model_id,
                                                                     std::string_view system_prompt,
                                                                     std::string_view user_text) {
  auto alive = server.ensure_alive();
  if (!alive) {
    server.dead = true;
    return std::unexpected(alive.error());
  }
  const Value body{{"model", std::string(model_id)},
                   {"messages", Value::array({Value{{"role", "system"}, {"content", std::string(system_prompt)}},
                                              Value{{"role", "user"}, {"content", std::string(user_text)}}})},
                   {"temperature", 0.0},
                   {"max_tokens", 2048},
                   {"stream", false},
                   {"response_format", Value{{"type", "json_object"}}},
                   {"chat_template_kwargs", Value{{"enable_thinking", false}}}};
  std::string payload = json::write_compact(body);
  // Checked again just before sending, since the request URL is built from this newer result and
  // not from the first one.
  alive = server.ensure_alive();
  if (!alive) {
    server.dead = true;
    return std::unexpected(alive.error());
  }
  namespace lr = core::loopback_request;
  lr::Post post;
  post.url = *alive + "/v1/chat/completions";
  post.body = std::move(payload);
  post.headers = {"Content-Type: application/json", "Authorization: Bearer " + server.access_key};
  post.timeout = std::chrono::milliseconds(kRequestTimeoutMs);
  post.protocols = "http,https";
  auto sent = lr::send(post);
  if (!sent && sent.error().cause == lr::Cause::NoClient)
    return core::fail("Local privacy model request failed: the HTTP client could not be created");
  if (!sent) return core::fail(fmt::format("Local privacy model request failed: {}", sent.error().detail));
  const long status = sent->status;
  if (status < 200 || status >= 300)
    return core::fail(fmt::format("Local privacy model request failed: HTTP status {}", status));
  const std::string& answer = sent->body;
  const Value parsed = TRY(json::parse(answer));
  const Value& choices = json::member(parsed, "choices");
  // Element 0 is read only from a non-empty array; otherwise the lookup finds nothing and ends in
  // the "no content" error below.
  const Value& first = choices.is_array() && !choices.empty() ? choices[0] : json::member(Value(), "");
  const auto content = json::as_string(json::member(json::member(first, "message"), "content"));
  if (!content) return core::fail("The local privacy model returned no content");
  return std::pair{std::string(*content), json::member_text(first, "finish_reason")};
}

// Sends the text and retries at most once, only when the server died. `server` is the caller's own
// handle and is replaced in place; if the restart itself fails it is left null, so it must not be
// used after that error.
core::Result<std::pair<std::string, std::string>> call_with_restart(std::shared_ptr<PrivacyModelServer>& server,
                                                                    std::string_view model_id,
                                                                    std::string_view user_text) {
  const std::string prompt = privacy_model_prompt();
  // Cleared first so that a flag left from an earlier call cannot turn an ordinary failure into a
  // restart.
  server->dead = false;
  auto answer = call_privacy_model(*server, model_id, prompt, user_text);
  if (answer || !server->dead) return answer;
  // The recorded fields and the restart callback both live in the server object, so they are taken
  // out before the reset below lets go of it.
  std::optional<Value> recorded = server->runtime_fields ? server->runtime_fields() : std::nullopt;
  auto restart = std::exchange(server->restart, nullptr);
  if (!restart) return core::fail(std::string(kRuntimeCouldNotStart));
  ask_ai_runtime::record_stage_retry(std::move(recorded));
  // The dead server goes (and its process with it) before the replacement starts.
  server.reset();
  server = TRY(restart());
  // Without its callback the replacement cannot be restarted again; if it dies in a later call,
  // that call ends with kRuntimeCouldNotStart.
  server->restart = nullptr;
  server->dead = false;
  answer = call_privacy_model(*server, model_id, prompt, user_text);
  if (!answer && server->dead) return core::fail(std::string(kRuntimeCouldNotStart));
  return answer;
}

// One malformed entry rejects the whole reply, while a well-formed text that does not occur in the
// input is merely dropped. Repeated entries stay repeated, and an empty candidates array is a
// success with no terms.
core::Result<std::vector<RedactionTerm>> parse_privacy_model_candidates(std::string_view content,
                                                                        std::string_view finish_reason,
                                                                        std::u32string_view chars) {
  // A reply cut off at the token limit could lack candidates, so it counts as a failure and not as
  // a shorter list.
  if (finish_reason != "stop") return core::fail("The local privacy model response was incomplete");
  // Taking the first "{" to the last "}" tolerates prose or code fences around the object:
  // `Result: {"candidates":[]} done` parses as `{"candidates":[]}`.
  const size_t open = content.find('{');
  const size_t close = content.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return core::fail("The local privacy model returned an invalid response");
  auto parsed = json::parse(content.substr(open, close - open + 1));
  if (!parsed) return core::fail("The local privacy model returned an invalid response");
  const Value& list = json::member(*parsed, "candidates");
  if (!list.is_array()) return core::fail("The local privacy model response was not the expected shape");
  const auto allowed = model_categories();
  std::vector<RedactionTerm> terms;
  for (const auto& element : list) {
    const auto category = json::as_string(json::member(element, "category"));
    if (!category || std::find(allowed.begin(), allowed.end(), *category) == allowed.end())
      return core::fail("The local privacy model returned an invalid candidate category");
    const auto text = json::as_string(json::member(element, "text"));
    if (!text || core::unicode::is_blank(*text) || core::unicode::scalar_count(*text) > kMaxProposalChars)
      return core::fail("The local privacy model returned an invalid candidate text");
    if (find_all_occurrences(chars, chars_of(*text)).empty()) continue;
    terms.push_back({std::string(*category), std::string(*text)});
  }
  return terms;
}

// `text` and `chars` must hold the same document, since the model reads the first while length and
// occurrences are judged on the second.
PrivacyModelRun run_privacy_model(const PrivacyModelHost* host, const Value& preferences, std::string_view text,
                                  std::u32string_view chars, bool no_queue) {
  const auto model = selected_privacy_model(preferences);
  if (!model)
    return with_status("not-configured",
                       "No privacy detection model is selected; only format rules and manual review run.");
  // The selection and the length are judged before the application is needed: without it the
  // catalogue and the installed files are read directly.
  const ModelChoiceServices direct = host ? ModelChoiceServices{} : default_model_choice_services();
  // A failed lookup and a plain "no" end in the same failure.
  auto answer_model = host ? host->is_answer_model(*model) : direct.is_answer_model(*model);
  if (!answer_model || !*answer_model)
    return privacy_model_failed("The selected privacy model is not an application-managed answer model.");
  if (auto installed = host ? host->resolve_installed(*model) : direct.resolve_installed(*model); !installed)
    return privacy_model_failed("The selected privacy model is not ready: " + installed.error().message);
  // A document of exactly the limit still runs. Coming after the installation check, an overlong
  // text with a model that is not ready reports "failed", not "skipped".
  if (chars.size() > kPrivacyModelMaxChars)
    return with_status("skipped", "The document is too long for the local privacy model; only rules and manual review ran.");
  if (!host) return privacy_model_failed("The local privacy model needs the running application, which is unavailable");
  // Held until return, so it covers start, request, any restart and parsing. Being declared before
  // `server`, it is released after this function's server handle.
  std::shared_ptr<void> ticket;
  if (!no_queue) ticket = host->acquire_queue();
  auto server = host->start_server(*model);
  if (!server) return privacy_model_failed(server.error().message);
  auto reply = call_with_restart(*server, *model, text);
  if (!reply) return privacy_model_failed(reply.error().message);
  auto terms = parse_privacy_model_candidates(reply->first, reply->second, chars);
  if (!terms) return privacy_model_failed(terms.error().message);
  return PrivacyModelRun{std::move(*terms), privacy_model_status("ran", "")};
}

}  // namespace redaction
