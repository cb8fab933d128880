#include "external_recorder/batches/recorder_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/digest.h"
#include "core/fs.h"
#include "external_recorder/service/bluetooth_download.h"
#include "external_recorder/transport/protocol.h"

namespace external_recorder::batches {

using core::json::Value;

namespace {

constexpr std::chrono::seconds kDeleteReplyLimit{8};
constexpr const char* kUnexpectedDeleteReplyText =
    "Unexpected recorder response during deletion; reconnect to check the result";

// Bytes into a file and a running digest; nothing more is kept in memory.
class HashingFileSink final : public wifi::ReceiveSink {
 public:
  explicit HashingFileSink(int fd) : fd_(fd) {}
  core::Status write_chunk(std::span<const uint8_t> bytes) override {
    if (fd_ >= 0)
      TRY(core::fs::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    digest_.update(bytes);
    count_ += bytes.size();
    return {};
  }
  uint64_t received_bytes() const override { return count_; }
  std::string finish_hex() { return digest_.finish_hex(); }

 private:
  int fd_;
  core::Sha256 digest_;
  uint64_t count_ = 0;
};

bool file_scoped_error(std::string_view error) {
  return error == service::kCouldNotOpenText || error == wifi::kCannotOpenText;
}

core::Status receive_into(transport::RecorderLink& link, wifi::ReceiveSink& sink, const transport::DeviceFile& file,
                          bool wifi_path, const wifi::Endpoint& endpoint, const std::atomic<uint32_t>& cancel) {
  if (wifi_path) return wifi::download_file(link, sink, file, cancel, wifi::DownloadReports{}, endpoint);
  TRY(transport::ensure_command_ready(link, cancel));
  TRY(transport::request_bluetooth_file(link, file.directory, file.name));
  return service::receive_bluetooth_file(link, sink, file.size_bytes, cancel, service::BluetoothReports{});
}

std::expected<Value, TransferFailure> transfer_file(transport::RecorderLink& link, const wifi::Endpoint& endpoint,
                                                    const transport::DeviceFile& file,
                                                    const std::filesystem::path& folder, bool wifi_path,
                                                    const std::atomic<uint32_t>& cancel) {
  auto fail = [](std::string text, bool scoped = false) {
    return std::unexpected(TransferFailure{std::move(text), scoped});
  };
  auto name = safe_recording_name(file.name);
  if (!name) return fail(name.error().message, true);
  if (auto made = core::fs::ensure_dir(folder, 0700); !made) return fail(made.error().message);
  const std::filesystem::path target = folder / *name;
  auto temp = core::fs::create_temp_for(target, core::fs::TempNaming::TmpPrefix);
  if (!temp) return fail(temp.error().message);
  struct RemoveTemp {
    std::filesystem::path path;
    bool keep = false;
    ~RemoveTemp() {
      std::error_code ec;
      if (!keep) std::filesystem::remove(path, ec);
    }
  } cleanup{temp->path};
  HashingFileSink sink(temp->fd.get());
  if (auto got = receive_into(link, sink, file, wifi_path, endpoint, cancel); !got)
    return fail(got.error().message, file_scoped_error(got.error().message));
  if (::fsync(temp->fd.get()) != 0) return fail("Could not flush the received recording");
  temp->fd.reset();
  // A leftover of an interrupted run under the same item is replaced: no copy record names it.
  std::error_code ec;
  std::filesystem::rename(temp->path, target, ec);
  if (ec) return fail(ec.message());
  cleanup.keep = true;
  (void)core::fs::fsync_dir(folder);
  const std::string sha = sink.finish_hex();
  const uint64_t size = sink.received_bytes();
  return Value{{"path", target.string()},
               {"sha256", sha},
               {"size_bytes", size},
               {"source_copy", Value{{"sha256", sha}, {"size_bytes", size}}}};
}

core::Result<DeleteAnswer> delete_file(transport::RecorderLink& link, const transport::DeviceFile& file) {
  const std::atomic<uint32_t> no_cancel{0};
  const std::string directory = TRY(transport::RecorderCommand::check_argument(file.directory));
  const std::string name = TRY(transport::RecorderCommand::check_argument(file.name));
  TRY(transport::ensure_command_ready(link, no_cancel));
  TRY(transport::write_command(link, transport::ble_d_command(directory, name)));
  const auto deadline = link.clock.mono_now() + kDeleteReplyLimit;
  while (true) {
    transport::RecorderReply reply = TRY(transport::await_reply(link, deadline));
    if (reply.is<transport::reply::DeleteDone>() || reply.is<transport::reply::DeleteFailed>()) {
      link.response_boundary.store(false, std::memory_order_release);
      return reply.is<transport::reply::DeleteDone>() ? DeleteAnswer::Acknowledged : DeleteAnswer::Refused;
    }
    if (const auto* state = reply.get<transport::reply::RecordingState>(); state && !state->capturing) continue;
    if (reply.is<transport::reply::Unrecognised>()) continue;
    return core::fail(kUnexpectedDeleteReplyText);
  }
}

}  // namespace

core::Result<std::string> safe_recording_name(std::string_view name) {
  auto checked = transport::RecorderCommand::check_argument(name);
  if (!checked || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return core::fail(kUnsafeRecordingNameText);
  return std::string(name);
}

RecorderAccess link_recorder_access(transport::RecorderLink& link, std::mutex& link_mu, wifi::Endpoint endpoint) {
  RecorderAccess access;
  transport::RecorderLink* l = &link;
  std::mutex* mu = &link_mu;
  access.list_files = [l, mu](const std::atomic<uint32_t>& cancel) -> core::Result<transport::FileListing> {
    std::lock_guard lock(*mu);
    return transport::list_files(*l, cancel);
  };
  access.transfer = [l, mu, endpoint](const transport::DeviceFile& file, const std::filesystem::path& folder,
                                      bool wifi_path, const std::atomic<uint32_t>& cancel) {
    std::lock_guard lock(*mu);
    return transfer_file(*l, endpoint, file, folder, wifi_path, cancel);
  };
  access.read_back = [l, mu](const transport::DeviceFile& file,
                             const std::atomic<uint32_t>& cancel) -> core::Result<ReadBack> {
    std::lock_guard lock(*mu);
    HashingFileSink sink(-1);
    TRY(transport::ensure_command_ready(*l, cancel));
    TRY(transport::request_bluetooth_file(*l, file.directory, file.name));
    TRY(service::receive_bluetooth_file(*l, sink, file.size_bytes, cancel, service::BluetoothReports{}));
    TRY(transport::link_failure(*l));
    return ReadBack{sink.received_bytes(), sink.finish_hex()};
  };
  access.recording = [l, mu](const std::atomic<uint32_t>& cancel) -> core::Result<bool> {
    std::lock_guard lock(*mu);
    return transport::check_recording_state(*l, cancel);
  };
  access.delete_original = [l, mu](const transport::DeviceFile& file) -> core::Result<DeleteAnswer> {
    std::lock_guard lock(*mu);
    return delete_file(*l, file);
  };
  return access;
}

}  // namespace external_recorder::batches
