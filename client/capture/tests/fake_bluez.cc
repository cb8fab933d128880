// A fake BlueZ of our own for the Bluetooth bridge tests: owns org.bluez on the bus given as the
// first argument and serves one adapter, four advertising devices and, once a device is connected,
// the recorder's GATT service and the standard OTA service. A control interface at /test lets the
// test hold and release replies, inject notifications, power the radio off and read what was
// written. As BlueZ, it keeps one discovery per bus client: a client's second StartDiscovery is
// refused as in progress. Prints "ready" once the name is owned. The mode (second argument) picks variations:
//   "default", "hold_notify" (StartNotify replies wait for ReleaseNotify, released audio first),
//   "no_response" (the command characteristic takes only writes without response),
//   "ota_fail_second" (the second OTA piece fails), "ota_small" (OTA link MTU 22, 19 bytes a write),
//   "acquire" (as "no_response", and the recorder's characteristics offer AcquireNotify and
//   AcquireWrite: notifications and writes then pass through sockets), "known" (a recorder BlueZ
//   already knew before the scan, "KVB-Known", exists from the start and is not announced again),
//   "hold_discovery" (StartDiscovery answers only at ReleaseDiscovery, or never), "hold_connect"
//   (Connect is held until ReleaseConnect, which brings the link up and answers each in order),
//   "listing_fails" (once a recorder is connected, GetManagedObjects answers an error),
//   "ota_listing_fails" (as "listing_fails", but only from the third listing with a recorder
//   connected on: the connect and the service discovery are answered, the OTA opening is not).
// What answers a written command is linked in (fake_bluez_recorder.h): the echo here, a recorder
// simulator in the recorder's own tests.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fake_bluez_recorder.h"

namespace {

constexpr const char* kXml = R"xml(<node>
<interface name="org.freedesktop.DBus.ObjectManager">
  <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
</interface>
<interface name="org.bluez.Adapter1">
  <method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
  <method name="StartDiscovery"/><method name="StopDiscovery"/>
</interface>
<interface name="org.bluez.Device1"><method name="Connect"/><method name="Disconnect"/></interface>
<interface name="org.bluez.GattService1"/>
<interface name="org.bluez.GattCharacteristic1">
  <method name="StartNotify"/><method name="StopNotify"/>
  <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <method name="AcquireNotify"><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/><arg type="q" direction="out"/></method>
  <method name="AcquireWrite"><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/><arg type="q" direction="out"/></method>
</interface>
<interface name="test.Control">
  <method name="ReleaseNotify"/><method name="ReleaseWrite"/><method name="ReleaseDiscovery"/><method name="PowerOff"/>
  <method name="ReleaseConnect"/>
  <method name="Notify"><arg type="o" direction="in"/><arg type="ay" direction="in"/></method>
  <method name="Written"><arg type="a(oay)" direction="out"/></method>
  <method name="HeldNotify"><arg type="u" direction="out"/></method>
  <method name="HeldDiscovery"><arg type="u" direction="out"/></method>
  <method name="DiscoveryClients"><arg type="u" direction="out"/></method>
  <method name="HeldConnect"><arg type="u" direction="out"/></method>
  <method name="Linked"><arg type="o" direction="in"/><arg type="b" direction="out"/></method>
</interface>
</node>)xml";

GDBusNodeInfo* g_info = nullptr;
GDBusConnection* g_bus = nullptr;
std::string g_mode = "default";

// path -> interface -> properties (floating values sunk into a{sv} builders on demand)
std::map<std::string, std::map<std::string, std::map<std::string, GVariant*>>> g_objects;
std::vector<GDBusMethodInvocation*> g_held_notify, g_held_write, g_held_discovery, g_held_connect;
std::vector<std::pair<std::string, std::vector<uint8_t>>> g_written;
int g_ota_pieces = 0;
std::map<std::string, int> g_notify_sockets;  // our end of each acquired notification channel
// As BlueZ: one discovery per bus client, ended by its StopDiscovery or by the client leaving the bus.
std::map<std::string, guint> g_discovering;  // client's unique name -> watch of its name

void discovery_started(const std::string& client) {
  if (g_discovering.count(client)) return;
  g_discovering[client] = g_bus_watch_name_on_connection(
      g_bus, client.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar* name, gpointer) {
        auto it = g_discovering.find(name);
        if (it == g_discovering.end()) return;
        const guint watch = it->second;
        g_discovering.erase(it);
        g_bus_unwatch_name(watch);
      },
      nullptr, nullptr);
}

const std::string kAdapter = "/org/bluez/hci0";
const std::string kService = "001120a0-2233-4455-6677-88995a5b5c5d";

void register_iface(const std::string& path, const std::string& iface);

void set(const std::string& path, const std::string& iface, const std::string& key, GVariant* v) {
  if (!g_objects[path].count(iface)) register_iface(path, iface);
  auto& slot = g_objects[path][iface][key];
  if (slot) g_variant_unref(slot);
  slot = g_variant_ref_sink(v);
}

GVariant* props_of(const std::string& path, const std::string& iface) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (auto& [k, v] : g_objects[path][iface]) g_variant_builder_add(&b, "{sv}", k.c_str(), v);
  return g_variant_builder_end(&b);
}

GVariant* ifaces_of(const std::string& path) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sa{sv}}"));
  for (auto& [iface, props] : g_objects[path]) g_variant_builder_add(&b, "{s@a{sv}}", iface.c_str(), props_of(path, iface));
  return g_variant_builder_end(&b);
}

void emit_added(const std::string& path) {
  g_dbus_connection_emit_signal(g_bus, nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                g_variant_new("(o@a{sa{sv}})", path.c_str(), ifaces_of(path)), nullptr);
}

void emit_changed(const std::string& path, const std::string& iface, const std::string& key, GVariant* v) {
  set(path, iface, key, v);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", key.c_str(), g_objects[path][iface][key]);
  g_dbus_connection_emit_signal(g_bus, nullptr, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", iface.c_str(), &b, nullptr), nullptr);
}

GVariant* strv(std::initializer_list<const char*> items) {
  std::vector<const char*> v(items);
  return g_variant_new_strv(v.data(), static_cast<gssize>(v.size()));
}

GVariant* bytes(const std::vector<uint8_t>& b) { return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.data(), b.size(), 1); }

void add_device(const char* suffix, const char* name, int rssi, bool service_uuid, bool announce = true) {
  const std::string path = kAdapter + "/dev_" + suffix;
  if (name) set(path, "org.bluez.Device1", "Name", g_variant_new_string(name));
  if (rssi != 0) set(path, "org.bluez.Device1", "RSSI", g_variant_new_int16(static_cast<gint16>(rssi)));
  set(path, "org.bluez.Device1", "UUIDs", service_uuid ? strv({kService.c_str()}) : strv({"0000110b-0000-1000-8000-00805f9b34fb"}));
  set(path, "org.bluez.Device1", "Connected", g_variant_new_boolean(FALSE));
  set(path, "org.bluez.Device1", "ServicesResolved", g_variant_new_boolean(FALSE));
  if (announce) emit_added(path);
}

void add_char(const std::string& service, const char* name, const char* uuid, GVariant* flags, int mtu) {
  const std::string path = service + "/" + name;
  set(path, "org.bluez.GattCharacteristic1", "UUID", g_variant_new_string(uuid));
  set(path, "org.bluez.GattCharacteristic1", "Service", g_variant_new_object_path(service.c_str()));
  set(path, "org.bluez.GattCharacteristic1", "Flags", flags);
  set(path, "org.bluez.GattCharacteristic1", "MTU", g_variant_new_uint16(static_cast<guint16>(mtu)));
  if (g_mode == "acquire" && service.find("service0010") != std::string::npos) {
    set(path, "org.bluez.GattCharacteristic1", "NotifyAcquired", g_variant_new_boolean(FALSE));
    set(path, "org.bluez.GattCharacteristic1", "WriteAcquired", g_variant_new_boolean(FALSE));
  }
  emit_added(path);
}

void add_gatt(const std::string& device) {
  const std::string svc = device + "/service0010";
  set(svc, "org.bluez.GattService1", "UUID", g_variant_new_string(kService.c_str()));
  set(svc, "org.bluez.GattService1", "Device", g_variant_new_object_path(device.c_str()));
  emit_added(svc);
  add_char(svc, "char0011", "001120a2-2233-4455-6677-88995a5b5c5d",
           (g_mode == "no_response" || g_mode == "acquire") ? strv({"write-without-response"}) : strv({"write", "write-without-response"}), fake_bluez::recorder_mtu());
  add_char(svc, "char0013", "001120a1-2233-4455-6677-88995a5b5c5d", strv({"notify"}), fake_bluez::recorder_mtu());
  add_char(svc, "char0016", "001120a3-2233-4455-6677-88995a5b5c5d", strv({"notify"}), fake_bluez::recorder_mtu());
  const std::string ota = device + "/service0020";
  set(ota, "org.bluez.GattService1", "UUID", g_variant_new_string("e49a25f8-f69a-11e8-8eb2-f2801f1b9fd1"));
  set(ota, "org.bluez.GattService1", "Device", g_variant_new_object_path(device.c_str()));
  emit_added(ota);
  add_char(ota, "char0021", "e49a25e0-f69a-11e8-8eb2-f2801f1b9fd1", strv({"write"}), g_mode == "ota_small" ? 22 : 517);
  add_char(ota, "char0023", "e49a28e1-f69a-11e8-8eb2-f2801f1b9fd1", strv({"notify"}), 517);
}

// A command written to the recorder, answered on the command characteristic.
void take_command(const std::string& path, const std::vector<uint8_t>& b);

void notify(const std::string& target, GVariant* value) {
  auto it = g_notify_sockets.find(target);
  if (it == g_notify_sockets.end()) return emit_changed(target, "org.bluez.GattCharacteristic1", "Value", value);
  GVariant* owned = g_variant_ref_sink(value);
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(owned, &n, 1);
  (void)::send(it->second, data, n, MSG_NOSIGNAL);
  g_variant_unref(owned);
}

// The link comes up, then Connect is answered and the services resolve, as BlueZ does.
void answer_connect(GDBusMethodInvocation* inv) {
  const std::string path = g_dbus_method_invocation_get_object_path(inv);
  if (g_objects[path].count("org.bluez.GattService1") == 0 && !g_objects.count(path + "/service0010")) add_gatt(path);
  emit_changed(path, "org.bluez.Device1", "Connected", g_variant_new_boolean(TRUE));
  g_dbus_method_invocation_return_value(inv, nullptr);
  emit_changed(path, "org.bluez.Device1", "ServicesResolved", g_variant_new_boolean(TRUE));
}

void on_call(GDBusConnection*, const gchar*, const gchar* path_c, const gchar* iface_c, const gchar* method_c,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string path = path_c, iface = iface_c, method = method_c;
  if (method == "GetManagedObjects") {
    if (g_mode == "listing_fails" || g_mode == "ota_listing_fails") {
      static int connected_listings = 0;
      bool connected = false;
      for (auto& [p, ifaces] : g_objects) connected = connected || ifaces.count("org.bluez.GattService1") > 0;
      if (connected && (g_mode == "listing_fails" || ++connected_listings > 2))
        return g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.InProgress", "Operation already in progress");
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    for (auto& [p, _] : g_objects) g_variant_builder_add(&b, "{o@a{sa{sv}}}", p.c_str(), ifaces_of(p));
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(a{oa{sa{sv}}})", &b));
  }
  if (method == "StartDiscovery") {
    const std::string client = g_dbus_method_invocation_get_sender(inv);
    if (g_discovering.count(client))
      return g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.InProgress", "Operation already in progress");
    if (g_mode == "hold_discovery") {
      g_held_discovery.push_back(inv);
      return;
    }
    discovery_started(client);
    g_dbus_method_invocation_return_value(inv, nullptr);
    add_device("AA_00_00_00_00_01", "KVB-1234", -40, false);
    add_device("AA_00_00_00_00_02", "kvb mini", 0, false);
    add_device("AA_00_00_00_00_03", nullptr, 127, true);
    add_device("AA_00_00_00_00_04", "Headphones", -70, false);
    return;
  }
  if (method == "StopDiscovery") {
    auto it = g_discovering.find(g_dbus_method_invocation_get_sender(inv));
    if (it == g_discovering.end())
      return g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Failed", "No discovery started");
    g_bus_unwatch_name(it->second);
    g_discovering.erase(it);
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (method == "SetDiscoveryFilter") return g_dbus_method_invocation_return_value(inv, nullptr);
  if (method == "Connect") {
    if (g_mode == "hold_connect") return g_held_connect.push_back(inv);
    return answer_connect(inv);
  }
  if (method == "Disconnect") {
    g_dbus_method_invocation_return_value(inv, nullptr);
    emit_changed(path, "org.bluez.Device1", "ServicesResolved", g_variant_new_boolean(FALSE));
    emit_changed(path, "org.bluez.Device1", "Connected", g_variant_new_boolean(FALSE));
    return;
  }
  // With acquisition offered, the D-Bus paths of the recorder's characteristics are refused, so a
  // bridge that did not acquire them is seen to fail.
  if (g_mode == "acquire" && (method == "StartNotify" || method == "WriteValue") &&
      path.find("service0010") != std::string::npos)
    return g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotPermitted", "Acquired");
  if (method == "StartNotify") {
    if (g_mode == "hold_notify" && path.find("service0010") != std::string::npos) {
      g_held_notify.push_back(inv);
      return;
    }
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (method == "StopNotify") return g_dbus_method_invocation_return_value(inv, nullptr);
  if (method == "WriteValue") {
    GVariant* value = g_variant_get_child_value(params, 0);
    gsize n = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
    std::vector<uint8_t> b(data, data + n);
    g_variant_unref(value);
    g_written.emplace_back(path, b);
    if (path.find("service0020") != std::string::npos) {
      if (g_mode == "ota_fail_second" && ++g_ota_pieces == 2)
        return g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Failed", "Write failed");
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    const std::string text(b.begin(), b.end());
    if (text.starts_with("HOLD")) {
      g_held_write.push_back(inv);
      return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    take_command(path, b);
    return;
  }
  if (method == "AcquireNotify" || method == "AcquireWrite") {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Failed", "socketpair");
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[1], 1);  // takes the descriptor
    if (method == "AcquireNotify") {
      g_notify_sockets[path] = pair[0];
    } else {
      auto* where = new std::string(path);
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, pair[0], G_IO_IN, [](gint fd, GIOCondition, gpointer user) -> gboolean {
        std::vector<uint8_t> b(1024);
        const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n <= 0) {
          ::close(fd);
          return G_SOURCE_REMOVE;
        }
        b.resize(static_cast<size_t>(n));
        g_written.emplace_back(*static_cast<std::string*>(user), b);
        take_command(*static_cast<std::string*>(user), b);
        return G_SOURCE_CONTINUE;
      }, where, [](gpointer user) { delete static_cast<std::string*>(user); });
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(hq)", 0, 23), fds);
    g_object_unref(fds);
    return;
  }
  if (iface == "test.Control") {
    if (method == "ReleaseNotify") {
      for (auto it = g_held_notify.rbegin(); it != g_held_notify.rend(); ++it) g_dbus_method_invocation_return_value(*it, nullptr);
      g_held_notify.clear();
    } else if (method == "ReleaseDiscovery") {
      for (auto* i : g_held_discovery) {
        discovery_started(g_dbus_method_invocation_get_sender(i));
        g_dbus_method_invocation_return_value(i, nullptr);
      }
      g_held_discovery.clear();
    } else if (method == "ReleaseWrite") {
      for (auto* i : g_held_write) g_dbus_method_invocation_return_value(i, nullptr);
      g_held_write.clear();
    } else if (method == "ReleaseConnect") {
      auto held = std::move(g_held_connect);
      g_held_connect.clear();
      for (auto* i : held) answer_connect(i);
    } else if (method == "PowerOff") {
      emit_changed(kAdapter, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(FALSE));
    } else if (method == "Notify") {
      const gchar* target = nullptr;
      GVariant* value = nullptr;
      g_variant_get(params, "(&o@ay)", &target, &value);
      notify(target, value);
    } else if (method == "HeldDiscovery") {
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(g_held_discovery.size())));
    } else if (method == "DiscoveryClients") {
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(g_discovering.size())));
    } else if (method == "HeldConnect") {
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(g_held_connect.size())));
    } else if (method == "Linked") {
      const gchar* device = nullptr;
      g_variant_get(params, "(&o)", &device);
      bool linked = false;
      if (auto obj = g_objects.find(device); obj != g_objects.end())
        if (auto dev = obj->second.find("org.bluez.Device1"); dev != obj->second.end())
          if (auto c = dev->second.find("Connected"); c != dev->second.end()) linked = g_variant_get_boolean(c->second);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", linked));
    } else if (method == "HeldNotify") {
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(g_held_notify.size())));
    } else if (method == "Written") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(oay)"));
      for (auto& [p, w] : g_written) g_variant_builder_add(&b, "(o@ay)", p.c_str(), bytes(w));
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(oay))", &b));
    }
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotSupported", "Not supported");
}

// Each answer goes out after its delay, in order, on the command notification characteristic (a
// file's bytes on the audio one). One queue and one timer carry them all, as one radio link would:
// a file of tens of thousands of notifications is then not as many timers in the main loop. A file
// stream the recorder stopped meanwhile is dropped from the queue.
struct QueuedAnswer {
  std::string target;
  fake_bluez::Answer answer;
};
std::deque<QueuedAnswer> g_answers;
bool g_answer_timer = false;

gboolean send_due_answers(gpointer) {
  g_answer_timer = false;
  while (!g_answers.empty()) {
    QueuedAnswer& next = g_answers.front();
    if (next.answer.stream && fake_bluez::stream_stopped()) {
      g_answers.pop_front();
      continue;
    }
    if (next.answer.delay_ms > 0) {
      const guint delay = std::exchange(next.answer.delay_ms, 0u);
      g_answer_timer = true;
      g_timeout_add(delay, send_due_answers, nullptr);
      return G_SOURCE_REMOVE;
    }
    notify(next.target, bytes(next.answer.bytes));
    g_answers.pop_front();
  }
  return G_SOURCE_REMOVE;
}

void take_command(const std::string& path, const std::vector<uint8_t>& b) {
  const std::string device = path.substr(0, path.find("/service"));
  for (auto& answer : fake_bluez::answer_command(b)) {
    std::string target = device + (answer.audio ? "/service0010/char0013" : "/service0010/char0016");
    g_answers.push_back({std::move(target), std::move(answer)});
  }
  if (!g_answer_timer) (void)send_due_answers(nullptr);
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {nullptr}};

void register_iface(const std::string& path, const std::string& iface) {
  GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(g_info, iface.c_str());
  if (info) g_dbus_connection_register_object(g_bus, path.c_str(), info, &kVtable, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2) g_mode = argv[2];
  if (!fake_bluez::configure_recorder(argc, argv)) return 2;
  GError* error = nullptr;
  g_bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "fake_bluez: %s\n", error->message);
    return 1;
  }
  g_info = g_dbus_node_info_new_for_xml(kXml, &error);
  if (!g_info) return 1;
  set(kAdapter, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(TRUE));
  if (g_mode == "known") add_device("AA_00_00_00_00_09", "KVB-Known", -50, false, false);
  // Every object is registered as its interfaces appear; these two are not in the managed objects.
  register_iface("/", "org.freedesktop.DBus.ObjectManager");
  register_iface("/test", "test.Control");
  GVariant* r = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.bluez", 4u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!r) return 1;
  g_variant_unref(r);
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
