/*
 * Runs whole live sessions against a child-process speech service, or against a wire object in
 * memory, and checks what was published, what reached the service and what the run records say.
 * The fixture writes a recording and queues the same samples as commands; run() connects the
 * session's ports to that queue, to the shared stop deadline and to a log of publications. The
 * saved file and the queue have to agree, because a finished session is proved against the
 * recording. Within a test the queue, the hand-out counter, the cancel flag and the deadline carry
 * over from one run to the next, so loops reset what they depend on. The peer's report is read
 * after the session has returned, since it comes once the connection has ended.
 */
#include "cloud_speech/live_session.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "cloud_speech/authorize.h"
#include "cloud_speech/file_send.h"
#include "cloud_speech/listen.h"
#include "core/process.h"
#include "core/wav_reader.h"
#include "listen_peer.h"
#include "speech_fixture.h"
#include "testing/test_ca.h"

namespace cloud_asr {
namespace {

using namespace std::chrono_literals;
using vtest::json;

using cloud_speech_test::ListenPeer;

// Gives the same samples on each call, so the recording and the streamed audio can be compared
// exactly. The tone assumes 48000 samples a second.
std::vector<int16_t> speech_like_samples(size_t count) {
  std::vector<int16_t> out(count);
  uint32_t noise = 12345;
  for (size_t i = 0; i < count; ++i) {
    // Unsigned overflow wraps by definition, which keeps the sequence the same on each platform.
    noise = noise * 1103515245u + 12345u;
    const double tone = 9000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 48000.0);
    // The noise term lies between -1000 and 999 and the tone within 9000 either way, so the sum
    // stays under 10000 in size and the cast to 16 bits cannot overflow.
    out[i] = static_cast<int16_t>(tone + static_cast<double>((noise >> 16) % 2000) - 1000.0);
  }
  return out;
}

// As filled by run(), `statuses` and `published` have one entry per publication at matching
// positions, and `last` repeats the final snapshot. With no publication `last` stays null, which
// is why tests check is_object() before looking inside.
struct SessionOutcome {
  core::Status status;
  std::vector<std::string> statuses;
  Value last;
  std::vector<Value> published;  // every snapshot, in order
};

class LiveSession : public ::testing::Test, public cloud_speech_test::SpeechWorkspace {
 protected:
  void SetUp() override {
    // The folder name has to match the session id "s1" that run() passes.
    folder_ = dir.path() / "uploads" / "s1";
    std::filesystem::create_directories(folder_);
  }
  // Writes `seconds` of audio as the saved recording and queues it as 100 ms commands then Stop.
  void prepare_audio(double seconds) {
    samples_ = speech_like_samples(static_cast<size_t>(seconds * 48000));
    // The file holds the 16-bit samples themselves, the reference for the comparison with the
    // stream.
    write_file(folder_ / "recording.wav", core::pcm16_wav_bytes(48000, 1, samples_));
    // At 48000 Hz, 4800 samples are 100 ms, so 0.5 s becomes five commands. A length that is no
    // multiple of 4800 ends with a shorter command.
    for (size_t at = 0; at < samples_.size(); at += 4800) {
      LiveAudioCommand c;
      // A float holds a 16-bit value divided by 32768 exactly, so the conversion loses nothing and
      // the session can recover the samples that are in the file.
      for (size_t i = at; i < std::min(samples_.size(), at + 4800); ++i) c.samples.push_back(samples_[i] / 32768.0f);
      commands_.push_back(std::move(c));
    }
    // Commands are appended, so a test that prepares audio twice has to clear the queue in
    // between; otherwise leftovers are streamed that the new recording lacks.
    commands_.push_back({LiveAudioCommand::Kind::Stop, {}});
  }
  Value live_destination(const std::string& base_url) {
    configure_connection(base_url);
    authorize_automatic("transcription_live", true);
    auto record = authorize_live_session(*writer, Value::object(), "en");
    // Aborts because the ASSERT macros need a function that returns void.
    if (!record || !*record) std::abort();
    return **record;
  }
  // `clock` is the time the session sees. Passing the same manual clock as `advance` lets audio
  // time pass without waiting; without it a manual clock stands still during the run.
  SessionOutcome run(const Value& destination, const core::Clock& clock = core::real_clock(),
                     const core::ManualClock* advance = nullptr) {
    SessionOutcome out;
    LiveSessionInput in;
    in.writer = writer.get();
    in.session_id = "s1";
    in.session_path = folder_ / "live-transcript.json";
    in.cancelled = &cancelled_;
    in.destination = destination;
    in.clock = &clock;
    in.ports.receive = [&](LiveAudioCommand& c) {
      // The counter is compared before it is raised: an index of 10 fires on the eleventh call,
      // after ten commands or 1 s of audio. Blocking in the hook holds the session inside this
      // call. Polls that find the queue empty count too.
      if (handed_out_++ == pause_before_command_ && on_pause_) on_pause_();
      // Empty means nothing is there yet and the session goes on; an input that has ended answers
      // Closed instead.
      if (commands_.empty()) return LivePoll::Empty;
      c = std::move(commands_.front());
      commands_.pop_front();
      // A samples command stands for 100 ms of audio, so time moves by that much; Pause and Stop
      // take no time.
      if (advance && c.kind == LiveAudioCommand::Kind::Samples) advance->advance(100ms);
      return LivePoll::Command;
    };
    in.ports.publish = [&](const Value& snapshot, std::string_view status) -> core::Status {
      out.statuses.emplace_back(status);
      // Cancelling from inside a publication guarantees that at least one snapshot was logged
      // before the session sees the flag.
      if (cancel_on_publish_) cancelled_ = true;
      out.last = snapshot;
      out.published.push_back(snapshot);
      return {};
    };
    // Both deadline ports work on `completion_` and on the session's clock, so a deadline armed
    // before run() binds the session as well.
    in.ports.arm_stop_deadline = [&] { release_session_lock(completion_, clock); };
    in.ports.stop_deadline_remaining = [&] { return stop_deadline_remaining(completion_, clock); };
    // The ports hold references to `out` and `clock`, so they must not be called after this
    // returns.
    out.status = run_live_session(in);
    return out;
  }
  std::string plain_url(const ListenPeer& peer) const { return "http://127.0.0.1:" + std::to_string(peer.port()); }

  std::filesystem::path folder_;
  // Kept after queueing so that a test can save a recording that differs from what is streamed.
  std::vector<int16_t> samples_;
  std::deque<LiveAudioCommand> commands_;
  // Nothing in the fixture sets this back to false, so a run that cancels has to be the last one
  // in its test.
  std::atomic<bool> cancelled_{false};
  bool cancel_on_publish_ = false;
  // Runs once, before the command of this index is handed out.
  size_t handed_out_ = 0;
  // SIZE_MAX is never reached by the counter, so by default there is no pause.
  size_t pause_before_command_ = SIZE_MAX;
  std::function<void()> on_pause_;
  // Arming works once, so a deadline armed in one run still holds in the next run of the same test
  // unless `deadline` is reset.
  LiveCompletion completion_;
};

TEST_F(LiveSession, TenSecondsStreamAsHundredFramesAndEndComplete) {
  ListenPeer peer;
  prepare_audio(10.0);
  core::ManualClock clock;
  // The clock moves with the audio: ten seconds of session time pass as fast as the commands are
  // taken.
  const SessionOutcome out = run(live_destination(plain_url(peer)), clock, &clock);
  ASSERT_TRUE(out.status) << out.status.error().message;
  const Value report = peer.report();
  EXPECT_EQ(report["frames"], 100);
  // 4800 samples of two bytes make 9600 bytes.
  for (const auto& size : report["frame_sizes"]) EXPECT_EQ(size, 9600);
  EXPECT_EQ(report["authorization"], "Token secret-key-123");
  EXPECT_NE(report["target"].get<std::string>().find("/listen?model=nova-3"), std::string::npos);
  EXPECT_NE(report["target"].get<std::string>().find("encoding=linear16&sample_rate=48000"), std::string::npos);
  // Audio does not count as keep-alive: 10 s of it carries a "KeepAlive" every 3 s.
  const auto& texts = report["texts"];
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "CloseStream");
  // In ten seconds a 3 s interval falls due at 3, 6 and 9 s, hence three.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "KeepAlive"), 3);

  ASSERT_FALSE(out.statuses.empty());
  EXPECT_EQ(out.statuses.back(), "finished");
  const Value& result = out.last;
  EXPECT_EQ(result["complete"], true);
  // One segment for each second of audio; ids count up from 0, so the one at index 3 has id 3.
  EXPECT_EQ(result["segments"].size(), 10u);
  EXPECT_EQ(result["segments"][3]["id"], 3);
  // The stray Metadata sent while audio flowed did not count; the terminal one did.
  EXPECT_DOUBLE_EQ(result["coverage"]["processed_seconds"].get<double>(), 10.0);
  EXPECT_EQ(result["coverage"]["proof"], "terminal-metadata-and-clean-close");
  // The published target goes into the transcript, so it must not carry the reference to the
  // stored key.
  EXPECT_FALSE(result["target"].contains("key_ref"));
  const auto runs_now = runs("s1");
  ASSERT_EQ(runs_now.size(), 1u);
  EXPECT_EQ(runs_now[0]["status"], "complete");
  // Counts audio frames alone: the "KeepAlive" and "CloseStream" texts also went out, yet the
  // number equals the 100 frames.
  EXPECT_EQ(runs_now[0]["send_attempts"], 100);
  EXPECT_EQ(runs_now[0]["transmission"], "sent");
  // Searches the whole serialized target, so the key would be found under any field name.
  EXPECT_EQ(runs_now[0]["target"].dump().find("secret-key-123"), std::string::npos);
}

// Each publication holds every final so far, in order and as first published, then only the
// interims of the latest result: a final takes its interim's place. The service sends each final
// with the next interim, so an interim shows however many messages a pass takes in.
TEST_F(LiveSession, EachPublicationHoldsTheFinalsSoFarThenTheLatestInterims) {
  ListenPeer peer({"--mode", "lagging-finals"});
  prepare_audio(6.0);
  core::ManualClock clock;
  const SessionOutcome out = run(live_destination(plain_url(peer)), clock, &clock);
  ASSERT_TRUE(out.status) << out.status.error().message;
  Value finals = Value::array();
  bool saw_interim = false;
  // Leaves out the last publication, the finished result, which is checked after the loop. Writing
  // `n + 1 <` instead of `size() - 1` avoids an unsigned wrap when nothing was published.
  for (size_t n = 0; n + 1 < out.published.size(); ++n) {
    const Value& segments = out.published[n]["segments"];
    ASSERT_TRUE(segments.is_array()) << n;
    // `f` becomes the number of leading finals; a segment without the flag counts as final.
    size_t f = 0;
    while (f < segments.size() && segments[f].value("finalized", true)) ++f;
    // Has to stop the test on failure, because the next loop indexes `segments` up to the old
    // number of finals.
    ASSERT_GE(f, finals.size()) << "publication " << n << " lost a final";
    for (size_t i = 0; i < finals.size(); ++i) EXPECT_EQ(segments[i], finals[i]) << "publication " << n;
    // `f` stopped at the first interim, so a final found after it would be out of place.
    for (size_t i = f; i < segments.size(); ++i) EXPECT_EQ(segments[i]["finalized"], false) << "publication " << n;
    saw_interim = saw_interim || f < segments.size();
    // The finals of this publication become the measure for the next one. Comparing neighbours is
    // enough: if no step changes an earlier final, each still reads as it was first published.
    finals = Value::array();
    for (size_t i = 0; i < f; ++i) finals.push_back(segments[i]);
  }
  EXPECT_TRUE(saw_interim);
  EXPECT_GE(finals.size(), 5u);
  EXPECT_EQ(out.statuses.back(), "finished");
  // Equal sizes mean that the finished result dropped the last interims and no final went missing.
  EXPECT_EQ(out.published.back()["segments"].size(), finals.size()) << "the result holds the finals alone";
}

TEST_F(LiveSession, ServiceEndingsLeaveThePartialTranscript) {
  struct Case {
    const char* mode;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"close-early", kLiveUnacknowledged},
      {"close-1011", kLiveAbnormalClose},
      {"error", "The live audio service reported a failure; captured audio was retained"},
      {"no-metadata", kLiveNoMetadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A failed session leaves commands unread; kept, they would be streamed ahead of the next
    // recording.
    commands_.clear();
    ListenPeer peer({"--mode", c.mode});
    prepare_audio(3.0);
    // Uses the real clock, so the time limits in these endings run in real time.
    const SessionOutcome out = run(live_destination(plain_url(peer)));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, c.error);
    (void)peer.report();
    // Keeping a partial transcript must not make the run count as complete.
    EXPECT_NE(runs("s1").front()["status"], "complete");
  }
}

// Results and the close that follows them at once are read in one pass: the kept partial
// transcript still holds those results.
TEST_F(LiveSession, ResultsTakenInBeforeAnEarlyCloseArePublished) {
  ListenPeer peer({"--mode", "results-then-close"});
  prepare_audio(3.0);
  // After the first second's audio the input holds the session back while the service answers and
  // sends its close (which waits for the session's reply), so both are waiting at the next read.
  pause_before_command_ = 10;
  // The hook runs in the session's own receive call, so the session cannot read from the wire
  // while this sleeps.
  on_pause_ = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  const SessionOutcome out = run(live_destination(plain_url(peer)));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message, kLiveUnacknowledged);
  // Confirms that the peer really took the intended path, with its results sent before the close.
  EXPECT_EQ(peer.report()["ended"], "closed-after-results");
  ASSERT_TRUE(out.last.is_object());
  ASSERT_TRUE(out.last["segments"].is_array());
  EXPECT_EQ(out.last["segments"].size(), 1u);
}

// A message that ends the session loses nothing taken in before it, even when they arrived
// together, and takes in nothing of its own (a refused final keeps none of its words).
TEST_F(LiveSession, ResultsBeforeAFailingMessageArePublished) {
  struct Case {
    const char* mode;
    std::string_view error;
  };
  // The failures come from different depths: a message that is no event, an error event, a final
  // whose words do not parse, and a final that parses but overlaps the one before it.
  const std::vector<Case> cases = {
      {"results-then-garbage", "Invalid live audio service event"},
      {"results-then-error", "The live audio service reported a failure; captured audio was retained"},
      {"results-then-bad-start", "The audio service returned invalid start"},
      {"results-then-overlap", "Final live transcript intervals overlap unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    commands_.clear();
    // The counter would otherwise start past 10 in the second case and the pause would never fire.
    handed_out_ = 0;
    ListenPeer peer({"--mode", c.mode});
    prepare_audio(3.0);
    // The first second's answers and the failing message all wait at the same read.
    pause_before_command_ = 10;
    bool answered = false;
    // Waits for the peer's own announcement, not for a fixed time. The result is checked later, so
    // a peer that stayed silent fails the test instead of quietly skipping the situation.
    on_pause_ = [&] { answered = peer.wait_for_line("ANSWERED"); };
    const SessionOutcome out = run(live_destination(plain_url(peer)));
    EXPECT_TRUE(answered);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, c.error);
    ASSERT_TRUE(out.last.is_object());
    ASSERT_TRUE(out.last["segments"].is_array());
    // The one segment is the first second's "Hello". A second one would mean that words of the
    // refused message got in.
    ASSERT_EQ(out.last["segments"].size(), 1u);
    EXPECT_EQ(out.last["segments"][0]["finalized"], true);
    EXPECT_EQ(out.last["segments"][0]["text"], "Hello");
    (void)peer.report();
  }
  pause_before_command_ = SIZE_MAX;
  // The hook refers to the loop's `peer` and `answered`, which no longer exist here.
  on_pause_ = nullptr;
}

// A service address without a port connects to the scheme's default one.
TEST(LiveWireAddress, AnAddressConnectsToItsPortOrTheSchemesDefault) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
    std::string host_header;
    std::string target;
  };
  // `host` is what gets connected to, so IPv6 loses its brackets there, while the header keeps
  // them. The header names a port only when the address did: 443 and 80 are filled in for
  // connecting but not shown. The scheme is matched without regard to case.
  const std::vector<Case> cases = {
      {"wss://api.example.test/v1/listen?model=nova-3", "api.example.test", 443, "api.example.test",
       "/v1/listen?model=nova-3"},
      {"ws://127.0.0.1/listen", "127.0.0.1", 80, "127.0.0.1", "/listen"},
      {"WSS://host.example.test:8443/listen", "host.example.test", 8443, "host.example.test:8443", "/listen"},
      {"ws://[::1]:9000/listen?a=1", "::1", 9000, "[::1]:9000", "/listen?a=1"},
      {"wss://[::1]/listen", "::1", 443, "[::1]", "/listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto a = live_wire_address(c.url);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->host_header, c.host_header);
    EXPECT_EQ(a->target, c.target);
  }
  const auto no_host = live_wire_address("wss://:8443/listen");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message, "Audio host is missing");
  // The host is fine here; an unknown scheme has no default port to fall back on.
  const auto no_default = live_wire_address("gopherish://host.example.test/listen");
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().message, "Audio port is missing");
}

// A connection whose address names no port goes to the default one: on this machine nothing
// listens there, so the session gets as far as connecting.
TEST_F(LiveSession, AServiceAddressWithoutAPortIsConnectedOnTheDefaultPort) {
  for (const char* base : {"http://127.0.0.1", "https://127.0.0.1"}) {
    SCOPED_TRACE(base);
    commands_.clear();
    prepare_audio(0.5);
    const SessionOutcome out = run(live_destination(base));
    ASSERT_FALSE(out.status);
    const std::string& message = out.status.error().message;
    // Either message shows that a port was chosen, since "Audio port is missing" would come
    // earlier. The handshake text covers a machine where something does answer on that port.
    EXPECT_TRUE(message == "Audio connection failed" || message == kHandshakeFailed) << message;
  }
}

// The steps before the request is written, in their order: host, port, connection, then the
// address as a WebSocket request, then the key.
TEST(LiveWireOpen, AddressConnectionAndKeyAreCheckedInTurn) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);  // accepts into its backlog, never answers
  const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);   // bound, never listening
  ASSERT_GE(listening, 0);
  ASSERT_GE(refusing, 0);
  // Binding with port 0 lets the system pick a free one, which getsockname then reads back.
  // Failure is an empty string, checked by the caller, because ASSERT cannot be used in a function
  // that returns a value.
  auto bound_port = [](int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string();
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string();
    return std::to_string(ntohs(addr.sin_port));
  };
  const std::string open_port = bound_port(listening);
  const std::string closed_port = bound_port(refusing);
  ASSERT_FALSE(open_port.empty());
  ASSERT_FALSE(closed_port.empty());
  // The system completes connections into the backlog without an accept(), so the connecting step
  // succeeds although nobody serves the socket.
  ASSERT_EQ(::listen(listening, 8), 0);
  struct Case {
    std::string url;
    std::string key;
    std::string_view error;
  };
  // Several rows hold two faults, and the one reported shows the order. An http address on the
  // closed port fails on the connection, so connecting comes before the scheme check; an http
  // address with a bad key fails on the address, so the key comes last.
  const std::vector<Case> cases = {
      {"ws://:" + open_port + "/listen", "k", "Audio host is missing"},
      {"not an address", "k", "Audio host is missing"},
      {"http://127.0.0.1:" + closed_port + "/listen", "k", "Audio connection failed"},
      {"http://127.0.0.1:" + open_port + "/listen", "k", "Invalid audio WebSocket address"},
      {"http://127.0.0.1:" + open_port + "/listen", "bad\nkey", "Invalid audio WebSocket address"},
      {"ws://127.0.0.1:" + open_port + "/listen", "bad\nkey", "Invalid stored audio key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto wire = open_live_wire(c.url, c.key);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().message, c.error);
  }
  ::close(listening);
  ::close(refusing);
}

// A service that never finishes after "CloseStream" is given 7 s; a Stop deadline another party
// armed and that has passed ends the session at its next step.
TEST_F(LiveSession, TheDrainWindowAndTheSharedStopDeadlineBoundTheEnd) {
  {
    ListenPeer peer({"--mode", "no-close"});
    prepare_audio(1.0);
    const auto t0 = std::chrono::steady_clock::now();
    const SessionOutcome out = run(live_destination(plain_url(peer)));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, kLiveDrainTimeout);
    // Only a lower bound is checked, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 7s);
    (void)peer.report();
  }
  {
    ListenPeer peer;
    commands_.clear();
    prepare_audio(1.0);
    core::ManualClock clock;
    // The session in the first block may have armed this state already, and a second arming would
    // change nothing; the reset makes the next line count.
    completion_.deadline.reset();  // a completion state of its own, armed by someone else
    release_session_lock(completion_, clock);
    // The full 20 s of the deadline are used up before the session starts. The clock is not passed
    // as `advance`, so it stays at that moment.
    clock.advance(20s);
    const SessionOutcome out = run(live_destination(plain_url(peer)), clock);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, kStopDeadlinePassed);
    (void)peer.report();
  }
}

TEST_F(LiveSession, SavedAudioDifferingInOneSampleFailsTheProof) {
  ListenPeer peer;
  prepare_audio(2.0);
  std::vector<int16_t> changed = samples_;
  // Sample 48000 lies one second in, where the tone is back near zero, so adding 1 cannot
  // overflow.
  changed[48000] = static_cast<int16_t>(changed[48000] + 1);
  // Replaces the file after the commands were queued: the stream keeps the original samples, and
  // the two differ by one step in a single value.
  write_file(folder_ / "recording.wav", core::pcm16_wav_bytes(48000, 1, changed));
  const SessionOutcome out = run(live_destination(plain_url(peer)));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message, kLiveStreamDiffers);
  (void)peer.report();
}

TEST_F(LiveSession, PauseSendsFinalizeAndDrainsPaused) {
  ListenPeer peer;
  prepare_audio(2.0);
  // Index 10 puts the first pause after ten 100 ms commands, at 1 s.
  commands_.insert(commands_.begin() + 10, {LiveAudioCommand::Kind::Pause, {}});
  // One before the end, so the pause comes after all audio but ahead of Stop. The position is
  // taken afresh because inserting into a deque invalidates its iterators.
  commands_.insert(commands_.end() - 1, {LiveAudioCommand::Kind::Pause, {}});
  const SessionOutcome out = run(live_destination(plain_url(peer)));
  ASSERT_TRUE(out.status) << out.status.error().message;
  const Value report = peer.report();
  EXPECT_EQ(std::count(report["texts"].begin(), report["texts"].end(), "Finalize"), 2);
  EXPECT_NE(std::find(out.statuses.begin(), out.statuses.end(), "paused"), out.statuses.end());
}

TEST_F(LiveSession, CancelAndClosedInputEndTheSession) {
  {
    ListenPeer peer;
    prepare_audio(1.0);
    commands_.pop_back();  // no Stop: the input ends
    const Value destination = live_destination(plain_url(peer));
    // Built by hand because the receive port in run() answers Empty on a drained queue, and this
    // case needs Closed.
    LiveSessionInput in;
    bool drained = false;
    in.writer = writer.get();
    in.session_id = "s1";
    in.session_path = folder_ / "live-transcript.json";
    in.cancelled = &cancelled_;
    in.destination = destination;
    in.ports.receive = [&](LiveAudioCommand& c) {
      if (commands_.empty()) {
        drained = true;
        return LivePoll::Closed;
      }
      c = std::move(commands_.front());
      commands_.pop_front();
      return LivePoll::Command;
    };
    in.ports.publish = [](const Value&, std::string_view) -> core::Status { return {}; };
    in.ports.arm_stop_deadline = [&] { release_session_lock(completion_, core::real_clock()); };
    in.ports.stop_deadline_remaining = [&] { return stop_deadline_remaining(completion_, core::real_clock()); };
    auto status = run_live_session(in);
    ASSERT_FALSE(status);
    // Shows that the session took in all queued audio before it met the end of the input.
    EXPECT_TRUE(drained);
    EXPECT_EQ(status.error().message, kLiveInputEnded);
    (void)peer.report();
  }
  {
    ListenPeer peer;
    commands_.clear();
    prepare_audio(3.0);
    cancel_on_publish_ = true;  // the recording abandons the session while audio flows
    const SessionOutcome out = run(live_destination(plain_url(peer)));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, kLiveCancelledCharges);
    EXPECT_FALSE(out.statuses.empty());
    (void)peer.report();
  }
}

// wss: the key goes out only to a peer whose certificate verifies for the address's host.
TEST_F(LiveSession, TlsPeerIsVerifiedBeforeTheKeyIsSent) {
  vtest::TestCa ca;
  const std::vector<std::string> tls = {"--tls", ca.server_cert_file().string(), ca.server_key_file().string()};
  struct Case {
    const char* name;
    bool trust;
    std::string bind;
    bool ok;
  };
  // The peer presents the same certificate in all three rows. The second leaves its authority out
  // of the trusted ones; the third keeps the trust but reaches the peer under another address, so
  // the host check has to fail.
  const std::vector<Case> cases = {
      {"trusted", true, "127.0.0.1", true},
      {"self-signed", false, "127.0.0.1", false},
      {"wrong host", true, "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    set_extra_ca_file(c.trust ? ca.ca_file().string() : "");
    std::vector<std::string> args = tls;
    args.insert(args.end(), {"--bind", c.bind});
    ListenPeer peer(args);
    prepare_audio(1.0);
    const SessionOutcome out = run(live_destination("https://" + c.bind + ":" + std::to_string(peer.port())));
    // Read before the branches, as both the accepted and the refused connection are judged by what
    // the peer saw.
    const Value report = peer.report();
    if (c.ok) {
      ASSERT_TRUE(out.status) << out.status.error().message;
      EXPECT_EQ(report["authorization"], "Token secret-key-123");
    } else {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().message, kHandshakeFailed);
      // An empty value means the request with the key was never received.
      EXPECT_EQ(report["authorization"], "");
      EXPECT_EQ(report["tls_failed"], true);
    }
  }
  set_extra_ca_file("");
}

// The connection comes before the request is built: a key that is no header value is only
// refused once a service answered, and never reaches it.
TEST_F(LiveSession, TheConnectionIsTriedBeforeTheStoredKeyIsRefused) {
  const int unused = ::socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: connects are refused
  ASSERT_GE(unused, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The socket stays open until the end of the test, which keeps the port from being given to
  // another program that might listen on it.
  ASSERT_EQ(::getsockname(unused, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    const char* name;
    bool peer;
    std::string key;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"bad key, nobody listening", false, "bad\nkey", "Audio connection failed"},
      {"bad key, service listening", true, "bad\nkey", "Invalid stored audio key"},
      {"control byte, service listening", true, std::string("key\x7f"), "Invalid stored audio key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    prepare_audio(0.5);
    // Optional, so the row without a service starts no child process.
    std::optional<ListenPeer> peer;
    if (c.peer) peer.emplace();
    const Value destination = live_destination(peer ? plain_url(*peer) : closed_url);
    // Replaces the key after the destination was authorized, so the refusal comes from opening the
    // connection. It also shows that the session uses the key stored at the time it runs.
    cloud_ai::store_connection_key("conn-c", c.key).value();
    const SessionOutcome out = run(destination);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, c.error);
    if (peer) {
      const Value report = peer->report();
      EXPECT_EQ(report["authorization"], "");
      EXPECT_EQ(report["frames"], 0);
    }
  }
  ::close(unused);
}

// A wire that refuses the chosen time-out and counts what would have gone out.
class RefusingWire final : public LiveWire {
 public:
  // `sent` belongs to the test and has to outlive the wire.
  RefusingWire(bool refuse_write, bool refuse_read, int* sent)
      : refuse_write_(refuse_write), refuse_read_(refuse_read), sent_(sent) {}
  bool set_write_timeout(std::chrono::nanoseconds) override { return !refuse_write_; }
  bool set_read_timeout(std::chrono::nanoseconds) override { return !refuse_read_; }
  // Reports success while counting, so a session that went on after a refused time-out would not
  // stop here and would show up in the count.
  bool send_binary(std::string_view) override { return ++*sent_ > 0; }
  bool send_text(std::string_view) override { return ++*sent_ > 0; }
  WireEvent read(bool) override { return {}; }

 private:
  bool refuse_write_, refuse_read_;
  int* sent_;
};

TEST_F(LiveSession, RefusedStreamTimeOutsEndTheSessionBeforeAnyAudio) {
  struct Case {
    bool refuse_write, refuse_read;
    std::string_view message;
  };
  const Value destination = live_destination("http://127.0.0.1:9");
  // The row that refuses both expects the write message, so the write time-out comes first.
  for (const Case& c : {Case{true, false, kBoundWritesFailed}, Case{false, true, kBoundReadsFailed},
                        Case{true, true, kBoundWritesFailed}}) {
    prepare_audio(0.5);
    int sent = 0;
    SessionOutcome out;
    {
      LiveSessionInput in;
      in.writer = writer.get();
      in.session_id = "s1";
      in.session_path = folder_ / "live-transcript.json";
      in.cancelled = &cancelled_;
      in.destination = destination;
      in.ports.receive = [&](LiveAudioCommand& cmd) {
        if (commands_.empty()) return LivePoll::Empty;
        cmd = std::move(commands_.front());
        commands_.pop_front();
        return LivePoll::Command;
      };
      in.ports.publish = [&](const Value&, std::string_view status) -> core::Status {
        out.statuses.emplace_back(status);
        return {};
      };
      in.ports.arm_stop_deadline = [&] { release_session_lock(completion_, core::real_clock()); };
      in.ports.stop_deadline_remaining = [&] { return stop_deadline_remaining(completion_, core::real_clock()); };
      // Takes the place of the real connection: address and key are ignored, and nothing contacts
      // the port in the destination.
      in.open_wire = [&](const std::string&, std::string_view) -> core::Result<std::unique_ptr<LiveWire>> {
        return std::unique_ptr<LiveWire>(std::make_unique<RefusingWire>(c.refuse_write, c.refuse_read, &sent));
      };
      out.status = run_live_session(in);
    }
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, c.message);
    // Text messages count as well as audio, so not even a control message went out.
    EXPECT_EQ(sent, 0);
    // The session ended without draining the queue; the next row prepares its own audio.
    commands_.clear();
  }
}

TEST(LiveStopDeadline, ArmsOnceAndBoundsTheStream) {
  core::ManualClock clock;
  LiveCompletion completion;
  // Three outcomes are kept apart: success with an empty value when nothing is armed, success with
  // the time left, and an error once the deadline has passed.
  auto none = stop_deadline_remaining(completion, clock);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  release_session_lock(completion, clock);
  clock.advance(5s);
  release_session_lock(completion, clock);  // the first arming stays
  auto left = stop_deadline_remaining(completion, clock);
  ASSERT_TRUE(left && *left);
  // 20 s from the first arming less the 5 s gone; had the second call armed again, 20 s would be
  // left.
  EXPECT_EQ(**left, 15s);

  // Each time-out is the smaller of its usual limit, 5 s for writes and 100 ms for reads, and the
  // time left. With 2500 ms left only the write shrinks; with 40 ms both do, so that no single
  // call outlasts the deadline.
  const StreamTimeouts unarmed = stream_timeouts_for(std::nullopt);
  EXPECT_EQ(unarmed.write, 5s);
  EXPECT_EQ(unarmed.read, 100ms);
  const StreamTimeouts some = stream_timeouts_for(2500ms);
  EXPECT_EQ(some.write, 2500ms);
  EXPECT_EQ(some.read, 100ms);
  const StreamTimeouts little = stream_timeouts_for(40ms);
  EXPECT_EQ(little.write, 40ms);
  EXPECT_EQ(little.read, 40ms);

  // This lands exactly on the deadline: 5 s and 15 s make 20 s, and zero time left already counts
  // as passed.
  clock.advance(15s);
  auto passed = stop_deadline_remaining(completion, clock);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message, kStopDeadlinePassed);
}

}  // namespace
}  // namespace cloud_asr
