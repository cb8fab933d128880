#include "diagnostic_sdk/local_zip_sink.h"

#include "core/pending.h"

namespace diagnostic_sdk {

std::variant<DeliveryReceipt, DeliveryError> LocalZipSink::deliver(const VerifiedReport&) {
  return DeliveryError{core::pending("subsystem 40: local ZIP export of a diagnostic report").error().reason_code,
                       true};
}

}  // namespace diagnostic_sdk
