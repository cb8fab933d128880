#include "external_recorder/transport/device_file.h"

namespace external_recorder::transport {

namespace cj = core::json;

const cj::Schema<DeviceFile>& DeviceFile::schema() {
  static const auto s = cj::Schema<DeviceFile>("DeviceFile")
                            .field(cj::required("id", &DeviceFile::id))
                            .field(cj::required("directory", &DeviceFile::directory))
                            .field(cj::required("name", &DeviceFile::name))
                            .field(cj::optional("size_bytes", &DeviceFile::size_bytes))
                            .field(cj::optional("duration_sec", &DeviceFile::duration_sec))
                            .allow_array_form();
  return s;
}

core::Result<DeviceFile> read_device_file(cj::Value value) { return cj::read_value<DeviceFile>(value); }

core::Result<std::vector<DeviceFile>> read_device_files(cj::Value value) {
  return cj::read_value<std::vector<DeviceFile>>(value);
}

cj::Value serialize_device_file(const DeviceFile& file) { return cj::to_value(file); }

}  // namespace external_recorder::transport
