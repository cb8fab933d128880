/*
 * Decides which module names, event names, field keys and values the journal accepts. key_form()
 * finds a key's form in a sorted table, and field_value_valid() judges the value by it, handling
 * numbers, flags and arrays itself and sending text through string_value_valid() or, for some
 * keys, straight to format_valid(). field_admitted() is a separate check that limits four events
 * to one module and a short set of keys. record_admitted() joins the name checks with the outcome
 * of sanitize_fields(). The functions read constant tables and keep no state between calls.
 */
#include "runtime_journal/field_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/time.h"
#include "core/uuid.h"
#include "model_documents/model_documents.h"
#include "runtime_journal/vocabulary_tables.h"

namespace runtime_journal {
namespace {

using tables::Form;
using tables::KeyForm;

bool in_sorted(const std::string_view* begin, size_t n, std::string_view word) {
  // The table has to be in ascending byte order; a word out of place can be missed although it is
  // listed.
  return std::binary_search(begin, begin + n, word);
}

const KeyForm* key_form(std::string_view key) {
  const KeyForm* end = tables::kKeys + tables::kKeys_count;
  const KeyForm* it =
      std::lower_bound(tables::kKeys, end, key, [](const KeyForm& k, std::string_view v) { return k.key < v; });
  // lower_bound gives the first key that is not smaller, so without the equality test an unknown
  // key would borrow its neighbour's form.
  return it != end && it->key == key ? it : nullptr;
}

bool in_list(uint32_t list, std::string_view word) {
  // The list number must be a valid index into kWordLists, and the words of that list must be
  // sorted as well.
  const auto& l = tables::kWordLists[list];
  return std::binary_search(l.begin(), l.end(), word);
}

bool is_hex(std::string_view t, size_t lo, size_t hi) {
  // Both bounds are inclusive: with 7 and 40, a text of 7 or of 40 digits passes. Upper and lower
  // case are both accepted.
  if (t.size() < lo || t.size() > hi) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_hex_exact(std::string_view t, size_t n) { return is_hex(t, n, n); }

// The length is tested first, so the parser is not run on more than 40 characters.
bool is_rfc3339(std::string_view t) { return t.size() <= 40 && core::parse_rfc3339(t).has_value(); }

bool is_version_text(std::string_view t) {
  if (t.empty() || t.size() > 32) return false;
  // This checks characters, not grammar: "1.2.3+45" passes, while a letter, as in "1.2b", does
  // not.
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'; });
}

// The extension of our own source files.
constexpr std::string_view kSourceExtension = ".cc";

bool is_source_file(std::string_view t) {
  if (t.size() < 3 || t.size() > 64) return false;
  if (t.find("..") != std::string_view::npos) return false;
  if (!t.ends_with(kSourceExtension)) return false;
  // Directories and capitals are refused here, since a slug holds neither '/' nor upper-case
  // letters. "resource_health.cc" passes and "a/b.cc" does not.
  return is_slug(t);
}

bool is_model_id(std::string_view t) {
  if (t == "pyannote-segmentation-3.0-int8+3dspeaker-eres2net-en-voxceleb") return true;
  // Six is the length of "model-"; the rest has to be a whole UUID.
  if (t.starts_with("model-") && is_canonical_uuid(t.substr(6))) return true;
  return model_documents::is_known_journal_model_id(t);
}

// Integers that the parser or the caller made signed but that are not negative count as unsigned.
bool non_negative_integer(const nlohmann::json& v, uint64_t* out = nullptr) {
  // Asked first because is_number_integer() is also true for unsigned values, and one above the
  // int64_t range would turn negative in the branch below.
  if (v.is_number_unsigned()) {
    if (out) *out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // An int of 5 stored by a caller is signed and passes as 5; -1 is refused, and so is 5.0,
    // which is a real number. On refusal *out is left untouched.
    if (i < 0) return false;
    if (out) *out = static_cast<uint64_t>(i);
    return true;
  }
  return false;
}

// Covers the forms that describe text. The numeric, flag and array forms reach the default and are
// refused, so a new text form needs a case here before its keys accept anything.
bool format_valid(const KeyForm& f, std::string_view t) {
  switch (f.form) {
    case Form::Uuid: return is_canonical_uuid(t);
    case Form::UuidOrUnavailable: return t == "unavailable" || is_canonical_uuid(t);
    case Form::SessionId: return is_canonical_uuid(t) || is_evaluation_run_id(t);
    case Form::BuildId: return t == "unavailable" || is_hex_exact(t, 64) || is_canonical_uuid(t);
    case Form::BinarySha: return t == "pending" || t == "unavailable" || is_hex_exact(t, 64);
    case Form::Hex16or64: return is_hex_exact(t, 16) || is_hex_exact(t, 64);
    case Form::Hex16: return is_hex_exact(t, 16);
    case Form::Hex7to40: return is_hex(t, 7, 40);
    case Form::SourceCommit: return t == "unavailable" || is_hex(t, 7, 40);
    case Form::Rfc3339: return is_rfc3339(t);
    case Form::VersionText: return is_version_text(t);
    case Form::ReleaseNumber: return is_semantic_version(t);
    case Form::Slug: return is_slug(t);
    case Form::ReleaseId: return is_release_id(t);
    case Form::SourceFile: return is_source_file(t);
    case Form::ModelId: return is_model_id(t);
    case Form::Words: return in_list(f.list, t);
    case Form::Shared: return in_shared_vocabulary(t);
    case Form::SharedPlus: return in_shared_vocabulary(t) || in_list(f.list, t);
    default: return false;
  }
}

// Keys whose own rule stands without the general text checks (slashes, credentials, controls).
bool own_rule_only(std::string_view key) {
  // The size must match the number of names: a smaller one does not compile, and a larger one pads
  // the array with empty entries that would match an empty key.
  static constexpr std::array<std::string_view, 27> kKeys{
      "update_channel", "update_status", "update_reason",  "update_error",     "update_event",
      "helper_capability", "helper_state", "helper_error", "access_reason",    "access_outcome",
      "last_stage",     "reason",        "publication_state", "cleanup_state", "scope_kind",
      "scope_filter",   "progress_stage", "progress_scope", "progress_phase",   "progress_unit",
      "progress_route", "progress_state", "history_state",  "history_recovery_state",
      "transaction_id", "target_version", "release_id"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

bool controls_free(std::string_view t) {
  // Decodes UTF-8; invalid text is refused as well.
  size_t i = 0;
  while (i < t.size()) {
    const auto b = static_cast<unsigned char>(t[i]);
    uint32_t cp;
    size_t n;
    // The lead byte gives the length of the sequence and the top bits of the code point.
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      n = 4;
    } else {
      // A continuation byte in lead position, or a byte from 0xF8 up, starts no sequence.
      return false;
    }
    // Refuses a sequence cut off by the end of the text before its missing bytes are read.
    if (i + n > t.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(t[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each further byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 = 233,
      // which is U+00E9 and passes.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Tab and newline fall below 32, and 127 to 159 are DEL and the second control block. C2 85
    // decodes to (2 << 6) | 5 = 133 and is refused.
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool is_known_module(std::string_view module) { return in_sorted(tables::kModules, tables::kModules_count, module); }
bool is_known_event(std::string_view event) { return in_sorted(tables::kEvents, tables::kEvents_count, event); }
bool is_known_field_key(std::string_view key) { return key_form(key) != nullptr; }
bool in_shared_vocabulary(std::string_view word) {
  return in_sorted(tables::kSharedWords, tables::kSharedWords_count, word);
}

bool is_resource_counter_key(std::string_view key) {
  const KeyForm* f = key_form(key);
  // An unknown key gives a null form and counts as no counter.
  return f && f->form == Form::ResourceCounter;
}

bool is_resource_flag_key(std::string_view key) {
  const KeyForm* f = key_form(key);
  return f && f->form == Form::ResourceFlag;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  // The parser's canonical form is compared with the text itself, so another spelling that it
  // might accept does not pass. Letter case is the one difference allowed.
  auto canon = core::canonical_uuid(text);
  if (!canon || canon->size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != (*canon)[i]) return false;
  }
  return true;
}

bool is_credential_like(std::string_view text) {
  // The shortest prefixes have three characters, so a shorter text cannot match.
  if (text.size() < 3) return false;
  std::string lower(text);
  // The copy is put in lower case, so the prefixes below have to be written in lower case too.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Secret-key, access-token and web-token prefixes, and the HTTP authentication scheme words.
  static constexpr std::array<std::string_view, 14> kPrefixes{
      "sk-", "hf_", "eyj", "sk_live_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_",
      "akia", "asia", "bearer", "basic"};
  // Only the beginning counts, and no word boundary is needed: "basic-mode" is caught as well,
  // which also keeps it from being a slug.
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return lower.starts_with(p); });
}

bool is_slug(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  bool letter = false;
  for (char c : t) {
    if (c >= 'a' && c <= 'z') {
      letter = true;
    } else if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  // At least one letter is required, so "step-2" is a slug and "2024-01" is not.
  return letter && !is_credential_like(t);
}

// Accepts exactly three numbers joined by dots, with at most nine digits apiece and nothing after
// them.
bool is_semantic_version(std::string_view t) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    const size_t len = j - i;
    // An empty part is refused, which covers "1..3" and, because the loop runs once more after a
    // final dot, "1.2." too.
    if (len == 0 || len > 9) return false;
    // A lone zero is fine, so "0.1.0" passes, but "1.02.3" does not.
    if (len > 1 && t[i] == '0') return false;
    ++parts;
    if (j == t.size()) return parts == 3;
    if (t[j] != '.' || parts == 3) return false;
    i = j + 1;
  }
}

bool is_release_id(std::string_view t) {
  // Wider than a slug: capitals and ':' are allowed, no letter is required, and the text is not
  // tested for credential prefixes.
  if (t.empty() || t.size() > 128) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':';
  });
}

bool is_evaluation_run_id(std::string_view t) {
  constexpr std::string_view kPrefix = "evaluation-live-";
  if (!t.starts_with(kPrefix)) return false;
  const std::string_view digits = t.substr(kPrefix.size());
  // Twenty digits is the length of the largest uint64_t; the loop below refuses the twenty-digit
  // numbers beyond it.
  if (digits.size() < 3 || digits.size() > 20) return false;
  // Without leading zeros, a number has just one accepted spelling.
  if (digits[0] == '0') return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as v * 10 + d could wrap. With v = 1844674407370955161, a digit of
    // 5 gives exactly the largest value and passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

bool parts_valid(const nlohmann::json& parts) {
  static constexpr std::array<std::string_view, 10> kParts{"audio",   "readme",     "source",      "ask_ai",
                                                          "summary", "journal",    "manifest",    "transcript",
                                                          "environment", "transcription"};
  // An empty list is refused, not read as "no parts". Repeated names are not looked for, so they
  // pass within the limit of ten.
  if (!parts.is_array() || parts.empty() || parts.size() > 10) return false;
  for (const auto& p : parts) {
    if (!p.is_string()) return false;
    if (std::find(kParts.begin(), kParts.end(), p.get_ref<const std::string&>()) == kParts.end()) return false;
  }
  return true;
}

// The refusals that do not depend on the key come first, then the key's own form. A direct call
// applies them to the own_rule_only() keys too, which field_value_valid() exempts.
bool string_value_valid(std::string_view key, std::string_view text) {
  if (text.empty()) return false;
  if (is_credential_like(text)) return false;
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  if (!controls_free(text)) return false;
  const KeyForm* f = key_form(key);
  return f && format_valid(*f, text);
}

bool field_value_valid(std::string_view key, const nlohmann::json& v) {
  const KeyForm* f = key_form(key);
  if (!f) return false;
  // Counters and resource flags are settled before the null test, so null is refused for them
  // although the other known keys accept it.
  if (f->form == Form::ResourceCounter) return non_negative_integer(v);
  if (f->form == Form::ResourceFlag) return v.is_boolean();
  if (v.is_null()) return true;
  switch (f->form) {
    case Form::Count: return non_negative_integer(v);
    case Form::Flag: return v.is_boolean();
    case Form::BoundedInt: {
      uint64_t u = 0;
      // Both limits are inclusive, and u is read only after the call has filled it.
      return non_negative_integer(v, &u) && u >= f->lo && u <= f->hi;
    }
    case Form::SignedCode: {
      // The unsigned case has to come first: read as int64_t, the largest uint64_t would become -1
      // and fall within the signed range below.
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= 4'294'967'295ULL;
      if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        return i >= -65'536 && i <= 4'294'967'295LL;
      }
      return false;
    }
    case Form::BoundedReal: {
      if (!v.is_number()) return false;
      // Integers are accepted here as well and compared as doubles. The range runs from zero to hi
      // inclusive; lo is not used by this form.
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      if (d < 0 && d != 0) return false;
      return d <= static_cast<double>(f->hi);
    }
    case Form::Pair:
      return v.is_array() && v.size() == 2 && non_negative_integer(v[0]) && non_negative_integer(v[1]);
    case Form::PartList: return parts_valid(v);
    case Form::FlagOrCount: return v.is_boolean() || non_negative_integer(v);
    default: break;
  }
  // What is left are the text forms, so a number or an array under such a key is refused.
  if (!v.is_string()) return false;
  const std::string& text = v.get_ref<const std::string&>();
  // For these keys the form alone decides, which matters for values that the slash, credential or
  // control checks would turn away.
  if (own_rule_only(key)) return format_valid(*f, text);
  return string_value_valid(key, text);
}

bool field_admitted(std::string_view module, std::string_view event, std::string_view key,
                    const nlohmann::json& v, bool identity_allowance) {
  const bool health = event == "resource_health";
  const bool running = event == "startup_already_running";
  const bool lock_failed = event == "startup_instance_lock_failed";
  const bool web = event == "web_content_process_terminated";
  // Other events are not restricted here and return true whatever the key; this function does not
  // vouch for their values.
  if (!health && !running && !lock_failed && !web) return true;
  // Tested before the identity keys, so outside "app" even those are refused for the four events.
  if (module != "app") return false;
  // These keys pass by name alone; the value is not looked at in this branch.
  if (identity_allowance &&
      (key == "started_at" || key == "process_launch_at" || key == "app_binary_uuid" || key == "rejected_fields"))
    return true;
  auto is_text = [&](std::string_view want) { return v.is_string() && v.get_ref<const std::string&>() == want; };
  if (health) {
    // Just the type is tested for "file"; whether the text is a source file name is decided by the
    // key's form in field_value_valid().
    if (key == "file") return v.is_string();
    if (key == "line") return non_negative_integer(v);
    if (key == "outcome") return is_text("ok");
    // The remaining keys that sample() writes pass only through their form, so a new reading there
    // also needs an entry in the key table as a resource counter or flag.
    return is_resource_counter_key(key) || is_resource_flag_key(key);
  }
  if (running) {
    if (key == "outcome") return is_text("skipped");
    if (key == "reason_code") return is_text("instance_lock_held");
    return false;
  }
  if (lock_failed) {
    if (key == "outcome") return is_text("failed");
    if (key == "reason_code") return is_text("instance_lock_io");
    // The one field here whose value is not fixed: it takes a non-negative integer.
    if (key == "system_error_code") return non_negative_integer(v);
    return false;
  }
  if (key == "window") {
    static constexpr std::array<std::string_view, 6> kWindows{"main", "other", "recorder", "onboarding",
                                                              "meeting-notice", "recording-popover"};
    return v.is_string() &&
           std::find(kWindows.begin(), kWindows.end(), v.get_ref<const std::string&>()) != kWindows.end();
  }
  // The outcome must be one of three words, and a key other than this or "window" is refused.
  if (key == "outcome")
    return is_text("reloading") || is_text("reload_failed") || is_text("reload_suppressed");
  return false;
}

}  // namespace runtime_journal

#include "runtime_journal/journal.h"

namespace runtime_journal {

bool record_admitted(std::string_view module, std::string_view event, const nlohmann::json& fields) {
  // The object test comes before sanitize_fields(), so that call is not reached with an array or a
  // plain value.
  if (!is_known_module(module) || !is_known_event(event) || !fields.is_object()) return false;
  // Nothing is repaired here: a nonzero second part refuses the whole record, and the fields
  // returned in the first part are dropped.
  return sanitize_fields(fields, module, event).second == 0;
}

}  // namespace runtime_journal
