#pragma once
// What an edited subtitle cue may hold: payload text only. A blank line would split the cue and a
// timecode row would start a new one, so the exported file would no longer say what the preview
// showed.
#include <optional>
#include <string>
#include <string_view>

namespace redaction_editor {

inline constexpr std::string_view kCueEditRefused =
    "Subtitle edits cannot add blank cue separators or timecode rows. Edit payload text only.";

// Nothing when the cue's edited text may be exported, else the refusal.
std::optional<std::string> check_edited_cue(std::string_view text);

}  // namespace redaction_editor
