// The recorder's Bluetooth bridge over BlueZ on the system bus.
//
// Every bridge, session and D-Bus reply runs on one serial thread with its own main context (the
// bridge queue); the C functions only post work there, in call order, and return, so nothing below
// needs a lock. Callbacks to the host run on that thread too. No work on the queue waits for BlueZ:
// every call is asynchronous and its reply finds its bridge (by serial) or session (weakly) again,
// or nothing when it went meanwhile, so a BlueZ that never answers holds up no other bridge.
//
// A session moves: waiting for the radio -> connecting (Device1.Connect) -> discovering (services
// resolved, characteristics found) -> subscribing (StartNotify on command, then audio) -> ready ->
// ended (fail, disconnection, "disconnect" or "dispose") -> removed ("dispose", or the disconnection
// of a disposing session). `fail` is the one way a session ends and reports its end once.
//
// Where BlueZ offers it (NotifyAcquired / WriteAcquired on a characteristic), notifications arrive
// and writes without response leave through a socket of their own (AcquireNotify / AcquireWrite)
// instead of a D-Bus message each; anything the acquisition refuses falls back to the D-Bus path.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bluetooth.h"
#include "bluetooth_wire.h"

namespace capture::bluetooth {

namespace {

using json = nlohmann::json;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
// Limits object listings, channel acquisition and everything sent through `discovery_call`.
// Connect, StartNotify and WriteValue run without a limit, so a request waiting on one of them
// ends by its reply, by a cancellation or with its session.
constexpr int kCallTimeoutMs = 10'000;

constexpr const char* kCancelled = "Recorder Bluetooth operation canceled or timed out";
constexpr const char* kNotConnected = "The recorder is not connected";
constexpr const char* kServiceDiscoveryFailed = "Recorder service discovery failed: ";

// Radio states as numbers of the interface: 0 unknown .. 5 powered on; 99 no Bluetooth service.
// The texts name the computer and the desktop's own settings: a Linux desktop has no system
// settings pane of one vendor to point the user at.
const char* radio_text(int state) {
  // A null text means the radio can be used, so callers test the pointer to decide whether to
  // refuse. `Bridge::radio` starts at 0 and is later set to 99, 2, 4 or 5. Scans and connections
  // wait on 0 instead of failing with its text; the "candidates" reply does show it.
  switch (state) {
    case 0: return "Bluetooth state is not available yet.";
    case 1: return "Bluetooth is resetting. Retry after it becomes available.";
    case 2: return "This computer does not support Bluetooth Low Energy.";
    case 3: return "Bluetooth permission is denied. Allow Vesperlyn to use Bluetooth in your desktop's privacy settings.";
    case 4: return "Bluetooth is turned off. Turn it on in your desktop's Bluetooth settings.";
    case 5: return nullptr;
    default: return "Bluetooth is unavailable.";
  }
}

// The desktop grants Bluetooth to every program of the session: always "allowed".
constexpr int kAuthorizationAllowed = 3;

// The bridge's own lines, in the desktop's log under the recorder's domain.
void bridge_log(const std::string& line) {
  // The line is passed as an argument of "%s", so a percent sign inside it is not read as a
  // format.
  g_log_structured("com.vesperlyn.recorder", G_LOG_LEVEL_MESSAGE, "CATEGORY", "bluetooth", "MESSAGE", "%s",
                   line.c_str());
}

// ---- the queue -----------------------------------------------------------------------------

class Queue {
 public:
  // The thread makes `context_` its default because GDBus delivers replies and signals to the
  // default context of the thread that made the call or subscription. Without that push they would
  // go to the global main context and run outside this queue, where nothing is locked.
  Queue() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // `context_` and `loop_` are set before the thread starts, since it reads both without the
    // lock. The thread is detached and keeps `this`, so a Queue must live as long as the process.
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    }).detach();
  }
  void post(std::function<void()> task) {
    bool schedule = false;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      // Only the post that finds `scheduled_` false attaches a source. Three posts made before the
      // thread wakes attach one idle source, and a single `drain` then runs the three tasks in the
      // order they were posted.
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (!schedule) return;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &Queue::drain, this, nullptr);
    g_source_attach(source, context_);
    // The context took its own reference in g_source_attach, so the one from creation is dropped
    // here.
    g_source_unref(source);
  }

 private:
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<Queue*>(self_ptr);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(self->mu_);
        if (self->tasks_.empty()) {
          // Cleared under the same lock that saw the list empty. If the two were separate, a post
          // in between would still see `scheduled_` true, attach nothing, and leave its task
          // waiting for some later post.
          self->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        // The task is taken out under the lock but runs after the lock is released, so a running
        // task, or another thread meanwhile, can call `post` without a deadlock.
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      // `drain` is called from GLib's C code, which an exception must not cross. A task that
      // throws is abandoned at that point and the loop goes on with the next one.
      try {
        task();
      } catch (...) {
      }
    }
  }
  GMainContext* context_;
  GMainLoop* loop_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool scheduled_ = false;                   // guarded by mu_
};

Queue& queue() {
  // Allocated and never freed, because the detached thread uses it until the process ends and
  // static destruction would take the context away beneath it. The function-local static also
  // makes a first call from two threads at once create a single queue.
  static auto* q = new Queue();
  return *q;
}

// ---- D-Bus helpers (queue thread only) -----------------------------------------------------

// A new connection to the system bus, or nothing when it cannot be reached.
GDBusConnection* open_system_bus() {
  // A connection made from the address is a bus client of its own, unlike the shared one of
  // g_bus_get_sync; the separate discovery connection of each bridge depends on this. The
  // MESSAGE_BUS_CONNECTION flag makes GDBus register with the bus daemon, which it needs before
  // calling other services.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return c;
}

// Reopens `*slot` when it is missing or closed.
GDBusConnection* live_connection(GDBusConnection** slot) {
  // The result is borrowed from the slot, so callers do not release it. When the bus cannot be
  // opened the slot is left null, and the next call tries again.
  if (*slot && !g_dbus_connection_is_closed(*slot)) return *slot;
  if (*slot) g_object_unref(*slot);
  *slot = open_system_bus();
  return *slot;
}

// Shared by all bridges for everything except discovery. It is touched on the queue thread only
// and so has no lock.
GDBusConnection* g_bus = nullptr;

GDBusConnection* bus() { return live_connection(&g_bus); }

std::string error_text(GError* e) {
  if (!e) return "unknown error";
  // GDBus puts the D-Bus error name in front of a remote message:
  // "GDBus.Error:org.bluez.Error.Failed: Not connected" comes out as "Not connected". A local
  // error, such as a timeout, has no remote name and keeps its message unchanged.
  gchar* remote = g_dbus_error_get_remote_error(e);
  std::string msg = e->message ? e->message : "unknown error";
  if (remote) {
    g_dbus_error_strip_remote_error(e);
    msg = e->message ? e->message : msg;
    g_free(remote);
  }
  return msg;
}

using Reply = std::function<void(GVariant* result, GError* error)>;

// No time limit unless one is given: the caller cancels what it stops waiting for.
void call_async_on(GDBusConnection* c, const std::string& path, const char* iface, const char* method,
                   GVariant* params, Reply done, int timeout_ms = G_MAXINT) {
  // Without a connection `done` runs before this function returns, while otherwise it runs later
  // from the loop. Callers must therefore have their state set before they call. The parameters
  // arrive as a floating reference that no call will take over, so they are sunk and released
  // here.
  if (!c) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "The system bus is not reachable");
    done(nullptr, e);
    g_error_free(e);
    return;
  }
  // The reply function moves to the heap because the call outlives this frame. The completion
  // callback takes it back into a unique_ptr, which frees it on success and on error alike.
  auto* holder = new Reply(std::move(done));
  // GDBus reads a timeout of G_MAXINT as no timeout at all. `result` and `error` are lent to the
  // reply function and released after it, so it has to copy whatever it wants to keep.
  g_dbus_connection_call(
      c, kBluez, path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        std::unique_ptr<Reply> cb(static_cast<Reply*>(user));
        GError* error = nullptr;
        GVariant* result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        (*cb)(result, error);
        if (result) g_variant_unref(result);
        g_clear_error(&error);
      },
      holder);
}

void call_async(const std::string& path, const char* iface, const char* method, GVariant* params, Reply done,
                int timeout_ms = G_MAXINT) {
  call_async_on(bus(), path, iface, method, params, std::move(done), timeout_ms);
}

// For calls whose answer would change nothing here, such as Disconnect or a write without
// response. A failure of such a call is not noticed.
void call_and_forget(const std::string& path, const char* iface, const char* method, GVariant* params) {
  call_async(path, iface, method, params, [](GVariant*, GError*) {});
}

// AcquireNotify / AcquireWrite: the reply carries a socket and the link's MTU. `done` gets the
// socket (owned by the callee from then on) or -1 with the error.
using AcquireReply = std::function<void(int fd, int mtu, GError* error)>;

void acquire_async(const std::string& path, const char* method, AcquireReply done) {
  GDBusConnection* c = bus();
  if (!c) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "The system bus is not reachable");
    done(-1, 0, e);
    g_error_free(e);
    return;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto* holder = new AcquireReply(std::move(done));
  // Naming the reply type "(hq)" makes GDBus turn a reply of any other shape into an error, so the
  // g_variant_get in the callback can rely on finding a handle index and a 16-bit MTU.
  g_dbus_connection_call_with_unix_fd_list(
      c, kBluez, path.c_str(), kCharIface, method, g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(hq)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        std::unique_ptr<AcquireReply> cb(static_cast<AcquireReply*>(user));
        GError* error = nullptr;
        GUnixFDList* fds = nullptr;
        GVariant* result = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, res, &error);
        int fd = -1;
        int mtu = 0;
        if (result) {
          gint32 index = -1;
          guint16 link_mtu = 0;
          g_variant_get(result, "(hq)", &index, &link_mtu);
          mtu = link_mtu;
          // g_unix_fd_list_get returns a duplicate that belongs to the caller. It stays open when
          // the list, which closes its own descriptors, is released below.
          if (fds) fd = g_unix_fd_list_get(fds, index, &error);
          // A reply without a descriptor list leaves `fd` at -1 with no error set. One is made
          // here, so -1 reaches `done` together with a reason.
          if (fd < 0 && !error)
            error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The acquired channel carried no socket");
          g_variant_unref(result);
        }
        if (fds) g_object_unref(fds);
        (*cb)(fd, mtu, error);
        g_clear_error(&error);
      },
      holder);
}

// A socket acquired from BlueZ, watched on the bridge queue's context while it lives.
struct AcquiredChannel {
  // Owned by this object from the moment it is stored; the destructor closes it.
  int fd = -1;
  GSource* watch = nullptr;
  AcquiredChannel() = default;
  // Copying is ruled out because two owners would close the same descriptor twice, and the second
  // close could hit an unrelated file that had been given the number since.
  AcquiredChannel(const AcquiredChannel&) = delete;
  AcquiredChannel& operator=(const AcquiredChannel&) = delete;
  ~AcquiredChannel() { close_now(); }
  void close_now() {
    // The watch goes before the descriptor is closed; otherwise the loop could poll a closed
    // number, or one already reused for something else. Both fields are reset, so a later call or
    // the destructor finds nothing left to do.
    if (watch) {
      g_source_destroy(watch);
      g_source_unref(watch);
      watch = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// path -> interface -> properties (a{sv}); owns references.
struct Objects {
  GVariant* root = nullptr;  // a{oa{sa{sv}}}
  std::string error;         // why the listing failed; empty when it answered
  Objects() = default;
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;
  ~Objects() {
    if (root) g_variant_unref(root);
  }
  // A reply of an unexpected type leaves `root` null and `error` empty as well, so not ok does not
  // imply a reason. `read_radio` tests ok() and reports 99, while the discovery steps test `error`
  // and otherwise go on to find no objects.
  bool ok() const { return root != nullptr; }
};

// BlueZ's objects; `done` gets an empty set, with the reason, when the bus or BlueZ cannot be
// reached or the listing fails.
void managed_objects(std::function<void(const Objects&)> done) {
  call_async(
      "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
      [done = std::move(done)](GVariant* result, GError* error) {
        // The set lives only for this callback. `done` gets it by reference and must finish
        // reading before it returns, which is why later steps ask for a new listing instead of
        // keeping this one.
        Objects objects;
        if (result && g_variant_is_of_type(result, G_VARIANT_TYPE("(a{oa{sa{sv}}})")))
          objects.root = g_variant_get_child_value(result, 0);
        else if (error)
          objects.error = error_text(error);
        done(objects);
      },
      kCallTimeoutMs);
}

// Calls f(path, iface, props) for every interface of every object.
template <class F>
void each_interface(const Objects& o, F f) {
  if (!o.root) return;
  GVariantIter objects;
  g_variant_iter_init(&objects, o.root);
  // `path` and `name` point into the listing, while `ifaces` and `props` are new references
  // released after each round. The visitor therefore gets `props` for the length of its call only.
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  while (g_variant_iter_next(&objects, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    GVariantIter it;
    g_variant_iter_init(&it, ifaces);
    const gchar* name = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "{&s@a{sv}}", &name, &props)) {
      f(std::string(path), std::string(name), props);
      g_variant_unref(props);
    }
    g_variant_unref(ifaces);
  }
}

// No type is given to the lookup, so both strings and object paths are accepted: "Device" and
// "Service" hold paths, "Name" and "UUID" hold strings. A missing property and one of another type
// both give nothing.
std::optional<std::string> prop_string(GVariant* props, const char* key) {
  GVariant* v = g_variant_lookup_value(props, key, nullptr);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}
// With an expected type the lookup returns null on a mismatch, so "no value" covers missing and
// mistyped alike. `discovered_in` uses the mere presence of "NotifyAcquired" and "WriteAcquired",
// not their value, to tell whether BlueZ offers a socket.
std::optional<bool> prop_bool(GVariant* props, const char* key) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_BOOLEAN);
  if (!v) return std::nullopt;
  const bool b = g_variant_get_boolean(v);
  g_variant_unref(v);
  return b;
}
std::optional<int> prop_int16(GVariant* props, const char* key) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_INT16);
  if (!v) return std::nullopt;
  const int n = g_variant_get_int16(v);
  g_variant_unref(v);
  return n;
}
std::optional<int> prop_uint16(GVariant* props, const char* key) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_UINT16);
  if (!v) return std::nullopt;
  const int n = g_variant_get_uint16(v);
  g_variant_unref(v);
  return n;
}
std::vector<std::string> prop_strings(GVariant* props, const char* key) {
  std::vector<std::string> out;
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_STRING_ARRAY);
  if (!v) return out;
  gsize n = 0;
  // g_variant_get_strv returns a new array of strings that still belong to `v`. They are copied
  // before `v` is released, and only the array itself is freed.
  const gchar** items = g_variant_get_strv(v, &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  g_free(items);
  g_variant_unref(v);
  return out;
}
// The keys of ServiceData are service UUIDs. `cache_device` adds them to the advertised services,
// so a recorder that shows its service only through service data is still recognised.
std::vector<std::string> service_data_keys(GVariant* props) {
  std::vector<std::string> out;
  GVariant* v = g_variant_lookup_value(props, "ServiceData", nullptr);
  if (!v) return out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a{sv}"))) {
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      out.emplace_back(key);
      g_variant_unref(value);
    }
  }
  g_variant_unref(v);
  return out;
}
// The bytes are copied into the variant, so the vector may go away before the message is sent. The
// floating result is taken over by the tuple that `write_params` builds.
GVariant* bytes_variant(const std::vector<uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

GVariant* write_params(const std::vector<uint8_t>& bytes, bool with_response) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // "request" asks for a write that the device acknowledges, "command" for one that it does not.
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(with_response ? "request" : "command"));
  return g_variant_new("(@aya{sv})", bytes_variant(bytes), &options);
}

// A stable UUID for a device: name-based (SHA-1) over its object path, in upper-case text.
std::string device_uuid(const std::string& path) {
  // The digest has 40 hex digits, of which the first 32 are used. The same object path gives the
  // same id in every run, so the id depends on the path and not on a name or on the order of
  // discovery.
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA1, path.c_str(), static_cast<gssize>(path.size()));
  std::string h(hex);
  g_free(hex);
  h = h.substr(0, 32);
  // Position 12 carries the UUID version, position 16 the variant. The variant digit keeps the low
  // two bits of the hash digit: 'e' is 14, 14 & 3 is 2, which picks 'a'. The digits are then
  // grouped 8-4-4-4-12.
  h[12] = '5';
  const char variants[] = "89ab";
  h[16] = variants[std::stoi(std::string(1, h[16]), nullptr, 16) & 3];
  std::string out = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

bool has_flag(const std::vector<std::string>& flags, const char* f) {
  for (const auto& x : flags)
    if (x == f) return true;
  return false;
}

// ---- bridge and session --------------------------------------------------------------------

struct Bridge;

// One connection from the host to one recorder. The owning bridge's table holds it by shared
// pointer, while pending replies hold it weakly and look at `ended` after locking. That second
// test matters because an ended session may stay in the table until it is disposed.
struct Session : std::enable_shared_from_this<Session> {
  // A plain pointer is enough because the bridge clears its session table before it goes away.
  Bridge* owner = nullptr;
  uint64_t token = 0;
  std::string peripheral_id;
  std::string device_path;
  // Each of these holds the id of a host request that is still owed an answer, and is reset before
  // the answer goes out so that no request is answered twice. `fail` answers all of them except
  // `disconnect_request`, which waits for the link to go down.
  std::optional<uint64_t> connect_request, disconnect_request, write_request, ota_request, ota_control_pending;
  std::optional<std::vector<uint8_t>> pending_write;
  // The part of the current OTA frame not yet handed to BlueZ; `flush_ota` takes pieces from its
  // front.
  std::vector<uint8_t> ota_remaining;
  std::string command_path, audio_path, write_path, ota_rx_path, ota_tx_path;
  std::string service_path, ota_service_path;
  bool with_response = true;
  // 23 is the default ATT MTU of Bluetooth Low Energy and stands when BlueZ gives no "MTU"
  // property for the characteristic.
  int write_mtu = 23, ota_mtu = 23;
  std::set<std::string> subscribed;
  // `ended` and `connected` are independent: after `fail` the link counts as connected until BlueZ
  // reports it down. `on_device_props` needs that to report the disconnection and to answer a
  // waiting disconnect request.
  bool ready = false, ended = false, disposing = false, connected = false;
  // `discovered` and `ota_started` are never set back, so a session discovers its services once
  // and may try to open OTA once. Another attempt needs a new session.
  bool discovered = false, ota_started = false, ota_notifying = false;
  bool peripheral_known = false;  // looked up and asked to connect
  std::map<std::string, std::unique_ptr<AcquiredChannel>> notify_channels;  // by characteristic path
  std::unique_ptr<AcquiredChannel> write_channel;

  void start();
  // After the start and on every radio update: logs the state, waits while the radio is unknown,
  // ends on a radio state with a text, and connects once while the connect request waits.
  // `objects`, when given, is BlueZ's current list, read already.
  void begin_connection_when_ready(const char* source, const Objects* objects = nullptr);
  void connect_if_known(const Objects& objects);
  void connect();
  void discovered_in(const Objects& objects);
  void subscribe(const std::string& path, bool acquirable);
  void subscribed_to(const std::string& path);
  void watch_notifications(const std::string& path, int fd, int mtu);
  void discover();
  void fail(const std::string& reason);
  void enqueue_write(uint64_t request, std::vector<uint8_t> bytes);
  void write_capacity(uint64_t request);
  void disconnect(uint64_t request, bool dispose);
  void observe_ota(uint64_t request);
  void open_ota_in(const Objects& objects);
  void ota_write(uint64_t request, const std::string& frame);
  void flush_ota();
  void on_value(const std::string& path, const std::optional<std::vector<uint8_t>>& value);
  void on_device_props(GVariant* changed);
  void on_radio(int state);
  void on_services_removed(const std::string& path);
  // The header of an ATT write takes 3 bytes of the MTU: 23 leaves 20 bytes for data, 247 leaves
  // 244.
  int max_write() const { return write_mtu - 3; }
  // Lets `cancel` find the session a request id belongs to, whichever step of the session is
  // waiting under that id.
  bool waits_for(uint64_t id) const {
    auto is = [&](const std::optional<uint64_t>& r) { return r && *r == id; };
    return is(connect_request) || is(write_request) || is(disconnect_request) || is(ota_request) || is(ota_control_pending);
  }
  std::weak_ptr<Session> weak() { return weak_from_this(); }
};

// `id` is the `device_uuid` of `path`. The host sends it back in "connect", where the path is
// looked up again from this table.
struct Candidate {
  std::string id, name, path;
  std::optional<int> rssi;
};

// What is known of a device from its latest full listing plus the partial updates since. An update
// that carries only an RSSI can thus still be judged by the name and services seen before.
struct DeviceCache {
  std::string name;
  std::vector<std::string> services;
  std::optional<int> rssi;
};

// Numbers start at 1 and are not reused. An address or a handle could be: `create` may put a new
// bridge under a handle whose earlier bridge still has replies on the way.
uint64_t next_bridge_serial() {
  static uint64_t serial = 0;  // queue thread only
  return ++serial;
}

// The state behind one caller's handle: its radio view, its scan, the devices it has seen and its
// sessions. Replies and signals refer to it by `serial` and look it up again, so a late one finds
// nothing once the bridge has left the table.
struct Bridge {
  uint64_t handle = 0;
  uint64_t serial = next_bridge_serial();
  ql_recorder_bluetooth_callback callback = nullptr;
  // Set by the first scan and then kept. Until then there are no signal subscriptions,
  // "candidates" reports a radio state of -1 without an error, and `scan_stop_native` does
  // nothing.
  bool central = false;
  std::string adapter_path;
  int radio = 0;
  // `scan_request` is a scan still waiting for the radio listing. The id then moves to
  // `active_scan_request`, where it stays after the successful reply, so cancelling an already
  // answered scan request still stops the running scan.
  std::optional<uint64_t> scan_request, active_scan_request;
  // True from BlueZ's confirmation of StartDiscovery until the scan is stopped or restarted.
  // `discovery_report` ignores devices while it is false.
  bool scanning = false;
  std::map<std::string, Candidate> candidates;  // by id
  std::map<std::string, DeviceCache> devices;   // by object path
  uint64_t discovery_callbacks = 0, rejected_callbacks = 0;
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  guint sub_props = 0, sub_added = 0, sub_removed = 0;
  // BlueZ keeps one discovery per bus client: each bridge scans over a connection of its own, so
  // one bridge's scan neither refuses nor stops another's. Closing it ends the bridge's discovery.
  GDBusConnection* discovery_bus = nullptr;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Nothing waits for the close to finish, as the null callback shows; only the bridge's own
  // reference is dropped here.
  ~Bridge() {
    if (!discovery_bus) return;
    g_dbus_connection_close(discovery_bus, nullptr, nullptr, nullptr);
    g_object_unref(discovery_bus);
  }
  // Goes over the bridge's own connection and opens it on first use. Starting and stopping must
  // use the same connection, because BlueZ ties a discovery to the client that started it.
  void discovery_call(const char* method, GVariant* params, Reply done) {
    call_async_on(live_connection(&discovery_bus), adapter_path, kAdapterIface, method, params, std::move(done),
                  kCallTimeoutMs);
  }

  // Answers whether the host accepted the data. A missing callback counts as a refusal, which ends
  // a session when it happens on a notification.
  bool emit(int32_t kind, uint64_t request, uint64_t session, const void* data, size_t length) {
    if (!callback) return false;
    return callback(handle, request, session, kind, static_cast<const uint8_t*>(data), static_cast<intptr_t>(length)) != 0;
  }
  void reply(uint64_t request, const json& result) {
    // Id 0 means that nobody waits for an answer, so none is sent.
    if (request == 0) return;
    std::string text;
    // dump() throws on text that is not valid UTF-8. The host then gets an error reply rather than
    // silence. A `nullptr` result is sent as the JSON text null, the plain "done" answer.
    try {
      text = result.dump();
    } catch (...) {
      error(request, "Could not encode Bluetooth response");
      return;
    }
    emit(1, request, 0, text.data(), text.size());
  }
  void error(uint64_t request, const std::string& text) {
    if (request == 0) return;
    emit(2, request, 0, text.data(), text.size());
  }
  // Events belong to no request and carry request id 0; the session token tells the host which
  // connection they concern.
  void event(int32_t kind, uint64_t session, const std::string& text) { emit(kind, 0, session, text.data(), text.size()); }

  void request(uint64_t id, const std::string& bytes);
  void scan_start(uint64_t id);
  void begin_scan_when_ready(const char* source);
  void start_discovery(uint64_t id);
  void scan_stop_native();
  void read_radio(const Objects& objects);
  void cache_device(const std::string& path, GVariant* props);
  void discovery_report(const std::string& path);
  void subscribe_signals();
  void unsubscribe_signals();
  void on_properties(const std::string& path, const std::string& iface, GVariant* changed);
  void on_added(const std::string& path, GVariant* ifaces);
  void on_removed(const std::string& path, GVariant* ifaces);
  // The pointer is borrowed from the table. `request` takes a shared reference before it acts,
  // since "dispose" erases the session in the middle of its own call.
  Session* session(uint64_t token) {
    auto it = sessions.find(token);
    return it == sessions.end() ? nullptr : it->second.get();
  }
};

// Never destroyed, for the same reason as the queue: its detached thread may still use the table
// while the process exits.
std::map<uint64_t, std::unique_ptr<Bridge>>& bridges() {
  static auto* m = new std::map<uint64_t, std::unique_ptr<Bridge>>();
  return *m;
}

// Compares addresses only and does not read through `b`.
bool bridge_alive(Bridge* b) {
  for (auto& [h, p] : bridges())
    if (p.get() == b) return true;
  return false;
}

// The first adapter and its power: 5 powered on, 4 off, 2 no adapter, 99 no Bluetooth service.
void Bridge::read_radio(const Objects& objects) {
  // Cleared first, so a failed listing or a removed adapter leaves no old path behind for later
  // discovery calls.
  adapter_path.clear();
  if (!objects.ok()) {
    radio = 99;
    return;
  }
  bool powered = false;
  each_interface(objects, [&](const std::string& path, const std::string& iface, GVariant* props) {
    // The first adapter in the listing wins and later ones are skipped. An adapter without a
    // readable "Powered" property counts as switched off.
    if (iface != kAdapterIface || !adapter_path.empty()) return;
    adapter_path = path;
    powered = prop_bool(props, "Powered").value_or(false);
  });
  radio = adapter_path.empty() ? 2 : (powered ? 5 : 4);
}

// A signal may still be dispatched after its subscription is dropped, so the subscriptions carry the
// bridge's serial, never its address: a bridge that is gone is not found.
Bridge* bridge_with_serial(uint64_t serial) {
  for (auto& [h, p] : bridges())
    if (p->serial == serial) return p.get();
  return nullptr;
}

void Bridge::subscribe_signals() {
  GDBusConnection* c = bus();
  // A non-zero `sub_props` means the three subscriptions exist already; a second set would deliver
  // each signal twice.
  if (!c || sub_props) return;
  // Every subscription gets its own heap copy of the serial, because GDBus runs `drop` once for
  // each of them.
  auto token = [this] { return new uint64_t(serial); };
  const GDestroyNotify drop = [](gpointer user) { delete static_cast<uint64_t*>(user); };
  // No object path is given, so signals of all BlueZ objects arrive here, and the handlers pick
  // out their own adapter, devices and characteristics by path.
  sub_props = g_dbus_connection_signal_subscribe(
      c, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params, gpointer user) {
        auto* b = bridge_with_serial(*static_cast<uint64_t*>(user));
        if (!b) return;
        const gchar* iface = nullptr;
        GVariant* changed = nullptr;
        g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
        b->on_properties(path, iface, changed);
        g_variant_unref(changed);
      },
      token(), drop);
  sub_added = g_dbus_connection_signal_subscribe(
      c, kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer user) {
        auto* b = bridge_with_serial(*static_cast<uint64_t*>(user));
        if (!b) return;
        const gchar* path = nullptr;
        GVariant* ifaces = nullptr;
        g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
        b->on_added(path, ifaces);
        g_variant_unref(ifaces);
      },
      token(), drop);
  sub_removed = g_dbus_connection_signal_subscribe(
      c, kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer user) {
        auto* b = bridge_with_serial(*static_cast<uint64_t*>(user));
        if (!b) return;
        const gchar* path = nullptr;
        GVariant* ifaces = nullptr;
        g_variant_get(params, "(&o@as)", &path, &ifaces);
        b->on_removed(path, ifaces);
        g_variant_unref(ifaces);
      },
      token(), drop);
}

void Bridge::unsubscribe_signals() {
  GDBusConnection* c = bus();
  if (!c) return;
  // The ids are set to 0 after the release, which is the state `subscribe_signals` takes as not
  // subscribed.
  for (guint* id : {&sub_props, &sub_added, &sub_removed}) {
    if (*id) g_dbus_connection_signal_unsubscribe(c, *id);
    *id = 0;
  }
}

void Bridge::scan_stop_native() {
  if (!central) return;
  // A powered radio is enough to send the stop even while `scanning` is false, because a
  // StartDiscovery may be under way whose answer has not arrived yet. Stopping when nothing runs
  // only yields an error, which is ignored.
  if ((radio == 5 || scanning) && !adapter_path.empty()) discovery_call("StopDiscovery", nullptr, [](GVariant*, GError*) {});
  scanning = false;
}

void Bridge::scan_start(uint64_t id) {
  // Refused only while an earlier request waits for the radio listing. A scan that has got past
  // that point is restarted instead, under the new id.
  if (scan_request) return error(id, "A Bluetooth scan is already starting");
  scan_request = id;
  // Signals are subscribed before the devices are listed, so that one appearing between the
  // listing and the start of discovery is not missed.
  if (!central) {
    central = true;
    subscribe_signals();
  }
  begin_scan_when_ready("request");
}

// Reads the radio, then starts discovery. The scan request stays waiting until BlueZ answers, so a
// second "scanStart" meanwhile is refused; a "scanStop", a cancellation or the bridge's end clears it,
// and the late answer then starts nothing.
void Bridge::begin_scan_when_ready(const char* source) {
  bridge_log(std::string("scan state source=") + source + " request=" + std::to_string(scan_request.value_or(0)) +
             " state=" + std::to_string(radio) + " authorization=" + std::to_string(kAuthorizationAllowed) +
             " assigned=" + (central ? "1" : "0"));
  if (!scan_request) return;
  const uint64_t id = *scan_request;
  // Captures the serial and the id rather than `this`. The reply goes on only if the bridge still
  // exists and the same request still waits: a radio change may have sent a second listing for
  // this id, and the slower of the two then finds `scan_request` empty.
  managed_objects([serial = serial, id](const Objects& objects) {
    Bridge* b = bridge_with_serial(serial);
    if (!b || !b->scan_request || *b->scan_request != id) return;
    b->read_radio(objects);
    if (b->radio == 0) return;
    b->scan_request.reset();
    if (const char* text = radio_text(b->radio)) return b->error(id, text);
    // Results of the previous scan go away here, so "connect" accepts only ids found since this
    // scan began. The cached device data is kept and judged again.
    b->candidates.clear();
    b->discovery_callbacks = 0;
    b->rejected_callbacks = 0;
    b->active_scan_request = id;
    // A recorder BlueZ already knows (paired, or seen by an earlier scan) sends no InterfacesAdded.
    each_interface(objects, [&](const std::string& path, const std::string& iface, GVariant* props) {
      if (iface == kDeviceIface) b->cache_device(path, props);
    });
    if (!b->scanning) return b->start_discovery(id);
    // A running scan is restarted: BlueZ refuses a second start from the same client, so the
    // running discovery is stopped first, and reports wait for the new one.
    b->scanning = false;
    // Discovery starts after the answer to the stop, whether that succeeded or not. The id test
    // drops this step when the scan was cancelled or replaced by a newer one in the meantime.
    b->discovery_call("StopDiscovery", nullptr, [serial = b->serial, id](GVariant*, GError*) {
      Bridge* again = bridge_with_serial(serial);
      if (again && again->active_scan_request && *again->active_scan_request == id) again->start_discovery(id);
    });
  });
}

void Bridge::start_discovery(uint64_t id) {
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  // DuplicateData asks BlueZ to report repeated advertisements too, which keeps the RSSI values
  // current during a long scan. Transport "le" leaves classic Bluetooth devices out.
  g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
  // Finds the bridge again only while this very scan is the active one. Both replies below use it,
  // so an answer that belongs to an older scan cannot change the state of a newer one.
  auto current = [serial = serial, id]() -> Bridge* {
    Bridge* b = bridge_with_serial(serial);
    return b && b->active_scan_request && *b->active_scan_request == id ? b : nullptr;
  };
  // The filter is best effort; discovery starts after its answer either way.
  discovery_call(
      "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter),
      [current](GVariant*, GError*) {
        Bridge* b = current();
        if (!b) return;
        b->discovery_call(
            "StartDiscovery", nullptr,
            [current, serial = b->serial](GVariant*, GError* error) {
              Bridge* started = current();
              if (!started) {
                // Given up meanwhile: a discovery BlueZ started anyway is stopped, not left running.
                Bridge* late = bridge_with_serial(serial);
                // The stop is sent only when no scan is active at all. If a newer one has taken
                // over, both share the bridge's connection, and a stop here would end that scan's
                // discovery as well.
                if (!error && late && !late->active_scan_request) late->discovery_call("StopDiscovery", nullptr, [](GVariant*, GError*) {});
                return;
              }
              const uint64_t request = *started->active_scan_request;
              if (error) {
                started->active_scan_request.reset();
                return started->error(request, radio_text(99));
              }
              // Set before the reports, because `discovery_report` returns at once while it is
              // false. Devices known from the listing are judged before the reply goes out, so a
              // "candidates" request right after it can already see them.
              started->scanning = true;
              std::vector<std::string> known;
              for (const auto& [path, d] : started->devices) known.push_back(path);
              for (const auto& path : known) started->discovery_report(path);
              started->reply(request, nullptr);
            });
      });
}

// One advertisement report of a device, with its cached properties merged.
void Bridge::discovery_report(const std::string& path) {
  // Signals keep arriving after a scan has stopped. They still update the device cache, but they
  // add no candidates and leave the counters alone.
  if (!active_scan_request || !scanning) return;
  ++discovery_callbacks;
  const DeviceCache& d = devices[path];
  const std::string id = device_uuid(path);
  auto previous = candidates.find(id);
  bool recorder = false;
  // Only the advertised name is upper-cased for the comparison, so its case does not matter while
  // the prefix is compared as written.
  std::string upper = d.name;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper.starts_with(wire::kNamePrefix)) recorder = true;
  for (const auto& s : d.services)
    if (same_uuid(s, wire::kService)) recorder = true;
  // A device accepted once stays accepted for the rest of the scan, even when a later update drops
  // the name or the service it was recognised by.
  if (previous != candidates.end()) recorder = true;
  if (!recorder) {
    ++rejected_callbacks;
    return;
  }
  std::string name = d.name;
  // An empty name does not wipe a known one: the candidate keeps its earlier name, and a device
  // first seen without a name is listed as "Unnamed recorder".
  if (name.empty()) name = previous != candidates.end() ? previous->second.name : "Unnamed recorder";
  std::optional<int> rssi = d.rssi;
  // A reading of 127 is treated as no measurement, so "candidates" shows null instead of a signal
  // strength of 127.
  if (rssi && *rssi == 127) rssi.reset();
  candidates[id] = Candidate{id, name, path, rssi};
}

void Bridge::cache_device(const std::string& path, GVariant* props) {
  // This is a full replacement: a property missing from `props` clears what was cached before.
  // Partial updates go through `on_properties`, which touches only the properties it is given.
  DeviceCache& d = devices[path];
  d.name = prop_string(props, "Name").value_or("");
  d.services = prop_strings(props, "UUIDs");
  for (auto& k : service_data_keys(props)) d.services.push_back(k);
  d.rssi = prop_int16(props, "RSSI");
}

void Bridge::on_added(const std::string& path, GVariant* ifaces) {
  GVariant* props = g_variant_lookup_value(ifaces, kDeviceIface, G_VARIANT_TYPE_VARDICT);
  // Services and characteristics are announced by the same signal. They carry no Device1 interface
  // and are ignored here.
  if (!props) return;
  cache_device(path, props);
  g_variant_unref(props);
  discovery_report(path);
}

void Bridge::on_removed(const std::string& path, GVariant* ifaces) {
  gsize n = 0;
  const gchar** names = g_variant_get_strv(ifaces, &n);
  bool service = false;
  for (gsize i = 0; i < n; ++i)
    if (std::string(names[i]) == kServiceIface) service = true;
  g_free(names);
  // Only the loss of a GATT service matters to a session; a device or characteristic that
  // disappears is not acted on here.
  if (!service) return;
  // The sessions are copied as shared pointers before the loop, so the loop does not depend on the
  // table staying unchanged and every session lives until its handler has returned. The same
  // pattern is used wherever a signal is handed to several sessions.
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [t, s] : sessions) all.push_back(s);
  for (auto& s : all) s->on_services_removed(path);
}

void Bridge::on_properties(const std::string& path, const std::string& iface, GVariant* changed) {
  // Only the adapter chosen by the last listing counts; power changes of a second adapter are
  // ignored.
  if (iface == kAdapterIface && path == adapter_path) {
    if (auto powered = prop_bool(changed, "Powered")) {
      radio = *powered ? 5 : 4;
      // A scan that waits for the radio goes on from here with a fresh listing. Without a waiting
      // request the call only writes its log line.
      begin_scan_when_ready("delegate");
      std::vector<std::shared_ptr<Session>> all;
      for (auto& [t, s] : sessions) all.push_back(s);
      for (auto& s : all) s->on_radio(radio);
    }
    return;
  }
  if (iface == kDeviceIface) {
    auto it = devices.find(path);
    bool advert = false;
    // A change signal carries only what changed, so each property is stored only when present. An
    // empty or missing UUID list leaves the known services alone. However many of the three are
    // present, the signal counts as one report.
    if (auto name = prop_string(changed, "Name")) {
      devices[path].name = *name;
      advert = true;
    }
    if (auto rssi = prop_int16(changed, "RSSI")) {
      devices[path].rssi = *rssi;
      advert = true;
    }
    auto uuids = prop_strings(changed, "UUIDs");
    if (!uuids.empty()) {
      devices[path].services = uuids;
      advert = true;
    }
    (void)it;
    if (advert) discovery_report(path);
    // `on_device_props` can erase its session from the table, so the matching sessions are
    // collected first and called afterwards.
    std::vector<std::shared_ptr<Session>> mine;
    for (auto& [t, s] : sessions)
      if (s->device_path == path) mine.push_back(s);
    for (auto& s : mine) s->on_device_props(changed);
    return;
  }
  if (iface == kCharIface) {
    // No type is given, so that a "Value" of the wrong type can be told from an absent one: the
    // absent one is ignored, while the wrong type reaches `on_value` as no value and ends the
    // session concerned. An empty byte array is a valid value of length 0.
    GVariant* v = g_variant_lookup_value(changed, "Value", nullptr);
    if (!v) return;
    std::optional<std::vector<uint8_t>> value;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) {
      gsize n = 0;
      const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(v, &n, 1));
      value = std::vector<uint8_t>(data, data + n);
    }
    g_variant_unref(v);
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [t, s] : sessions) all.push_back(s);
    // Every session is offered the value; `on_value` drops paths that are not among its own
    // characteristics.
    for (auto& s : all) s->on_value(path, value);
  }
}

// ---- session -------------------------------------------------------------------------------

// A session lives only in its bridge's table, so one that is found again has its bridge too.
void Session::start() {
  auto self = weak();
  managed_objects([self](const Objects& objects) {
    auto s = self.lock();
    if (!s || s->ended) return;
    // The radio is read from a fresh listing, and the same listing is passed on to find the
    // device, which saves a second round trip.
    s->owner->read_radio(objects);
    s->begin_connection_when_ready("request", &objects);
  });
}

void Session::begin_connection_when_ready(const char* source, const Objects* objects) {
  if (ended) return;
  bridge_log(std::string("connection state source=") + source + " session=" + std::to_string(token) +
             " state=" + std::to_string(owner->radio) + " authorization=" + std::to_string(kAuthorizationAllowed));
  if (owner->radio == 0) return;  // unknown: the next radio update comes back here
  if (const char* text = radio_text(owner->radio)) return fail(text);
  // Radio updates come back here too. `peripheral_known` is set before any asynchronous step, so
  // an update during the connection attempt does not send a second Connect. Without a waiting
  // connect request there is nothing to start.
  if (peripheral_known || !connect_request) return;
  peripheral_known = true;
  if (objects) return connect_if_known(*objects);
  auto self = weak();
  managed_objects([self](const Objects& now) {
    auto s = self.lock();
    if (s && !s->ended) s->connect_if_known(now);
  });
}

void Session::connect_if_known(const Objects& objects) {
  // BlueZ may have forgotten a device since the scan. The check turns that case into advice to
  // scan again instead of an error from a missing object.
  bool known = false;
  each_interface(objects, [&](const std::string& path, const std::string& iface, GVariant*) {
    if (path == device_path && iface == kDeviceIface) known = true;
  });
  if (!known) return fail("The recorder is no longer available. Scan again.");
  connect();
}

// Whether a session that has not ended, of any bridge, holds the recorder at `path`: BlueZ keeps
// one link per device, so a link that another session uses is not dropped.
bool device_in_use(const std::string& path) {
  for (auto& [h, b] : bridges())
    for (auto& [t, s] : b->sessions)
      if (!s->ended && s->device_path == path) return true;
  return false;
}

void Session::connect() {
  auto self = weak();
  // The device path is captured by value, because the late case below needs it even when the
  // session object no longer exists.
  call_async(device_path, kDeviceIface, "Connect", nullptr, [self, device = device_path](GVariant*, GError* error) {
    auto s = self.lock();
    if (!s || s->ended) {
      // The session ended (or went) while BlueZ was still connecting: the link that came up
      // anyway is dropped. An ended session still reports that disconnection.
      if (error || device_in_use(device)) return;
      // `on_device_props` ignores a disconnection while `connected` is false. Setting it here lets
      // the coming Connected=false signal reach the host as event 7.
      if (s) s->connected = true;
      call_and_forget(device, kDeviceIface, "Disconnect", nullptr);
      return;
    }
    if (error) return s->fail("Could not connect to the recorder: " + error_text(error));
    // `on_device_props` also ignores ServicesResolved until this is set. A change that arrived
    // before the Connect reply would be lost, which is why the listing below asks for the current
    // value.
    s->connected = true;
    // Services may already be resolved; otherwise the property change brings them.
    managed_objects([self](const Objects& now) {
      auto linked = self.lock();
      if (!linked || linked->ended) return;
      if (!now.error.empty()) return linked->fail(kServiceDiscoveryFailed + now.error);
      bool resolved = false;
      each_interface(now, [&](const std::string& path, const std::string& iface, GVariant* props) {
        if (path == linked->device_path && iface == kDeviceIface)
          resolved = prop_bool(props, "ServicesResolved").value_or(false);
      });
      if (resolved) linked->discover();
    });
  });
}

void Session::discover() {
  // Both the listing after Connect and the ServicesResolved signal can lead here. The flag lets
  // the first one through, so the characteristics are not subscribed twice.
  if (ended || discovered) return;
  discovered = true;
  auto self = weak();
  managed_objects([self](const Objects& objects) {
    auto s = self.lock();
    if (s && !s->ended) s->discovered_in(objects);
  });
}

void Session::discovered_in(const Objects& objects) {
  if (!objects.error.empty()) return fail(kServiceDiscoveryFailed + objects.error);
  std::map<std::string, std::string> service_uuid;  // service path -> uuid
  each_interface(objects, [&](const std::string& path, const std::string& iface, GVariant* props) {
    if (iface == kServiceIface && prop_string(props, "Device").value_or("") == device_path)
      service_uuid[path] = prop_string(props, "UUID").value_or("");
  });
  // The map is sorted by path, so when a device shows the same service twice, the one with the
  // lowest path is used. The OTA service is optional at this stage; its absence matters only when
  // OTA is opened.
  for (const auto& [path, uuid] : service_uuid) {
    if (same_uuid(uuid, wire::kService) && service_path.empty()) service_path = path;
    if (same_uuid(uuid, wire::kOtaService) && ota_service_path.empty()) ota_service_path = path;
  }
  if (service_path.empty()) return fail("This device does not expose the required recorder service");
  struct Char {
    std::string path;
    std::vector<std::string> flags;
    int mtu = 23;
    bool notify_acquirable = false, write_acquirable = false;
  };
  std::optional<Char> write, audio, command;
  // Paths sort in discovery order within a service (charNNNN).
  each_interface(objects, [&](const std::string& path, const std::string& iface, GVariant* props) {
    if (iface != kCharIface || prop_string(props, "Service").value_or("") != service_path) return;
    const std::string uuid = prop_string(props, "UUID").value_or("");
    // The two acquirable flags record that the property exists, whatever its value, since its
    // presence is what shows that BlueZ offers the socket.
    Char c{path, prop_strings(props, "Flags"), prop_uint16(props, "MTU").value_or(23),
           prop_bool(props, "NotifyAcquired").has_value(), prop_bool(props, "WriteAcquired").has_value()};
    if (same_uuid(uuid, wire::kWrite) && !write) write = c;
    if (same_uuid(uuid, wire::kAudioNotify) && !audio) audio = c;
    if (same_uuid(uuid, wire::kCommandNotify) && !command) command = c;
  });
  // Indications serve as well as notifications, as BlueZ delivers both through the same calls and
  // signals.
  auto notifies = [](const Char& c) { return has_flag(c.flags, "notify") || has_flag(c.flags, "indicate"); };
  if (!write || !audio || !command || !notifies(*audio) || !notifies(*command))
    return fail("This device does not expose the required recorder characteristics and notifications");
  // When a characteristic offers both kinds, the acknowledged write wins, because its reply shows
  // whether the device took the data.
  if (has_flag(write->flags, "write")) {
    with_response = true;
  } else if (has_flag(write->flags, "write-without-response")) {
    with_response = false;
  } else {
    return fail("The recorder command characteristic is not writable");
  }
  write_path = write->path;
  audio_path = audio->path;
  command_path = command->path;
  write_mtu = write->mtu;
  if (!with_response && write->write_acquirable) {
    auto self = weak();
    // Nothing waits for this socket: writes made before it arrives, or after a refusal, go out
    // through WriteValue. The descriptor belongs to this callback, so it is closed here when the
    // session has ended meanwhile.
    acquire_async(write_path, "AcquireWrite", [self](int fd, int, GError*) {
      auto s = self.lock();
      if (!s || s->ended) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) return;  // writes stay on WriteValue
      s->write_channel = std::make_unique<AcquiredChannel>();
      s->write_channel->fd = fd;
    });
  }
  // Both subscriptions are requested without waiting in between, and their replies may come in
  // either order. `subscribed_to` makes the session ready once both have arrived.
  subscribe(command_path, command->notify_acquirable);
  subscribe(audio_path, audio->notify_acquirable);
}

void Session::subscribe(const std::string& path, bool acquirable) {
  auto self = weak();
  // Holds only the weak pointer and the path, so it can run directly or after a refused
  // acquisition without keeping the session alive.
  auto start_notify = [self, path] {
    call_async(path, kCharIface, "StartNotify", nullptr, [self, path](GVariant*, GError* error) {
      auto s = self.lock();
      if (!s || s->ended) return;
      if (error) return s->fail("Recorder notification subscription failed: " + error_text(error));
      s->subscribed_to(path);
    });
  };
  if (!acquirable) return start_notify();
  acquire_async(path, "AcquireNotify", [self, path, start_notify](int fd, int mtu, GError*) {
    auto s = self.lock();
    if (!s || s->ended) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // A refused socket is no reason to end the session: the ordinary StartNotify is tried, and
    // only its failure counts.
    if (fd < 0) return start_notify();
    s->watch_notifications(path, fd, mtu);
    s->subscribed_to(path);
  });
}

void Session::subscribed_to(const std::string& path) {
  subscribed.insert(path);
  // The connect request is answered here, after both notification paths are open, so a host that
  // has its reply can write and receive at once. Resetting the id first keeps a later `fail` from
  // answering it a second time.
  if (subscribed.count(command_path) && subscribed.count(audio_path) && connect_request) {
    const uint64_t id = *connect_request;
    connect_request.reset();
    ready = true;
    owner->reply(id, nullptr);
  }
}

// Each datagram on an acquired notification socket is one notification value.
void Session::watch_notifications(const std::string& path, int fd, int mtu) {
  struct Watch {
    std::weak_ptr<Session> session;
    std::string path;
    size_t capacity;
  };
  auto channel = std::make_unique<AcquiredChannel>();
  channel->fd = fd;
  channel->watch = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // The buffer is the MTU, at least 23, plus 512 spare bytes: an MTU of 247 gives 759, an MTU of 0
  // gives 535. recv cuts a datagram that is longer than its buffer, so there is room above the
  // announced size.
  auto* w = new Watch{weak(), path, static_cast<size_t>(std::max(mtu, 23)) + 512};
  using FdFunc = gboolean (*)(gint, GIOCondition, gpointer);
  const FdFunc on_ready = [](gint socket, GIOCondition condition, gpointer user) -> gboolean {
    auto* watch = static_cast<Watch*>(user);
    auto s = watch->session.lock();
    // Returning REMOVE takes the source off the loop. The descriptor stays with its
    // AcquiredChannel, which closes it.
    if (!s || s->ended) return G_SOURCE_REMOVE;
    if (condition & G_IO_IN) {
      std::vector<uint8_t> value(watch->capacity);
      const ssize_t n = ::recv(socket, value.data(), value.size(), MSG_DONTWAIT);
      if (n > 0) {
        value.resize(static_cast<size_t>(n));
        // The host may refuse the value, which makes `fail` destroy this source and close the
        // socket during the call. GLib holds the callback data until the dispatch is over, so
        // `watch` stays usable, and `s` keeps the session alive.
        s->on_value(watch->path, value);
        return G_SOURCE_CONTINUE;
      }
      // Nothing to read after all, or an interrupted call: the watch stays and the loop calls
      // again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    }
    // BlueZ closed the channel: the device is going away, which its own signals report.
    return G_SOURCE_REMOVE;
  };
  // An fd source calls its callback with the descriptor and condition (the GLib convention).
  g_source_set_callback(channel->watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_ready)),
      w, [](gpointer user) { delete static_cast<Watch*>(user); });
  // This runs on the queue thread, whose default context is the queue's own, so notifications are
  // handled in the same sequence as requests and replies.
  g_source_attach(channel->watch, g_main_context_get_thread_default());
  notify_channels[path] = std::move(channel);
}

void Session::fail(const std::string& reason) {
  // A second failure is ignored, so the host sees one end event for each session and its requests
  // get the first reason.
  if (ended) return;
  // Set before anything is sent, because a call made with no bus connection runs its reply
  // function at once, and such replies look at `ended`.
  ended = true;
  ready = false;
  pending_write.reset();
  // Closes the acquired sockets, so no more notification data is read for this session.
  notify_channels.clear();
  write_channel.reset();
  // Each waiting request is answered with the reason before the session event goes out, and each
  // id is cleared before its reply. `disconnect_request` is left out because `disconnect` or
  // `on_device_props` answers it.
  for (auto* waiting : {&ota_control_pending, &ota_request, &connect_request, &write_request}) {
    if (!*waiting) continue;
    const uint64_t id = **waiting;
    waiting->reset();
    owner->error(id, reason);
  }
  owner->event(5, token, reason);
  // `connected` stays true here; it falls when BlueZ reports the link down. A session that failed
  // because the link was already lost has it cleared beforehand and sends no Disconnect.
  if (connected) call_and_forget(device_path, kDeviceIface, "Disconnect", nullptr);
}

void Session::enqueue_write(uint64_t request, std::vector<uint8_t> bytes) {
  if (!ready || ended || !connected || write_path.empty()) return owner->error(request, kNotConnected);
  // One write at a time: the reply is matched to its request through this single field. The
  // refusals above and below answer the new request only and leave the session running.
  if (write_request) return owner->error(request, "Another recorder write is still pending");
  // With an MTU of 23, a command of 20 bytes passes and one of 21 is refused. Longer commands are
  // not split; the host can ask for the limit with "writeCapacity".
  if (bytes.empty() || static_cast<int>(bytes.size()) > max_write())
    return owner->error(request, "Recorder command exceeds the negotiated Bluetooth write size");
  write_request = request;
  pending_write = std::move(bytes);
  const std::vector<uint8_t> data = std::move(*pending_write);
  pending_write.reset();
  if (!with_response) {
    // The socket has to take the whole command in one go without blocking. Any other result, a
    // full buffer included, closes the channel, and the same bytes go out over D-Bus. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE.
    if (write_channel &&
        ::send(write_channel->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())) {
      const uint64_t id = *write_request;
      write_request.reset();
      // For writes without response this reply means that the bytes were handed over, not that the
      // recorder received them.
      return owner->reply(id, nullptr);
    }
    write_channel.reset();  // refused or closed: this and later writes go over D-Bus
    call_and_forget(write_path, kCharIface, "WriteValue", write_params(data, false));
    const uint64_t id = *write_request;
    write_request.reset();
    return owner->reply(id, nullptr);
  }
  auto self = weak();
  call_async(write_path, kCharIface, "WriteValue", write_params(data, true), [self](GVariant*, GError* error) {
    auto s = self.lock();
    if (!s || s->ended || !s->write_request) return;
    // The id is taken and cleared before the error is sent. The host thus gets the detailed write
    // error for its request, and the `fail` that follows finds no waiting write and only reports
    // the end of the session.
    const uint64_t id = *s->write_request;
    s->write_request.reset();
    if (error) {
      s->owner->error(id, "Recorder write failed: " + error_text(error));
      return s->fail("Recorder command write failed");
    }
    s->owner->reply(id, nullptr);
  });
}

void Session::write_capacity(uint64_t request) {
  if (!ready || ended || !connected) return owner->error(request, kNotConnected);
  owner->reply(request, max_write());
}

void Session::disconnect(uint64_t request, bool dispose) {
  if (dispose) disposing = true;
  // Stored before `fail`, which leaves it alone. With a live link the answer comes later from
  // `on_device_props`, once BlueZ confirms the disconnection.
  if (request != 0) disconnect_request = request;
  fail("The recorder session was closed");
  if (dispose) {
    ended = true;
    ready = false;
    if (connected) call_and_forget(device_path, kDeviceIface, "Disconnect", nullptr);
    Bridge* b = owner;
    // Erasing the table entry may drop the last shared pointer to this session, so one is held
    // until the function returns. The bridge pointer is copied for the reply that follows.
    auto keep = shared_from_this();
    b->sessions.erase(token);
    b->reply(request, nullptr);
    return;
  }
  // With no link there is no disconnection to wait for, so the request is answered at once.
  if (!connected && disconnect_request) {
    const uint64_t id = *disconnect_request;
    disconnect_request.reset();
    owner->reply(id, nullptr);
  }
}

void Session::on_device_props(GVariant* changed) {
  // A change that comes before the Connect reply is skipped because `connected` is still false;
  // the listing after that reply picks it up.
  if (auto resolved = prop_bool(changed, "ServicesResolved"); resolved && *resolved && connected) discover();
  auto c = prop_bool(changed, "Connected");
  if (!c || *c || !connected) return;
  // Cleared before `fail`, so that no Disconnect is sent for a link that is already gone. It also
  // makes a repeated Connected=false signal stop at the test above.
  connected = false;
  auto keep = shared_from_this();
  // The host learns of the lost link first, then of the session's end if it had not ended before,
  // and last gets the answer to its own disconnect request.
  owner->event(7, token, "didDisconnectPeripheral");
  if (!ended) fail("The recorder disconnected");
  if (disconnect_request) {
    const uint64_t id = *disconnect_request;
    disconnect_request.reset();
    owner->reply(id, nullptr);
  }
  if (disposing) owner->sessions.erase(token);
}

void Session::on_radio(int) { begin_connection_when_ready("delegate"); }

void Session::on_services_removed(const std::string& path) {
  if (ended) return;
  // The stored paths are not valid any longer once their service is removed. The OTA path is
  // compared only when the device has that service.
  if (path == service_path || (!ota_service_path.empty() && path == ota_service_path))
    fail("The recorder service changed; reconnect before retrying");
}

void Session::on_value(const std::string& path, const std::optional<std::vector<uint8_t>>& value) {
  if (ended) return;
  int32_t kind = 0;
  if (path == command_path) kind = 3;
  if (path == audio_path) kind = 4;
  // Empty until OTA has been opened, so the test keeps values from being matched against an unset
  // path.
  if (!ota_tx_path.empty() && path == ota_tx_path) kind = 6;
  if (kind == 0) return;
  if (kind == 6) {
    // OTA values have an upper size limit, unlike those of the other two characteristics. A
    // missing value, one that is too long, or a refusal by the host ends the whole session.
    if (!value || value->size() > wire::kOtaNotifyMax || !bridge_alive(owner) ||
        !owner->emit(6, 0, token, value->data(), value->size()))
      fail("OTA observation failed");
    return;
  }
  if (!value) return fail("Recorder returned an empty notification value");
  if (!owner->emit(kind, 0, token, value->data(), value->size()))
    fail("Bluetooth receive buffer overflow or receiver ended; reconnect and retry");
}

void Session::observe_ota(uint64_t request) {
  if (!ready || ended || ota_started || !connected)
    return owner->error(request, "OTA observation unavailable or already attempted");
  // Set before the first check that can fail, so even an unsuccessful attempt is the only one this
  // session makes. Failures from here on end the session and answer the request through `fail`.
  ota_started = true;
  ota_request = request;
  if (ota_service_path.empty()) return fail("Expected OTA service missing");
  auto self = weak();
  managed_objects([self](const Objects& objects) {
    auto s = self.lock();
    if (s && !s->ended && s->ota_request) s->open_ota_in(objects);
  });
}

void Session::open_ota_in(const Objects& objects) {
  if (!objects.error.empty()) return fail(kServiceDiscoveryFailed + objects.error);
  std::optional<std::pair<std::string, std::vector<std::string>>> tx, rx;
  // Used when BlueZ gives no "MTU" for the receiving characteristic; the capacity reported is then
  // 20 bytes.
  int rx_mtu = 23;
  each_interface(objects, [&](const std::string& path, const std::string& iface, GVariant* props) {
    if (iface != kCharIface || prop_string(props, "Service").value_or("") != ota_service_path) return;
    const std::string uuid = prop_string(props, "UUID").value_or("");
    if (same_uuid(uuid, wire::kOtaTx) && !tx) tx = {{path, prop_strings(props, "Flags")}};
    if (same_uuid(uuid, wire::kOtaRx) && !rx) {
      rx = {{path, prop_strings(props, "Flags")}};
      rx_mtu = prop_uint16(props, "MTU").value_or(23);
    }
  });
  // Stricter than for the main service: OTA accepts only "notify", not "indicate", and only an
  // acknowledged "write".
  if (!tx || !has_flag(tx->second, "notify")) return fail("Expected OTA notify characteristic missing");
  if (!rx || !has_flag(rx->second, "write")) return fail("Expected OTA RX write capability missing");
  ota_tx_path = tx->first;
  ota_rx_path = rx->first;
  ota_mtu = rx_mtu;
  auto self = weak();
  call_async(ota_tx_path, kCharIface, "StartNotify", nullptr, [self](GVariant*, GError* error) {
    auto s = self.lock();
    if (!s || s->ended || !s->ota_request) return;
    if (error) return s->fail("OTA subscription not acknowledged");
    const uint64_t id = *s->ota_request;
    s->ota_request.reset();
    s->ota_notifying = true;
    // The capacity is the size left for data in one write, 244 for an MTU of 247. `ota_write`
    // takes whole frames of any accepted length and splits them itself.
    s->owner->reply(id, json{{"ota_notifying", true}, {"ota_write_capacity", s->ota_mtu - 3}});
  });
}

void Session::ota_write(uint64_t request, const std::string& frame_text) {
  auto frame = decode_base64(frame_text);
  // Everything has to hold at once: a ready session, an opened OTA subscription, no other frame on
  // the way and a frame that decodes and is well formed. A refusal answers this request only and
  // sends nothing. The last term asks for an MTU of at least 23.
  const bool ok = ready && !ended && !ota_control_pending && !ota_request && ota_notifying && connected &&
                  !ota_rx_path.empty() && frame && well_formed_ota_frame(*frame) && ota_mtu - 3 >= 20;
  if (!ok) return owner->error(request, "Bounded standard OTA frame unavailable");
  ota_control_pending = request;
  ota_remaining = std::move(*frame);
  flush_ota();
}

void Session::flush_ota() {
  if (ended || !ota_control_pending || !connected || ota_rx_path.empty()) return fail("OTA connection lost during frame");
  // Sends one piece per acknowledged write. With an MTU of 23 and `kOtaPiece` no smaller than 20,
  // a 50-byte frame goes out as 20, 20 and 10 bytes. Each piece waits for the reply to the one
  // before, which keeps the order and lets an error stop the rest.
  const size_t piece = std::min({ota_remaining.size(), static_cast<size_t>(ota_mtu - 3), wire::kOtaPiece});
  // Catches an empty remainder as well, which would otherwise send a write without data.
  if (piece < 1) return fail("Invalid OTA fragment capacity");
  std::vector<uint8_t> bytes(ota_remaining.begin(), ota_remaining.begin() + static_cast<std::ptrdiff_t>(piece));
  ota_remaining.erase(ota_remaining.begin(), ota_remaining.begin() + static_cast<std::ptrdiff_t>(piece));
  auto self = weak();
  call_async(ota_rx_path, kCharIface, "WriteValue", write_params(bytes, true), [self](GVariant*, GError* error) {
    auto s = self.lock();
    if (!s || s->ended || !s->ota_control_pending) return;
    if (error) {
      const uint64_t id = *s->ota_control_pending;
      // Cleared before the error goes out, so `fail` does not answer the same request again.
      // Earlier pieces may have reached the device already, which the text tells the host.
      s->ota_control_pending.reset();
      s->ota_remaining.clear();
      s->owner->error(id, "OTA frame transport write failed; partial delivery possible");
      return s->fail("OTA frame transport failed");
    }
    // The request is answered after the last piece only; until then `ota_control_pending` blocks a
    // second frame.
    if (!s->ota_remaining.empty()) return s->flush_ota();
    const uint64_t id = *s->ota_control_pending;
    s->ota_control_pending.reset();
    s->owner->reply(id, json{{"host_write_accepted", true}});
  });
}

// ---- request intake ------------------------------------------------------------------------

std::optional<uint64_t> session_token(const json& r) {
  auto it = r.find("session");
  // Accepts whole numbers from 0 upwards: 7 gives 7, while -1, 7.0 and "7" give nothing. Unsigned
  // values are read as such, so tokens above the signed 64-bit range keep their value.
  if (it == r.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const auto n = it->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::string text_member(const json& r, const char* key) {
  auto it = r.find(key);
  // A missing member and one that is not a string both read as empty text, and the operation it
  // belongs to then refuses it as unknown or invalid.
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Bridge::request(uint64_t id, const std::string& bytes) {
  json r;
  try {
    r = json::parse(bytes);
  } catch (...) {
    return error(id, "Invalid Bluetooth bridge request");
  }
  if (!r.is_object()) return error(id, "Invalid Bluetooth bridge request");
  const std::string op = text_member(r, "op");
  static const std::set<std::string> kOps = {"scanStart", "scanStop", "candidates", "connect", "write", "writeBytes",
                                             "writeCapacity", "connected", "disconnect", "dispose", "standardOtaOpen",
                                             "standardOtaWrite"};
  // Unknown names are refused before any session lookup, so a misspelt operation is not reported
  // as an ended session.
  if (!kOps.count(op)) return error(id, "Unknown recorder Bluetooth operation");
  if (op == "scanStart") return scan_start(id);
  if (op == "scanStop") {
    // A scan still waiting for the radio has its own request open, so that one is told of the
    // cancellation before the stop itself is answered.
    if (scan_request) {
      const uint64_t waiting = *scan_request;
      scan_request.reset();
      error(waiting, "Bluetooth scan canceled");
    }
    // Cleared before the native stop, so an answer to a StartDiscovery still on its way finds no
    // active scan.
    active_scan_request.reset();
    scan_stop_native();
    return reply(id, nullptr);
  }
  if (op == "candidates") {
    json list = json::array();
    for (const auto& [cid, c] : candidates)
      list.push_back({{"id", c.id}, {"name", c.name}, {"rssi", c.rssi ? json(*c.rssi) : json(nullptr)}});
    // The radio is reported only after a first scan has set up `central`; before that it has not
    // been read.
    const char* err = central ? radio_text(radio) : nullptr;
    return reply(id, json{{"candidates", std::move(list)},
                          {"error", err ? json(err) : json(nullptr)},
                          {"scan",
                           {{"raw_callback_count", discovery_callbacks},
                            {"rejected_callback_count", rejected_callbacks},
                            {"candidate_count", candidates.size()},
                            {"radio_state", central ? radio : -1},
                            {"authorization", kAuthorizationAllowed},
                            {"native_scanning", central && scanning}}}});
  }
  const auto token = session_token(r);
  if (op == "connect") {
    const std::string cid = text_member(r, "id");
    auto c = candidates.find(cid);
    // A token stays taken while its session is in the table, even after the session has ended. The
    // host must dispose of it, or pick another token, before connecting again.
    if (c == candidates.end() || !token || sessions.count(*token)) return error(id, "Scan again and select a discovered recorder");
    // The running scan is stopped before the connection starts. The candidate table is left as it
    // is, so another recorder from the same scan can still be chosen.
    scan_stop_native();
    auto s = std::make_shared<Session>();
    s->owner = this;
    s->token = *token;
    s->peripheral_id = cid;
    s->device_path = c->second.path;
    s->connect_request = id;
    // The session has to be in the table before `start`, because pending calls hold only weak
    // pointers and `s` goes out of scope here.
    sessions[*token] = s;
    return s->start();
  }
  Session* s = token ? session(*token) : nullptr;
  if (!s) {
    // Asking about, closing or disposing of a session that is already gone is not an error, so the
    // host may repeat these calls.
    if (op == "connected") return reply(id, false);
    if (op == "disconnect" || op == "dispose") return reply(id, nullptr);
    return error(id, "The recorder session has ended");
  }
  // Holds the session through the operation, since "dispose" removes it from the table while its
  // own method is running.
  auto keep = s->shared_from_this();
  if (op == "write") {
    const std::string command = text_member(r, "command");
    // The command text is sent as its UTF-8 bytes, with no terminator or line end added, and the
    // size limit counts bytes, not characters.
    return s->enqueue_write(id, std::vector<uint8_t>(command.begin(), command.end()));
  }
  if (op == "writeBytes") {
    auto decoded = decode_base64(text_member(r, "bytes"));
    if (!decoded) return error(id, "Recorder firmware frame is not valid base64");
    return s->enqueue_write(id, std::move(*decoded));
  }
  if (op == "connected") return reply(id, s->ready && s->connected);
  if (op == "writeCapacity") return s->write_capacity(id);
  if (op == "disconnect") return s->disconnect(id, false);
  if (op == "dispose") return s->disconnect(id, true);
  if (op == "standardOtaOpen") return s->observe_ota(id);
  if (op == "standardOtaWrite") return s->ota_write(id, text_member(r, "frame"));
}

void drop_bridge(std::unique_ptr<Bridge> b) {
  // `create` passes the handle's earlier bridge here, which is null when the handle was new.
  if (!b) return;
  b->scan_request.reset();
  b->scan_stop_native();
  b->unsubscribe_signals();
  // The sessions are marked as ended directly, without `fail`, so the host gets neither error
  // replies nor session events for a bridge it has given up. Links that are up are still dropped.
  for (auto& [t, s] : b->sessions) {
    s->ended = true;
    s->ready = false;
    if (s->connected) call_and_forget(s->device_path, kDeviceIface, "Disconnect", nullptr);
  }
  b->sessions.clear();
}

}  // namespace

// The desktop asks for no permission before Bluetooth is used, so there is no undecided state to
// report.
int32_t authorization_undetermined() noexcept { return 0; }

void create(uint64_t handle, ql_recorder_bluetooth_callback callback) noexcept {
  try {
    queue().post([handle, callback] {
      auto b = std::make_unique<Bridge>();
      b->handle = handle;
      b->callback = callback;
      // A handle that is in use gets its new bridge first, and the earlier one is dropped
      // afterwards. Work queued under the same handle from then on reaches the new one.
      auto& slot = bridges()[handle];
      auto earlier = std::move(slot);
      slot = std::move(b);
      drop_bridge(std::move(earlier));
    });
  } catch (...) {
  }
}

void request(uint64_t handle, uint64_t request_id, const uint8_t* data, intptr_t length) noexcept {
  // Requests with no data, or with more than 65536 bytes, are dropped without a reply; one of
  // exactly 65536 bytes is taken.
  if (data == nullptr || length < 1 || length > 65536) return;
  try {
    // Copied before posting, because the caller's buffer may be read during this call only while
    // the task runs later on the queue thread.
    std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    queue().post([handle, request_id, bytes = std::move(bytes)] {
      auto it = bridges().find(handle);
      if (it == bridges().end()) return;
      it->second->request(request_id, bytes);
    });
  } catch (...) {
  }
}

void cancel(uint64_t handle, uint64_t request_id) noexcept {
  try {
    queue().post([handle, request_id] {
      auto it = bridges().find(handle);
      if (it == bridges().end()) return;
      Bridge& b = *it->second;
      // Matches a scan that is waiting, starting or already running under this id. The scan is
      // ended without a reply to the request.
      if ((b.scan_request && *b.scan_request == request_id) ||
          (b.active_scan_request && *b.active_scan_request == request_id)) {
        bridge_log("scan canceled request=" + std::to_string(request_id) + " state=" +
                   std::to_string(b.central ? b.radio : -1) + " authorization=" + std::to_string(kAuthorizationAllowed));
        b.scan_request.reset();
        b.active_scan_request.reset();
        b.scan_stop_native();
      }
      std::vector<std::shared_ptr<Session>> hit;
      // Ended sessions have answered their requests already and are skipped. Cancelling any
      // request a session waits for ends that whole session, and `fail` then answers the request
      // with the cancellation text.
      for (auto& [t, s] : b.sessions)
        if (!s->ended && s->waits_for(request_id)) hit.push_back(s);
      for (auto& s : hit) s->fail(kCancelled);
    });
  } catch (...) {
  }
}

// Queued like every other call: once it has run, no callback for `handle` follows, not even for a
// reply BlueZ sends later.
void destroy(uint64_t handle) noexcept {
  try {
    queue().post([handle] {
      auto it = bridges().find(handle);
      if (it == bridges().end()) return;
      auto b = std::move(it->second);
      // Taken out of the table before it is dropped, so replies that look the bridge up by serial
      // no longer find it while it shuts down.
      bridges().erase(it);
      drop_bridge(std::move(b));
    });
  } catch (...) {
  }
}

}  // namespace capture::bluetooth
