#pragma once
// The words the bridge turns free text into: the error class of a failure message and the
// export format words of the diagnostic contract and of product analytics. Pure, any thread.
#include <string>
#include <string_view>

namespace diagnostic_bridge {

// A short reason code for any message (never empty; "other" when nothing matches).
std::string error_class(std::string_view message);
// md, txt, srt, vtt, pdf, docx, audio as themselves, "mindmap.md" as md, anything else "invalid".
std::string export_format_label(std::string_view format);
// md, txt, srt, vtt, pdf, json, docx as themselves, anything else "other".
std::string analytics_format(std::string_view format);

}  // namespace diagnostic_bridge
