/*
 * Reads the YAML schema text into a Schema with its map of Rule records, or into an error that
 * names a position. read_config_schema loads the document and passes its root to read_record,
 * which walks a mapping by a table of fields. The reader for "keys" calls read_rules, which calls
 * read_record again for each rule. The source text travels along in Context, because a null node
 * alone does not show whether the null was written out. Failures return through TRY, and yaml-cpp
 * exceptions are turned into the same error form at the outermost call.
 */
#include "quarrix_config/config_schema.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "core/json.h"

namespace quarrix_config {

const std::string_view kBuiltinConfigSchema =
    "schema_version: 1\n"
    "keys:\n"
    "  app.telemetry_enabled:\n"
    "    type: boolean\n"
    "    default: true\n";

namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

core::Error error_at(std::string message, const YAML::Mark& mark) {
  const int line = mark.line < 0 ? 1 : mark.line + 1;
  const int column = mark.column < 0 ? 1 : mark.column + 1;
  return core::Error(fmt::format("{} at line {} column {}", message, line, column));
}

// yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!", so a quoted "true"
// stays a string.
bool is_plain(const YAML::Node& n) { return n.Tag() == "?"; }

// yaml-cpp gives "~", "null" and an empty value the same null node; the text at its position
// tells them apart.
bool is_explicit_null(const YAML::Node& n, std::string_view text) {
  const int pos = n.Mark().pos;
  // Without a position inside the text there is no word to look at, so the null counts as empty.
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) return false;
  const std::string_view rest = text.substr(static_cast<size_t>(pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    if (rest.size() == word.size()) return true;
    // The word must end here: "null," in a flow sequence matches, "nullable" does not.
    const char next = rest[word.size()];
    if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == ',' || next == ']' ||
        next == '}' || next == '#')
      return true;
  }
  return false;
}

std::optional<bool> plain_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// An integer of the YAML core schema: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
struct Integer {
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  uint64_t magnitude = 0;
};

// A sign is taken only before decimal digits: "0x1F" gives 31, while "-0x10" stops at the "x" and
// gives nothing.
std::optional<Integer> plain_integer(std::string_view s) {
  Integer out;
  unsigned base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tested before the multiplication, which would wrap. With 1844674407370955161 read so far, a
    // next digit 5 still fits in 64 bits and a 6 does not. The loop goes on after an overflow so
    // that a later bad character still rejects the text.
    if (out.magnitude > (UINT64_MAX - d) / base) out.overflow = true;
    out.magnitude = out.magnitude * base + d;
  }
  // "-0" becomes plain zero, so read_u32 does not refuse it as negative.
  if (out.negative && out.magnitude == 0) out.negative = false;
  return out;
}

// After an overflow the magnitude has wrapped and means nothing, so the message shows the source
// text instead.
std::string integer_text(const Integer& i, std::string_view source) {
  if (i.overflow) return std::string(source);
  return i.negative ? fmt::format("-{}", i.magnitude) : fmt::format("{}", i.magnitude);
}

// Returns nothing unless the whole text is a float: "1.", ".5" and "-2e3" match, "." and "1e" do
// not. Infinity may carry a sign, but the not-a-number words are compared with the full text and
// may not.
std::optional<double> plain_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    const size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return core::json::format_double(d);
}

// What a node is, in the words of the type errors.
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      break;
    default:
      return "null";
  }
  const std::string& s = n.Scalar();
  // The order matters, because decimal integers also match plain_float: 12 must be reported as an
  // integer. Quoted and tagged scalars skip these tests and are described as strings.
  if (is_plain(n)) {
    if (auto b = plain_bool(s)) return fmt::format("boolean `{}`", *b);
    if (auto i = plain_integer(s)) return fmt::format("integer `{}`", integer_text(*i, s));
    if (auto f = plain_float(s)) return fmt::format("floating point `{}`", float_text(*f));
  }
  return "string " + core::json::quote(s);
}

core::Error invalid_type(const YAML::Node& n, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe(n), expected), n.Mark());
}

struct Context {
  std::string_view text;
};

// One row of a record's field table; the reader stores the parsed value in the record or returns
// the error that stops the whole read.
template <class R>
struct YamlField {
  std::string_view name;
  std::function<core::Status(const YAML::Node&, R&, const Context&)> read;
};

// One record from a mapping, by its table of required fields.
template <class R>
core::Result<R> read_record(const YAML::Node& node, std::string_view name,
                            std::span<const YamlField<R>> fields, const Context& ctx) {
  const std::string expected = fmt::format("struct {}", name);
  R out{};
  std::vector<bool> seen(fields.size(), false);
  // An empty value passes as an empty mapping and then fails on its first required field, so an
  // empty document gives "missing field `schema_version`". A written null is a type error instead.
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      // Copies: the iterator hands out a temporary pair of node handles.
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      // A sequence or mapping used as a key cannot match a field name.
      if (!key.IsScalar()) continue;
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key.Scalar()) index = i;
      if (index == fields.size()) continue;  // not ours: skipped with its value
      if (seen[index])
        return std::unexpected(error_at(fmt::format("duplicate field `{}`", key.Scalar()), key.Mark()));
      seen[index] = true;
      TRY(fields[index].read(value, out, ctx));
    }
  } else if (!node.IsNull() || is_explicit_null(node, ctx.text)) {
    return std::unexpected(invalid_type(node, expected));
  }
  // The first missing field is chosen by table order, and only after the whole mapping has been
  // read, so errors inside present fields come first.
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i])
      return std::unexpected(error_at(fmt::format("missing field `{}`", fields[i].name), node.Mark()));
  return out;
}

// Accepts a plain scalar or one tagged as an integer; a quoted "5" without the tag is a type
// error.
core::Result<uint32_t> read_u32(const YAML::Node& n) {
  constexpr std::string_view expected = "u32";
  if (!n.IsScalar() || !(is_plain(n) || n.Tag() == kIntTag))
    return std::unexpected(invalid_type(n, expected));
  const auto i = plain_integer(n.Scalar());
  if (!i) return std::unexpected(invalid_type(n, expected));
  // 4294967296 is a valid integer but one above the 32-bit limit, so it gives "invalid value" and
  // not "invalid type".
  if (i->negative || i->overflow || i->magnitude > UINT32_MAX) {
    return std::unexpected(error_at(
        fmt::format("invalid value: integer `{}`, expected {}", integer_text(*i, n.Scalar()), expected),
        n.Mark()));
  }
  return static_cast<uint32_t>(i->magnitude);
}

// Any non-null scalar passes as its text, so an unquoted 12 reads as "12".
core::Result<std::string> read_text(const YAML::Node& n) {
  if (!n.IsScalar()) return std::unexpected(invalid_type(n, "a string"));
  return n.Scalar();
}

// Both rows are required, though the default may be any value. The stored node is a handle that
// shares yaml-cpp's tree and keeps it alive after loading ends.
const YamlField<Rule> kRuleFields[] = {
    {"type",
     [](const YAML::Node& n, Rule& r, const Context&) -> core::Status {
       r.type = TRY(read_text(n));
       return {};
     }},
    {"default",
     [](const YAML::Node& n, Rule& r, const Context&) -> core::Status {
       r.default_ = n;
       return {};
     }},
};

core::Result<std::map<std::string, Rule>> read_rules(const YAML::Node& n, const Context& ctx) {
  std::map<std::string, Rule> out;
  // An empty "keys:" gives no rules, while "keys: ~" goes on to fail as a type error.
  if (n.IsNull() && !is_explicit_null(n, ctx.text)) return out;
  if (!n.IsMap()) return std::unexpected(invalid_type(n, "a map"));
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key_node = it->first;
    const YAML::Node value = it->second;
    const std::string key = TRY(read_text(key_node));
    // The rule is read before the duplicate check, so a fault inside a repeated rule is reported
    // ahead of the repetition. Keys compare by text, so 1 and "1" collide.
    Rule rule = TRY(read_record<Rule>(value, "Rule", kRuleFields, ctx));
    // A configuration key described twice is a mistake in the schema, not something to resolve.
    if (!out.emplace(key, std::move(rule)).second) {
      return std::unexpected(
          error_at(fmt::format("duplicate entry with key {}", core::json::quote(key)), key_node.Mark()));
    }
  }
  return out;
}

const YamlField<Schema> kSchemaFields[] = {
    {"schema_version",
     [](const YAML::Node& n, Schema& s, const Context&) -> core::Status {
       s.schema_version = TRY(read_u32(n));
       return {};
     }},
    {"keys",
     [](const YAML::Node& n, Schema& s, const Context& ctx) -> core::Status {
       s.keys = TRY(read_rules(n, ctx));
       return {};
     }},
};

}  // namespace

std::optional<bool> Rule::default_bool() const {
  // A plain true gives true, and so does a quoted "true" tagged !!bool; a quoted "true" alone
  // gives nothing.
  if (!default_.IsDefined() || !default_.IsScalar()) return std::nullopt;
  if (!(is_plain(default_) || default_.Tag() == kBoolTag)) return std::nullopt;
  return plain_bool(default_.Scalar());
}

core::Result<Schema> read_config_schema(std::string_view yaml_text) {
  const Context ctx{yaml_text};
  // Reading the records stays inside the try, since yaml-cpp can throw on node access as well as
  // on parsing.
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(yaml_text));
    if (documents.size() > 1) {
      return core::fail("deserializing from YAML containing more than one document is not supported");
    }
    // No document at all reads as an empty one.
    const YAML::Node root = documents.empty() ? YAML::Node(YAML::NodeType::Null) : documents.front();
    return read_record<Schema>(root, "Schema", kSchemaFields, ctx);
  } catch (const YAML::Exception& e) {
    return std::unexpected(error_at(e.msg, e.mark));
  }
}

}  // namespace quarrix_config
