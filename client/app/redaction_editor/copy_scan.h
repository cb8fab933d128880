#pragma once
// The cheap candidate scan of an export copy, run every time the editor state is built: format
// rules, the terms the plan knows (custom terms and the values of every decision), the memo's
// speaker names and the phrases selected by hand in this document. It never runs the privacy
// model; those candidates come from the review's cached scan.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace redaction_editor {

// The normalised candidates of every surface, the first surface's first. Fails only when a format
// rule hits its matching limits: dropping the rules' finds would show an unprotected copy as clean.
core::Result<std::vector<core::json::Value>> scan_export_copy(const core::json::Value& memo,
                                                              std::span<const core::json::Value> surfaces,
                                                              const core::json::Value& plan,
                                                              const core::json::Value& draft);

// Whether two texts are one found value of `category` in two spellings, as the format rules find
// it either way: an e-mail address or link in other letter case, a phone number written with other
// separators or without its country code, an identifier with other grouping, a name in other case;
// full-width and other compatibility forms read as their plain characters, and a decimal digit of
// any script as its ASCII digit (a secret only by its exact text); in every category the characters
// that show nothing (zero-width space and joiners, soft hyphen, direction marks) are left out.
bool same_found_value(std::string_view category, std::string_view a, std::string_view b);

// Where `value` of `category` stands in `text` in a form a person reads as the same value, as
// character ranges: a phone number by its digits whatever the separators between them (and with or
// without its country code), an e-mail address whatever its letter case and the white space around
// its "@" and "."; either after compatibility folding (full-width digits and "@", mathematical or
// Arabic-Indic digits), anything else by its exact text; the characters that show nothing never
// count, so a value with a zero-width space or soft hyphen typed inside is the value.
std::vector<std::pair<size_t, size_t>> value_forms(std::string_view category, std::string_view value,
                                                   std::u32string_view text);

// A copy about to be written: the document's surfaces and, for each, the text written in its place.
struct WrittenCopy {
  std::vector<core::json::Value> surfaces;
  std::vector<std::string> texts;
  // A choice replaced text in it, or a hand edit left out text of the copy that was not white space.
  bool hides = false;
};

// The values the copy still shows that the scan of an export copy finds, or that the review of
// the document found (`reviewed`, its cached candidates, the privacy model's among them), and that
// no saved choice keeps (a "keep" decision, or the excluded occurrences of a values choice, naming
// the same value), as candidates of the written texts. Replacement texts the copy writes are not
// values.
core::Result<std::vector<core::json::Value>> unkept_found_values(const core::json::Value& memo,
                                                                 const WrittenCopy& copy,
                                                                 const core::json::Value& plan,
                                                                 std::span<const core::json::Value> reviewed = {});

}  // namespace redaction_editor
