#pragma once
// One command call from a page, from the raw message to the handler, shared by every shell:
// message parsing, the origin rule, reply-exactly-once and channel arguments.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace shell {

// The page a call came from, as the shell that hosts it delivers to it. Implementations are
// thread-safe and drop deliveries to a page that is gone.
class PageEndpoint {
 public:
  virtual ~PageEndpoint() = default;
  // `json_text`: the value when ok, else the JSON string of the message.
  virtual void deliver_reply(uint64_t call_id, bool ok, std::string json_text) = 0;
  // Error when the page is gone.
  virtual Status deliver_channel(uint64_t channel_id, std::string json_text) = 0;
};

struct PageCall {
  std::string page;  // page token, opaque
  uint64_t id = 0;
  std::string name;
  Json args = Json::object();
  std::string module;  // a shell operation's module ("dialog"); empty for one of our commands
  std::vector<std::string> replaced_texts;  // texts that held a lone surrogate, as read
};

// {"page": string, "id": positive integer, "name": non-empty string, "args": any (default {})},
// and for a shell operation "module": non-empty string. A lone UTF-16 surrogate in a string (a page's
// text cut through an emoji) reads as U+FFFD, as the page's own encoders would send it.
Result<PageCall> parse_page_message(std::string_view text);

// Where the answer to a message that parse_page_message refused goes: its "page" and "id" members,
// read from the start of the top-level object up to whatever made it unreadable (the page's script
// writes them first). Nothing when they cannot be read.
struct CallAddress {
  std::string page;
  uint64_t id = 0;
};
std::optional<CallAddress> call_address_of(std::string_view text);

// The rejection of a malformed message whose address could be read.
inline constexpr const char* kMalformedMessageText = "The command message could not be read";
// Answers a malformed message with kMalformedMessageText when its address can be read;
// `endpoint_for` makes the endpoint of the page token it names.
void reject_malformed_message(std::string_view text,
                              const std::function<std::shared_ptr<PageEndpoint>(std::string page)>& endpoint_for);

// {"__channel__": positive integer} and nothing else.
std::optional<uint64_t> channel_id_of(const Json& arg);

// Answers once; later answers are ignored. Destroyed unanswered, it rejects with kDroppedReplyText.
class ReplyOnce final : public Reply {
 public:
  ReplyOnce(std::shared_ptr<PageEndpoint> page, uint64_t call_id) : page_(std::move(page)), call_id_(call_id) {}
  ~ReplyOnce() override;
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  void resolve(std::string json_text) override;
  void reject(std::string message) override;
  bool answered() const override { return answered_.load(); }

 private:
  void answer(bool ok, std::string json_text);

  std::shared_ptr<PageEndpoint> page_;
  uint64_t call_id_;
  std::atomic<bool> answered_{false};
};

class PageChannel final : public Channel {
 public:
  PageChannel(std::shared_ptr<PageEndpoint> page, uint64_t id) : page_(std::move(page)), id_(id) {}
  uint64_t id() const override { return id_; }
  Status send(const Json& message) override;

 private:
  std::shared_ptr<PageEndpoint> page_;
  uint64_t id_;
};

using CommandHandler = std::function<bool(CommandRequest)>;

// Runs one call on the calling (main) thread: refuses pages that are not app pages, hands the call
// to `handler` and rejects unknown names (handler returned false, or no handler).
void dispatch_page_call(PageCall call, const std::string& window_label, std::string_view page_url,
                        const CommandHandler& handler, std::shared_ptr<PageEndpoint> page);

}  // namespace shell
