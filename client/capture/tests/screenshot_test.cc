// The screenshot on a private X server: the picture is the first display (the primary monitor, or
// the one monitor) only, however wide the desktop is.
// The project's headers come first: Xlib defines Status as a macro.
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/xvfb.h"
#include "vesperlyn_capture.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Png {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rows;  // a filter byte, then RGB, per row
};

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

// The size and the pixel rows of a PNG of 8-bit RGB.
Png read_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  Png png;
  std::string packed;
  for (size_t at = 8; at + 8 <= bytes.size();) {
    const uint32_t size = be32(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    if (type == "IHDR") {
      png.width = be32(bytes, at + 8);
      png.height = be32(bytes, at + 12);
    }
    if (type == "IDAT") packed += bytes.substr(at + 8, size);
    at += 12 + size;
  }
  uLongf size = uLongf(png.width * 3 + 1) * png.height;
  png.rows.resize(size);
  if (uncompress(png.rows.data(), &size, reinterpret_cast<const Bytef*>(packed.data()), uLong(packed.size())) != Z_OK)
    png.rows.clear();
  return png;
}

std::string shoot(const std::string& path) {
  char* failure = ql_recording_screenshot(path.c_str());
  std::string text = failure ? failure : "";
  ql_recording_free(failure);
  return text;
}

TEST(Screenshot, ThePictureIsThePrimaryMonitorOnly) {
  auto server = vtest::XServer::start();
  if (!server) GTEST_SKIP() << "Xvfb is missing";
  const char* before = std::getenv("DISPLAY");
  const std::string kept = before ? before : "";
  const std::string name = ":" + std::to_string(server->display());
  ::setenv("DISPLAY", name.c_str(), 1);
  Display* d = XOpenDisplay(name.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  vtest::TempDir dir;

  // One monitor: the whole screen.
  const std::string whole = (dir.path() / "whole.png").string();
  ASSERT_EQ(shoot(whole), "");
  const Png one = read_png(whole);
  EXPECT_EQ(one.width, 1600u);
  EXPECT_EQ(one.height, 1000u);

  // Two monitors side by side, the right one primary; a white window fills it.
  auto monitor = [&](const char* label, int x, int width, int height, bool primary) {
    XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
    info->name = XInternAtom(d, label, False);
    info->primary = primary;
    info->automatic = False;
    info->x = x;
    info->y = 0;
    info->width = width;
    info->height = height;
    info->mwidth = width / 4;
    info->mheight = height / 4;
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
  };
  monitor("LEFT", 0, 600, 1000, false);
  monitor("RIGHT", 600, 1000, 800, true);
  const Window white = XCreateSimpleWindow(d, root, 600, 0, 1000, 800, 0, 0, WhitePixel(d, DefaultScreen(d)));
  XMapWindow(d, white);
  XSync(d, False);

  const std::string primary = (dir.path() / "primary.png").string();
  ASSERT_EQ(shoot(primary), "");
  const Png shot = read_png(primary);
  EXPECT_EQ(shot.width, 1000u);
  EXPECT_EQ(shot.height, 800u);
  ASSERT_EQ(shot.rows.size(), size_t(1000 * 3 + 1) * 800);
  // Its first and last pixels are the white window's: the picture starts at the monitor's corner.
  for (size_t at : {size_t(1), shot.rows.size() - 3})
    EXPECT_EQ((std::vector<unsigned char>(shot.rows.begin() + long(at), shot.rows.begin() + long(at) + 3)),
              (std::vector<unsigned char>{255, 255, 255}))
        << at;

  XDestroyWindow(d, white);
  XCloseDisplay(d);
  if (before) ::setenv("DISPLAY", kept.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
