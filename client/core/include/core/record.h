#pragma once
// Records described once as a table of fields, read and written from that table.
//
//   struct Paragraph {
//     double start = 0, end = 0;
//     std::string text;
//     static const core::json::Schema<Paragraph>& schema() {
//       static const auto s = core::json::Schema<Paragraph>("Paragraph")
//           .field(core::json::required("start", &Paragraph::start))
//           .field(core::json::required("end", &Paragraph::end))
//           .field(core::json::required("text", &Paragraph::text));
//       return s;
//     }
//   };
//   auto p = core::json::from_text<Paragraph>(text);   // Result<Paragraph>
//   std::string s = core::json::to_text(*p);            // members in declared order
//
// Reading: members may come in any order; a repeated member fails with "duplicate field `x`";
// absent required members fail with "missing field `x`" (first absent in declared order); unknown
// members are skipped with their values, refused ("unknown field `x`, expected ..."), or handed to
// the schema's unknown-member hook. Values of the wrong type fail with the reader's type error,
// naming records "struct Name". A schema may also accept the array form (field values in declared
// order; "invalid length N, expected struct Name with M elements").
//
// Writing: declared order; each field may be left out by a predicate. The same ordered object
// serves compact text, pretty text and the sorted value tree.
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_reader.h"

namespace core::json {

template <class T>
struct Codec;

template <class R>
class Schema;

// ---------------------------------------------------------------------------------------------
// Codecs: how one C++ type is read from the reader and written into an ordered value.

template <class T>
concept HasSchema = requires { { T::schema() }; };

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Result<std::string> read(Reader& r) { return r.string(); }
  static Ordered write(const std::string& v) { return Ordered(v); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Result<bool> read(Reader& r) { return r.boolean(); }
  static Ordered write(bool v) { return Ordered(v); }
};

template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string expected() { return fmt::format("u{}", sizeof(T) * 8); }
  static Result<T> read(Reader& r) {
    const std::string e = expected();
    return static_cast<T>(TRY(r.unsigned_integer(e.c_str(), std::numeric_limits<T>::max())));
  }
  static Ordered write(T v) { return Ordered(static_cast<uint64_t>(v)); }
};

template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
struct Codec<T> {
  static std::string expected() { return fmt::format("i{}", sizeof(T) * 8); }
  static Result<T> read(Reader& r) {
    const std::string e = expected();
    return static_cast<T>(
        TRY(r.signed_integer(e.c_str(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
  // Non-negative values are written as unsigned, as the reader reads them back.
  static Ordered write(T v) {
    if (v >= 0) return Ordered(static_cast<uint64_t>(v));
    return Ordered(static_cast<int64_t>(v));
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Result<double> read(Reader& r) { return r.number("f64"); }
  // Not-a-number and infinities are null in every form, the value tree included.
  static Ordered write(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }
};

// Read as the nearest 32-bit value (beyond the 32-bit range: an infinity); written in the shortest
// form of the 32-bit value ("0.1", not the digits of its 64-bit widening).
template <>
struct Codec<float> {
  static std::string expected() { return "f32"; }
  static Result<float> read(Reader& r) { return narrow(TRY(r.number("f32"))); }
  static Ordered write(float v) {
    if (!std::isfinite(v)) return Ordered(nullptr);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double widened = static_cast<double>(v);
    if (ec == std::errc()) std::from_chars(buf, end, widened);
    return Ordered(widened);
  }
  static float narrow(double d) {
    // Halfway between FLT_MAX and the next power of two: from there on the value rounds to infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      const float big = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                  : std::numeric_limits<float>::max();
      return d < 0 ? -big : big;
    }
    return static_cast<float>(d);
  }
};

// A file-system path, as its text.
template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return "a string"; }
  static Result<std::filesystem::path> read(Reader& r) { return std::filesystem::path(TRY(r.string())); }
  static Ordered write(const std::filesystem::path& p) { return Ordered(p.native()); }
};

// A fixed-length array: exactly N elements ("invalid length 15, expected an array of length 16";
// an element too many is "trailing characters").
template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected() { return fmt::format("an array of length {}", N); }
  static Result<std::array<T, N>> read(Reader& r) {
    const std::string e = expected();
    TRY(r.begin_array(e.c_str()));
    std::array<T, N> out{};
    for (size_t i = 0; i < N; ++i) {
      if (!TRY(r.next_element())) return std::unexpected(r.invalid_length(i, e));
      out[i] = TRY(Codec<T>::read(r));
    }
    if (TRY(r.next_element())) return std::unexpected(r.peek_error("trailing characters"));
    return out;
  }
  static Ordered write(const std::array<T, N>& v) {
    Ordered a = Ordered::array();
    for (const auto& e : v) a.push_back(Codec<T>::write(e));
    return a;
  }
};

// Any JSON value, kept as the sorted value tree.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Result<Value> read(Reader& r) { return r.value(/*refuse_duplicates=*/false); }
  static Ordered write(const Value& v) { return to_ordered(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Result<std::optional<T>> read(Reader& r) {
    if (TRY(r.take_null())) return std::optional<T>();
    return std::optional<T>(TRY(Codec<T>::read(r)));
  }
  static Ordered write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Ordered(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Result<std::vector<T>> read(Reader& r) {
    TRY(r.begin_array("a sequence"));
    std::vector<T> out;
    while (TRY(r.next_element())) out.push_back(TRY(Codec<T>::read(r)));
    return out;
  }
  static Ordered write(const std::vector<T>& v) {
    Ordered a = Ordered::array();
    for (const auto& e : v) a.push_back(Codec<T>::write(e));
    return a;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static Result<std::map<std::string, T>> read(Reader& r) {
    TRY(r.begin_object("a map"));
    std::map<std::string, T> out;
    while (auto key = TRY(r.next_key())) {
      T v = TRY(Codec<T>::read(r));
      out.insert_or_assign(std::move(*key), std::move(v));
    }
    return out;
  }
  static Ordered write(const std::map<std::string, T>& m) {
    Ordered o = Ordered::object();
    for (const auto& [k, v] : m) o[k] = Codec<T>::write(v);
    return o;
  }
};

// Enumerations of unit variants: specialise EnumNames<E> with a `names` array of
// std::pair<E, std::string_view> in declared order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// Enumerations that also read the tagged object form of a unit variant, `{"Name":null}`: add
// `static constexpr bool object_form = true;` to EnumNames<E>. They are still written as a text.
template <class E>
concept ObjectFormEnum = NamedEnum<E> && requires { requires EnumNames<E>::object_form; };

template <NamedEnum E>
std::string_view enum_name(E e) {
  for (const auto& [v, n] : EnumNames<E>::names)
    if (v == e) return n;
  return {};
}

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [v, n] : EnumNames<E>::names)
    if (n == name) return v;
  return std::nullopt;
}

template <NamedEnum E>
struct Codec<E> {
  static std::string expected() { return "variant identifier"; }
  static Result<E> read(Reader& r) {
    if constexpr (ObjectFormEnum<E>) {
      if (TRY(r.peek()) == '{') return read_object_form(r);
    }
    std::string s = TRY(r.string("variant identifier"));
    return from_name(r, s);
  }
  static Result<E> from_name(Reader& r, const std::string& s) {
    if (auto e = enum_from_name<E>(s)) return *e;
    std::vector<std::string_view> names;
    for (const auto& [v, n] : EnumNames<E>::names) names.push_back(n);
    return std::unexpected(r.error(fmt::format("unknown variant `{}`, expected {}", s, expected_one_of(names))));
  }
  // `{"Name":null}`: exactly one key, the variant's name, with null (the unit) as its value.
  static Result<E> read_object_form(Reader& r) {
    TRY(r.begin_object("variant identifier"));
    auto key = TRY(r.next_key());
    if (!key) return std::unexpected(r.error("expected value"));
    E e = TRY(from_name(r, *key));
    if (!TRY(r.take_null())) return std::unexpected(r.invalid_type("unit"));
    if (TRY(r.peek()) != '}') return std::unexpected(r.peek_error("expected value"));
    TRY(r.next_key());
    return e;
  }
  static Ordered write(E e) { return Ordered(std::string(enum_name(e))); }
};

template <HasSchema R>
struct Codec<R> {
  static std::string expected() { return "struct " + std::string(R::schema().name()); }
  static Result<R> read(Reader& r);
  static Ordered write(const R& v) { return R::schema().write(v); }
};

// ---------------------------------------------------------------------------------------------
// Fields

enum class Presence {
  Required,  // absent: "missing field"
  Default,   // absent: the default value
};

enum class UnknownMembers { Skip, Refuse };

template <class R>
struct Field {
  std::string name;
  Presence presence = Presence::Required;
  std::function<Status(Reader&, R&)> read;
  std::function<void(R&)> set_default;
  // Writes the member's value; returning nothing leaves the member out.
  std::function<std::optional<Ordered>(const R&)> write;
  // In the array form a missing element fails with the length error even though the member may
  // be absent from the object form (optional members; defaulted ones take their default).
  bool array_element_required = false;
  // Flattened members (see flattened()): read from the set-aside members after the record's own
  // members were checked; written by merging their members in at the field's place.
  std::function<Status(Reader&, R&, const std::vector<std::pair<std::string, Value>>&)> read_set_aside;
  bool is_flattened() const { return static_cast<bool>(read_set_aside); }

  // Leaves the member out of written text when `pred(record)` holds.
  template <class Pred>
  Field&& omit_if(Pred pred) && {
    auto inner = std::move(write);
    write = [inner = std::move(inner), pred = std::move(pred)](const R& rec) -> std::optional<Ordered> {
      if (pred(rec)) return std::nullopt;
      return inner(rec);
    };
    return std::move(*this);
  }
};

template <class R, class T>
Field<R> required(std::string name, T R::*member) {
  Field<R> f;
  f.name = std::move(name);
  f.presence = Presence::Required;
  f.read = [member](Reader& r, R& rec) -> Status {
    rec.*member = TRY(Codec<T>::read(r));
    return {};
  };
  f.write = [member](const R& rec) -> std::optional<Ordered> { return Codec<T>::write(rec.*member); };
  return f;
}

// Absent (and, for std::optional and any-value members, null) reads as `def`.
template <class R, class T>
Field<R> defaulted(std::string name, T R::*member, T def = T{}) {
  Field<R> f = required(std::move(name), member);
  f.presence = Presence::Default;
  f.set_default = [member, def](R& rec) { rec.*member = def; };
  return f;
}

// Absent or null reads as nothing.
template <class R, class T>
Field<R> optional(std::string name, std::optional<T> R::*member) {
  Field<R> f = defaulted(std::move(name), member, std::optional<T>());
  f.array_element_required = true;
  return f;
}

// A member record whose members sit directly in this record's object, at this field's place.
// While the object is read, every member that is not one of the record's own fields is set aside
// (read as any JSON value; set-aside keys may repeat). After the record's own required members
// were checked, the member record takes its keys from the set-aside members in the order given
// (one taken twice: "duplicate field"); the others are dropped. Its errors carry the position
// after the object's closing brace. Not for records read in the array form.
template <class R, class T>
  requires HasSchema<T>
Field<R> flattened(T R::*member) {
  Field<R> f;
  f.presence = Presence::Default;
  f.set_default = [](R&) {};
  f.read = [](Reader&, R&) -> Status { return {}; };
  f.read_set_aside = [member](Reader& r, R& rec,
                              const std::vector<std::pair<std::string, Value>>& entries) -> Status {
    return T::schema().read_set_aside(r, rec.*member, entries);
  };
  f.write = [member](const R& rec) -> std::optional<Ordered> { return T::schema().write(rec.*member); };
  return f;
}

// ---------------------------------------------------------------------------------------------
// Schema

template <class R>
class Schema {
 public:
  explicit Schema(std::string name) : name_(std::move(name)) {}

  Schema&& field(Field<R> f) && {
    fields_.push_back(std::move(f));
    return std::move(*this);
  }
  Schema&& unknown(UnknownMembers policy) && {
    unknown_ = policy;
    return std::move(*this);
  }
  // Called for members that are not fields (instead of skipping them). The hook must read
  // exactly one value.
  Schema&& on_unknown(std::function<Status(Reader&, R&, const std::string& key)> hook) && {
    on_unknown_ = std::move(hook);
    return std::move(*this);
  }
  // Writes extra members after the fields (set-aside or flattened members).
  Schema&& write_extra(std::function<void(const R&, Ordered&)> hook) && {
    write_extra_ = std::move(hook);
    return std::move(*this);
  }
  Schema&& allow_array_form() && {
    array_form_ = true;
    return std::move(*this);
  }
  // Runs after all members were read (cross-member checks).
  Schema&& validate(std::function<Status(Reader&, R&)> hook) && {
    validate_ = std::move(hook);
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::vector<Field<R>>& fields() const { return fields_; }

  // Key recognition: the declared position of a member key (exact match), or nothing.
  std::optional<size_t> index_of(std::string_view key) const {
    const size_t i = find(key);
    if (i == kNone) return std::nullopt;
    return i;
  }
  // "unknown field `k`, expected ..." with the record's keys in declared order (no position).
  std::string unknown_field_message(std::string_view key) const {
    return fmt::format("unknown field `{}`, expected {}", key, field_list());
  }

  Status read(Reader& r, R& out) const {
    int c = TRY(r.peek());
    if (c == '[' && array_form_) return read_array(r, out);
    const std::string expected = "struct " + name_;
    TRY(r.begin_object(expected.c_str()));
    std::vector<bool> seen(fields_.size(), false);
    std::vector<std::pair<std::string, Value>> set_aside;
    const bool sets_aside = has_flattened();
    while (auto key = TRY(r.next_key())) {
      size_t idx = find(*key);
      if (idx == kNone) {
        if (sets_aside) {
          Value v = TRY(r.value(/*refuse_duplicates=*/false));
          set_aside.emplace_back(std::move(*key), std::move(v));
        } else if (on_unknown_) {
          TRY(on_unknown_(r, out, *key));
        } else if (unknown_ == UnknownMembers::Refuse) {
          return std::unexpected(r.error(fmt::format("unknown field `{}`, expected {}", *key, field_list())));
        } else {
          TRY(r.skip());
        }
        continue;
      }
      if (seen[idx]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", *key)));
      seen[idx] = true;
      const Field<R>& f = fields_[idx];
      if (f.presence == Presence::Default && TRY(r.peek()) == 'n' && defaults_on_null(f)) {
        TRY(r.take_null());
        f.set_default(out);
        continue;
      }
      TRY(f.read(r, out));
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (fields_[i].presence == Presence::Required) {
        return std::unexpected(r.error(fmt::format("missing field `{}`", fields_[i].name)));
      }
      fields_[i].set_default(out);
    }
    for (const auto& f : fields_)
      if (f.is_flattened()) TRY(f.read_set_aside(r, out, set_aside));
    if (validate_) TRY(validate_(r, out));
    return {};
  }

  // Reads this record from members set aside by an enclosing record (see flattened()): takes its
  // own keys in the order given and drops the rest. Errors are placed at `outer`'s position.
  Status read_set_aside(Reader& outer, R& out, const std::vector<std::pair<std::string, Value>>& entries) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, value] : entries) {
      size_t idx = find(key);
      if (idx == kNone) continue;
      if (seen[idx]) return std::unexpected(outer.error(fmt::format("duplicate field `{}`", key)));
      seen[idx] = true;
      const Field<R>& f = fields_[idx];
      if (f.presence == Presence::Default && value.is_null() && defaults_on_null(f)) {
        f.set_default(out);
        continue;
      }
      const std::string text = write_compact(value);
      Reader inner(text);
      Status st = f.read(inner, out);
      if (st) st = inner.end();
      if (!st) {
        std::string message = std::move(st.error().message);
        if (size_t at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
        return std::unexpected(outer.error(std::move(message)));
      }
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i] || fields_[i].is_flattened()) continue;
      if (fields_[i].presence == Presence::Required) {
        return std::unexpected(outer.error(fmt::format("missing field `{}`", fields_[i].name)));
      }
      fields_[i].set_default(out);
    }
    if (validate_) TRY(validate_(outer, out));
    return {};
  }

  Ordered write(const R& rec) const {
    Ordered o = Ordered::object();
    for (const auto& f : fields_) {
      if (f.is_flattened()) {
        if (auto v = f.write(rec))
          for (auto& [k, member] : v->items()) o[k] = member;
        continue;
      }
      if (auto v = f.write(rec)) o[f.name] = std::move(*v);
    }
    if (write_extra_) write_extra_(rec, o);
    return o;
  }

  // Marks a defaulted field whose explicit null reads as its default (optional and any-value
  // members do this on their own).
  Schema&& null_means_default(std::string_view field_name) && {
    null_defaults_.push_back(std::string(field_name));
    return std::move(*this);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t find(std::string_view key) const {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (!fields_[i].is_flattened() && fields_[i].name == key) return i;
    return kNone;
  }

  bool has_flattened() const {
    for (const auto& f : fields_)
      if (f.is_flattened()) return true;
    return false;
  }

  std::string field_list() const {
    std::vector<std::string_view> names;
    for (const auto& f : fields_)
      if (!f.is_flattened()) names.push_back(f.name);
    return expected_one_of(names);
  }

  bool defaults_on_null(const Field<R>& f) const {
    for (const auto& n : null_defaults_)
      if (n == f.name) return true;
    return false;
  }

  Status read_array(Reader& r, R& out) const {
    const std::string expected = "struct " + name_;
    TRY(r.begin_array(expected.c_str()));
    const std::string with = fmt::format("struct {} with {} element{}", name_, fields_.size(),
                                         fields_.size() == 1 ? "" : "s");
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!TRY(r.next_element())) {
        for (size_t j = i; j < fields_.size(); ++j) {
          if (fields_[j].presence == Presence::Required || fields_[j].array_element_required) {
            return std::unexpected(r.invalid_length(i, with));
          }
          fields_[j].set_default(out);
        }
        if (validate_) TRY(validate_(r, out));
        return {};
      }
      TRY(fields_[i].read(r, out));
    }
    if (TRY(r.next_element())) return std::unexpected(r.peek_error("trailing characters"));
    if (validate_) TRY(validate_(r, out));
    return {};
  }

  std::string name_;
  std::vector<Field<R>> fields_;
  UnknownMembers unknown_ = UnknownMembers::Skip;
  std::function<Status(Reader&, R&, const std::string&)> on_unknown_;
  std::function<void(const R&, Ordered&)> write_extra_;
  std::function<Status(Reader&, R&)> validate_;
  std::vector<std::string> null_defaults_;
  bool array_form_ = false;
};

template <HasSchema R>
Result<R> Codec<R>::read(Reader& r) {
  R out{};
  TRY(R::schema().read(r, out));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Whole texts

template <class T>
Result<T> from_text(std::string_view text) {
  Reader r(text);
  T out = TRY(Codec<T>::read(r));
  TRY(r.end());
  return out;
}

template <class T>
Ordered to_ordered_value(const T& v) {
  return Codec<T>::write(v);
}

template <class T>
std::string to_text(const T& v) {
  return write_compact(Codec<T>::write(v));
}

template <class T>
std::string to_pretty_text(const T& v) {
  return write_pretty(Codec<T>::write(v));
}

// Appends `v` as indented text that continues a document already `depth` levels deep: a line
// break, `depth + 1` units and the key before each member or element, `"key": value`, and the
// closing bracket on its own line at `depth` units. Empty arrays and objects are `[]` and `{}`.
// Scalars are written as the compact writer writes them.
inline void append_indented(std::string& out, const Ordered& v, size_t depth, std::string_view unit) {
  auto newline = [&](size_t level) {
    out.push_back('\n');
    for (size_t i = 0; i < level; ++i) out.append(unit);
  };
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      newline(depth + 1);
      out += quote(it.key());
      out += ": ";
      append_indented(out, it.value(), depth + 1, unit);
      first = false;
    }
    if (!first) newline(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      newline(depth + 1);
      append_indented(out, e, depth + 1, unit);
      first = false;
    }
    if (!first) newline(depth);
    out.push_back(']');
  } else {
    out += write_compact(v);
  }
}

// The writer forms that append to a caller's buffer (a record, or a list of records as an array).
template <class T>
void append_text(std::string& out, const T& v) {
  out += write_compact(Codec<T>::write(v));
}
template <class T>
void append_pretty_text(std::string& out, const T& v, size_t depth = 0, std::string_view unit = "  ") {
  append_indented(out, Codec<T>::write(v), depth, unit);
}

// The sorted value tree of a record.
template <class T>
Value to_value(const T& v) {
  return to_sorted(Codec<T>::write(v));
}

// Reads a record from a value tree (by writing it out and reading it back, so the errors are
// the same as for text).
template <class T>
Result<T> from_value(const Value& v) {
  return from_text<T>(write_compact(v));
}

// As from_value, for readers of already parsed values: the error text carries no position, since
// it would point into the copy rather than into anything the caller has.
template <class T>
Result<T> read_value(const Value& v) {
  auto out = from_value<T>(v);
  if (!out) {
    std::string& message = out.error().message;
    if (size_t at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
  }
  return out;
}

}  // namespace core::json
