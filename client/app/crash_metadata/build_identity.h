#pragma once
// Which build is running and when its process started, in the forms the crash reports of this
// program state them: the image UUID is the first 16 bytes of the ELF build-id note, hyphenated.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace crash_metadata {

std::optional<std::string> executable_image_uuid();
// The process start as RFC 3339 UTC ("+00:00", fraction only when not zero).
std::optional<std::string> process_start_time();

// The UUID text of a build-id note's bytes (nothing when shorter than 16 bytes).
std::optional<std::string> uuid_from_build_id(std::span<const uint8_t> build_id);
// The build-id note of an ELF file's bytes (64-bit images), or nothing.
std::optional<std::string> build_id_uuid_of_elf(std::span<const uint8_t> image);

}  // namespace crash_metadata
