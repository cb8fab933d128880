#include "external_recorder/service/bluetooth_download.h"

#include <string>

#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::service {

using core::json::Value;
namespace tr = transport;
namespace rp = transport::reply;

namespace {

// The integrity check's progress has a member of its own; any other label names the live job.
Value& job_of(Value& live, const std::string& label) {
  Value& job = live[label == kIntegrityCheckScope ? kIntegrityCheckScope : "job"];
  if (!job.is_object()) job = Value::object();
  return job;
}

bool job_is(const Value& live, const std::string& label) {
  const Value& job = core::json::member(live, "job");
  return label.empty() || label == kIntegrityCheckScope || core::json::member_text(job, "id") == label ||
         core::json::member_text(job, "kind") == label;
}

}  // namespace

BluetoothReports service_bluetooth_reports(RecorderService& service, std::string_view job_label) {
  BluetoothReports r;
  const std::string label(job_label);
  r.total = [&service, label](uint64_t total) {
    service.update_and_publish([&](Value& live) {
      if (job_is(live, label)) job_of(live, label)["total_bytes"] = total;
    });
  };
  r.received = [&service, label](uint64_t received) {
    service.update_and_publish([&](Value& live) {
      if (job_is(live, label)) job_of(live, label)["received_bytes"] = received;
    });
  };
  r.completed = [&service, label](uint64_t received, uint64_t total) {
    service.update_and_publish([&](Value& live) {
      if (!job_is(live, label)) return;
      Value& job = job_of(live, label);
      job["received_bytes"] = received;
      job["total_bytes"] = total;
    });
  };
  return r;
}

core::Status receive_bluetooth_file(tr::RecorderLink& link, ReceiveSink& sink, std::optional<uint64_t> declared_size,
                                    const std::atomic<uint32_t>& cancel, const BluetoothReports& reports) {
  const core::Clock& clock = link.clock;
  bool size_known = declared_size.has_value();
  uint64_t declared = declared_size.value_or(0);
  bool end_seen = false;
  const auto started = clock.mono_now();
  auto last_progress = started, last_published = started;
  std::optional<core::Clock::MonoTime> complete_since;
  const auto publish_received = [&] {
    if (clock.mono_now() - last_published < kBluetoothProgressInterval) return;
    if (reports.received) reports.received(sink.received_bytes());
    last_published = clock.mono_now();
  };

  while (true) {
    if (cancel.load(std::memory_order_acquire) != 0) {
      TRY(tr::settle_transfer_shutdown(link));
      return core::fail(wifi::kCanceledText);
    }
    const auto now = clock.mono_now();
    if (now - started > kBluetoothFileLimit) return core::fail(kHourLimitText);
    if (now - last_progress > kBluetoothStallLimit) return core::fail(kBluetoothStalledText);

    const uint64_t received = sink.received_bytes();
    if (end_seen && received != 0 && size_known && received == declared) {
      if (!complete_since) complete_since = now;
      if (now - *complete_since >= kBluetoothSettle && TRY(tr::ingress_drained(link))) {
        link.response_boundary.store(false, std::memory_order_release);
        if (reports.completed) reports.completed(received, declared);
        return {};
      }
    }

    const tr::LinkRead read = TRY(tr::next_reply(link, kBluetoothWait));
    if (std::holds_alternative<std::monostate>(read)) continue;
    if (const auto* audio = std::get_if<tr::AudioBytes>(&read)) {
      if (audio->bytes.empty()) continue;
      const uint64_t have = sink.received_bytes();
      const uint64_t after = have + audio->bytes.size() < have ? UINT64_MAX : have + audio->bytes.size();
      if (size_known && after > declared) return core::fail(kTooManyBytesText);
      TRY(sink.write_chunk(std::span(reinterpret_cast<const uint8_t*>(audio->bytes.data()), audio->bytes.size())));
      last_progress = clock.mono_now();
      publish_received();
      continue;
    }
    const auto& r = std::get<tr::RecorderReply>(read);
    if (const auto* state = r.get<rp::RecordingState>()) {
      if (state->capturing) return core::fail(kRecordingStartedText);
    } else if (const auto* size = r.get<rp::BluetoothSendSize>()) {
      if (size->size == 0 || (size_known && size->size != declared) || sink.received_bytes() > size->size)
        return core::fail(kSizeMismatchText);
      size_known = true;
      declared = size->size;
      last_progress = clock.mono_now();
      if (reports.total) reports.total(declared);
    } else if (r.is<rp::TransferOff>()) {
      end_seen = true;
      last_progress = clock.mono_now();
    } else if (r.is<rp::SendRefused>()) {
      return core::fail(kCouldNotOpenText);
    } else if (r.is<rp::ShutdownAck>()) {
      return core::fail(kAbortedText);
    } else if (!r.is<rp::Unrecognised>()) {
      return core::fail(kUnexpectedText);
    }
    publish_received();
  }
}

}  // namespace external_recorder::service
