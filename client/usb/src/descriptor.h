#pragma once
// The shape the recorder must have on USB, in either of its two forms.
#include <cstdint>
#include <span>

namespace usb {

// Whether the raw device and configuration descriptors are the recorder's in the given mode
// (ROM: the firmware loader; otherwise the mass-storage form).
bool descriptors_match(std::span<const uint8_t> device, std::span<const uint8_t> config, bool rom);

}  // namespace usb
