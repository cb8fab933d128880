#include "commands/arguments.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "app_runtime/service_state.h"
#include "core/base64.h"
#include "core/fs.h"
#include "core/json_reader.h"

namespace commands {

namespace {

using app::Json;
using core::json::Reader;

// The reader's message without its position: the value was re-read on its own, so the position
// would point into that copy rather than the page's text.
std::string reader_message(const core::Error& e) {
  std::string m = e.message;
  const auto at = m.rfind(" at line ");
  if (at != std::string::npos) m.resize(at);
  return m;
}

// Reads one member's value with the strict reader, so wrong types get the reader's wording.
template <class F>
core::Result<Json> read_typed(const Json& value, F&& read) {
  const std::string text = core::json::write_compact(value);
  Reader reader(text);
  auto v = read(reader);
  if (!v) return core::fail(reader_message(v.error()));
  return Json(std::move(*v));
}

core::Result<Json> read_text(const Json& v) {
  return read_typed(v, [](Reader& r) { return r.string("a string"); });
}
// A text that becomes a path: the core's one check for names from outside.
core::Result<Json> read_path(const Json& v) {
  auto text = read_text(v);
  if (!text) return text;
  TRY(core::fs::path_from_text(text->get_ref<const std::string&>()));
  return text;
}
core::Result<Json> read_u64(const Json& v) {
  return read_typed(v, [](Reader& r) { return r.unsigned_integer("u64"); });
}
core::Result<Json> read_bool(const Json& v) {
  return read_typed(v, [](Reader& r) { return r.boolean("a boolean"); });
}

// A sequence whose elements each read through `element`.
template <class F>
core::Result<Json> read_sequence(const Json& v, F&& element) {
  const std::string text = core::json::write_compact(v);
  Reader r(text);
  auto fail = [](const core::Error& e) { return core::fail(reader_message(e)); };
  if (auto s = r.begin_array("a sequence"); !s) return fail(s.error());
  Json out = Json::array();
  while (true) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto e = element(r);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// A byte array: a sequence of numbers 0 to 255, or (what the page sends, a third of the size and
// read at memory speed) one string of standard Base64. Either answers the bytes as a binary value.
core::Result<Json> read_bytes(const Json& v) {
  if (v.is_string()) {
    auto bytes = core::decode_base64_strict(v.get_ref<const std::string&>());
    if (!bytes) return core::fail("invalid value: string is not standard padded Base64, expected a byte array");
    return Json::binary(std::move(*bytes));
  }
  auto numbers = read_sequence(v, [](Reader& r) { return r.unsigned_integer("u8", 255); });
  if (!numbers) return numbers;
  std::vector<uint8_t> bytes;
  bytes.reserve(numbers->size());
  for (const Json& b : *numbers) bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  return Json::binary(std::move(bytes));
}

core::Result<Json> read_texts(const Json& v) {
  return read_sequence(v, [](Reader& r) { return r.string("a string"); });
}

core::Result<Json> read_list(const Json& v) {
  if (v.is_array()) return v;
  return read_typed(v, [](Reader& r) -> core::Result<Json> {
    return std::unexpected(r.invalid_type("a sequence"));
  });
}

template <size_t N>
core::Result<Json> read_variant(const Json& v, const std::array<std::string_view, N>& names) {
  auto s = read_typed(v, [](Reader& r) { return r.string("a unit variant"); });
  if (!s) return s;
  const std::string text = s->template get<std::string>();
  for (auto n : names)
    if (n == text) return s;
  return core::fail(fmt::format("unknown variant `{}`, expected {}", text,
                                core::json::expected_one_of(std::span<const std::string_view>(names))));
}

core::Result<Json> read_labels(const Json& v) {
  if (!v.is_object())
    return read_typed(v, [](Reader& r) -> core::Result<Json> {
      return std::unexpected(r.invalid_type("struct DialogLabels"));
    });
  Json out = Json::object();
  for (const char* member : {"title", "explanation", "confirm", "cancel"}) {
    if (!v.contains(member)) return core::fail(fmt::format("missing field `{}`", member));
    auto s = read_text(v.at(member));
    if (!s) return s;
    out[member] = std::move(*s);
  }
  return out;
}

// "__CHANNEL__:<u32>", a leading '+' allowed.
std::optional<uint64_t> parse_channel_text(std::string_view s) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

bool is_optional(ParamKind k) {
  return k == ParamKind::OptText || k == ParamKind::OptU64 || k == ParamKind::OptBool || k == ParamKind::OptJson ||
         k == ParamKind::OptList;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

core::Result<app::CallArgs> read_arguments(app::App& app, const CommandSpec& cmd,
                                           const shell::CommandRequest& request) {
  app::CallArgs out;
  out.replaced_texts = request.replaced_texts;
  const std::string_view command = cmd.name;
  for (const Param& p : cmd.params) {
    switch (p.kind) {
      case ParamKind::App:
        continue;
      case ParamKind::Window:
        if (request.window_label.empty())
          return core::fail(fmt::format("command `{}` was not called from a window", command));
        out.window = request.window_label;
        continue;
      case ParamKind::StateWorkspace:
        if (!app.state.get<app::Workspace>())
          return core::fail(fmt::format("state `Workspace` is not managed (key `{}` of command `{}`)", p.key, command));
        continue;
      case ParamKind::StateQuarrix:
        if (!app.state.get<app::QuarrixRuntimeState>())
          return core::fail(
              fmt::format("state `QuarrixRuntimeState` is not managed (key `{}` of command `{}`)", p.key, command));
        continue;
      default:
        break;
    }

    // A payload that is not an object has no members.
    const Json* member = nullptr;
    if (request.args.is_object()) {
      auto it = request.args.find(std::string(p.key));
      if (it != request.args.end()) member = &*it;
    }
    // Null means absent for the optional kinds. A required text, boolean, list or object sent as
    // null is of the wrong type and fails with the reader's type text. A required unsigned count sent
    // as null reads as missing, as the inline commands' callers expect.
    const bool null_is_absent = is_optional(p.kind) || p.kind == ParamKind::U64;
    const bool absent = member == nullptr || (member->is_null() && null_is_absent);
    if (absent) {
      if (is_optional(p.kind)) {
        out.values[std::string(p.key)] = nullptr;
        continue;
      }
      return core::fail(invalid_args_text(p.key, command, fmt::format("command {} missing required key {}", command, p.key)));
    }

    core::Result<Json> value = Json();
    switch (p.kind) {
      case ParamKind::Text:
      case ParamKind::OptText: value = read_text(*member); break;
      case ParamKind::Path:
        value = read_path(*member);
        // Read as U+FFFD, the name is another than the one the page meant: nothing is written under it.
        if (value && std::ranges::find(request.replaced_texts, value->get_ref<const std::string&>()) !=
                         request.replaced_texts.end())
          return core::fail(std::string(kBrokenCharacterInPath));
        break;
      case ParamKind::U64:
      case ParamKind::OptU64: value = read_u64(*member); break;
      case ParamKind::Bool:
      case ParamKind::OptBool: value = read_bool(*member); break;
      case ParamKind::JsonValue:
      case ParamKind::OptJson: value = *member; break;
      case ParamKind::Bytes: value = read_bytes(*member); break;
      case ParamKind::ListTexts: value = read_texts(*member); break;
      case ParamKind::OptList: value = read_list(*member); break;
      case ParamKind::CopyKind:
        value = read_variant(*member, std::array<std::string_view, 2>{"transcript", "summary"});
        break;
      case ParamKind::UiEvent:
        value = read_variant(*member, std::array<std::string_view, 3>{"app_ready", "transcript_view", "summary_view"});
        break;
      case ParamKind::Labels: value = read_labels(*member); break;
      case ParamKind::Channel: {
        if (member->is_string()) {
          const auto& text = member->get_ref<const std::string&>();
          const auto id = parse_channel_text(text);
          if (!id)
            return core::fail(fmt::format(
                "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text));
          out.channel = request.channel ? request.channel(Json{{"__channel__", *id}}) : nullptr;
        } else if (request.channel && member->is_object()) {
          out.channel = request.channel(*member);  // the shell's own channel form
        }
        if (!out.channel) {
          if (!member->is_string()) {
            auto t = read_text(*member);
            return core::fail(invalid_args_text(p.key, command, t ? "invalid channel" : t.error().message));
          }
          return core::fail(fmt::format("channel `{}` of command `{}` is not open", p.key, command));
        }
        value = Json(out.channel->id());
        break;
      }
      default: break;
    }
    if (!value) return core::fail(invalid_args_text(p.key, command, value.error().message));
    out.values[std::string(p.key)] = std::move(*value);
  }
  return out;
}

}  // namespace commands
