/*
 * Writes a crash report as JSON when one of five fatal signals arrives, then lets the signal take
 * its default action. install() does the preparation in normal context: it copies the texts into
 * fixed globals and records the loaded images that carry a build id. on_signal() and
 * write_report() later read those globals and format into static buffers. The image table is a
 * snapshot, so frames in libraries loaded after install() are left out of the report.
 */
#include "core/crash_capture.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/fs.h"

namespace core::crash {
namespace {

constexpr size_t kMaxImages = 256;
constexpr int kMaxFrames = 64;
constexpr size_t kTextBytes = 256;

struct Image {
  uintptr_t base = 0;
  uintptr_t size = 0;
  char name[kTextBytes] = {};
  char uuid[40] = {};
};

// Prepared at install; read by the handler only.
Image g_images[kMaxImages];
// Entries of g_images below this count are complete; their positions are the imageIndex values in
// the report.
size_t g_image_count = 0;
char g_dir[1024] = {};
char g_proc[kTextBytes] = {};
char g_launch[64] = {};
char g_stem[128] = {};
std::atomic<bool> g_in_handler{false};
// Gives the handler room to run even when the fault is an overflow of the normal stack.
alignas(16) char g_altstack[64 * 1024];

// Needs a cap of at least 1 and always terminates the text, cutting it to cap - 1 bytes. Skipped
// characters take no room: with cap 4, a"bcd becomes abc.
void copy_text(char* out, size_t cap, std::string_view s) {
  // Keeps only characters that need no JSON escaping.
  size_t n = 0;
  for (char c : s) {
    if (n + 1 >= cap) break;
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) continue;
    out[n++] = c;
  }
  out[n] = '\0';
}

// Reads exactly 16 bytes and writes 36 characters and a terminator, which fits Image::uuid. A
// longer build id, such as a 20-byte one, is represented by its first 16 bytes.
void hex_uuid(char* out, const uint8_t* b) {
  static const char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 15];
  }
  out[o] = '\0';
}

// Called by dl_iterate_phdr for each loaded object; a nonzero return ends the walk, here once the
// table is full. The slot counts only after the increment at the end, so an object skipped earlier
// leaves it for the next one.
int collect_image(dl_phdr_info* info, size_t, void*) {
  if (g_image_count >= kMaxImages) return 1;
  Image& img = g_images[g_image_count];
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  bool uuid = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      // The image spans from its lowest to its highest segment, gaps included: segments at 0 of
      // size 0x1000 and at 0x2000 of size 0x500 give a size of 0x2500.
      lo = std::min<uintptr_t>(lo, ph.p_vaddr);
      hi = std::max<uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && !uuid) {
      const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
      size_t off = 0;
      while (off + sizeof(Elf64_Nhdr) <= ph.p_memsz) {
        Elf64_Nhdr h;
        std::memcpy(&h, p + off, sizeof h);
        const size_t name_at = off + sizeof h;
        // Name and descriptor are each padded to 4 bytes: a 4-byte name puts the descriptor 4
        // bytes after name_at, a 5-byte one 8 bytes after.
        const size_t desc_at = name_at + ((h.n_namesz + 3u) & ~size_t{3});
        if (desc_at + h.n_descsz > ph.p_memsz) break;
        // Note types have meaning only together with the owner's name, so both are tested. The
        // length 4 counts the terminating NUL of "GNU".
        if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(p + name_at, "GNU", 4) == 0 &&
            h.n_descsz >= 16) {
          hex_uuid(img.uuid, p + desc_at);
          uuid = true;
          break;
        }
        off = desc_at + ((h.n_descsz + 3u) & ~size_t{3});
      }
    }
  }
  if (lo == UINTPTR_MAX || !uuid) return 0;  // images without a build id cannot be matched
  img.base = info->dlpi_addr + lo;
  img.size = hi - lo;
  std::string_view path = info->dlpi_name ? info->dlpi_name : "";
  if (g_image_count == 0 || path.empty()) {
    copy_text(img.name, sizeof img.name, g_proc);
  } else {
    const size_t slash = path.find_last_of('/');
    copy_text(img.name, sizeof img.name, slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  ++g_image_count;
  return 0;
}

// A fixed buffer the handler formats into.
template <size_t Bytes>
struct FixedText {
  char buf[Bytes];
  size_t n = 0;
  // Characters beyond the buffer are dropped, so overlong output is cut off and never written past
  // the end.
  void put(std::string_view s) {
    for (char c : s)
      if (n < sizeof buf) buf[n++] = c;
  }
  void put_u(uint64_t v) {
    char tmp[24];
    int i = 0;
    // Digits come out lowest first and are then put in reverse. The body runs before the test so
    // that 0 prints as "0".
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (i) put(std::string_view(&tmp[--i], 1));
  }
  void put_2(unsigned v) {
    const char d[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
    put(std::string_view(d, 2));
  }
};

using Out = FixedText<48 * 1024>;

// UTC civil date from days since the epoch.
void civil(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months count from March, which puts the leap day at the end of the year; January and February
  // (mp 10 and 11) therefore belong to the next calendar year. For z = 0, doy is 306, so mp is 10,
  // d is 1 and m is 1, and y moves from 1969 to 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void put_time(Out& o, const timespec& ts) {
  int64_t y;
  unsigned m, d;
  const int64_t days = ts.tv_sec / 86400;
  const int64_t rem = ts.tv_sec % 86400;
  civil(days, y, m, d);
  o.put_u(static_cast<uint64_t>(y));
  o.put("-");
  o.put_2(m);
  o.put("-");
  o.put_2(d);
  o.put("T");
  o.put_2(static_cast<unsigned>(rem / 3600));
  o.put(":");
  o.put_2(static_cast<unsigned>(rem / 60 % 60));
  o.put(":");
  o.put_2(static_cast<unsigned>(rem % 60));
  const unsigned ms = static_cast<unsigned>(ts.tv_nsec / 1'000'000);
  // The fraction is left out when it is zero; 5 ms prints as ".005".
  if (ms != 0) {
    o.put(".");
    const char f[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                       static_cast<char>('0' + ms % 10)};
    o.put(std::string_view(f, 3));
  }
  o.put("+00:00");
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "unknown";
  }
}

const char* exception_text(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: return "EXC_BAD_ACCESS";
    case SIGILL: return "EXC_BAD_INSTRUCTION";
    default: return "EXC_CRASH";
  }
}

// Static, as is the path: the handler runs on an alternate stack of a few pages, and whichever
// thread faults first is the only one that writes (g_in_handler).
Out g_out;
using PathText = FixedText<sizeof g_dir + 2 * kTextBytes + 160>;
PathText g_path;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void write_report(int sig) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Out& o = g_out;
  o.n = 0;
  o.put("{\"app_name\":\"");
  o.put(g_proc);
  o.put("\",\"name\":\"");
  o.put(g_proc);
  o.put("\",\"timestamp\":\"");
  put_time(o, now);
  // The report is two JSON objects, each on its own line: a short header ends here and the body
  // begins.
  o.put("\"}\n{\"procName\":\"");
  o.put(g_proc);
  o.put("\",\"pid\":");
  o.put_u(static_cast<uint64_t>(::getpid()));
  o.put(",\"captureTime\":\"");
  put_time(o, now);
  o.put("\"");
  if (g_launch[0]) {
    o.put(",\"procLaunch\":\"");
    o.put(g_launch);
    o.put("\"");
  }
  o.put(",\"exception\":{\"type\":\"");
  o.put(exception_text(sig));
  o.put("\",\"signal\":\"");
  o.put(signal_text(sig));
  o.put("\"},\"faultingThread\":0,\"threads\":[{\"triggered\":true,\"frames\":[");
  bool first = true;
  for (int i = 0; i < count; ++i) {
    const auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    for (size_t k = 0; k < g_image_count; ++k) {
      const Image& img = g_images[k];
      // Testing the base first keeps the subtraction from wrapping. With base 0x1000 and size
      // 0x500, 0x14ff matches at offset 0x4ff and 0x1500 does not.
      if (addr < img.base || addr - img.base >= img.size) continue;
      // Frames outside the known images are skipped, so the comma depends on what was written and
      // not on i.
      if (!first) o.put(",");
      first = false;
      o.put("{\"imageIndex\":");
      o.put_u(k);
      o.put(",\"imageOffset\":");
      o.put_u(addr - img.base);
      o.put("}");
      break;
    }
  }
  o.put("]}],\"usedImages\":[");
  // Must list the images in table order, since the frames above refer to them by index.
  for (size_t k = 0; k < g_image_count; ++k) {
    const Image& img = g_images[k];
    if (k) o.put(",");
    o.put("{\"name\":\"");
    o.put(img.name);
    o.put("\",\"uuid\":\"");
    o.put(img.uuid);
    o.put("\",\"arch\":\"");
#if defined(__aarch64__)
    o.put("arm64");
#else
    o.put("x86_64");
#endif
    o.put("\",\"size\":");
    o.put_u(img.size);
    o.put("}");
  }
  o.put("]}\n");

  PathText& path = g_path;
  path.n = 0;
  path.put(g_dir);
  path.put("/");
  path.put(g_proc);
  path.put("-");
  path.put(g_stem);
  path.put("-");
  path.put_u(static_cast<uint64_t>(::getpid()));
  path.put(".ips");
  // put() reserves no room for a terminator, so a full buffer gives up its last byte.
  path.buf[std::min(path.n, sizeof path.buf - 1)] = '\0';
  // O_EXCL leaves an existing report of the same name untouched; in that case nothing is written.
  const int fd = ::open(path.buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < o.n) {
    const ssize_t w = ::write(fd, o.buf + done, o.n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
}

void on_signal(int sig, siginfo_t*, void*) {
  // A second fault (another thread, or inside the writer) goes straight to the default action.
  if (!g_in_handler.exchange(true)) write_report(sig);
  // The signal is blocked while its own handler runs, so the one raised below is delivered, with
  // the default action, once on_signal() returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

size_t known_images() { return g_image_count; }

Status install(const CaptureOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.report_dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const std::string dir = options.report_dir.string();
  // Refused rather than cut, because a shortened path would name another folder. The other texts
  // may be truncated.
  if (dir.size() >= sizeof g_dir) return fail("crash report folder path is too long");
  std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
  copy_text(g_proc, sizeof g_proc, options.proc_name);
  copy_text(g_launch, sizeof g_launch, options.launch_time);
  copy_text(g_stem, sizeof g_stem, options.file_stem);
  // Starting from zero makes a repeated install() rebuild the table. g_proc must already be set,
  // as collect_image() copies it.
  g_image_count = 0;
  dl_iterate_phdr(collect_image, nullptr);
  // The first backtrace loads the unwinder, which allocates: do it here, not in the handler.
  void* warm[4];
  (void)::backtrace(warm, 4);
  // A stack already installed on this thread (a sanitizer's, which it unmaps itself when the thread
  // ends) serves the handler as well; ours goes in only where there is none.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return fail(os_error_text(errno));
  if ((current.ss_flags & SS_DISABLE) != 0) {
    stack_t ss{};
    ss.ss_sp = g_altstack;
    ss.ss_size = sizeof g_altstack;
    if (::sigaltstack(&ss, nullptr) != 0) return fail(os_error_text(errno));
  }
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Registered last, so that a signal arriving at once finds the texts, images and stack ready.
  for (int sig : kSignals)
    if (::sigaction(sig, &sa, nullptr) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace core::crash
