#pragma once
// How recording speakers are shown: "SPEAKER_<n>" ids (n zero-based) become "Speaker <n+1>" or
// its translation in the recording's language; a name the user typed always wins, unless it is
// only the English default or the raw id, which then follow the recording's language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace speaker_identity {

// The number of a diarisation id ("SPEAKER_" then an unsigned decimal that fits in 64 bits, with
// at most one leading "+"), else nothing.
std::optional<uint64_t> diarization_number(std::string_view id);

// "Speaker <n+1>" for a diarisation id; any other id unchanged.
std::string default_speaker_label(std::string_view id);
// The label of diarisation speaker n in `locale` ("Speaker <n+1>" where the locale has no text).
std::string localized_speaker_label(uint64_t n, std::string_view locale);
// The trimmed assigned name, unless it is empty, the default label or the id itself.
std::string speaker_display_name(std::optional<std::string_view> assigned, std::string_view id,
                                 std::string_view locale);

// Sets `speaker_label_locale` to the recording's language when `memo` is an object.
void stamp_speaker_label_locale(core::json::Value& memo);

}  // namespace speaker_identity
