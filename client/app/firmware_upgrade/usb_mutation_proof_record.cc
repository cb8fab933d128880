/*
 * Carries the proof between its struct, JSON text and a JSON value. One schema names the members,
 * and parsing and both writers are thin calls into the record library for this type, so a member
 * added to the struct travels only once the schema lists it too.
 */
#include "firmware_upgrade/usb_mutation_proof_record.h"

namespace firmware_upgrade {

namespace cj = core::json;

const cj::Schema<UsbMutationProof>& UsbMutationProof::schema() {
  // Initialised once at the first call, even when threads race for it; later calls share the same
  // object.
  static const auto s = cj::Schema<UsbMutationProof>("UsbMutationProof")
                            .field(cj::required("version", &UsbMutationProof::version))
                            .field(cj::required("job_id", &UsbMutationProof::job_id))
                            .field(cj::required("source_sha256", &UsbMutationProof::source_sha256))
                            .field(cj::required("app_sha256", &UsbMutationProof::app_sha256))
                            .field(cj::required("loader_sha256", &UsbMutationProof::loader_sha256))
                            .field(cj::required("layout_sha256", &UsbMutationProof::layout_sha256))
                            .field(cj::required("binding_sha256", &UsbMutationProof::binding_sha256))
                            .field(cj::required("array_intent", &UsbMutationProof::array_intent))
                            .allow_array_form();
  return s;
}

core::Result<UsbMutationProof> UsbMutationProof::from_json(std::string_view text) {
  return cj::from_text<UsbMutationProof>(text);
}

std::string UsbMutationProof::to_json() const { return cj::to_text(*this); }

cj::Value UsbMutationProof::to_value() const { return cj::to_value(*this); }

}  // namespace firmware_upgrade
