// The recorder's shape on USB: every rule of the descriptor check, one case each.
#include <gtest/gtest.h>

#include <functional>

#include "descriptor.h"
#include "recorder_descriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using usb_test::config_descriptor;
using usb_test::device_descriptor;

struct Case {
  const char* name;
  bool rom;
  std::function<void(Bytes& device, Bytes& config)> change;
  bool passes;
};

void fix_total(Bytes& c) {
  c[2] = static_cast<uint8_t>(c.size() & 0xFF);
  c[3] = static_cast<uint8_t>(c.size() >> 8);
}

TEST(UsbDescriptors, EachRuleOfTheRecorderShape) {
  const Case cases[] = {
      {"normal form as shipped", false, [](Bytes&, Bytes&) {}, true},
      {"loader form as shipped", true, [](Bytes&, Bytes&) {}, true},
      {"full-speed 64-byte packets", false, [](Bytes&, Bytes& c) { c = config_descriptor(false, 64); }, true},
      {"unknown descriptor skipped", false, [](Bytes&, Bytes& c) { c = config_descriptor(false, 512, {3, 0x24, 1}); }, true},
      {"normal descriptors asked in loader form", true, [](Bytes& d, Bytes& c) { d = device_descriptor(false); c = config_descriptor(false); }, false},
      {"loader with a serial string", true, [](Bytes& d, Bytes&) { d[16] = 1; }, false},
      {"loader with release 2.00", true, [](Bytes& d, Bytes&) { d[13] = 2; }, false},
      {"normal form keeps its strings", false, [](Bytes& d, Bytes&) { d[16] = 3; }, true},
      {"other vendor", false, [](Bytes& d, Bytes&) { d[8] = 0xD7; }, false},
      {"device descriptor of 17 bytes", false, [](Bytes& d, Bytes&) { d.pop_back(); }, false},
      {"second interface", false, [](Bytes&, Bytes& c) { c = config_descriptor(false, 512, {9, 4, 1, 0, 0, 8, 6, 0x50, 0}); }, false},
      {"1024-byte packets", false, [](Bytes&, Bytes& c) { c = config_descriptor(false, 1024); }, false},
      {"interrupt endpoint", false, [](Bytes&, Bytes& c) { c[21] = 3; }, false},
      {"one byte left over", false, [](Bytes&, Bytes& c) { c.push_back(0); fix_total(c); }, false},
      {"total length disagrees", false, [](Bytes&, Bytes& c) { c[2] = static_cast<uint8_t>(c[2] + 1); }, false},
      {"descriptor longer than what remains", false, [](Bytes&, Bytes& c) { c[25] = 9; }, false},
      {"descriptor length below 2", false, [](Bytes&, Bytes& c) { c.insert(c.end(), {1, 0}); fix_total(c); }, false},
      {"two configurations' worth of interfaces", false, [](Bytes&, Bytes& c) { c[4] = 2; }, false},
      {"mass storage class in loader form", true, [](Bytes&, Bytes& c) { c = config_descriptor(false); }, false},
      {"IN endpoint missing", false, [](Bytes&, Bytes& c) { c[20] = 0x02; }, false},
      {"configuration of 4097 bytes", false, [](Bytes&, Bytes& c) { c = config_descriptor(false, 512, Bytes(4097 - 32, 0)); }, false},
  };
  for (const Case& k : cases) {
    Bytes device = device_descriptor(k.rom), config = config_descriptor(k.rom);
    k.change(device, config);
    EXPECT_EQ(usb::descriptors_match(device, config, k.rom), k.passes) << k.name;
  }
}

}  // namespace
