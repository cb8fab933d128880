// The real build loads on its own and answers through its three functions on this machine's bus.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vesperlyn_usb.h"

namespace {

// Loads the built library with dlopen and reaches it only through symbols looked up by name, so a
// missing export fails the test at run time, not at link time.
TEST(UsbInterface, RealBuildExportsOnlyItsThreeFunctionsAndAnswersStatus) {
  void* handle = ::dlopen(USB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto call = reinterpret_cast<decltype(&ql_usb_call)>(::dlsym(handle, "ql_usb_call"));
  auto io = reinterpret_cast<decltype(&ql_usb_io)>(::dlsym(handle, "ql_usb_io"));
  auto release = reinterpret_cast<decltype(&ql_usb_free)>(::dlsym(handle, "ql_usb_free"));
  ASSERT_TRUE(call && io && release);
  // dlsym gives null for a name it cannot find, so this passes only while the library leaves that
  // symbol out.
  EXPECT_EQ(::dlsym(handle, "ql_usb_fake_reset"), nullptr);
  char* text = call("status", "{}");
  ASSERT_NE(text, nullptr);
  const auto status = nlohmann::json::parse(text);
  release(text);
  EXPECT_EQ(status["supported"], true);
  EXPECT_TRUE(status["devices"].is_array());
  uint8_t byte = 0;
  EXPECT_EQ(io(0, &byte, 1), -1);
}

}  // namespace
