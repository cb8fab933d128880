/*
 * Carries one tool call to the desktop program over a Unix socket and turns whatever goes wrong on
 * the way into a ToolError. The call checks the path and its folder, connects, checks who answers,
 * and only then sends the length and the JSON holding the token. It reads the reply's length and
 * body the same way and hands the body to the reply parser, which tells a value from an error
 * record. One deadline, set at the start, covers each wait on the socket. Nothing is kept between
 * calls, so calls on several threads share no state here.
 */
#include "mcp/app_call.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/fs.h"
#include "core/json_reader.h"

namespace vesperlyn_mcp {

using core::json::Value;

ToolError make_error(std::string code, std::string message) { return ToolError{std::move(code), std::move(message), false}; }

// The code string matters beyond this function: answer_call in server.cc compares it to let the
// status tool answer normally with app_running false. With another code there, that answer would
// become an error.
ToolError unavailable() {
  return make_error("APP_NOT_RUNNING",
                    "Open Vesperlyn on this computer, then retry. If it was moved or updated, copy its MCP configuration again.");
}

// Besides a broken connection, this answers a frame over the size limit, and in server.cc a call
// that finds no free slot or gets no thread.
ToolError interrupted() {
  return ToolError{"BUSY", "The local connection was interrupted. Retry shortly or reopen Vesperlyn.", true};
}

ToolError timed_out() { return ToolError{"BUSY", "Vesperlyn did not respond in time. Try again shortly.", true}; }

ToolError not_configured() {
  return make_error("CONNECTION_NOT_CONFIGURED", "Create a connection in Vesperlyn\u2019s MCP page and copy its configuration.");
}

ToolError upgrade_required() { return make_error("UPGRADE_REQUIRED", "Update Vesperlyn and regenerate the MCP configuration."); }

Value error_value(const ToolError& e) {
  return Value{{"error", {{"code", e.code}, {"message", e.message}, {"retryable", e.retryable}}}};
}

std::optional<ToolError> read_tool_error(const Value& v) {
  // The record's sequence form: code, message and retryable, exactly three.
  if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_boolean()) return std::nullopt;
    return ToolError{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<bool>()};
  }
  if (!v.is_object()) return std::nullopt;
  const auto code = v.find("code");
  const auto message = v.find("message");
  const auto retryable = v.find("retryable");
  if (code == v.end() || message == v.end() || retryable == v.end()) return std::nullopt;
  if (!code->is_string() || !message->is_string() || !retryable->is_boolean()) return std::nullopt;
  return ToolError{code->get<std::string>(), message->get<std::string>(), retryable->get<bool>()};
}

// Written piece by piece to fix the member order, while the JSON writer quotes and escapes the
// token and tool. Version 1, token t, tool x and no arguments give
// {"version":1,"token":"t","tool":"x","arguments":{}}. An exception from the writer passes to the
// caller.
std::string encode_request(const Request& r) {
  std::string out;
  out.reserve(128);
  out += "{\"version\":";
  out += std::to_string(r.version);
  out += ",\"token\":";
  out += core::json::write_compact(Value(r.token));
  out += ",\"tool\":";
  out += core::json::write_compact(Value(r.tool));
  out += ",\"arguments\":";
  out += core::json::write_compact(r.arguments);
  out += '}';
  return out;
}

namespace {

using Reply = std::expected<Value, ToolError>;

// A reply that is readable JSON of the wrong shape. It travels as the inner value, apart from the
// reader's own failures in the outer Result; read_reply gives both the same error.
Reply refused() { return std::unexpected(upgrade_required()); }

// The Err member as an object: each of the three members once, any other member skipped whatever
// it holds (a name given twice in there included).
core::Result<Reply> read_error_object(core::json::Reader& r) {
  TRY(r.begin_object("a map"));
  std::optional<Value> code, message, retryable;
  bool twice = false;
  while (auto key = TRY(r.next_key())) {
    std::optional<Value>* slot = *key == "code" ? &code : *key == "message" ? &message : *key == "retryable" ? &retryable : nullptr;
    if (!slot) {
      TRY(r.skip());
      continue;
    }
    // A repeated name only sets the flag here and its value still gets read; the test after the
    // loop then refuses the record.
    twice = twice || slot->has_value();
    *slot = TRY(r.value(/*refuse_duplicates=*/false));
  }
  if (twice || !code || !message || !retryable) return refused();
  if (!code->is_string() || !message->is_string() || !retryable->is_boolean()) return refused();
  return Reply(std::unexpect, ToolError{code->get<std::string>(), message->get<std::string>(), retryable->get<bool>()});
}

core::Result<Reply> read_reply_member(core::json::Reader& r) {
  TRY(r.begin_object("a map"));
  const auto key = TRY(r.next_key());
  if (!key) return refused();
  // Starts as refused, so an Err value that is no valid record, such as {"Err":5}, needs no branch
  // of its own.
  Reply out = refused();
  if (*key == "Ok") {
    out = TRY(r.value(/*refuse_duplicates=*/false));
  } else if (*key == "Err" && TRY(r.peek()) == '{') {
    // An object is read member by member because a finished Value would no longer show that a name
    // came twice.
    out = TRY(read_error_object(r));
  } else if (*key == "Err") {
    // Here the record can only be in its sequence form: ["BUSY","x",true] becomes a retryable
    // BUSY.
    if (auto e = read_tool_error(TRY(r.value(/*refuse_duplicates=*/false)))) out = std::unexpected(std::move(*e));
  } else {
    return refused();
  }
  if (TRY(r.next_key())) return refused();
  TRY(r.end());
  return out;
}

}  // namespace

std::expected<Value, ToolError> read_reply(std::string_view payload) {
  // Exactly one member, Ok or Err, refused beside a second one of any name; what the application
  // put inside is its own, so a name given twice in there is read as the last one, not refused.
  core::json::Reader r(payload);
  auto reply = read_reply_member(r);
  if (!reply) return refused();
  return std::move(*reply);
}

namespace {

// Sole owner of a descriptor, which closes it on whichever path leaves the call. Copying is
// disabled because two owners would close the same number twice; a negative one is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Wait { Ready, Failed, Expired };

// Called only when the exchange has to wait: the deadline is looked at on every such wait, so a
// peer trickling bytes cannot hold the call past it. Waits in slices, so that an injected clock's
// deadline is also looked at while nothing arrives.
Wait wait_for(int fd, short events, const CallOptions& o, core::Clock::MonoTime deadline) {
  for (;;) {
    if (o.clock->mono_now() >= deadline) return Wait::Expired;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, 20);
    // The awaited event wins over a hang-up: a peer that replies and closes at once leaves bytes
    // that can still be read.
    if (n > 0) return (p.revents & events) ? Wait::Ready : ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? Wait::Failed : Wait::Ready);
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

// The folder that holds the socket is ours: someone else's folder could hold a socket that
// collects the token.
bool folder_is_ours(const std::string& path) {
  // A bare name such as app.sock has an empty parent, so the current directory is checked instead.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  struct stat st {};
  if (::stat(parent.empty() ? "." : parent.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool peer_is_ours(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Sends all of `data`; a send that takes nothing is a failure.
std::optional<ToolError> send_all(int fd, const char* data, size_t size, const CallOptions& o, core::Clock::MonoTime deadline) {
  size_t sent = 0;
  while (sent < size) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE rather than return an error.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait w = wait_for(fd, POLLOUT, o, deadline);
      if (w == Wait::Expired) return timed_out();
      if (w == Wait::Failed) return interrupted();
      continue;
    }
    return interrupted();
  }
  return std::nullopt;
}

// Asks only for the bytes still lacking: if 3 of 4 arrive, the next recv asks for 1. After an
// error the buffer may be partly filled and must not be used.
std::optional<ToolError> read_exact(int fd, char* data, size_t size, const CallOptions& o, core::Clock::MonoTime deadline) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return interrupted();  // closed before the whole frame
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const Wait w = wait_for(fd, POLLIN, o, deadline);
      if (w == Wait::Expired) return timed_out();
      if (w == Wait::Failed) return interrupted();
      continue;
    }
    return interrupted();
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, ToolError> call(std::string_view endpoint, Request request, const CallOptions& o) {
  // Fixed once, not per step: with a limit of 15 s, a connect that waits 2 s leaves 13 s for the
  // rest.
  const auto deadline = o.clock->mono_now() + o.limit;
  if (!core::fs::path_from_text(endpoint)) return std::unexpected(unavailable());
  const std::string path(endpoint);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test leaves room for the terminating zero, which the zeroed address already holds.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::unexpected(unavailable());
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!folder_is_ours(path)) return std::unexpected(unavailable());

  // Non-blocking, so that a stalled send or recv returns and waits in wait_for, where the deadline
  // applies.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(unavailable());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(unavailable());
    const Wait w = wait_for(fd.get(), POLLOUT, o, deadline);
    if (w == Wait::Expired) return std::unexpected(timed_out());
    int error = 0;
    socklen_t len = sizeof(error);
    if (w == Wait::Failed || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      return std::unexpected(unavailable());
  }
  // The token goes only to a process of this user.
  if (!peer_is_ours(fd.get())) return std::unexpected(unavailable());

  std::string payload;
  try {
    // Caught here because server.cc runs this on a detached thread, where an escaping exception
    // would end the whole process.
    payload = encode_request(request);
  } catch (const std::exception&) {
    return std::unexpected(unavailable());
  }
  if (payload.size() > kMaxFrame) return std::unexpected(interrupted());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // Highest byte first, counting the payload without these four bytes: 300 goes out as 0, 0, 1,
  // 44.
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  if (auto e = send_all(fd.get(), prefix, 4, o, deadline)) return std::unexpected(*e);
  if (auto e = send_all(fd.get(), payload.data(), payload.size(), o, deadline)) return std::unexpected(*e);

  unsigned char length[4];
  if (auto e = read_exact(fd.get(), reinterpret_cast<char*>(length), 4, o, deadline)) return std::unexpected(*e);
  // Unsigned bytes, widened before the shift, keep a high byte of 128 or more from turning
  // negative. Bytes 0, 1, 0, 0 give 65536.
  const uint32_t size = (uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) | (uint32_t(length[2]) << 8) | length[3];
  // Checked before anything is allocated for it.
  if (size == 0 || size > kMaxFrame) return std::unexpected(interrupted());
  std::string reply(size, '\0');
  if (auto e = read_exact(fd.get(), reply.data(), size, o, deadline)) return std::unexpected(*e);
  return read_reply(reply);
}

}  // namespace vesperlyn_mcp
