// The recorder Bluetooth bridge of the shipped library against a fake BlueZ of our own on a private
// dbus-daemon, which the library reaches as its system bus.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "vesperlyn_capture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kDevice = "/org/bluez/hci0/dev_AA_00_00_00_00_01";

struct Event {
  uint64_t handle, request, session;
  int32_t kind;
  std::string data;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Event> g_events;  // guarded by g_mu
std::atomic<int32_t> g_accept{1};

int32_t on_event(uint64_t handle, uint64_t request, uint64_t session, int32_t kind, const uint8_t* data, intptr_t len) {
  std::lock_guard lock(g_mu);
  g_events.push_back({handle, request, session, kind, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  g_cv.notify_all();
  return g_accept.load();
}

// The bridge's log lines, taken from the desktop log before they go out as usual.
std::vector<std::string> g_log_lines;  // guarded by g_mu

GLogWriterOutput keep_log_line(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  bool ours = false;
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const std::string key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    const std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN" && text == "com.vesperlyn.recorder") ours = true;
    if (key == "MESSAGE") message = text;
  }
  if (ours) {
    std::lock_guard lock(g_mu);
    g_log_lines.push_back(message);
    g_cv.notify_all();
  }
  return g_log_writer_default(level, fields, n, data);
}

const bool g_log_kept = [] {
  g_log_set_writer_func(keep_log_line, nullptr, nullptr);
  return true;
}();

class Bluetooth : public ::testing::Test {
 protected:
  void start(const char* mode) {
    core::process::SpawnOptions bus;
    bus.program = "/usr/bin/dbus-daemon";
    bus.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (dir_.path() / "bus").string()};
    bus.env = {"PATH=/usr/bin:/bin"};
    bus.stderr_mode = core::process::Stdio::Null;
    auto daemon = core::process::Child::spawn(bus);
    ASSERT_TRUE(daemon.has_value());
    daemon_ = std::make_unique<core::process::Child>(std::move(*daemon));
    address_ = vtest::read_first_line(daemon_->stdout_fd());
    ASSERT_FALSE(address_.empty());
    core::process::SpawnOptions fake;
    fake.program = vtest::test_binary_path("fake_bluez");
    fake.args = {address_, mode};
    fake.env = {"PATH=/usr/bin:/bin"};
    auto f = core::process::Child::spawn(fake);
    ASSERT_TRUE(f.has_value());
    fake_ = std::make_unique<core::process::Child>(std::move(*f));
    ASSERT_EQ(vtest::read_first_line(fake_->stdout_fd()), "ready");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    GError* e = nullptr;
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    ASSERT_NE(control_, nullptr);
    {
      std::lock_guard lock(g_mu);
      g_events.clear();
    }
    g_accept = 1;
    ql_recorder_bluetooth_create(handle_, on_event);
  }
  void TearDown() override {
    ql_recorder_bluetooth_destroy(handle_);
    if (control_) g_object_unref(control_);
    if (fake_) (void)fake_->terminate(5s);
    if (daemon_) (void)daemon_->terminate(5s);
  }

  void send(uint64_t id, const json& request) {
    const std::string text = request.dump();
    ql_recorder_bluetooth_request(handle_, id, reinterpret_cast<const uint8_t*>(text.data()), static_cast<intptr_t>(text.size()));
  }
  // The first event matching `pred`, waiting up to a deadline (so a broken bridge fails, not hangs).
  template <class P>
  std::optional<Event> wait(P pred) {
    std::unique_lock lock(g_mu);
    std::optional<Event> found;
    g_cv.wait_for(lock, 20s, [&] {
      for (const auto& e : g_events)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  Event reply(uint64_t id) {
    auto e = wait([&](const Event& ev) { return ev.request == id && (ev.kind == 1 || ev.kind == 2); });
    EXPECT_TRUE(e.has_value()) << "no reply to " << id;
    return e.value_or(Event{0, id, 0, -1, ""});
  }
  json ok(uint64_t id, const json& request) {
    send(id, request);
    Event e = reply(id);
    EXPECT_EQ(e.kind, 1) << request.dump() << " -> " << e.data;
    return e.kind == 1 ? json::parse(e.data) : json();
  }
  std::string refused(uint64_t id, const json& request) {
    send(id, request);
    Event e = reply(id);
    EXPECT_EQ(e.kind, 2) << request.dump() << " -> " << e.data;
    return e.data;
  }
  std::vector<Event> events() {
    std::lock_guard lock(g_mu);
    return g_events;
  }
  void control(const char* method, GVariant* params = nullptr, GVariant** out = nullptr) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(control_, "org.bluez", "/test", "test.Control", method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &e);
    ASSERT_NE(r, nullptr) << (e ? e->message : "");
    if (out) {
      *out = r;
    } else {
      g_variant_unref(r);
    }
  }
  // Scans until the recorder candidates are in, and returns the one named `name`.
  json scan_for(const std::string& name) {
    EXPECT_TRUE(ok(next(), {{"op", "scanStart"}}).is_null());
    for (int i = 0; i < 200; ++i) {
      json c = ok(next(), {{"op", "candidates"}});
      for (const auto& x : c["candidates"])
        if (x["name"] == name) return x;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no candidate " << name;
    return {};
  }
  uint64_t connect(uint64_t token) {
    const json kvb = scan_for("KVB-1234");
    EXPECT_TRUE(ok(next(), {{"op", "connect"}, {"id", kvb["id"]}, {"session", token}}).is_null());
    return token;
  }
  uint64_t next() { return ++request_; }
  // Waits until the fake BlueZ holds `n` calls of the kind its control method `held` counts.
  void wait_held(const char* held, guint32 n) {
    for (int i = 0; i < 2000; ++i) {
      GVariant* out = nullptr;
      control(held, nullptr, &out);
      guint32 count = 0;
      g_variant_get(out, "(u)", &count);
      g_variant_unref(out);
      if (count == n) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "BlueZ never held " << n << " (" << held << ")";
  }
  void notify(const std::string& characteristic, const std::vector<uint8_t>& bytes) {
    control("Notify", g_variant_new("(o@ay)", (kDevice + characteristic).c_str(),
                                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1)));
  }

  vtest::TempDir dir_;
  std::unique_ptr<core::process::Child> daemon_, fake_;
  std::string address_;
  GDBusConnection* control_ = nullptr;
  uint64_t handle_ = 41;
  uint64_t request_ = 1000;
};

std::vector<uint8_t> frame(size_t payload, uint8_t kind = 1) {
  std::vector<uint8_t> f = {0x09, kind, 0x80, static_cast<uint8_t>(payload & 0xff), static_cast<uint8_t>(payload >> 8)};
  for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(i));
  return f;
}
std::string b64(const std::vector<uint8_t>& b) {
  gchar* t = g_base64_encode(b.data(), b.size());
  std::string s(t);
  g_free(t);
  return s;
}

TEST_F(Bluetooth, RequestsAreCheckedBeforeAnyRadioWork) {
  start("default");
  const json before = ok(1, {{"op", "candidates"}});
  EXPECT_EQ(before["candidates"], json::array());
  EXPECT_TRUE(before["error"].is_null());
  EXPECT_EQ(before["scan"]["radio_state"], -1);
  EXPECT_EQ(before["scan"]["native_scanning"], false);
  EXPECT_EQ(refused(2, json::array()), "Invalid Bluetooth bridge request");
  EXPECT_EQ(refused(3, {{"op", "fly"}}), "Unknown recorder Bluetooth operation");
  EXPECT_EQ(refused(4, {{"op", "write"}, {"session", 5}, {"command", "x"}}), "The recorder session has ended");
  EXPECT_EQ(refused(5, {{"op", "write"}, {"session", -1}, {"command", "x"}}), "The recorder session has ended");
  EXPECT_EQ(ok(6, {{"op", "connected"}, {"session", 5}}), false);
  EXPECT_TRUE(ok(7, {{"op", "dispose"}, {"session", 5}}).is_null());
  EXPECT_EQ(refused(8, {{"op", "connect"}, {"id", "00000000-0000-0000-0000-000000000000"}, {"session", 5}}),
            "Scan again and select a discovered recorder");
  // Malformed at the C level, or for a handle without a bridge: no callback at all.
  const std::string big(65537, ' ');
  ql_recorder_bluetooth_request(handle_, 9, reinterpret_cast<const uint8_t*>(big.data()), 65537);
  ql_recorder_bluetooth_request(handle_ + 1, 10, reinterpret_cast<const uint8_t*>("{}"), 2);
  send(0, {{"op", "fly"}});  // id 0 wants no answer
  ok(11, {{"op", "candidates"}});
  for (const auto& e : events()) EXPECT_TRUE(e.request != 9 && e.request != 10 && e.request != 0) << e.data;
}

TEST_F(Bluetooth, ScanTakesRecordersByNamePrefixOrServiceAndStoresMissingRssiAsNull) {
  start("default");
  EXPECT_TRUE(ok(next(), {{"op", "scanStart"}}).is_null());
  json c;
  for (int i = 0; i < 2000; ++i) {  // until the four advertisements are in
    c = ok(next(), {{"op", "candidates"}});
    if (c["scan"]["raw_callback_count"] >= 4) break;
    std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, json> by_name;
  for (const auto& x : c["candidates"]) by_name[x["name"]] = x;
  ASSERT_EQ(by_name.size(), 3u) << c.dump();
  EXPECT_EQ(by_name["KVB-1234"]["rssi"], -40);
  EXPECT_TRUE(by_name["kvb mini"]["rssi"].is_null());
  EXPECT_TRUE(by_name["Unnamed recorder"]["rssi"].is_null());  // reported as 127
  EXPECT_EQ(by_name["KVB-1234"]["id"].get<std::string>().size(), 36u);
  EXPECT_GE(c["scan"]["rejected_callback_count"], 1);  // the headphones
  EXPECT_EQ(c["scan"]["native_scanning"], true);
  EXPECT_TRUE(ok(next(), {{"op", "scanStop"}}).is_null());
  EXPECT_EQ(ok(next(), {{"op", "candidates"}})["candidates"].size(), 3u);
}

TEST_F(Bluetooth, ConnectAnswersOnlyAfterBothSubscriptions) {
  start("hold_notify");
  const json kvb = scan_for("KVB-1234");
  send(500, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 7}});
  // Connected, both subscriptions asked for and held by the recorder: not ready, and the connect
  // is still unanswered.
  for (int i = 0; i < 2000; ++i) {
    GVariant* held = nullptr;
    control("HeldNotify", nullptr, &held);
    guint32 n = 0;
    g_variant_get(held, "(u)", &n);
    g_variant_unref(held);
    if (n == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ok(501, {{"op", "connected"}, {"session", 7}}), false);
  EXPECT_EQ(refused(502, {{"op", "write"}, {"session", 7}, {"command", "x"}}), "The recorder is not connected");
  for (const auto& e : events()) EXPECT_NE(e.request, 500u);
  control("ReleaseNotify");
  EXPECT_EQ(reply(500).kind, 1);
  EXPECT_EQ(ok(503, {{"op", "connected"}, {"session", 7}}), true);
  EXPECT_EQ(refused(504, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 7}}),
            "Scan again and select a discovered recorder");
}

TEST_F(Bluetooth, TheScanLogsItsStateAndItsCancellation) {
  start("default");
  EXPECT_TRUE(ok(900, {{"op", "scanStart"}}).is_null());
  ql_recorder_bluetooth_cancel(handle_, 900);
  const auto logged = [](const std::string& prefix) {
    std::unique_lock lock(g_mu);
    std::string found;
    g_cv.wait_for(lock, 20s, [&] {
      for (const auto& line : g_log_lines)
        if (line.starts_with(prefix)) found = line;
      return !found.empty();
    });
    return found;
  };
  const std::string state = logged("scan state source=request request=900 ");
  EXPECT_TRUE(std::regex_match(state, std::regex("scan state source=request request=900 state=-?[0-9]+ authorization=3 assigned=1")))
      << state;
  EXPECT_EQ(logged("scan canceled request=900"), "scan canceled request=900 state=5 authorization=3");
  const auto seen = events();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Event& e) { return e.request == 900; }), 1)
      << "the cancelled scan gets no callback after its answer";
}

// A session logs its radio state when it starts and on every radio update, in the desktop log
// beside the scan's lines.
TEST_F(Bluetooth, TheSessionLogsItsConnectionStateAtItsStartAndOnEveryRadioUpdate) {
  start("default");
  const auto logged = [](const std::string& prefix) {
    std::unique_lock lock(g_mu);
    std::string found;
    g_cv.wait_for(lock, 20s, [&] {
      for (const auto& line : g_log_lines)
        if (line.starts_with(prefix)) found = line;
      return !found.empty();
    });
    return found;
  };
  const json kvb = scan_for("KVB-1234");
  send(700, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 17}});
  EXPECT_EQ(reply(700).kind, 1);
  EXPECT_EQ(logged("connection state source=request session=17 "),
            "connection state source=request session=17 state=5 authorization=3");
  control("PowerOff");
  EXPECT_EQ(logged("connection state source=delegate session=17 "),
            "connection state source=delegate session=17 state=4 authorization=3");
  auto off = wait([&](const Event& e) { return e.kind == 5 && e.data.starts_with("Bluetooth is turned off"); });
  EXPECT_TRUE(off.has_value());
}

TEST_F(Bluetooth, CancellingAWaitingConnectEndsTheSessionWithTheCancelText) {
  start("hold_notify");
  const json kvb = scan_for("KVB-1234");
  send(700, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 3}});
  ql_recorder_bluetooth_cancel(handle_, 700);
  const Event e = reply(700);
  EXPECT_EQ(e.kind, 2);
  EXPECT_EQ(e.data, "Recorder Bluetooth operation canceled or timed out");
  auto end = wait([](const Event& ev) { return ev.kind == 5 && ev.session == 3; });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->data, "Recorder Bluetooth operation canceled or timed out");
  // The ended session keeps its token until it is disposed of.
  EXPECT_EQ(refused(701, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 3}}), "Scan again and select a discovered recorder");
  EXPECT_TRUE(ok(702, {{"op", "dispose"}, {"session", 3}}).is_null());
}

// A listing that fails while the services are being found ends the session with its own reason,
// not as a device without the recorder service.
TEST_F(Bluetooth, AFailedObjectListingDuringDiscoveryEndsTheSessionWithItsError) {
  start("listing_fails");
  const json kvb = scan_for("KVB-1234");
  send(800, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 4}});
  const Event e = reply(800);
  EXPECT_EQ(e.kind, 2);
  EXPECT_EQ(e.data, "Recorder service discovery failed: Operation already in progress");
  auto end = wait([](const Event& ev) { return ev.kind == 5 && ev.session == 4; });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->data, "Recorder service discovery failed: Operation already in progress");
}

// The same when the listing fails as the OTA channel is opened: the services the session found
// stand, but the opening ends the session with the listing's reason, not as a missing channel.
TEST_F(Bluetooth, AFailedObjectListingWhileTheOtaChannelOpensEndsTheSessionWithItsError) {
  start("ota_listing_fails");
  const uint64_t s = connect(10);
  send(810, {{"op", "standardOtaOpen"}, {"session", s}});
  auto end = wait([s](const Event& ev) { return ev.kind == 5 && ev.session == s; });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->data, "Recorder service discovery failed: Operation already in progress");
}

// A caller that gives up while BlueZ is still connecting: the link BlueZ brings up afterwards is
// dropped again, unless a live session has the recorder by then.
TEST_F(Bluetooth, ALinkThatComesUpAfterTheSessionEndedIsDisconnected) {
  start("hold_connect");
  const auto linked = [&] {
    GVariant* out = nullptr;
    control("Linked", g_variant_new("(o)", kDevice.c_str()), &out);
    gboolean up = FALSE;
    g_variant_get(out, "(b)", &up);
    g_variant_unref(out);
    return up == TRUE;
  };
  const auto wait_unlinked = [&] {
    for (int i = 0; i < 2000 && linked(); ++i) std::this_thread::sleep_for(10ms);
    return !linked();
  };
  enum class GiveUp { Cancel, Dispose, Destroy };
  struct Case {
    const char* name;
    GiveUp how;
    uint64_t token;
  };
  // Destroy comes last: the bridge made afterwards scans afresh.
  const Case cases[] = {{"cancel", GiveUp::Cancel, 21}, {"dispose", GiveUp::Dispose, 22}, {"destroy", GiveUp::Destroy, 23}};
  json kvb = scan_for("KVB-1234");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = next();
    send(id, {{"op", "connect"}, {"id", kvb["id"]}, {"session", c.token}});
    wait_held("HeldConnect", 1);
    switch (c.how) {
      case GiveUp::Cancel:
        ql_recorder_bluetooth_cancel(handle_, id);
        EXPECT_EQ(reply(id).data, "Recorder Bluetooth operation canceled or timed out");
        break;
      case GiveUp::Dispose:
        EXPECT_TRUE(ok(next(), {{"op", "dispose"}, {"session", c.token}}).is_null());
        break;
      case GiveUp::Destroy:
        ql_recorder_bluetooth_destroy(handle_);
        ql_recorder_bluetooth_create(handle_, on_event);
        break;
    }
    (void)ok(next(), {{"op", "candidates"}});  // the give-up has run before BlueZ answers
    control("ReleaseConnect");
    EXPECT_TRUE(wait_unlinked());
    if (c.how == GiveUp::Cancel) {
      // The ended session still reports its disconnection, and keeps its token until disposed of.
      EXPECT_TRUE(wait([&](const Event& e) { return e.kind == 7 && e.session == c.token; }).has_value());
      EXPECT_TRUE(ok(next(), {{"op", "dispose"}, {"session", c.token}}).is_null());
    }
  }

  // A second session that connects meanwhile keeps the link the first one gave up.
  kvb = scan_for("KVB-1234");
  const uint64_t first = next(), second = next();
  send(first, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 31}});
  wait_held("HeldConnect", 1);
  ql_recorder_bluetooth_cancel(handle_, first);
  EXPECT_EQ(reply(first).kind, 2);
  send(second, {{"op", "connect"}, {"id", kvb["id"]}, {"session", 32}});
  wait_held("HeldConnect", 2);
  control("ReleaseConnect");
  EXPECT_EQ(reply(second).kind, 1);
  EXPECT_EQ(ok(next(), {{"op", "connected"}, {"session", 32}}), true);
  EXPECT_TRUE(linked());
  EXPECT_TRUE(ok(next(), {{"op", "write"}, {"session", 32}, {"command", "PING"}}).is_null());
  EXPECT_TRUE(wait([](const Event& e) { return e.kind == 3 && e.session == 32 && e.data == "ACK:PING"; }).has_value());
}

TEST_F(Bluetooth, WritesAreBoundedOneAtATimeAndNotificationsPassThrough) {
  start("default");
  const uint64_t s = connect(7);
  send(600, {{"op", "write"}, {"session", s}, {"command", "HOLD1"}});
  EXPECT_EQ(refused(601, {{"op", "write"}, {"session", s}, {"command", "B"}}), "Another recorder write is still pending");
  control("ReleaseWrite");
  EXPECT_EQ(reply(600).kind, 1);
  struct Case {
    json request;
    std::string text;
  };
  const Case cases[] = {
      {{{"op", "write"}, {"session", s}, {"command", std::string(21, 'x')}}, "Recorder command exceeds the negotiated Bluetooth write size"},
      {{{"op", "write"}, {"session", s}, {"command", ""}}, "Recorder command exceeds the negotiated Bluetooth write size"},
      {{{"op", "writeBytes"}, {"session", s}, {"bytes", "ab c"}}, "Recorder firmware frame is not valid base64"},
      {{{"op", "writeBytes"}, {"session", s}, {"bytes", "YQ"}}, "Recorder firmware frame is not valid base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(next(), c.request), c.text) << c.request.dump();
  EXPECT_EQ(ok(next(), {{"op", "writeCapacity"}, {"session", s}}), 20);
  EXPECT_TRUE(ok(next(), {{"op", "write"}, {"session", s}, {"command", "PING"}}).is_null());
  auto ack = wait([](const Event& e) { return e.kind == 3 && e.data == "ACK:PING"; });
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->session, s);
  EXPECT_TRUE(ok(next(), {{"op", "writeBytes"}, {"session", s}, {"bytes", b64({1, 2, 3})}}).is_null());

  const std::vector<uint8_t> audio = {0, 1, 2, 250};
  control("Notify", g_variant_new("(o@ay)", (kDevice + "/service0010/char0013").c_str(),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, audio.data(), audio.size(), 1)));
  auto a = wait([](const Event& e) { return e.kind == 4; });
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->data, std::string("\x00\x01\x02\xfa", 4));
  g_accept = 0;  // the host refuses the next one
  control("Notify", g_variant_new("(o@ay)", (kDevice + "/service0010/char0013").c_str(),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, audio.data(), audio.size(), 1)));
  auto end = wait([](const Event& e) { return e.kind == 5; });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->data, "Bluetooth receive buffer overflow or receiver ended; reconnect and retry");
}

// The recorder offers its notifications and writes as sockets (and refuses them over D-Bus here).
TEST_F(Bluetooth, AcquiredChannelsCarryNotificationsAndWritesWithoutResponse) {
  start("acquire");
  const uint64_t s = connect(9);
  EXPECT_EQ(ok(next(), {{"op", "connected"}, {"session", s}}), true);
  // The write socket may still be on its way; until it is, the write goes over D-Bus and is lost.
  std::optional<Event> ack;
  for (int i = 0; i < 50 && !ack; ++i) {
    EXPECT_TRUE(ok(next(), {{"op", "write"}, {"session", s}, {"command", "PING" + std::to_string(i)}}).is_null());
    ack = wait([](const Event& e) { return e.kind == 3 && e.data.starts_with("ACK:PING"); });
  }
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->session, s);
  const std::vector<uint8_t> audio = {7, 0, 255};
  control("Notify", g_variant_new("(o@ay)", (kDevice + "/service0010/char0013").c_str(),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, audio.data(), audio.size(), 1)));
  auto a = wait([](const Event& e) { return e.kind == 4; });
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->data, std::string("\x07\x00\xff", 3));
  for (const auto& e : events()) EXPECT_NE(e.kind, 5) << e.data;  // no session failure
  EXPECT_TRUE(ok(next(), {{"op", "dispose"}, {"session", s}}).is_null());
}

TEST_F(Bluetooth, OtaFramesAreCheckedAndWrittenIn244BytePieces) {
  start("default");
  const uint64_t s = connect(9);
  auto write = [&](const std::vector<uint8_t>& f) { return json{{"op", "standardOtaWrite"}, {"session", s}, {"frame", b64(f)}}; };
  EXPECT_EQ(refused(next(), write(frame(16))), "Bounded standard OTA frame unavailable");  // not opened yet
  const json opened = ok(next(), {{"op", "standardOtaOpen"}, {"session", s}});
  EXPECT_EQ(opened, json({{"ota_notifying", true}, {"ota_write_capacity", 514}}));
  EXPECT_EQ(refused(next(), {{"op", "standardOtaOpen"}, {"session", s}}), "OTA observation unavailable or already attempted");

  auto big_endian = frame(16);
  big_endian[3] = 0x00;
  big_endian[4] = 0x10;
  auto oversized = frame(4101);
  oversized.push_back(0);
  for (const auto& bad : {big_endian, oversized, frame(16, 3), frame(16, 0), frame(16, 12)})
    EXPECT_EQ(refused(next(), write(bad)), "Bounded standard OTA frame unavailable");

  EXPECT_EQ(ok(next(), write(frame(0))), json({{"host_write_accepted", true}}));
  EXPECT_EQ(ok(next(), write(frame(4101))), json({{"host_write_accepted", true}}));
  GVariant* out = nullptr;
  control("Written", nullptr, &out);
  std::vector<size_t> pieces;
  GVariantIter* it = nullptr;
  g_variant_get(out, "(a(oay))", &it);
  const gchar* path = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(it, "(&o@ay)", &path, &value)) {
    if (std::string(path).find("service0020") != std::string::npos) pieces.push_back(g_variant_get_size(value));
    g_variant_unref(value);
  }
  g_variant_iter_free(it);
  g_variant_unref(out);
  std::vector<size_t> expected = {5};
  for (int i = 0; i < 16; ++i) expected.push_back(244);
  expected.push_back(202);
  EXPECT_EQ(pieces, expected);
  // OTA notifications reach the host as kind 6.
  const std::vector<uint8_t> note = {9, 1, 0x80, 0, 0};
  control("Notify", g_variant_new("(o@ay)", (kDevice + "/service0020/char0023").c_str(),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, note.data(), note.size(), 1)));
  EXPECT_TRUE(wait([](const Event& e) { return e.kind == 6 && e.data.size() == 5; }).has_value());
}

TEST_F(Bluetooth, AFailedOtaPieceAnswersTheFrameThenEndsTheSession) {
  start("ota_fail_second");
  const uint64_t s = connect(9);
  ok(next(), {{"op", "standardOtaOpen"}, {"session", s}});
  const uint64_t id = next();
  EXPECT_EQ(refused(id, {{"op", "standardOtaWrite"}, {"session", s}, {"frame", b64(frame(495))}}),
            "OTA frame transport write failed; partial delivery possible");
  auto end = wait([](const Event& e) { return e.kind == 5; });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->data, "OTA frame transport failed");
}

TEST_F(Bluetooth, DisconnectDisposeRadioOffAndDestroy) {
  start("default");
  const uint64_t s = connect(7);
  const uint64_t d = next();
  EXPECT_TRUE(ok(d, {{"op", "disconnect"}, {"session", s}}).is_null());
  std::vector<std::string> order;
  for (const auto& e : events())
    if (e.session == s || e.request == d) order.push_back(std::to_string(e.kind) + ":" + e.data);
  EXPECT_EQ(order, (std::vector<std::string>{"5:The recorder session was closed", "7:didDisconnectPeripheral", "1:null"}));
  EXPECT_EQ(ok(next(), {{"op", "connected"}, {"session", s}}), false);
  EXPECT_EQ(refused(next(), {{"op", "write"}, {"session", s}, {"command", "x"}}), "The recorder is not connected");
  EXPECT_EQ(refused(next(), {{"op", "connect"}, {"id", scan_for("KVB-1234")["id"]}, {"session", s}}),
            "Scan again and select a discovered recorder");  // the token stays taken
  EXPECT_TRUE(ok(next(), {{"op", "dispose"}, {"session", s}}).is_null());

  // The token is free again; a radio that goes off ends the ready session with its text.
  connect(s);
  control("PowerOff");
  auto off = wait([&](const Event& e) { return e.kind == 5 && e.data.starts_with("Bluetooth is turned off"); });
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->data, "Bluetooth is turned off. Turn it on in your desktop's Bluetooth settings.");

  // After destroy nothing more arrives for the handle. The destroy is queued behind the work
  // already posted (the power-off's disconnect may still be on its way), so the new bridge's first
  // answer is the point from which nothing may arrive for the old one.
  ql_recorder_bluetooth_destroy(handle_);
  ql_recorder_bluetooth_create(handle_ + 1, on_event);
  const std::string first = R"({"op":"candidates"})";
  ql_recorder_bluetooth_request(handle_ + 1, 899, reinterpret_cast<const uint8_t*>(first.data()), first.size());
  EXPECT_EQ(reply(899).handle, handle_ + 1);
  const std::vector<uint8_t> audio = {1};
  control("Notify", g_variant_new("(o@ay)", (kDevice + "/service0010/char0013").c_str(),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, audio.data(), audio.size(), 1)));
  const size_t seen = events().size();
  ql_recorder_bluetooth_request(handle_, 900, reinterpret_cast<const uint8_t*>(R"({"op":"candidates"})"), 19);
  const std::string fence = R"({"op":"candidates"})";
  ql_recorder_bluetooth_request(handle_ + 1, 901, reinterpret_cast<const uint8_t*>(fence.data()), 19);
  EXPECT_EQ(reply(901).handle, handle_ + 1);
  const auto all = events();
  for (size_t i = seen; i < all.size(); ++i) EXPECT_NE(all[i].handle, handle_) << all[i].data;
  ql_recorder_bluetooth_destroy(handle_ + 1);
}

// A recorder BlueZ knew before the scan (paired, or seen earlier) is never announced again; the
// scan still offers it, and it connects.
TEST_F(Bluetooth, ARecorderBlueZAlreadyKnewIsACandidateOfTheScan) {
  start("known");
  EXPECT_TRUE(ok(next(), {{"op", "scanStart"}}).is_null());
  const json c = ok(next(), {{"op", "candidates"}});
  json known;
  for (const auto& x : c["candidates"])
    if (x["name"] == "KVB-Known") known = x;
  ASSERT_FALSE(known.is_null()) << c.dump();
  EXPECT_EQ(known["rssi"], -50);
  EXPECT_TRUE(ok(next(), {{"op", "connect"}, {"id", known["id"]}, {"session", 4}}).is_null());
  EXPECT_EQ(ok(next(), {{"op", "connected"}, {"session", 4}}), true);
}

// BlueZ refuses a second discovery of one client: a running scan started again is restarted.
TEST_F(Bluetooth, AScanStartedAgainWhileItRunsIsRestarted) {
  start("default");
  (void)scan_for("KVB-1234");
  wait_held("DiscoveryClients", 1);
  EXPECT_TRUE(ok(next(), {{"op", "scanStart"}}).is_null());
  const json after = ok(next(), {{"op", "candidates"}});
  EXPECT_EQ(after["scan"]["native_scanning"], true);
  wait_held("DiscoveryClients", 1);
  (void)scan_for("KVB-1234");  // reports are taken again
  EXPECT_TRUE(ok(next(), {{"op", "scanStop"}}).is_null());
  wait_held("DiscoveryClients", 0);
}

// Bridges share the queue and nothing else: each scans as a client of its own.
TEST_F(Bluetooth, EveryBridgeScansOnItsOwn) {
  start("default");
  const uint64_t other = handle_ + 7;
  ql_recorder_bluetooth_create(other, on_event);
  auto ask = [&](uint64_t id, const json& request) {
    const std::string text = request.dump();
    ql_recorder_bluetooth_request(other, id, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<intptr_t>(text.size()));
    return reply(id);
  };
  EXPECT_TRUE(ok(next(), {{"op", "scanStart"}}).is_null());
  const Event second = ask(next(), {{"op", "scanStart"}});
  EXPECT_EQ(second.kind, 1) << second.data;
  wait_held("DiscoveryClients", 2);
  EXPECT_EQ(ask(next(), {{"op", "scanStop"}}).kind, 1);
  wait_held("DiscoveryClients", 1);  // the first bridge still discovers
  EXPECT_EQ(ok(next(), {{"op", "candidates"}})["scan"]["native_scanning"], true);
  (void)scan_for("KVB-1234");
  // A bridge that goes ends its discovery with it.
  EXPECT_EQ(ask(next(), {{"op", "scanStart"}}).kind, 1);
  wait_held("DiscoveryClients", 2);
  ql_recorder_bluetooth_destroy(other);
  wait_held("DiscoveryClients", 1);
}

// Every bridge shares the one queue: a BlueZ call that is never answered must not stop it.
TEST_F(Bluetooth, ABlueZCallThatNeverAnswersHoldsUpNoOtherBridge) {
  start("hold_discovery");
  send(800, {{"op", "scanStart"}});
  wait_held("HeldDiscovery", 1);
  const uint64_t other = handle_ + 5;
  ql_recorder_bluetooth_create(other, on_event);
  const std::string candidates = R"({"op":"candidates"})";
  ql_recorder_bluetooth_request(other, 801, reinterpret_cast<const uint8_t*>(candidates.data()),
                                static_cast<intptr_t>(candidates.size()));
  const Event served = reply(801);
  EXPECT_EQ(served.handle, other);
  EXPECT_EQ(served.kind, 1);
  for (const auto& e : events()) EXPECT_NE(e.request, 800u) << "the held scan was answered first: " << e.data;
  // The caller gives up on the held scan; BlueZ's late answer then starts nothing and answers nothing.
  ql_recorder_bluetooth_cancel(handle_, 800);
  // The cancel is queued like every call: a round trip through the queue makes sure it has run
  // before BlueZ answers.
  send(803, {{"op", "candidates"}});
  (void)reply(803);
  control("ReleaseDiscovery");
  send(802, {{"op", "scanStart"}});  // a round trip to BlueZ after its late answer
  wait_held("HeldDiscovery", 1);
  EXPECT_EQ(ok(next(), {{"op", "candidates"}})["scan"]["native_scanning"], false);
  for (const auto& e : events()) EXPECT_NE(e.request, 800u) << e.data;
  ql_recorder_bluetooth_destroy(other);
}

// Once its destruction has run, nothing more arrives for a bridge, though its session was live and
// the recorder goes on notifying.
TEST_F(Bluetooth, NoCallbackAfterDestroyWithALiveSession) {
  start("default");
  const uint64_t s = connect(7);
  EXPECT_EQ(ok(next(), {{"op", "connected"}, {"session", s}}), true);
  ql_recorder_bluetooth_destroy(handle_);
  const uint64_t other = handle_ + 1;
  ql_recorder_bluetooth_create(other, on_event);
  const std::string candidates = R"({"op":"candidates"})";
  ql_recorder_bluetooth_request(other, 950, reinterpret_cast<const uint8_t*>(candidates.data()),
                                static_cast<intptr_t>(candidates.size()));
  EXPECT_EQ(reply(950).handle, other);  // the queue has run the destruction
  const size_t seen = events().size();
  notify("/service0010/char0013", {1, 2, 3});
  notify("/service0010/char0016", {'A', 'C', 'K'});
  // BlueZ's signals reach the library before its answers to a later call.
  const std::string scan = R"({"op":"scanStart"})";
  ql_recorder_bluetooth_request(other, 951, reinterpret_cast<const uint8_t*>(scan.data()),
                                static_cast<intptr_t>(scan.size()));
  EXPECT_EQ(reply(951).kind, 1);
  const auto all = events();
  for (size_t i = seen; i < all.size(); ++i) EXPECT_NE(all[i].handle, handle_) << all[i].kind << ":" << all[i].data;
  ql_recorder_bluetooth_destroy(other);
}

}  // namespace
