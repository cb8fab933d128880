// The machine's bus: devices, descriptors and storage volumes from sysfs (readable without any
// permission), sessions through libusb on the device nodes the udev rule opens to the user.
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "backend.h"
#include "descriptor.h"

namespace usb {

namespace {

namespace fs = std::filesystem;

const fs::path kUsbDevices = "/sys/bus/usb/devices";
const fs::path kByUuid = "/dev/disk/by-uuid";

std::optional<std::string> read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<uint64_t> read_number(const fs::path& file, int base) {
  const auto line = read_line(file);
  if (!line || line->empty()) return std::nullopt;
  try {
    size_t used = 0;
    const uint64_t v = std::stoull(*line, &used, base);
    if (used != line->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<uint8_t> read_bytes(const fs::path& file, size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> out(limit);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// Bus in the top byte, then one nibble per hub port from the root: the same number for a device
// that comes back at the same socket.
uint32_t location_of(uint64_t bus, const std::string& devpath) {
  uint32_t location = static_cast<uint32_t>(bus & 0xFF) << 24;
  int shift = 20;
  std::stringstream ports(devpath);
  std::string port;
  while (std::getline(ports, port, '.') && shift >= 0) {
    try {
      location |= (static_cast<uint32_t>(std::stoul(port)) & 0xF) << shift;
    } catch (...) {
      return 0;
    }
    shift -= 4;
  }
  return location;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool mounted_source(const std::string& bsd) {
  std::ifstream mounts("/proc/self/mounts");
  if (bsd.empty() || !mounts) return true;
  const std::string whole = "/dev/" + bsd;
  std::string line;
  while (std::getline(mounts, line)) {
    const std::string source = line.substr(0, line.find(' '));
    if (source == whole) return true;
    if (source.rfind(whole, 0) == 0 && source.size() > whole.size()) {
      const char next = source[whole.size()];
      if (std::isdigit(static_cast<unsigned char>(next)) || next == 'p') return true;
    }
  }
  return false;
}

bool volume_mounted(const std::string& volume_bsd) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line))
    if (line.substr(0, line.find(' ')) == "/dev/" + volume_bsd) return true;
  return false;
}

// The one whole disk below the USB device and the one file system on it.
std::optional<Volume> volume_below(const fs::path& device_dir) {
  std::vector<std::pair<std::string, uint64_t>> disks;
  std::error_code ec;
  fs::recursive_directory_iterator it(device_dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 8) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
    if (it->path().parent_path().filename() != "block") continue;
    const auto sectors = read_number(it->path() / "size", 10);
    if (sectors) disks.emplace_back(it->path().filename().string(), *sectors * 512);
    it.disable_recursion_pending();
  }
  if (disks.size() != 1 || disks[0].second == 0) return std::nullopt;
  const std::string& disk = disks[0].first;
  std::vector<std::pair<std::string, std::string>> volumes;  // medium, uuid
  for (const auto& link : fs::directory_iterator(kByUuid, ec)) {
    const fs::path target = fs::weakly_canonical(link.path(), ec);
    const std::string medium = target.filename().string();
    const bool on_disk = medium == disk || fs::exists(fs::path("/sys/class/block") / disk / medium, ec);
    if (on_disk && target.parent_path() == "/dev") volumes.emplace_back(medium, upper(link.path().filename().string()));
  }
  if (volumes.size() != 1 || volumes[0].second.empty()) return std::nullopt;
  return Volume{disk, disks[0].second, volumes[0].first, volumes[0].second, volume_mounted(volumes[0].first)};
}

libusb_context* usb_context() {
  static libusb_context* context = [] {
    libusb_context* c = nullptr;
    return libusb_init(&c) == 0 ? c : nullptr;
  }();
  return context;
}

class LibusbConnection final : public Connection {
 public:
  LibusbConnection(libusb_device_handle* h, bool claimed) : handle_(h), claimed_(claimed) {}
  ~LibusbConnection() override { close(); }
  bool transfer(uint8_t endpoint, uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override {
    if (handle_ == nullptr) return false;
    int moved = 0;
    const int rc = libusb_bulk_transfer(handle_, endpoint, buffer, static_cast<int>(length), &moved,
                                        static_cast<unsigned>(timeout.count()));
    return rc == 0 && static_cast<size_t>(moved) == length;
  }
  bool close() override {
    if (handle_ == nullptr) return true;
    const int rc = claimed_ ? libusb_release_interface(handle_, 0) : 0;
    libusb_close(handle_);
    handle_ = nullptr;
    // A recorder that already restarted or was unplugged has nothing left to release.
    return rc == 0 || rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_NOT_FOUND;
  }

 private:
  libusb_device_handle* handle_;
  bool claimed_;
};

class LibusbBackend final : public Backend {
 public:
  Platform platform() override { return Platform::supported; }

  std::vector<BusDevice> devices() override {
    std::vector<BusDevice> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kUsbDevices, ec)) {
      const fs::path dir = entry.path();
      const auto vendor = read_number(dir / "idVendor", 16);
      const auto product = read_number(dir / "idProduct", 16);
      const auto bus = read_number(dir / "busnum", 10);
      const auto address = read_number(dir / "devnum", 10);
      if (!vendor || !product || !bus || !address || *vendor != kVendorId) continue;
      BusDevice d;
      d.vendor = static_cast<uint16_t>(*vendor);
      d.product = static_cast<uint16_t>(*product);
      d.registry = (*bus << 32) | *address;
      d.port = location_of(*bus, read_line(dir / "devpath").value_or(""));
      d.serial = read_line(dir / "serial");
      d.product_name = read_line(dir / "product");
      const std::vector<uint8_t> raw = read_bytes(dir / "descriptors", 18 + 4096);
      if (raw.size() >= 18) {
        d.device_descriptor.assign(raw.begin(), raw.begin() + 18);
        if (raw.size() >= 18 + 4) {
          const size_t total = raw[18 + 2] | (raw[18 + 3] << 8);
          d.config_descriptor.assign(raw.begin() + 18, raw.begin() + static_cast<long>(std::min(raw.size(), 18 + total)));
        }
      }
      char node[64];
      std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(*bus), static_cast<unsigned>(*address));
      d.accessible = ::access(node, R_OK | W_OK) == 0;
      if (d.product == kNormalProductId) d.volume = volume_below(dir);
      out.push_back(std::move(d));
    }
    return out;
  }

  Opened open(const BusDevice& device) override {
    libusb_context* context = usb_context();
    if (context == nullptr) return {nullptr, "usb_authorization_failed"};
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    int rc = LIBUSB_ERROR_NO_DEVICE;
    for (ssize_t i = 0; i < count; ++i) {
      const uint64_t registry = (uint64_t{libusb_get_bus_number(list[i])} << 32) | libusb_get_device_address(list[i]);
      if (registry == device.registry) {
        rc = libusb_open(list[i], &handle);
        break;
      }
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (rc != 0 || handle == nullptr) return {nullptr, "usb_authorization_failed"};
    // The mass-storage driver gives the interface up while we hold it and takes it back after.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (libusb_claim_interface(handle, 0) != 0)
      return {std::make_unique<LibusbConnection>(handle, false), "usb_authorization_failed"};
    Opened opened{std::make_unique<LibusbConnection>(handle, true), std::string()};
    uint8_t device_descriptor[18];
    std::vector<uint8_t> config(4096);
    const int device_length = libusb_get_descriptor(handle, LIBUSB_DT_DEVICE, 0, device_descriptor, sizeof device_descriptor);
    const int config_length = libusb_get_descriptor(handle, LIBUSB_DT_CONFIG, 0, config.data(), static_cast<int>(config.size()));
    if (device_length != 18 || config_length < 9) {
      opened.failure = "usb_device_changed";
      return opened;
    }
    config.resize(static_cast<size_t>(config_length));
    if (!descriptors_match(std::span(device_descriptor, 18), config, device.product == kRomProductId))
      opened.failure = "usb_device_changed";
    return opened;
  }

  bool mounted(const std::string& bsd) override { return mounted_source(bsd); }
  const core::Clock& clock() override { return core::real_clock(); }
};

}  // namespace

Backend& backend() {
  static LibusbBackend b;
  return b;
}

}  // namespace usb
