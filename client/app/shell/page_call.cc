/*
 * Turns a page's raw message into a PageCall, passes commands to the handler and brings one answer
 * back to the page. When parsing fails, reject_malformed_message reads just the page token and
 * call id, so that the waiting call can still be rejected. Answers go through ReplyOnce, whose
 * atomic flag admits the first one, and channel arguments become PageChannel objects on the same
 * endpoint.
 */
#include "shell/page_call.h"

#include "core/json.h"
#include "core/json_reader.h"
#include "shell/origin.h"

namespace shell {

Result<PageCall> parse_page_message(std::string_view text) {
  PageCall call;
  auto parsed = core::json::parse(text, {.replace_lone_surrogates = true, .replaced_texts = &call.replaced_texts});
  if (!parsed) return core::fail("malformed command message: " + parsed.error().message);
  const Json& v = *parsed;
  if (!v.is_object()) return core::fail("malformed command message: not an object");
  const auto page = core::json::as_string(core::json::member(v, "page"));
  const auto id = core::json::as_unsigned(core::json::member(v, "id"));
  const auto name = core::json::as_string(core::json::member(v, "name"));
  if (!page || !id || *id == 0 || !name || name->empty())
    return core::fail("malformed command message: page, id and name are required");
  call.page = std::string(*page);
  call.id = *id;
  call.name = std::string(*name);
  // A present but empty module is an error because an empty PageCall::module marks a command;
  // letting it through would turn a shell operation into a command call.
  if (v.contains("module")) {
    const auto module = core::json::as_string(v.at("module"));
    if (!module || module->empty()) return core::fail("malformed command message: module must be a non-empty string");
    call.module = std::string(*module);
  }
  if (v.contains("args")) call.args = v.at("args");
  return call;
}

std::optional<CallAddress> call_address_of(std::string_view text) {
  core::json::Reader reader(text);
  reader.replace_lone_surrogates(true);
  if (!reader.begin_object("a command message")) return std::nullopt;
  std::optional<std::string> page;
  std::optional<uint64_t> id;
  // Stops once both members are read, so damage after them does no harm:
  // `{"page":"ab","id":7,"args":` still yields "ab" and 7. Damage before that point gives nothing.
  while (!page || !id) {
    auto key = reader.next_key();
    if (!key || !*key) return std::nullopt;
    if (**key == "page" && !page) {
      auto v = reader.string();
      if (!v) return std::nullopt;
      page = std::move(*v);
    } else if (**key == "id" && !id) {
      auto v = reader.unsigned_integer();
      if (!v || *v == 0) return std::nullopt;
      id = *v;
    } else if (!reader.skip()) {
      return std::nullopt;
    }
  }
  return CallAddress{std::move(*page), *id};
}

void reject_malformed_message(std::string_view text,
                              const std::function<std::shared_ptr<PageEndpoint>(std::string page)>& endpoint_for) {
  auto address = call_address_of(text);
  if (!address || !endpoint_for) return;
  ReplyOnce(endpoint_for(std::move(address->page)), address->id).reject(kMalformedMessageText);
}

std::optional<uint64_t> channel_id_of(const Json& arg) {
  if (!arg.is_object() || arg.size() != 1) return std::nullopt;
  const auto id = core::json::as_unsigned(core::json::member(arg, "__channel__"));
  if (!id || *id == 0) return std::nullopt;
  return id;
}

ReplyOnce::~ReplyOnce() { answer(false, core::json::quote(kDroppedReplyText)); }

void ReplyOnce::resolve(std::string json_text) { answer(true, std::move(json_text)); }

void ReplyOnce::reject(std::string message) { answer(false, core::json::quote(message)); }

void ReplyOnce::answer(bool ok, std::string json_text) {
  // exchange sets the flag and returns its old value in one step, so two threads answering
  // together cannot both deliver.
  if (answered_.exchange(true)) return;
  if (page_) page_->deliver_reply(call_id_, ok, std::move(json_text));
}

Status PageChannel::send(const Json& message) {
  return page_->deliver_channel(id_, core::json::write_compact(message));
}

void dispatch_page_call(PageCall call, const std::string& window_label, std::string_view page_url,
                        const CommandHandler& handler, std::shared_ptr<PageEndpoint> page) {
  auto reply = std::make_shared<ReplyOnce>(page, call.id);
  if (!is_app_page(page_url)) {
    reply->reject(kNotAppPageText);
    return;
  }
  CommandRequest request;
  // Copied, not moved, because the name is needed again for the rejection after the handler
  // returns.
  request.name = call.name;
  request.args = std::move(call.args);
  request.replaced_texts = std::move(call.replaced_texts);
  request.window_label = window_label;
  request.reply = reply;
  // Captures the endpoint by value, so a channel can outlive this call.
  request.channel = [page](const Json& arg) -> std::shared_ptr<Channel> {
    const auto id = channel_id_of(arg);
    if (!id) return nullptr;
    return std::make_shared<PageChannel>(page, *id);
  };
  const bool known = handler ? handler(std::move(request)) : false;
  // Has no effect if the handler already answered before returning false.
  if (!known) reply->reject(unknown_command_text(call.name));
}

}  // namespace shell
