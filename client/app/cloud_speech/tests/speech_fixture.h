/*
 * SpeechWorkspace builds its database in the constructor, and its helpers go through the same
 * writer that tests hand to the code under test. configure_connection, destination and
 * authorize_automatic repeat the ids c, im1, cr1, mr1 and nova-3, which have to stay in step for a
 * destination to match the stored configuration. SinkServer handles its connection on a thread of
 * its own, which tests steer with wait_paused, resume and wait_done. provider_answer and
 * http_reply build content for its reply.
 */
#pragma once
// A real workspace database with one recording for the cloud speech tests, the provider answers
// of a fake speech service, and a raw HTTP sink on 127.0.0.1 that counts the body bytes it
// receives and can pause reading mid-body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/tables.h"
#include "cloud_speech/runs.h"
#include "core/json.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace cloud_speech_test {

using core::json::Value;

class SpeechWorkspace {
 public:
  SpeechWorkspace() {
    auto conn = storage::Connection::open(dir.file("voice.sqlite3").string());
    // A constructor cannot use the fatal gtest assertions, so a failed setup ends the process. The
    // checks run left to right and stop at the first failure, so no table is created on a
    // connection that did not open.
    if (!conn || !storage::ensure_core_schema(*conn) || !cloud_ai::create_tables(*conn) || !cloud_asr::open_runs_table(*conn))
      std::abort();
    writer = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
    save_memo(vtest::json(R"({"id":"m","title":"t"})"));
  }
  // The lock is held until the callable has returned, so a load and a save inside one call form a
  // single step for other users of the writer.
  template <class F>
  auto with_conn(F f) {
    auto g = workspace_database::lock_writer(*writer);
    return f(g.guard.connection());
  }
  void save_memo(const Value& memo) {
    with_conn([&](storage::Connection& c) { return workspace_database::save_record(c, "memo", memo); }).value();
  }
  Value load_memo(const std::string& id = "m") {
    return with_conn([&](storage::Connection& c) { return workspace_database::load_record(c, "memo", id); }).value();
  }
  // Goes through an ordinary load and save with deleted_at set, so whatever the database does when
  // a memo is trashed happens here too.
  void trash(const std::string& id = "m") {
    Value memo = load_memo(id);
    memo["deleted_at"] = "2026-01-01T00:00:00Z";
    save_memo(memo);
  }
  int64_t generation(const std::string& id = "m") {
    return with_conn([&](storage::Connection& c) { return cloud_ai::memo_lifecycle_generation(c, id); }).value();
  }
  std::vector<Value> runs(const std::string& id = "m") {
    return with_conn([&](storage::Connection& c) { return cloud_asr::list_runs_for_owner(c, id); }).value();
  }
  // A manual file destination for the recording, as the authorisation builds it.
  Value destination(const std::string& base_url) {
    Value d = vtest::json(R"({"submission":"manual","owner_kind":"memo","connection_id":"c","key_ref":"conn-c",
                               "redaction_policy":{"h":1},"model_id":"nova-3","protocol":"deepgram","role":"transcription_file",
                               "connection_revision":"cr1","internal_model_id":"im1","model_revision":"mr1"})");
    d["base_url"] = base_url;
    d["key_ref"] = "conn-c";
    // Read at the time of the call: a destination built before trash() keeps the generation from
    // before it.
    d["memo_generation"] = generation();
    return d;
  }
  // Grants or withdraws the automatic permission of `role` for the fixture's destination.
  void authorize_automatic(const std::string& role, bool granted) {
    with_conn([&](storage::Connection& c) -> core::Status {
      Value config = TRY(cloud_ai::load_cloud_config(c));
      config["authorization"][role] = granted;
      // The destination is written even when permission is withdrawn, so the two cases differ only
      // in the boolean. Here model_id is the internal im1, whereas destination() puts nova-3 under
      // that name and im1 under internal_model_id.
      config["authorization_destinations"][role] = Value{{"connection_id", "c"}, {"model_id", "im1"},
                                                         {"connection_revision", "cr1"}, {"provider_model_id", "nova-3"},
                                                         {"model_revision", "mr1"}};
      return cloud_ai::save_cloud_config(c, config);
    }).value();
  }
  // One deepgram connection "c" at `base_url` with model "im1" verified for both audio roles, the
  // global file selection on it, and its key in an in-memory secure store.
  void configure_connection(const std::string& base_url, bool select = true) {
    with_conn([&](storage::Connection& c) -> core::Status {
      Value config = TRY(cloud_ai::load_cloud_config(c));
      Value connection = Value::object();
      connection["id"] = "c";
      connection["revision"] = "cr1";
      connection["key_ref"] = "conn-c";
      connection["protocol"] = "deepgram";
      connection["base_url"] = base_url;
      // Connections and models are replaced as a whole, so calling this again changes the setup
      // instead of adding a second entry.
      config["connections"] = Value::array({connection});
      config["models"] = vtest::json(R"([{"id":"im1","connection_id":"c","revision":"mr1","model_id":"nova-3","name":"Nova",
        "capabilities":["transcription_file","transcription_live"],
        "verified":{"transcription_file":{"state":"verified"},"transcription_live":{"state":"verified"}}}])");
      if (select) {
        config["selections"]["global"]["transcription_file"] = Value{{"mode", "cloud"}, {"model_id", "im1"}};
        config["selections"]["global"]["transcription_live"] = Value{{"mode", "cloud"}, {"model_id", "im1"}};
      } else {
        // Clears the global choices while the connection and model stay configured.
        config["selections"]["global"] = Value::object();
      }
      return cloud_ai::save_cloud_config(c, config);
    }).value();
    store = std::make_shared<secret_store::MemoryStore>();
    // store_connection_key takes no store argument, so the new store has to be installed before
    // the key is saved. Each call starts with an empty store.
    cloud_ai::set_secret_store(store);
    cloud_ai::store_connection_key("conn-c", "secret-key-123").value();
  }
  // Opening truncates an existing file, and the temporary stream closes at the end of the
  // statement, so the bytes are written out before the next reader opens the file.
  void write_file(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  // Declared before the writer and therefore destroyed after it, so the database is released
  // before its directory goes away.
  vtest::TempDir dir;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer;
  std::shared_ptr<secret_store::MemoryStore> store;
};

// A provider answer for two words of two speakers over `duration` seconds.
inline Value provider_answer(double duration, std::string transcript = "Hello world.") {
  Value words = Value::array();
  words.push_back(Value{{"start", 0.1}, {"end", 0.4}, {"speaker", 0}, {"word", "hello"}, {"punctuated_word", "Hello"}});
  words.push_back(Value{{"start", 0.5}, {"end", 0.9}, {"speaker", 1}, {"word", "world"}, {"punctuated_word", "world."}});
  Value alternative = Value::object();
  alternative["transcript"] = std::move(transcript);
  alternative["words"] = std::move(words);
  Value channel = Value::object();
  channel["alternatives"] = Value::array({alternative});
  Value answer = Value::object();
  answer["metadata"] = Value{{"duration", duration}, {"request_id", "provider-req-1"}};
  answer["results"] = Value{{"channels", Value::array({channel})}};
  return answer;
}

// One-connection HTTP sink: reads the request head and body (counting body bytes), optionally
// pauses reading once `pause_after` body bytes arrived until resume(), then answers `reply`.
class SinkServer {
 public:
  // `hold_open`: the connection stays open after the reply until the server is destroyed, as a
  // peer that stalls in the middle of its answer.
  explicit SinkServer(std::string reply, uint64_t pause_after = UINT64_MAX, bool hold_open = false)
      : reply_(std::move(reply)), pause_after_(pause_after), hold_open_(hold_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero from the initialiser, so the system picks a free one and getsockname
    // reads it back. This keeps parallel tests from colliding.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    // Started last, when the port is known and the socket is listening. A client may connect as
    // soon as the constructor returns, since the backlog holds it until accept runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~SinkServer() {
    {
      // The lock has its own block because resume() takes the same mutex, which is not recursive.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    // Releases a paused read, and its notify_all also wakes the hold_open wait, which then sees
    // closing_.
    resume();
    ::shutdown(fd_, SHUT_RDWR);
    // The thread is joined before the listening descriptor is closed, so serve() cannot use a
    // number that the system has already reused.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  uint64_t received() const { return received_.load(); }
  bool connected() const { return connected_.load(); }
  // Also wakes when the connection finished without pausing, so the test does not sit out the full
  // 30 s. In that case, as on a timeout, the result is false. paused_ is never reset, so a later
  // call still returns true.
  bool wait_paused() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return paused_ || done_; }) && paused_;
  }
  // The flag stays set, so calling this before the pause is reached lets the read pass straight
  // through.
  void resume() {
    std::lock_guard lock(mu_);
    resumed_ = true;
    cv_.notify_all();
  }
  bool wait_done() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; });
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    // A failed accept still reports completion, so that waiting tests are released.
    if (c < 0) return finish();
    connected_ = true;
    std::string head;
    char buf[65536];
    uint64_t length = 0;
    bool body_started = false;
    for (;;) {
      // Checked before the length test, so a threshold equal to the full body size still pauses,
      // ahead of the reply. One read can bring up to 65536 bytes, so the count may already be past
      // the threshold.
      if (body_started && received_ >= pause_after_) {
        std::unique_lock lock(mu_);
        paused_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return resumed_; });
        // Raises the threshold out of reach so that the pause happens once.
        pause_after_ = UINT64_MAX;
      }
      // Without a Content-Length header the length stays 0 and reading ends after the head.
      if (body_started && received_ >= length) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!body_started) {
        head.append(buf, static_cast<size_t>(n));
        const auto end = head.find("\r\n\r\n");
        // The head can arrive in pieces, so the search covers everything gathered so far and finds
        // a terminator split across two reads.
        if (end == std::string::npos) continue;
        body_started = true;
        const auto cl = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoull stops at the carriage return after
        // the digits. The search is case-sensitive, so the client must spell the header this way.
        if (cl != std::string::npos) length = std::stoull(head.substr(cl + 16));
        // Bytes after the blank line already belong to the body. With 300 bytes read and the
        // terminator at 196, 300 - 196 - 4 gives 100.
        received_ += head.size() - end - 4;
        head.resize(end + 4);
      } else {
        received_ += static_cast<uint64_t>(n);
      }
    }
    (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (hold_open_) {
      std::unique_lock lock(mu_);
      // finish() comes after this wait, so with hold_open set wait_done() cannot succeed until the
      // server is being destroyed.
      cv_.wait(lock, [&] { return closing_; });
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
    finish();
  }
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::string reply_;
  // After construction only the serving thread touches this, so it needs no lock.
  uint64_t pause_after_;
  bool hold_open_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because tests read the count without the mutex while the serving thread adds to it.
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> connected_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // All four flags are guarded by mu_ and announced through cv_, so each wait checks its own
  // condition after waking.
  bool paused_ = false, resumed_ = false, done_ = false, closing_ = false;
  std::thread thread_;
};

// The length is taken from the body, so "{}" announces 2 bytes. A SinkServer with hold_open set
// keeps the connection open despite the close header.
inline std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace cloud_speech_test
