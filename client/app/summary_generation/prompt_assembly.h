#pragma once
// The texts sent to the local model for one source part, and the language rules that shape them:
// detection of the transcript's script, the output-language phrase and line, the script check of
// an answer.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

inline constexpr std::string_view kSummaryBaseText =
    "Summarize this meeting. Return JSON {title, sections:[{heading, points:[{topic, text, lines}]}]}. points: the key "
    "topics and decisions, in order, covering the whole meeting. lines: the [S#] ids the point comes from. If something "
    "was corrected later, use the final version.\n";
inline constexpr std::string_view kActionItemRequest =
    "List all action items and next steps from this meeting: who does what, by when. Include tasks assigned to others or "
    "to the whole group.";
inline constexpr std::string_view kLanguageFidelityPhrase =
    "the dominant language of the source transcript, detected from the transcript segments themselves rather than the "
    "app's interface language, never the literal word \"auto\"";

std::string language_fidelity_instruction(std::string_view language);
// "Chinese", "Japanese", "Korean" or nothing; only for an automatic language choice.
std::optional<std::string> detect_cjk_language(const core::json::Value& request);
std::optional<std::string> target_script_language(const core::json::Value& request);
bool script_mismatch(std::string_view text, const std::optional<std::string>& language);
std::string output_language_phrase(const core::json::Value& request);
std::string output_language_line(const core::json::Value& request);
core::Result<std::string> summary_instruction(const core::json::Value& request);
std::string transcript_block(std::string_view part_text);
std::string action_item_prompt(std::string_view part_text, const core::json::Value& request);
// The same with the output-language line already made: that line reads the whole transcript, so a
// job makes it once rather than once a source part.
std::string action_item_prompt_text(std::string_view part_text, std::string_view language_line);
std::string retry_instruction(std::string_view instruction, std::string_view failure);
std::string correction_instruction(std::string_view instruction, std::string_view phrase);

// The `text` members of `source_segments` joined with line feeds.
std::string joined_segment_text(const core::json::Value& request);

}  // namespace summary_generation
