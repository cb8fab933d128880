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
// Writing: declared order; each field may be left out by a predicate. Records build an ordered
// object (for the value tree) or stream compact and indented text straight from the field table;
// what the stream cannot write itself it takes from the tree (see Schema::append), so the text is
// the tree's text byte for byte.
#include <algorithm>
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

// Where records stream their text: compact, or indented as append_indented (below) describes.
// Containers go open, then member(key) or element() before each entry, then close. The writer
// only tracks whether the innermost open container has an entry yet: once a nested container
// closes, its parent has one.
class TextOut {
 public:
  explicit TextOut(std::string& out) : out_(out) {}
  TextOut(std::string& out, size_t depth, std::string_view unit)
      : out_(out), unit_(unit), depth_(depth), indented_(true), colon_(": ") {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(uint64_t v) { append_chars(v); }
  void integer(int64_t v) { append_chars(v); }
  void number(double d) { append_double(out_, d); }  // non-finite: null
  void string(std::string_view s) { append_quoted(out_, s); }
  // A whole tree (a Value or an Ordered), laid out as the streamed parts around it.
  template <class J>
  void tree(const J& v) {
    if (!indented_ || !v.is_structured()) {
      if (measuring_ && v.is_structured()) deepest_ = std::max(deepest_, depth_ + nesting_depth(v));
      append_compact(out_, v);
    } else if (v.is_object()) {
      open('{');
      for (auto it = v.begin(); it != v.end(); ++it) {
        member(it.key());
        tree(it.value());
      }
      close('}');
    } else {
      open('[');
      for (const auto& e : v) {
        element();
        tree(e);
      }
      close(']');
    }
  }

  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    deepest_ = std::max(deepest_, depth_);
    empty_ = true;
  }
  void element() { separate(); }
  void member(std::string_view key) {
    separate();
    append_quoted(out_, key);
    out_ += colon_;
  }
  // As member(), with the key already quoted.
  void quoted_member(std::string_view quoted_key) {
    separate();
    out_ += quoted_key;
    out_ += colon_;
  }
  void close(char bracket) {
    --depth_;
    if (indented_ && !empty_) newline();
    out_.push_back(bracket);
    empty_ = false;
  }

  // Taking back a member already begun (a field that turned out to be left out).
  struct Mark {
    size_t size;
    bool empty;
  };
  Mark mark() const { return {out_.size(), empty_}; }
  void rewind(Mark m) {
    out_.resize(m.size);
    empty_ = m.empty;
  }

  // The deepest nesting written so far, the levels of the document it continues included. Trees
  // written compact count only once measure_depth() was called (measuring them costs a walk).
  void measure_depth() { measuring_ = true; }
  size_t deepest() const { return deepest_; }

 private:
  void separate() {
    if (!empty_) out_.push_back(',');
    empty_ = false;
    if (indented_) newline();
  }
  // One append per line: the units of the deepest level so far are kept.
  void newline() {
    out_.push_back('\n');
    while (indent_.size() < depth_ * unit_.size()) indent_ += unit_;
    out_.append(indent_, 0, depth_ * unit_.size());
  }
  template <class I>
  void append_chars(I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  std::string_view unit_;
  size_t depth_ = 0;
  bool indented_ = false;
  std::string_view colon_ = ":";
  std::string indent_;
  bool empty_ = true;
  bool measuring_ = false;
  size_t deepest_ = depth_;
};

// Appends `v` as indented text that continues a document already `depth` levels deep: a line
// break, `depth + 1` units and the key before each member or element, `"key": value`, and the
// closing bracket on its own line at `depth` units. Empty arrays and objects are `[]` and `{}`.
// Scalars are written as the compact writer writes them.
inline void append_indented(std::string& out, const Ordered& v, size_t depth, std::string_view unit) {
  TextOut(out, depth, unit).tree(v);
}

// ---------------------------------------------------------------------------------------------
// Codecs: how one C++ type is read from the reader and written into an ordered value, and (with
// `append`) straight into text. A codec without `append` (one written outside this header, say)
// still streams: its tree is written in place.

template <class T>
concept HasSchema = requires { { T::schema() }; };

template <class T>
void append_value(TextOut& out, const T& v) {
  if constexpr (requires { Codec<T>::append(out, v); }) {
    Codec<T>::append(out, v);
  } else {
    out.tree(Codec<T>::write(v));
  }
}

template <class Range>
void append_elements(TextOut& out, const Range& r) {
  out.open('[');
  for (const auto& e : r) {
    out.element();
    append_value(out, e);
  }
  out.close(']');
}

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Result<std::string> read(Reader& r) { return r.string(); }
  static Ordered write(const std::string& v) { return Ordered(v); }
  static void append(TextOut& out, const std::string& v) { out.string(v); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Result<bool> read(Reader& r) { return r.boolean(); }
  static Ordered write(bool v) { return Ordered(v); }
  static void append(TextOut& out, bool v) { out.boolean(v); }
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
  static void append(TextOut& out, T v) { out.integer(static_cast<uint64_t>(v)); }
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
  // Non-negative values are written as unsigned, as the reader reads them back (in text the
  // digits are the same either way).
  static Ordered write(T v) {
    if (v >= 0) return Ordered(static_cast<uint64_t>(v));
    return Ordered(static_cast<int64_t>(v));
  }
  static void append(TextOut& out, T v) { out.integer(static_cast<int64_t>(v)); }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Result<double> read(Reader& r) { return r.number("f64"); }
  // Not-a-number and infinities are null in every form, the value tree included.
  static Ordered write(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }
  static void append(TextOut& out, double v) { out.number(v); }
};

// Read as the nearest 32-bit value (beyond the 32-bit range: an infinity); written in the shortest
// form of the 32-bit value ("0.1", not the digits of its 64-bit widening).
template <>
struct Codec<float> {
  static std::string expected() { return "f32"; }
  static Result<float> read(Reader& r) { return narrow(TRY(r.number("f32"))); }
  static Ordered write(float v) { return Codec<double>::write(widened(v)); }
  static void append(TextOut& out, float v) { Codec<double>::append(out, widened(v)); }
  // The double whose shortest form is the float's shortest form.
  static double widened(float v) {
    double d = static_cast<double>(v);
    if (!std::isfinite(v)) return d;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec == std::errc()) std::from_chars(buf, end, d);
    return d;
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
  static void append(TextOut& out, const std::filesystem::path& p) { out.string(p.native()); }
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
  static void append(TextOut& out, const std::array<T, N>& v) { append_elements(out, v); }
};

// Any JSON value, kept as the sorted value tree.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Result<Value> read(Reader& r) { return r.value(/*refuse_duplicates=*/false); }
  static Ordered write(const Value& v) { return to_ordered(v); }
  static void append(TextOut& out, const Value& v) { out.tree(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Result<std::optional<T>> read(Reader& r) {
    if (TRY(r.take_null())) return std::optional<T>();
    return std::optional<T>(TRY(Codec<T>::read(r)));
  }
  static Ordered write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Ordered(nullptr); }
  static void append(TextOut& out, const std::optional<T>& v) {
    if (v) {
      append_value(out, *v);
    } else {
      out.null();
    }
  }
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
  static void append(TextOut& out, const std::vector<T>& v) { append_elements(out, v); }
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
  static void append(TextOut& out, const std::map<std::string, T>& m) {
    out.open('{');
    for (const auto& [k, v] : m) {
      out.member(k);
      append_value(out, v);
    }
    out.close('}');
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
  static void append(TextOut& out, E e) { out.string(enum_name(e)); }
};

template <HasSchema R>
struct Codec<R> {
  static std::string expected() { return "struct " + std::string(R::schema().name()); }
  // Defined in the class: Clang matches no out-of-line definition to a member of a constrained
  // partial specialization. R::schema() is dependent, so Schema needs to be complete only where
  // a record is read.
  static Result<R> read(Reader& r) {
    R out{};
    TRY(R::schema().read(r, out));
    return out;
  }
  static Ordered write(const R& v) { return R::schema().write(v); }
  static void append(TextOut& out, const R& v) { R::schema().append(out, v); }
};

// ---------------------------------------------------------------------------------------------
// Fields

enum class Presence {
  Required,  // absent: "missing field"
  Default,   // absent: the default value
};

enum class UnknownMembers { Skip, Refuse };

// How a field writes its member, into the ordered tree and straight into text; either one giving
// nothing leaves the member out. Assigning a plain tree writer (records that always write a fixed
// value do) drops the text writer, so the field's text then comes from its tree.
template <class R>
class FieldWriter {
 public:
  using Tree = std::function<std::optional<Ordered>(const R&)>;
  // Appends the member's value (a flattened field: its members); false when it is left out, with
  // nothing appended.
  using Text = std::function<bool(TextOut&, const R&)>;

  FieldWriter() = default;
  FieldWriter(Tree tree, Text text) : tree_(std::move(tree)), text_(std::move(text)) {}
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FieldWriter> && std::is_constructible_v<Tree, F>)
  FieldWriter& operator=(F&& tree) {
    tree_ = std::forward<F>(tree);
    text_ = nullptr;
    return *this;
  }

  std::optional<Ordered> operator()(const R& rec) const { return tree_(rec); }
  explicit operator bool() const { return static_cast<bool>(tree_); }
  bool has_text() const { return static_cast<bool>(text_); }
  bool append(TextOut& out, const R& rec) const {
    if (text_) return text_(out, rec);
    auto v = tree_(rec);
    if (v) out.tree(*v);
    return v.has_value();
  }

  template <class Pred>
  FieldWriter unless(Pred pred) && {
    Tree tree = [inner = std::move(tree_), pred](const R& rec) -> std::optional<Ordered> {
      if (pred(rec)) return std::nullopt;
      return inner(rec);
    };
    Text text;
    if (text_) {
      text = [inner = std::move(text_), pred = std::move(pred)](TextOut& out, const R& rec) {
        return !pred(rec) && inner(out, rec);
      };
    }
    return FieldWriter(std::move(tree), std::move(text));
  }

 private:
  Tree tree_;
  Text text_;
};

template <class R>
struct Field {
  std::string name;
  Presence presence = Presence::Required;
  std::function<Status(Reader&, R&)> read;
  std::function<void(R&)> set_default;
  // Writes the member's value; returning nothing leaves the member out.
  FieldWriter<R> write;
  // In the array form a missing element fails with the length error even though the member may
  // be absent from the object form (optional members; defaulted ones take their default).
  bool array_element_required = false;
  // Flattened members (see flattened()): read from the set-aside members after the record's own
  // members were checked; written by merging their members in at the field's place.
  std::function<Status(Reader&, R&, const std::vector<std::pair<std::string, Value>>&)> read_set_aside;
  bool is_flattened() const { return static_cast<bool>(read_set_aside); }
  // Flattened members: the keys the member record streams, or nothing when it needs its tree.
  std::optional<std::vector<std::string>> flattened_keys;

  // Leaves the member out of written text when `pred(record)` holds.
  template <class Pred>
  Field&& omit_if(Pred pred) && {
    write = std::move(write).unless(std::move(pred));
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
  f.write = FieldWriter<R>(
      [member](const R& rec) -> std::optional<Ordered> { return Codec<T>::write(rec.*member); },
      [member](TextOut& out, const R& rec) {
        append_value(out, rec.*member);
        return true;
      });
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
  f.write = FieldWriter<R>(
      [member](const R& rec) -> std::optional<Ordered> { return T::schema().write(rec.*member); },
      [member](TextOut& out, const R& rec) {
        T::schema().append_members(out, rec.*member);
        return true;
      });
  f.flattened_keys = T::schema().streamed_keys();
  return f;
}

// ---------------------------------------------------------------------------------------------
// Schema

template <class R>
class Schema {
 public:
  explicit Schema(std::string name) : name_(std::move(name)) {}

  Schema&& field(Field<R> f) && {
    note_streaming(f);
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
    streams_ = false;  // the hook edits the tree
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

  // Streams the record's text; records that need their tree to get the same bytes (see
  // note_streaming) write the tree.
  void append(TextOut& out, const R& rec) const {
    if (!streams_) {
      out.tree(write(rec));
      return;
    }
    out.open('{');
    append_members(out, rec);
    out.close('}');
  }
  // The members alone, into an object already open (a flattened record's, into its parent's).
  // Only for records that stream (streamed_keys() gives their keys).
  void append_members(TextOut& out, const R& rec) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field<R>& f = fields_[i];
      if (f.is_flattened()) {
        f.write.append(out, rec);
        continue;
      }
      const TextOut::Mark mark = out.mark();
      out.quoted_member(quoted_keys_[i]);
      if (!f.write.append(out, rec)) out.rewind(mark);
    }
  }
  // Every key the record can write, flattened members' included, or nothing when it writes its tree.
  std::optional<std::vector<std::string>> streamed_keys() const {
    if (!streams_) return std::nullopt;
    return keys_;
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

  // The stream writes each member where it comes, so it needs the tree wherever the tree would
  // do otherwise: a key written twice is one member at its first place with the last value, and a
  // flattened field without a text writer of its own merges whatever its tree holds.
  void note_streaming(const Field<R>& f) {
    quoted_keys_.push_back(f.is_flattened() ? std::string() : quote(f.name));
    if (f.is_flattened() && !(f.flattened_keys && f.write.has_text())) streams_ = false;
    if (!streams_) return;
    const std::vector<std::string> added = f.is_flattened() ? *f.flattened_keys : std::vector<std::string>{f.name};
    for (const std::string& key : added) {
      if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) streams_ = false;
      keys_.push_back(key);
    }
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
  // Streaming (see note_streaming): each field's quoted key (empty for flattened fields), and
  // every key written so far.
  std::vector<std::string> quoted_keys_;
  std::vector<std::string> keys_;
  bool streams_ = true;
};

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

// The writer forms that append to a caller's buffer (a record, or a list of records as an array).
template <class T>
void append_text(std::string& out, const T& v) {
  TextOut text(out);
  append_value(text, v);
}
template <class T>
void append_pretty_text(std::string& out, const T& v, size_t depth = 0, std::string_view unit = "  ") {
  TextOut text(out, depth, unit);
  append_value(text, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  append_text(out, v);
  return out;
}

// At depth 0 with two-space units the indented form is write_pretty's.
template <class T>
std::string to_pretty_text(const T& v) {
  std::string out;
  append_pretty_text(out, v);
  return out;
}

// As to_text and to_pretty_text, for text that is stored to be read again: a record that nests
// too deep for the reader (see readable_depth) is refused with the reader's "recursion limit
// exceeded" instead of being written to read back as nothing.
template <class T>
Result<std::string> to_checked_text(const T& v) {
  std::string out;
  TextOut text(out);
  text.measure_depth();
  append_value(text, v);
  if (!readable_depth(text.deepest())) return fail(std::string(kRecursionLimitText));
  return out;
}
template <class T>
Result<std::string> to_checked_pretty_text(const T& v) {
  std::string out;
  TextOut text(out, 0, "  ");
  text.measure_depth();
  append_value(text, v);
  if (!readable_depth(text.deepest())) return fail(std::string(kRecursionLimitText));
  return out;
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
