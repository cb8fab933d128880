#include "redaction/privacy_model.h"

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/journal.h"
#include "core/unicode.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

constexpr size_t kMaxProposalChars = 200;
constexpr long kRequestTimeoutMs = 60'000;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

PrivacyModelRun with_status(std::string_view status, std::string_view reason) {
  return PrivacyModelRun{{}, privacy_model_status(status, reason)};
}

}  // namespace

std::optional<std::string> selected_privacy_model(const Value& preferences) {
  const auto raw = json::as_string(json::member(preferences, "redaction_model"));
  if (!raw) return std::nullopt;
  const std::string trimmed(core::unicode::trim(*raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

PrivacyModelRun privacy_model_failed(std::string_view reason) { return with_status("failed", reason); }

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

core::Result<std::pair<std::string, std::string>> call_privacy_model(PrivacyModelServer& server, std::string_view model_id,
                                                                     std::string_view system_prompt,
                                                                     std::string_view user_text) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::fail("Local privacy model request failed: the HTTP client could not be created");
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
  const std::string payload = json::write_compact(body);
  alive = server.ensure_alive();
  if (!alive) {
    server.dead = true;
    return std::unexpected(alive.error());
  }
  const std::string url = *alive + "/v1/chat/completions";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + server.access_key).c_str()));
  std::string answer;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return core::fail(fmt::format("Local privacy model request failed: {}", error_text[0] ? error_text : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300)
    return core::fail(fmt::format("Local privacy model request failed: HTTP status {}", status));
  const Value parsed = TRY(json::parse(answer));
  const Value& choices = json::member(parsed, "choices");
  const Value& first = choices.is_array() && !choices.empty() ? choices[0] : json::member(Value(), "");
  const auto content = json::as_string(json::member(json::member(first, "message"), "content"));
  if (!content) return core::fail("The local privacy model returned no content");
  return std::pair{std::string(*content), json::member_text(first, "finish_reason")};
}

core::Result<std::pair<std::string, std::string>> call_with_restart(std::shared_ptr<PrivacyModelServer>& server,
                                                                    std::string_view model_id,
                                                                    std::string_view user_text) {
  const std::string prompt = privacy_model_prompt();
  server->dead = false;
  auto answer = call_privacy_model(*server, model_id, prompt, user_text);
  if (answer || !server->dead) return answer;
  if (!server->restart) return core::fail(std::string(kRuntimeCouldNotStart));
  runtime_journal::record("redaction", "privacy_model_retry",
                        {{"stage", "model_runtime"}, {"outcome", "retry"}, {"reason_code", "retry_scheduled"}});
  auto restart = std::exchange(server->restart, nullptr);
  server = TRY(restart());
  server->restart = nullptr;
  server->dead = false;
  answer = call_privacy_model(*server, model_id, prompt, user_text);
  if (!answer && server->dead) return core::fail(std::string(kRuntimeCouldNotStart));
  return answer;
}

core::Result<std::vector<RedactionTerm>> parse_privacy_model_candidates(std::string_view content,
                                                                        std::string_view finish_reason,
                                                                        std::u32string_view chars) {
  if (finish_reason != "stop") return core::fail("The local privacy model response was incomplete");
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

PrivacyModelRun run_privacy_model(const PrivacyModelHost* host, const Value& preferences, std::string_view text,
                                  std::u32string_view chars, bool no_queue) {
  const auto model = selected_privacy_model(preferences);
  if (!model)
    return with_status("not-configured",
                       "No privacy detection model is selected; only format rules and manual review run.");
  if (!host) return privacy_model_failed("The local privacy model needs the running application, which is unavailable");
  // The catalogue and installed files are checked before the length so the status names a
  // broken selection even for a long text.
  auto answer_model = host->is_answer_model(*model);
  if (!answer_model || !*answer_model)
    return privacy_model_failed("The selected privacy model is not an application-managed answer model.");
  if (auto installed = host->resolve_installed(*model); !installed)
    return privacy_model_failed("The selected privacy model is not ready: " + installed.error().message);
  if (chars.size() > kPrivacyModelMaxChars)
    return with_status("skipped", "The document is too long for the local privacy model; only rules and manual review ran.");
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
