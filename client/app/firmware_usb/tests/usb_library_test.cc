// The program's binding of the USB library, against the library's test build.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

#include "firmware_usb/usb_channel.h"
#include "firmware_usb/usb_library.h"
#include "vesperlyn_usb_fake.h"

namespace {

using core::json::Value;

// Must be the first test in the process to bind, and cannot be repeated within one process,
// because the opening checks need the unbound state.
TEST(UsbBinding, UnboundAnswersUnavailableThenTheLibraryAnswers) {
  // Nothing is bound before the first bind in this process.
  EXPECT_EQ(firmware_usb::usb_call("status", Value::object()).error().message, "usb_library_unavailable");
  EXPECT_EQ(firmware_usb::usb_status(), (Value{{"supported", false},
                                               {"authorization", "failed"},
                                               {"reason", "usb_library_unavailable"},
                                               {"devices", Value::array()}}));
  uint8_t byte = 0;
  EXPECT_EQ(firmware_usb::usb_io(0, &byte, 1), -1);
  // A failed bind gives the same error as no bind at all, and does not prevent the successful one
  // below.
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
  // The library's code appears both as message and as reason code, so callers may test either.
  EXPECT_EQ(refused.error().message, "usb_device_required");
  EXPECT_EQ(refused.error().reason_code, "usb_device_required");

  ql_usb_fake_set_platform(1);
  EXPECT_EQ(firmware_usb::usb_status()["reason"], "usb_os_version_unsupported");
  // The fake's state belongs to the whole process, so the unsupported platform must not reach the
  // next test.
  ql_usb_fake_reset();
}

// Defined after the binding test above, which needs a process where nothing was bound yet.
struct BulkCounter {
  // Counts reads and writes alike, so zero proves that no transfer got as far as the library.
  int calls = 0;
  static int32_t handle(void* context, int32_t direction, uint8_t* buffer, size_t length) {
    auto* self = static_cast<BulkCounter*>(context);
    ++self->calls;
    if (direction == 1)
      for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i);
    return static_cast<int32_t>(length);
  }
};

TEST(UsbChannel, CommandsAndBulkTransfersKeepTheirLimits) {
  ASSERT_TRUE(firmware_usb::bind_usb_library(USB_FAKE_LIBRARY));
  ql_usb_fake_reset();
  EXPECT_EQ(firmware_usb::usb_select("none").error().message, "usb_device_required");
  // The explicit length keeps the zero byte inside the name; built from a plain literal, the
  // string would end at "sta". The name is refused as a whole, not cut short.
  EXPECT_EQ(firmware_usb::usb_call(std::string("sta\0tus", 7), Value(nullptr)).error().message, "usb_transport_failed");
  EXPECT_FALSE(firmware_usb::usb_open("none", "none")) << "no such device";
  firmware_usb::usb_close();  // never fails
  BulkCounter counter;
  ql_usb_fake_set_io_handler(&BulkCounter::handle, &counter);
  // One byte more than a transfer may carry, so the oversized request below still describes real
  // memory.
  uint8_t buffer[4097] = {};
  // 0 and 4097 lie just outside the accepted lengths of 1 to 4096.
  EXPECT_EQ(firmware_usb::usb_bulk_io(0, buffer, 0).error().message, "usb_transport_failed");
  EXPECT_EQ(firmware_usb::usb_bulk_io(0, buffer, 4097).error().message, "usb_transport_failed");
  EXPECT_EQ(counter.calls, 0) << "the library is not asked";
  // Without an open session the library refuses every transfer.
  EXPECT_EQ(firmware_usb::usb_read(4096).error().message, "usb_transport_failed");
  // The handler points at the local counter, so it is removed before the counter goes out of
  // scope.
  ql_usb_fake_set_io_handler(nullptr, nullptr);
  ql_usb_fake_reset();
}

TEST(UsbChannel, EvidenceFilesAreRegularFilesOfAtMost4MiB) {
  vtest::TempDir dir;
  std::ofstream(dir.file("app-before.bin"), std::ios::binary) << "abc";
  const auto read = firmware_usb::read_evidence_file(dir.path(), "app-before.bin");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 3u);
  std::ofstream(dir.file("big.bin"), std::ios::binary) << "x";
  // Growing a one-byte file reaches the exact limit without writing the contents. The limit itself
  // is accepted and one byte more is refused.
  std::filesystem::resize_file(dir.file("big.bin"), firmware_usb::kMaxEvidenceFileBytes);
  EXPECT_TRUE(firmware_usb::read_evidence_file(dir.path(), "big.bin"));
  std::filesystem::resize_file(dir.file("big.bin"), firmware_usb::kMaxEvidenceFileBytes + 1);
  EXPECT_EQ(firmware_usb::read_evidence_file(dir.path(), "big.bin").error().message, "usb_recovery_required");
  // The target is the small file that was read successfully above, so only being a link can cause
  // the refusal.
  std::filesystem::create_symlink(dir.file("app-before.bin"), dir.file("link.bin"));
  EXPECT_EQ(firmware_usb::read_evidence_file(dir.path(), "link.bin").error().message, "usb_recovery_required");
  EXPECT_EQ(firmware_usb::read_evidence_file(dir.path(), "missing.bin").error().message, "usb_recovery_required");
  EXPECT_EQ(firmware_usb::backup_failed_error().reason_code, "usb_backup_failed");
  EXPECT_EQ(firmware_usb::recovery_required_error().reason_code, "usb_recovery_required");
}

}  // namespace
