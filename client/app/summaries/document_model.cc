/*
 * Answers small questions about a summary document's JSON, such as which locale its labels use,
 * which section a visual belongs to and what text or time an item shows. Input that does not fit
 * gives nothing, an empty string, false or a fallback instead of an error. The label locale has
 * the longest path: the script of a section heading for certain templates and prompt versions,
 * then the recorded language, then the resolved one, then the interface's.
 */
#include "summaries/document_model.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/unicode.h"
#include "native_texts/summary_table_labels.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::as_unsigned;
using core::json::member;
using core::json::Value;

constexpr std::string_view kBuiltInTemplates[] = {
    "general-summary", "meeting",       "interview",     "customer-interview", "lecture", "podcast",
    "study-notes",     "review-notes",  "project-update", "sales-conversation", "general", "custom"};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
bool any_code_point(std::string_view text, bool (*in_range)(char32_t)) {
  for (char32_t c : core::unicode::decode_utf8(text))
    if (in_range(c)) return true;
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_known_template_id(std::string_view id, const Value& preferences) {
  for (std::string_view known : kBuiltInTemplates)
    if (id == known) return true;
  const Value& templates = member(preferences, "templates");
  if (!templates.is_array()) return false;
  for (const Value& t : templates) {
    // A template with a string id is judged by that id alone; value is read only when there is
    // none. With id "a" and value "b", "b" is not known.
    if (auto own = as_string(member(t, "id"))) {
      if (*own == id) return true;
    } else if (auto value = as_string(member(t, "value")); value && *value == id) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> label_locale_of(const Value& value) {
  auto text = as_string(value);
  if (!text) return std::nullopt;
  // Trimming and lower-casing come first, so " English " gives "en". An unlisted language gives
  // nothing, which lets the caller try its next source.
  const std::string key = core::unicode::to_lower(core::unicode::trim(*text));
  if (key == "en" || key == "english") return "en";
  if (key == "zh" || key == "zh-cn" || key == "chinese" || key == "简体中文") return "zh-CN";
  if (key == "ru" || key == "russian" || key == "русский") return "ru";
  return std::nullopt;
}

std::string structure_label(const Value& structure, std::string_view locale, std::string_view key) {
  // Version 3 tables name their columns after the workspace's table labels.
  if (as_unsigned(member(structure, "version")) == 3u) {
    const std::string_view table = key == "item"     ? "tableAction"
                                   : key == "detail" ? "tableDetails"
                                   : key == "topic"  ? "tableTopic"
                                                     : "";
    // Any other key, or a workspace label that is not found, falls through to the ordinary table
    // label.
    if (!table.empty())
      if (auto label = native_texts::summary_workspace_label(locale, table)) return *label;
  }
  return native_texts::summary_table_label(locale, key);
}

std::optional<std::string> item_statement_text(const Value& item) {
  auto statement = as_string(member(item, "statement"));
  auto qualifications = as_string(member(item, "qualifications"));
  // Both members must be strings. An empty qualifications string is fine and leaves the statement
  // alone, but a missing one gives nothing.
  if (!statement || !qualifications) return std::nullopt;
  const std::string_view s = core::unicode::trim(*statement), q = core::unicode::trim(*qualifications);
  if (s.empty()) return std::nullopt;
  if (q.empty()) return std::string(s);
  return fmt::format("{} — {}", s, q);
}

std::string first_source_timestamp(const Value& document, const Value& source_ids) {
  if (!source_ids.is_array() || source_ids.empty()) return {};
  auto first = as_unsigned(source_ids.front());
  if (!first) return {};
  const Value& segments = member(document, "source_segments");
  if (!segments.is_array()) return {};
  for (const Value& segment : segments) {
    // The first segment with the cited id decides: if its start is unusable the result is empty,
    // and later segments are not tried.
    if (as_unsigned(member(segment, "id")) != first) continue;
    const Value& start = member(segment, "start");
    if (!start.is_number()) return {};
    const double t = start.get<double>();
    // Must come before the cast, because converting NaN, infinity or -1 to an unsigned integer is
    // undefined.
    if (!std::isfinite(t) || t < 0) return {};
    const auto s = static_cast<uint64_t>(t);
    // Fractions are cut, not rounded: 3725.9 becomes 3725 and prints 01:02:05. Hours are not
    // wrapped at 24 and may take more than two digits.
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  }
  return {};
}

std::optional<std::string> metadata_text(const Value& item, std::string_view name) {
  auto text = as_string(member(member(member(item, "metadata"), name), "text"));
  if (!text || core::unicode::is_blank(*text)) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> first_section_heading(const Value& sections) {
  if (!sections.is_array()) return std::nullopt;
  for (const Value& section : sections)
    if (auto heading = as_string(member(section, "heading")); heading && !core::unicode::is_blank(*heading))
      return std::string(*heading);
  return std::nullopt;
}

// Covers Han ideographs only; text purely in kana or Hangul gives false.
bool has_cjk(std::string_view text) {
  return any_code_point(text, [](char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x3134F);
  });
}

bool has_cyrillic(std::string_view text) {
  return any_code_point(text, [](char32_t c) { return c >= 0x0400 && c <= 0x052F; });
}

const Value& section_for_visual(const Value& sections, const Value& visual) {
  // Static so that the reference returned when no section matches stays valid. A match refers into
  // the caller's sections, which must outlive its use.
  static const Value kNone;
  auto binding = as_unsigned(member(visual, "binding_section_index"));
  // Used only when binding_section_index is not a non-negative integer; a binding of 0 is valid
  // and is kept.
  if (!binding) binding = as_unsigned(member(visual, "section_index"));
  if (!sections.is_array()) return kNone;
  for (const Value& section : sections)
    if (as_unsigned(member(section, "index")) == binding) return section;
  return kNone;
}

bool prompt_version_at_least_5_41(const Value& prompt_version) {
  constexpr std::string_view kPrefix = "summary-document-v";
  auto text = as_string(prompt_version);
  if (!text || !text->starts_with(kPrefix)) return false;
  const std::string_view version = text->substr(kPrefix.size());
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    // Eighteen digits always fit in 64 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  // Splits at the first dot and needs digits alone on both sides, so "5.41.1" is refused.
  auto major = number(version.substr(0, dot)), minor = number(version.substr(dot + 1));
  if (!major || !minor) return false;
  // Compares numbers, not text: 5.9 is below 5.41, and 6.0 is above it.
  return *major > 5 || (*major == 5 && *minor >= 41);
}

LabelLocale document_label_locale(const Value& document, std::string_view interface_locale) {
  static constexpr std::string_view kStructuredTemplates[] = {"study-notes",     "review-notes",
                                                              "project-update",  "general-summary",
                                                              "customer-interview", "sales-conversation"};
  const Value& provenance = member(document, "provenance");
  if (auto id = as_string(member(document, "template_id"))) {
    const bool structured = std::find(std::begin(kStructuredTemplates), std::end(kStructuredTemplates), *id) !=
                            std::end(kStructuredTemplates);
    // Both the template and the prompt version must qualify before a heading is trusted; with no
    // non-blank heading, control goes on to the recorded languages.
    if (structured && prompt_version_at_least_5_41(member(provenance, "prompt_version")))
      if (auto heading = first_section_heading(member(provenance, "document_sections")))
        return {has_cjk(*heading) ? "zh-CN" : has_cyrillic(*heading) ? "ru" : "en", true};
  }
  if (auto locale = label_locale_of(member(provenance, "language"))) return {*locale, false};
  if (auto locale = label_locale_of(member(member(provenance, "source_language_evidence"), "resolved_language")))
    return {*locale, false};
  return {std::string(interface_locale), false};
}

std::string strip_citation_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[' && i + 1 < text.size() && text[i + 1] == 'S') {
      size_t j = i + 2;
      while (j < text.size() && is_ascii_digit(text[j])) ++j;
      // Needs at least one digit and the closing bracket, so "[S]", "[Sx]" and an unclosed "[S12"
      // stay as text.
      if (j > i + 2 && j < text.size() && text[j] == ']') {
        // One blank before a marker goes with it; two or more stay.
        if (!out.empty() && out.back() == ' ' && (out.size() == 1 || out[out.size() - 2] != ' ')) out.pop_back();
        // Continues after the bracket, so adjacent markers each go: "a [S1][S2]." becomes "a.".
        i = j + 1;
        continue;
      }
    }
    // Copying byte by byte is sound for UTF-8, since the bytes of "[" and "S" never occur inside a
    // multi-byte character.
    out.push_back(text[i++]);
  }
  return core::unicode::collapse_white_space(out);
}

}  // namespace summaries
