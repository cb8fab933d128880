/*
 * Runs one shell operation for a page and sends its answer back through a shared reply.
 * dispatch_shell_call wraps the page in a ReplyOnce, asks the guard, checks the window, then looks
 * up module and name in a static table of plain functions. The function it finds receives an Op,
 * which reads and checks the JSON arguments and turns a result into a resolve or a reject. Dialog
 * operations answer later from a callback, so they keep their own reference to the reply.
 */
#include "shell/page_bridge.h"

#include <map>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json.h"
#include "shell/origin.h"

namespace shell {

namespace {

namespace stdfs = std::filesystem;

// One call as an operation sees it.
struct Op {
  // These references point at the caller's objects and at dispatch_shell_call's own `call`
  // parameter, so an Op must not outlive that function. Work that answers later has to copy what
  // it needs.
  Shell& shell;
  const PageBridgeSettings& bridge;
  const std::shared_ptr<Window>& window;
  const PageCall& call;
  std::shared_ptr<Reply> reply;

  std::string bad_arg(std::string_view key, std::string_view expected) const {
    return fmt::format("invalid args `{}` for shell operation {}.{}: expected {}", key, call.module, call.name,
                       expected);
  }
  const Json& arg(const char* key) const { return core::json::member(call.args, key); }
  // Null gives an empty optional, a string gives its text, and another type is an error naming the
  // key. An empty string comes back as a value, so a caller that cannot use one must check for it.
  Result<std::optional<std::string>> text(const char* key) const {
    const Json& v = arg(key);
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return core::fail(bad_arg(key, "a string"));
    return std::optional<std::string>(v.get<std::string>());
  }
  Result<std::string> required_text(const char* key) const {
    auto v = TRY(text(key));
    if (!v || v->empty()) return core::fail(bad_arg(key, "a non-empty string"));
    return *v;
  }
  Result<bool> flag(const char* key) const {
    const Json& v = arg(key);
    // Null counts as false; numbers and strings such as "true" are refused rather than converted.
    if (v.is_null()) return false;
    if (!v.is_boolean()) return core::fail(bad_arg(key, "true or false"));
    return v.get<bool>();
  }
  Result<std::vector<FileFilter>> filters() const {
    std::vector<FileFilter> out;
    const Json& v = arg("filters");
    if (v.is_null()) return out;
    const std::string expected = "a list of {name, extensions}";
    if (!v.is_array()) return core::fail(bad_arg("filters", expected));
    for (const Json& f : v) {
      const Json& name = core::json::member(f, "name");
      const Json& extensions = core::json::member(f, "extensions");
      // One bad entry fails the whole call instead of being skipped, and a filter with no
      // extensions is bad too. The name may be an empty string.
      if (!name.is_string() || !extensions.is_array() || extensions.empty())
        return core::fail(bad_arg("filters", expected));
      FileFilter filter{name.get<std::string>(), {}};
      for (const Json& e : extensions) {
        // Extensions become "*.<ext>" patterns: no separators, no wildcards of their own.
        if (!e.is_string() || e.get<std::string>().empty() ||
            e.get<std::string>().find_first_of("/*?[\\") != std::string::npos)
          return core::fail(bad_arg("filters", "extensions without \"/\" or wildcards"));
        // Dots are allowed: "tar.gz" is stored as written, while "*.png" or "a/b" has already
        // failed the call.
        filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    return out;
  }
  Result<std::optional<stdfs::path>> default_path() const {
    auto v = TRY(text("defaultPath"));
    // An empty string means the same as null here: the dialog gets no default path.
    if (!v || v->empty()) return std::optional<stdfs::path>();
    auto path = core::fs::path_from_text(*v);
    if (!path) return core::fail(bad_arg("defaultPath", "a path"));
    return std::optional<stdfs::path>(std::move(*path));
  }

  void resolve(const Json& value) const { reply->resolve(core::json::write_compact(value)); }
  // Success carries no value, so the page's promise resolves with null.
  void answer(const Status& done) const {
    if (done) resolve(Json());
    else reply->reject(done.error().message);
  }
  Result<WindowState> state() const { return window->state(); }
};

using Body = void (*)(Op&);

void fail_or(Op& op, const core::Error& error) { op.reply->reject(error.message); }

// Rejects the reply and leaves the enclosing function on error. It needs a parameter named `op`
// and a void function, since it returns the void result of fail_or. `var` stays a Result, so the
// value is `*var`, and an optional inside it takes a second dereference.
#define OP_TRY(var, expr)          \
  auto var = (expr);               \
  if (!var) return fail_or(op, var.error())

void window_close(Op& op) { op.answer(op.window->request_close()); }
void window_minimize(Op& op) { op.answer(op.window->minimize()); }
void window_toggle_maximize(Op& op) { op.answer(op.window->toggle_maximize()); }
void window_start_dragging(Op& op) { op.answer(op.window->start_dragging()); }

void window_set_theme(Op& op) {
  OP_TRY(theme, op.text("theme"));
  // `*theme` is the optional and `**theme` its string. Null skips the check and reaches set_theme
  // as an empty optional; an empty string is refused.
  if (*theme && **theme != "light" && **theme != "dark")
    return op.reply->reject(op.bad_arg("theme", "\"light\", \"dark\" or null"));
  op.answer(op.window->set_theme(*theme));
}

// The member pointer is a template argument, so each instantiation is a plain function that fits
// the table's Body type without a capture.
template <bool WindowState::*Member>
void window_flag(Op& op) {
  OP_TRY(s, op.state());
  op.resolve(Json((*s).*Member));
}

void window_title(Op& op) {
  OP_TRY(s, op.state());
  op.resolve(Json(s->title));
}

void window_theme(Op& op) {
  OP_TRY(s, op.state());
  op.resolve(Json(s->theme));
}

void window_scale_factor(Op& op) {
  OP_TRY(s, op.state());
  op.resolve(Json(s->scale_factor));
}

template <int WindowState::*W, int WindowState::*H>
void window_size(Op& op) {
  OP_TRY(s, op.state());
  op.resolve(Json{{"width", (*s).*W}, {"height", (*s).*H}});
}

template <int WindowState::*X, int WindowState::*Y>
void window_position(Op& op) {
  OP_TRY(s, op.state());
  op.resolve(Json{{"x", (*s).*X}, {"y", (*s).*Y}});
}

void window_all(Op& op) {
  // Starts as an array so that a shell without windows answers [] and not null.
  Json labels = Json::array();
  for (const auto& w : op.shell.windows()) labels.push_back(w->label());
  op.resolve(labels);
}

void dialog_save(Op& op) {
  OP_TRY(title, op.text("title"));
  OP_TRY(path, op.default_path());
  OP_TRY(filters, op.filters());
  SaveDialog d{title->value_or(""), *path, std::move(*filters), op.window->label()};
  // The callback may run after the Op is gone, so it captures its own reference to the reply. If
  // the callback is destroyed without being called, the last reference goes with it and ReplyOnce
  // rejects the call. A dismissed dialog, with nothing chosen, resolves with null.
  op.shell.save_file_dialog(d, [reply = op.reply](std::optional<stdfs::path> chosen) {
    reply->resolve(core::json::write_compact(chosen ? Json(chosen->string()) : Json()));
  });
}

void dialog_open(Op& op) {
  OP_TRY(title, op.text("title"));
  OP_TRY(path, op.default_path());
  OP_TRY(directory, op.flag("directory"));
  OP_TRY(multiple, op.flag("multiple"));
  OP_TRY(filters, op.filters());
  OpenDialog d{title->value_or(""), *path, *directory, *multiple, std::move(*filters), op.window->label()};
  // `multiple` is copied because the local Result does not survive until the answer. The shape
  // follows the flag, not the count: one chosen file gives ["/a"] with multiple and "/a" without.
  // An empty choice gives null in both cases.
  op.shell.open_file_dialog(d, [reply = op.reply, multiple = *multiple](std::vector<stdfs::path> chosen) {
    Json out;
    if (!chosen.empty()) {
      if (multiple) {
        out = Json::array();
        for (const auto& p : chosen) out.push_back(p.string());
      } else {
        out = chosen.front().string();
      }
    }
    reply->resolve(core::json::write_compact(out));
  });
}

void app_name(Op& op) { op.resolve(Json(op.bridge.app_name)); }
void app_version(Op& op) { op.resolve(Json(op.bridge.app_version)); }
void app_identifier(Op& op) { op.resolve(Json(op.bridge.app_identifier)); }

void event_emit(Op& op) {
  OP_TRY(event, op.required_text("event"));
  op.answer(op.shell.emit(*event, op.arg("payload")));
}

void event_emit_to(Op& op) {
  // Arguments are checked in this order, so a call lacking both is told about `target`.
  OP_TRY(target, op.required_text("target"));
  OP_TRY(event, op.required_text("event"));
  op.answer(op.shell.emit_to(*target, *event, op.arg("payload")));
}

#undef OP_TRY

// Built on the first call and not changed afterwards. The string_view keys point at literals,
// which live as long as the program; keys made from temporary strings would dangle. Lookup is
// exact, including case.
const std::map<std::pair<std::string_view, std::string_view>, Body>& operations() {
  static const std::map<std::pair<std::string_view, std::string_view>, Body> table{
      {{"window", "close"}, window_close},
      {{"window", "minimize"}, window_minimize},
      {{"window", "toggle_maximize"}, window_toggle_maximize},
      {{"window", "internal_toggle_maximize"}, window_toggle_maximize},
      {{"window", "start_dragging"}, window_start_dragging},
      {{"window", "set_theme"}, window_set_theme},
      {{"window", "is_visible"}, window_flag<&WindowState::visible>},
      {{"window", "is_focused"}, window_flag<&WindowState::focused>},
      {{"window", "is_maximized"}, window_flag<&WindowState::maximized>},
      {{"window", "is_minimized"}, window_flag<&WindowState::minimized>},
      {{"window", "is_fullscreen"}, window_flag<&WindowState::fullscreen>},
      {{"window", "is_decorated"}, window_flag<&WindowState::decorated>},
      {{"window", "is_resizable"}, window_flag<&WindowState::resizable>},
      {{"window", "title"}, window_title},
      {{"window", "theme"}, window_theme},
      {{"window", "scale_factor"}, window_scale_factor},
      {{"window", "inner_size"}, window_size<&WindowState::width, &WindowState::height>},
      {{"window", "outer_size"}, window_size<&WindowState::outer_width, &WindowState::outer_height>},
      {{"window", "inner_position"}, window_position<&WindowState::x, &WindowState::y>},
      {{"window", "outer_position"}, window_position<&WindowState::outer_x, &WindowState::outer_y>},
      {{"window", "get_all_windows"}, window_all},
      {{"dialog", "save"}, dialog_save},
      {{"dialog", "open"}, dialog_open},
      {{"app", "name"}, app_name},
      {{"app", "version"}, app_version},
      {{"app", "identifier"}, app_identifier},
      {{"event", "emit"}, event_emit},
      {{"event", "emit_to"}, event_emit_to},
  };
  return table;
}

}  // namespace

core::Error not_offered_error() {
  return core::Error(std::string(kNotOfferedText), "not_offered");
}

void dispatch_shell_call(Shell& shell, const PageBridgeSettings& bridge, PageCall call,
                         const std::shared_ptr<Window>& window, std::string_view page_url,
                         std::shared_ptr<PageEndpoint> page) {
  // Made before the checks so that each refusal below has something to answer through.
  auto reply = std::make_shared<ReplyOnce>(std::move(page), call.id);
  if (!bridge.guard) return reply->reject(kNoBridgeText);
  const std::string label = window ? window->label() : std::string();
  // The guard is asked before the window and the table are looked at, so a refused page gets the
  // guard's words whether or not the operation exists. A closed window reaches the guard as an
  // empty label.
  if (auto allowed = bridge.guard(ShellInvocation{call.module, call.name, label, is_app_page(page_url)}); !allowed)
    return reply->reject(allowed.error().message);
  if (!window) return reply->reject("window is closed");
  const auto it = operations().find({call.module, call.name});
  if (it == operations().end()) return reply->reject(not_offered_error().message);
  Op op{shell, bridge, window, call, reply};
  it->second(op);
}

}  // namespace shell
