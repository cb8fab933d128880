#include "firmware_package/inspect.h"
#include "firmware_upgrade/service.h"

namespace firmware_upgrade {

core::Result<PreflightInspection> inspect_for_preflight(const std::string& path, bool usb,
                                                        const FirmwareIdentity& identity) {
  const firmware_package::RecognitionSettings settings{identity.factory_source_sha256, identity.mask, identity.app_sha256,
                                                       identity.loader_sha256};
  PreflightInspection out;
  out.inspection = TRY(firmware_package::inspect_package_file(path, settings));
  if (!usb) return out;
  auto images = TRY(firmware_package::prepare_usb_material(path, settings));
  UsbFirmwareMaterial material;
  material.source_sha256 = std::move(images.source_sha256);
  material.app_image = std::move(images.app_image);
  material.loader_image = std::move(images.loader_image);
  material.app_sha256 = identity.app_sha256;
  material.loader_sha256 = identity.loader_sha256;
  out.usb = std::move(material);
  return out;
}

}  // namespace firmware_upgrade
