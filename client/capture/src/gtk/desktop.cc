// The desktop module: the notice and popover windows, the window list and the screenshot, on X11.
// Window pointers handed in are the shell's GtkWindow; screens come from GDK (logical units, the
// desktop's top-left origin), the window list and the screenshot from a connection of our own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "../desktop.h"
#include "../meeting_windows.h"

namespace capture {

namespace {

using geometry::Rect;

// Carries out the desktop operations on X11 and hands them to the caller as one table of function
// pointers. The window list and the screenshot each open a connection, walk the root window's
// children through client_of() and cardinal(), and close it through DisplayPtr. While they do so,
// an error handler that ignores errors is installed for the whole process, and the old one is put
// back before they return. The remaining operations defined here go through GTK and GDK, where
// as_window() turns away null and objects of another type.
struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Reads a property holding a single 32-bit number; a missing property, another type or another
// length gives nullopt.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // True asks only for an atom that exists already. If the server does not know the name, no
  // window can carry the property, and no further request is needed.
  const Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> v;
  // Xlib hands back format 32 items as C longs, 8 bytes each on 64-bit Linux, so the value is read
  // as unsigned long and not as a 32-bit integer.
  if (data && n == 1 && format == 32) v = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return v;
}

std::string title_of(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  std::string out;
  // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title. An empty or
  // missing _NET_WM_NAME falls through to the older WM_NAME below.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!out.empty()) return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// The window carrying the client's properties: `w` itself or, under a window manager, the child
// of its frame that has them.
Window client_of(Display* d, Window w) {
  if (cardinal(d, w, "_NET_WM_PID")) return w;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  // If no child has a process id either, the window itself is returned, so callers always have
  // something to query and simply find no id. Only direct children are searched.
  Window found = w;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i)
      if (cardinal(d, children[i], "_NET_WM_PID")) {
        found = children[i];
        break;
      }
    if (children) XFree(children);
  }
  return found;
}

// Xlib's default handler ends the process on an error such as BadWindow. With this one the failing
// call reports failure through its return value instead.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Lists the root's children, topmost first. `listed` tells an empty desktop from a failure: it
// stays false when the display cannot be opened or the tree cannot be read.
std::vector<DesktopWindow> desktop_windows(bool* listed) {
  std::vector<DesktopWindow> out;
  if (listed) *listed = false;
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return out;
  auto* old = XSetErrorHandler(ignore_errors);  // windows may go away while we look
  Window root = DefaultRootWindow(d.get()), parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d.get(), root, &root, &parent, &children, &n)) {
    if (listed) *listed = true;
    // The index is compared before it is lowered, so n = 3 visits 2, 1, 0 and n = 0 visits
    // nothing, without the unsigned counter wrapping inside the loop.
    for (unsigned int i = n; i-- > 0;) {  // the tree lists bottom to top
      XWindowAttributes a{};
      // The window was destroyed after the tree was read; it is left out.
      if (!XGetWindowAttributes(d.get(), children[i], &a)) continue;
      DesktopWindow w;
      w.id = children[i];
      w.onscreen = a.map_state == IsViewable;
      w.layer = a.override_redirect ? 1 : 0;  // menus and tooltips float above ordinary windows
      // Two windows describe one entry: position, size and visibility come from the outer frame,
      // process id and title from the client inside it.
      const Window client = client_of(d.get(), children[i]);
      const auto opacity = cardinal(d.get(), client, "_NET_WM_WINDOW_OPACITY");
      w.alpha = opacity ? static_cast<double>(*opacity) / 0xffffffffUL : 1.0;
      if (auto pid = cardinal(d.get(), client, "_NET_WM_PID")) w.pid = static_cast<int>(*pid);
      w.bounds = Rect{static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.width),
                      static_cast<double>(a.height)};
      w.title = title_of(d.get(), client);
      out.push_back(std::move(w));
    }
    if (children) XFree(children);
  }
  // Waits until the server has answered everything sent so far, so that late errors still meet
  // ignore_errors and not the handler restored on the next line.
  XSync(d.get(), False);
  XSetErrorHandler(old);
  return out;
}

namespace {

// Gives the full area and the work area, without panels, of each monitor. `primary` is left
// untouched when GDK names no primary monitor.
std::vector<geometry::Screen> screens(std::optional<size_t>* primary) {
  std::vector<geometry::Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* main = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle f, v;
    gdk_monitor_get_geometry(m, &f);
    gdk_monitor_get_workarea(m, &v);
    // The index counts entries of `out`, not GDK's monitors. The two differ once a null monitor
    // has been skipped, so the size is taken just before the push.
    if (m == main && primary) *primary = out.size();
    out.push_back({{double(f.x), double(f.y), double(f.width), double(f.height)},
                   {double(v.x), double(v.y), double(v.width), double(v.height)}});
  }
  return out;
}

std::optional<geometry::Point> pointer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!dev) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(dev, nullptr, &x, &y);
  return geometry::Point{double(x), double(y)};
}

// The type check reads the object itself, so the pointer must be null or refer to a live GObject.
GtkWindow* as_window(void* p) { return p && GTK_IS_WINDOW(p) ? GTK_WINDOW(p) : nullptr; }

// Fractions are cut toward zero, so 10.9 becomes 10. Width and height must still be at least 1
// after that, as gtk_window_resize rejects 0.
void set_frame(GtkWindow* w, const Rect& r) {
  gtk_window_move(w, static_cast<int>(r.x), static_cast<int>(r.y));
  gtk_window_resize(w, static_cast<int>(r.width), static_cast<int>(r.height));
}

void style_common(GtkWindow* w) {
  GtkWidget* widget = GTK_WIDGET(w);
  gtk_window_set_decorated(w, FALSE);
  // A widget's visual is fixed when it is realized, so the one with an alpha channel has to be
  // chosen before. On a realized window only the decorations change.
  if (!gtk_widget_get_realized(widget)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
}

// PNG of 8-bit RGB rows, written atomically (temporary file beside it, fsync, rename, fsync folder).
std::string write_png(const std::string& path, const std::vector<unsigned char>& rgb, unsigned w, unsigned h) {
  std::vector<unsigned char> raw;
  raw.reserve((size_t(w) * 3 + 1) * h);
  for (unsigned y = 0; y < h; ++y) {
    // Each PNG row starts with a filter byte, 0 for none. A picture 2 pixels wide and 2 high thus
    // takes (2 * 3 + 1) * 2 = 14 bytes before compression.
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + size_t(y) * w * 3, rgb.begin() + size_t(y + 1) * w * 3);
  }
  // compressBound gives the worst case, so one compress2 call is enough. That call overwrites
  // packed_size with the real length, to which the buffer is then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    return "Could not capture screen: Could not encode screenshot.";
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
  };
  // The length field counts the data alone, while the checksum covers the type and the data. IEND
  // therefore has length 0 and a checksum over its four letters.
  auto chunk = [&](const char* type, const std::string& data) {
    be32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // Bit depth 8, colour type 2 (RGB), then zeros for compression, filter and interlace. The
  // explicit length is needed because the string would otherwise end at the first zero byte.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk("IHDR", ihdr);
  chunk("IDAT", std::string(packed.begin(), packed.end()));
  chunk("IEND", "");

  const auto slash = path.rfind('/');
  // "/tmp/a.png" gives "/tmp", "/a.png" gives "/", and "a.png" gives ".".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // The temporary name lies in the target's folder because rename cannot cross file systems.
  // mkstemp fills in the X's in place and creates the file for its owner alone, a mode the
  // finished picture keeps.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::string("Could not capture screen: ") + std::strerror(errno);
  bool ok = true;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped; a call
  // interrupted by a signal is simply repeated.
  for (size_t at = 0; ok && at < png.size();) {
    const ssize_t n = ::write(fd, png.data() + at, png.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += static_cast<size_t>(n);
  }
  const int saved = errno;
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int why = ok ? errno : saved;
    ::unlink(tmp.c_str());
    return std::string("Could not capture screen: ") + std::strerror(why);
  }
  // Makes the new name itself durable. The picture is already in place, so a failure here is not
  // reported.
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

namespace {

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The first display: the primary monitor, else the first one listed, within the root window; the
// whole root window when the server lists no monitors.
Area first_display(Display* d, Window root, const XWindowAttributes& ra) {
  // The whole root window is the answer unless a monitor is picked below.
  Area area{0, 0, ra.width, ra.height};
  int event_base = 0, error_base = 0, n = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return area;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
  if (!monitors) return area;
  int pick = n > 0 ? 0 : -1;
  for (int i = 0; i < n; ++i)
    if (monitors[i].primary) {
      pick = i;
      break;
    }
  if (pick >= 0) {
    const XRRMonitorInfo& m = monitors[pick];
    // Clips the monitor to the root window, since XGetImage fails on an area reaching outside it.
    // With a root 1920 wide, a monitor at x = 1600 and 800 wide gives x0 = 1600, x1 = 1920 and a
    // width of 320.
    const int x0 = std::max(0, m.x), y0 = std::max(0, m.y);
    const int x1 = std::min(ra.width, m.x + m.width), y1 = std::min(ra.height, m.y + m.height);
    area = Area{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
  }
  XRRFreeMonitors(monitors);
  return area;
}

}  // namespace

// Returns an empty string on success, otherwise a sentence for the user. The picture is grabbed,
// converted to RGB, blanked where needed and only then written.
std::string take_screenshot(const std::string& path) {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return "Could not capture screen: No display is available.";
  auto* old = XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(d.get());
  // Zeroed first, so if the attributes cannot be read the area is empty and the function ends with
  // an error below.
  XWindowAttributes ra{};
  XGetWindowAttributes(d.get(), root, &ra);
  const Area area = first_display(d.get(), root, ra);
  XImage* image = area.width > 0 && area.height > 0
                      ? XGetImage(d.get(), root, area.x, area.y, static_cast<unsigned>(area.width),
                                  static_cast<unsigned>(area.height), AllPlanes, ZPixmap)
                      : nullptr;
  if (!image) {
    XSetErrorHandler(old);
    return "Could not capture screen: No display is available.";
  }
  const unsigned w = static_cast<unsigned>(area.width), h = static_cast<unsigned>(area.height);
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  const unsigned long rm = image->red_mask, gm = image->green_mask, bm = image->blue_mask;
  // Scales one colour to 0..255 from whatever bits the mask covers. For mask 0xf800 the shift is
  // 11 and max is 31, so 31 gives 255 and 16 gives 131. A zero mask must return early, as the loop
  // would find no set bit to stop at.
  auto channel = [](unsigned long px, unsigned long mask) -> unsigned char {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long v = (px & mask) >> shift, max = mask >> shift;
    return static_cast<unsigned char>(v * 255 / max);
  };
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const unsigned long px = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      unsigned char* o = &rgb[(size_t(y) * w + x) * 3];
      o[0] = channel(px, rm);
      o[1] = channel(px, gm);
      o[2] = channel(px, bm);
    }
  XDestroyImage(image);
  // Our own recording window stays out of the picture: its area is blanked (what lies beneath it
  // was never drawn, so it cannot be shown).
  const int self = static_cast<int>(::getpid());
  Window r, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d.get(), root, &r, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable) continue;
      const Window client = client_of(d.get(), children[i]);
      const auto pid = cardinal(d.get(), client, "_NET_WM_PID");
      // Process id and title must both match, so other windows of this program stay in the
      // picture. The title is compared in full: whoever changes it where the window is made must
      // change it here too.
      if (!pid || static_cast<int>(*pid) != self || title_of(d.get(), client) != "Vesperlyn Recording") continue;
      // Root coordinates become picture coordinates, cut to its edges. With area.x = 1600 and w =
      // 320, a borderless window at 1700 and 300 wide covers columns 100 to 319. The border counts
      // twice, once for each side.
      const int x0 = std::max(0, a.x - area.x), y0 = std::max(0, a.y - area.y);
      const int x1 = std::min<int>(static_cast<int>(w), a.x - area.x + a.width + 2 * a.border_width);
      const int y1 = std::min<int>(static_cast<int>(h), a.y - area.y + a.height + 2 * a.border_width);
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) std::memset(&rgb[(size_t(y) * w + size_t(x)) * 3], 0, 3);
    }
    if (children) XFree(children);
  }
  XSync(d.get(), False);
  XSetErrorHandler(old);
  return write_png(path, rgb, w, h);
}

}  // namespace capture

namespace capture {

namespace {

bool is_window(void* p) { return as_window(p) != nullptr; }

void popover_style(void* window) {
  if (GtkWindow* w = as_window(window)) style_common(w);
}

void notice_style(void* window) {
  GtkWindow* w = as_window(window);
  if (!w) return;
  style_common(w);
  gtk_window_set_keep_above(w, TRUE);  // floats over ordinary windows
  gtk_window_stick(w);                 // on every workspace
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);  // not in window cycling
  gtk_window_set_focus_on_map(w, FALSE);
}

// Position and size are set before the window is shown, so it appears in its place.
void show_notice(void* window, const Rect& frame) {
  GtkWindow* w = as_window(window);
  if (!w) return;
  set_frame(w, frame);
  gtk_window_set_focus_on_map(w, FALSE);  // shown without taking the focus
  gtk_widget_show(GTK_WIDGET(w));
  // For a notice already visible, gtk_widget_show changes nothing, and this alone brings it to the
  // front. Raising does not ask for the focus, as gtk_window_present would.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(g);
}

// Returns false, with both outputs untouched, if the pointer is not a window. True promises the
// frame only: `screen` is left as it was when no monitor is found.
bool window_frame(void* window, Rect* frame, std::optional<geometry::Screen>* screen) {
  GtkWindow* w = as_window(window);
  if (!w) return false;
  int x = 0, y = 0, cw = 0, ch = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &cw, &ch);
  *frame = Rect{double(x), double(y), double(cw), double(ch)};
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  // A window not yet realized has no GdkWindow to locate, so the primary monitor stands in, and
  // after that the first one listed.
  GdkMonitor* m = display ? (g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display)) : nullptr;
  if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (m) {
    GdkRectangle f, v;
    gdk_monitor_get_geometry(m, &f);
    gdk_monitor_get_workarea(m, &v);
    *screen = geometry::Screen{{double(f.x), double(f.y), double(f.width), double(f.height)},
                               {double(v.x), double(v.y), double(v.width), double(v.height)}};
  }
  return true;
}

void set_window_frame(void* window, const Rect& frame) {
  if (GtkWindow* w = as_window(window)) set_frame(w, frame);
}

void activate_windows() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    // Hidden windows are passed over because gtk_window_present would show them.
    if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present(w);
  }
  g_list_free(all);
}

// The designated initialisers must stay in the order in which DesktopOps declares its fields, as
// C++ requires. The signatures must match as well, since these are plain function addresses.
const DesktopOps kOps{
    .desktop_windows = desktop_windows,
    .take_screenshot = take_screenshot,
    .screens = screens,
    .pointer = pointer,
    .is_window = is_window,
    .popover_style = popover_style,
    .notice_style = notice_style,
    .show_notice = show_notice,
    .window_frame = window_frame,
    .set_frame = set_window_frame,
    .activate_windows = activate_windows,
    .window_observation_granted = window_observation_granted,
    .observe_meeting_windows = observe_meeting_windows,
    .remembered_meeting_windows = remembered_meeting_windows,
    .destroyed_window_events = destroyed_window_events,
    .window_observation_errors = window_observation_errors,
};

}  // namespace

}  // namespace capture

// C linkage and default visibility let the function be looked up by its plain name even when other
// symbols are hidden. The table is static: the caller must not free it, and it is valid only while
// this module stays loaded.
extern "C" __attribute__((visibility("default"))) const capture::DesktopOps* vesperlyn_capture_desktop_ops(void) {
  return &capture::kOps;
}
