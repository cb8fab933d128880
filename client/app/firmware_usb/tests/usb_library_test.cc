// The program's binding of the USB library, against the library's test build.
#include <gtest/gtest.h>

#include "firmware_usb/usb_library.h"
#include "vesperlyn_usb_fake.h"

namespace {

using core::json::Value;

TEST(UsbBinding, UnboundAnswersUnavailableThenTheLibraryAnswers) {
  // Nothing is bound before the first bind in this process.
  EXPECT_EQ(firmware_usb::usb_call("status", Value::object()).error().message, "usb_library_unavailable");
  EXPECT_EQ(firmware_usb::usb_status(),
            (Value{{"supported", false}, {"authorization", "failed"}, {"reason", "usb_library_unavailable"}}));
  uint8_t byte = 0;
  EXPECT_EQ(firmware_usb::usb_io(0, &byte, 1), -1);
  EXPECT_EQ(firmware_usb::bind_usb_library("/nonexistent/libvesperlyn_usb.so").error().message, "usb_library_unavailable");

  ASSERT_TRUE(firmware_usb::bind_usb_library(USB_FAKE_LIBRARY));
  ql_usb_fake_reset();
  const Value status = firmware_usb::usb_status();
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["authorization"], "not_requested");
  EXPECT_TRUE(status["devices"].empty()) << "no bus: supported with no devices";
  // A reply {"error": code} is that code as the error.
  const auto refused = firmware_usb::usb_call("select", Value{{"device_id", "none"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "usb_device_required");
  EXPECT_EQ(refused.error().reason_code, "usb_device_required");

  ql_usb_fake_set_platform(1);
  EXPECT_EQ(firmware_usb::usb_status()["reason"], "usb_os_version_unsupported");
  ql_usb_fake_reset();
}

}  // namespace
