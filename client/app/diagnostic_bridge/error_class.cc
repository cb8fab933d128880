/*
 * Reduces free text to a small fixed set of words by table lookup. A failure message is tried
 * against one exact code, then whole lowered messages, then substrings in table order, so the
 * order of the entries is part of the result.
 */
#include "diagnostic_bridge/error_class.h"

#include <array>
#include <utility>

namespace diagnostic_bridge {
namespace {

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whole-message matches, already lowered.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kExactClasses{{
    {"recording.export.pdforiginalonly", "invalid_options"},
    {"recording.export.pdftextambiguous", "text_ambiguous"},
    {"recording.export.pdflayoutunsupported", "layout_unsupported"},
    {"a file with that name already exists. choose a different export filename", "destination_exists"},
}};

// Substring tests in order; the first that holds decides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kContainedClasses{{
    {"no space", "disk_full"},
    {"not enough space", "disk_full"},
    {"disk full", "disk_full"},
    {"disk is full", "disk_full"},
    {"not writable", "permission"},
    {"in use", "permission"},
    {"could not be verified", "malformed"},
    {"no longer available", "not_found"},
    {"folder is unavailable", "not_found"},
    {"permission", "permission"},
    {"access denied", "permission"},
    {"timeout", "timeout"},
    {"timed out", "timeout"},
    {"cancel", "cancelled"},
    {"not found", "not_found"},
    {"missing", "not_found"},
    {"exceeded its", "too_large"},
    {"limit", "too_large"},
    {"changed", "source_changed"},
    {"unavailable", "source_missing"},
    {"model", "model"},
    {"auth", "authentication"},
    {"key", "authentication"},
    {"network", "network"},
    {"connect", "network"},
}};

}  // namespace

std::string error_class(std::string_view message) {
  // Compared before lowering, so this code must match in its exact case.
  if (message == "import_duplicate_name") return "duplicate_name";
  const std::string lowered = ascii_lower_copy(message);
  for (const auto& [text, cls] : kExactClasses)
    if (lowered == text) return std::string(cls);
  // Put narrower texts before wider ones: "Folder is unavailable" gives not_found only because
  // that entry precedes "unavailable", and "Connection timed out" gives timeout because "timed
  // out" precedes "connect".
  for (const auto& [text, cls] : kContainedClasses)
    if (lowered.find(text) != std::string::npos) return std::string(cls);
  return "other";
}

std::string export_format_label(std::string_view format) {
  for (std::string_view word : {"md", "txt", "srt", "vtt", "pdf", "docx", "audio"})
    if (format == word) return std::string(word);
  if (format == "mindmap.md") return "md";
  return "invalid";
}

// Differs from the export labels: json is kept, while audio and mindmap.md become "other".
std::string analytics_format(std::string_view format) {
  for (std::string_view word : {"md", "txt", "srt", "vtt", "pdf", "json", "docx"})
    if (format == word) return std::string(word);
  return "other";
}

}  // namespace diagnostic_bridge
