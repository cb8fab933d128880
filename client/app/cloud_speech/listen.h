#pragma once
// The wire side of cloud speech: the language set, the listen address and its query (file POST and
// live WebSocket), the word parser that turns the provider's word list into transcript segments
// with their alignment words, the transcript/word correspondence check, and the live helpers (the
// control message text and a live segment's shared record).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kUnsupportedLanguage = "Choose a supported cloud audio language";
inline constexpr std::string_view kWordsMissing = "The service omitted word timestamps and speakers";
inline constexpr std::string_view kWordTimingInvalid = "The service returned invalid or unordered word timing";
inline constexpr std::string_view kSpeakerMissing = "The service omitted word speaker attribution";
inline constexpr std::string_view kWordInvalid = "The service returned an invalid word";
inline constexpr std::string_view kAlignmentIncomplete = "Provider word timing or source correspondence is incomplete";
inline constexpr std::string_view kTextWordsDiffer =
    "Transcript text and provider word metadata do not correspond; existing results were preserved";
inline constexpr std::string_view kStreamControlFailed = "Audio stream control failed";

inline constexpr double kSegmentSpanSeconds = 12.0;
inline constexpr uint64_t kMaxSpeakerNumber = 9999;

// The code itself when it is exactly one of the set; otherwise kUnsupportedLanguage.
core::Result<std::string> validate_cloud_language(std::string_view code);

// base_url + "/listen" and the query; live use swaps the scheme to wss/ws.
core::Result<std::string> build_listen_url(const Value& destination, bool live, uint32_t sample_rate);

// A member read as seconds: finite and not negative, or "The audio service returned invalid <name>".
core::Result<double> read_seconds(const Value& object, std::string_view name);

// Words to segments grouped by speaker, at most 12 s apart from a group's first start; every
// segment's alignment words checked against the submitted seconds.
core::Result<std::vector<Value>> parse_response_words(const Value& words, uint64_t first_index,
                                                      double submitted_seconds);

// The word characters of a text, each replaced by its full lower-case mapping: what two texts are
// compared by when only case, punctuation and spacing may differ.
std::string normalize_transcript_text(std::string_view text);

// The alternative's `transcript` against the segments' texts, in comparison form.
core::Status check_text_word_correspondence(const Value& alternative, const std::vector<Value>& segments);

// {"type":name} without white space, the text message of a stream control.
std::string stream_control_message(std::string_view name);

// The shared live Segment record of a segment object (paragraphs and tokens empty).
Value live_segment_record(const Value& segment);

}  // namespace cloud_asr
