/*
 * Models a desktop shell in memory: windows are plain records, dialogs take scripted answers, and
 * effects such as menus, notifications and clipboard writes become entries in a log that callers
 * read back. Work that belongs to the main thread goes through post_main() into one queue, drained
 * either by run(), which blocks until quit(), or by run_until_idle(), which returns once nothing
 * is queued. Simulated page calls, window events and dialog replies therefore take effect when the
 * queue is drained, not when they are requested. The shell's mu_ guards the queue, the log, the
 * window list and the registered handlers, while a window has a lock of its own. Handlers are
 * copied out and called with mu_ released, because they may call back into the shell and record()
 * takes the same lock.
 */
#include "shell/headless/headless_shell.h"

#include <fmt/format.h>

#include "core/json.h"
#include "shell/accelerator.h"
#include "shell/origin.h"

namespace shell {

namespace {

// Recurses through submenus, so the logged tree nests as deeply as the menu does. A separator gets
// the same fields as an action.
Json menu_items_json(const std::vector<MenuItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    Json j = Json::object();
    // Indexed by the enum's numeric value, so the order here must match the order of the item
    // kinds; a new kind needs an entry, or the lookup reads past the end.
    static constexpr const char* kKinds[] = {"action", "separator", "submenu", "check"};
    j["kind"] = kKinds[static_cast<int>(item.kind)];
    j["id"] = item.id;
    j["label"] = item.label;
    j["accelerator"] = item.accelerator;
    j["enabled"] = item.enabled;
    j["checked"] = item.checked;
    // Leaf items carry no "children" key at all, so a submenu without items looks like a leaf
    // except for its kind.
    if (!item.children.empty()) j["children"] = menu_items_json(item.children);
    out.push_back(std::move(j));
  }
  return out;
}

// Shared by inject() and emit_to(), so a page call and an event to an unknown window fail with the
// same words.
core::Error no_window(std::string_view label) { return core::Error(fmt::format("no window labelled {}", label)); }

}  // namespace

// ---------------------------------------------------------------------------------------------

class HeadlessShell::HeadlessWindow final : public Window {
 public:
  // Copies the config but does not enter the window in the shell's list; create_window() does that
  // once the label has proved to be free.
  HeadlessWindow(HeadlessShell* shell, const WindowConfig& config)
      : shell_(shell),
        label_(config.label),
        decorated_(config.decorations),
        resizable_(config.resizable),
        width_(config.width),
        height_(config.height),
        title_(config.title),
        url_(config.url),
        visible_(config.visible) {}

  // Takes no lock because label_ is const, which lets find() and create_window() call it while
  // they hold the shell's mu_.
  std::string label() const override { return label_; }
  Status print_to_pdf(const PdfPrintSetup& setup, std::function<void(bool saved)> done) override {
    TRY(alive());
    PrintHandler handler;
    {
      // The handler is copied under the shell's lock and called after it is released, so printing
      // may use the shell, and replacing the handler meanwhile does not disturb this call.
      std::lock_guard lock(shell_->mu_);
      handler = shell_->print_handler_;
    }
    if (!handler) return core::fail("This window cannot print");
    return handler(label_, setup, std::move(done));
  }
  Status show() override { return set_visible(true); }
  Status hide() override { return set_visible(false); }
  // The focused flag in state() changes when the posted task runs, so it still has its old value
  // right after this returns.
  Status focus() override {
    TRY(alive());
    // As the real shell's: the window comes forward at once (on the main thread), its event later.
    shell_->set_window_focus(label_, true);
    return logged(Json{{"op", "focus"}});
  }
  // Closes without asking: no CloseRequested event goes out, and the window remains usable until
  // the posted task runs. The task holds a shared_ptr, so the window outlives its removal from the
  // shell's list.
  Status close() override {
    TRY(alive());
    auto self = shell_->find(label_);
    if (self) shell_->post_main([shell = shell_, self] { shell->destroy_window(self); });
    return {};
  }
  // Unlike close(), this gives the window event handler the chance to keep the window open.
  Status request_close() override {
    TRY(alive());
    shell_->request_close(label_);
    return {};
  }
  Result<bool> is_visible() const override {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    return visible_;
  }
  // Reads the fields under one lock, so the snapshot does not mix values from before and after a
  // change.
  Result<WindowState> state() const override {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    WindowState s;
    s.visible = visible_;
    s.focused = focused_;
    s.maximized = maximized_;
    s.minimized = minimized_;
    s.decorated = decorated_;
    s.resizable = resizable_;
    s.title = title_;
    s.theme = theme_.value_or("light");
    // There is no frame around a headless window, so its outer size and position equal the inner
    // ones, even when it is decorated.
    s.width = s.outer_width = width_;
    s.height = s.outer_height = height_;
    s.x = s.outer_x = x_;
    s.y = s.outer_y = y_;
    // The scale belongs to the shell, not the window; reading it as an atomic avoids taking the
    // shell's lock while this window's lock is held.
    s.scale_factor = shell_->window_scale_.load();
    return s;
  }
  Status minimize() override {
    TRY(change([](HeadlessWindow& w) { w.minimized_ = true; }));
    return logged(Json{{"op", "minimize"}});
  }
  Status toggle_maximize() override {
    bool now = false;
    // The new value is copied out under the lock, so the log entry tells what this call did even
    // if another thread toggles straight after.
    TRY(change([&](HeadlessWindow& w) { now = w.maximized_ = !w.maximized_; }));
    return logged(Json{{"op", "toggle_maximize"}, {"maximized", now}});
  }
  // Dragging needs a window on screen, so a hidden one is refused and nothing is logged. The inner
  // block frees mu_ before logged() goes to the shell.
  Status start_dragging() override {
    {
      std::lock_guard lock(mu_);
      if (destroyed_) return core::fail("window is closed");
      if (!visible_) return core::fail("window is not showing");
    }
    return logged(Json{{"op", "start_dragging"}});
  }
  // An empty theme clears the override; state() then reports "light", and the log entry holds an
  // empty value in place of a name.
  Status set_theme(const std::optional<std::string>& theme) override {
    TRY(change([&](HeadlessWindow& w) { w.theme_ = theme; }));
    return logged(Json{{"op", "set_theme"}, {"theme", theme ? Json(*theme) : Json()}});
  }
  Status set_title(const std::string& title) override {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    title_ = title;
    return {};
  }
  Status load_url(const std::string& url) override {
    // The navigation rule is checked before the closed state, so a refused address gives the same
    // error on an open and on a closed window, and url_ keeps its old value.
    if (!navigation_allowed(url)) return core::fail(navigation_refused_text(url));
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    url_ = url;
    ++loads_;
    return {};
  }
  Status reload() override {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    ++loads_;
    return {};
  }
  std::string current_url() const override {
    std::lock_guard lock(mu_);
    return url_;
  }
  // No script is run: the text is kept in order for eval_log().
  Status eval(const std::string& script) override {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    evals_.push_back(script);
    return {};
  }
  Result<void*> native_handle() const override { return core::fail("a headless window has no native window"); }
  Status set_size(int width, int height) override {
    TRY(change([&](HeadlessWindow& w) {
      w.width_ = width;
      w.height_ = height;
    }));
    return logged(Json{{"op", "set_size"}, {"width", width}, {"height", height}});
  }
  Status set_position(int x, int y) override {
    TRY(change([&](HeadlessWindow& w) {
      w.x_ = x;
      w.y_ = y;
    }));
    return logged(Json{{"op", "set_position"}, {"x", x}, {"y", y}});
  }

  std::string title() const {
    std::lock_guard lock(mu_);
    return title_;
  }
  std::vector<std::string> evals() const {
    std::lock_guard lock(mu_);
    return evals_;
  }
  // Also clears visible_. After this the operations that check destroyed_ fail, while title(),
  // evals() and current_url() still answer from the last values.
  void mark_destroyed() {
    std::lock_guard lock(mu_);
    destroyed_ = true;
    visible_ = false;
  }
  bool destroyed() const {
    std::lock_guard lock(mu_);
    return destroyed_;
  }
  void set_focused(bool focused) {
    std::lock_guard lock(mu_);
    focused_ = focused;
  }

 private:
  // Applies `f` under mu_ unless the window is closed. `f` must touch the fields directly: a call
  // from it to a method that locks mu_ would lock the same mutex twice. Callers log afterwards,
  // once the lock is gone.
  template <class F>
  Status change(F&& f) {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    f(*this);
    return {};
  }
  // Called without mu_: the shell's log has its own lock.
  Status logged(Json detail) {
    detail["window"] = label_;
    shell_->record("window_op", std::move(detail));
    return {};
  }
  Status alive() const {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    return {};
  }
  Status set_visible(bool v) {
    std::lock_guard lock(mu_);
    if (destroyed_) return core::fail("window is closed");
    visible_ = v;
    return {};
  }

  // Not owned: the shell must outlive calls on this window that reach through this pointer.
  HeadlessShell* shell_;
  const std::string label_;
  const bool decorated_, resizable_;
  mutable std::mutex mu_;
  int width_, height_;              // guarded by mu_
  int x_ = 0, y_ = 0;               // guarded by mu_
  std::string title_;               // guarded by mu_
  std::string url_;                 // guarded by mu_
  bool visible_;                    // guarded by mu_
  bool focused_ = false;            // guarded by mu_
  bool maximized_ = false;          // guarded by mu_
  bool minimized_ = false;          // guarded by mu_
  // Empty means no override has been set.
  std::optional<std::string> theme_;  // guarded by mu_
  bool destroyed_ = false;          // guarded by mu_
  int loads_ = 0;                   // guarded by mu_
  std::vector<std::string> evals_;  // guarded by mu_
};

// The page of one injected call: answers land in the HeadlessCall.
class HeadlessPage final : public PageEndpoint {
 public:
  // `record` is supplied by inject(), which adds the window's label to what is logged here.
  HeadlessPage(std::shared_ptr<HeadlessCall> call, std::function<void(std::string, Json)> record)
      : call_(std::move(call)), record_(std::move(record)) {}

  // The id is ignored because inject() makes a separate page for the call it serves. The text must
  // be JSON even for a failure: plain words would not parse, and the parser's message would
  // replace them.
  void deliver_reply(uint64_t, bool ok, std::string json_text) override {
    CallOutcome outcome;
    auto parsed = core::json::parse(json_text);
    if (parsed) {
      outcome.ok = ok;
      outcome.value = std::move(*parsed);
    } else {
      // The page would fail to read it, and rejects.
      outcome.ok = false;
      outcome.value = parsed.error().message;
    }
    std::lock_guard lock(call_->mu_);
    call_->outcome_ = std::move(outcome);
  }

  // Stores the message for channel_messages() and logs it too. Text that does not parse returns
  // the error before either happens. The lock is released before record_, which goes on to take
  // the shell's lock.
  Status deliver_channel(uint64_t channel_id, std::string json_text) override {
    auto parsed = TRY(core::json::parse(json_text));
    {
      std::lock_guard lock(call_->mu_);
      call_->channel_messages_.emplace(channel_id, parsed);
    }
    record_("channel", Json{{"channel", channel_id}, {"message", parsed}});
    return {};
  }

 private:
  // Shared with whoever called invoke(), so a late answer still has a place to land after the
  // caller has let go.
  std::shared_ptr<HeadlessCall> call_;
  std::function<void(std::string, Json)> record_;
};

// Empty until a reply has arrived; a call that has merely been queued has no outcome yet.
std::optional<CallOutcome> HeadlessCall::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

// Messages sent to one channel share its id as their key. An unknown id gives an empty list.
std::vector<Json> HeadlessCall::channel_messages(uint64_t channel_id) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  auto [b, e] = channel_messages_.equal_range(channel_id);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// ---------------------------------------------------------------------------------------------

HeadlessShell::HeadlessShell() : main_thread_(std::this_thread::get_id()) {}

HeadlessShell::~HeadlessShell() {
  {
    // Tasks still queued are dropped here (unanswered replies inside them reject).
    std::deque<std::function<void()>> left;
    // Locals are destroyed in reverse order, so mu_ is released before `left` destroys the tasks.
    // If it were the other way round, a captured object whose destructor posts or records would
    // try to lock mu_ while it is held.
    std::lock_guard lock(mu_);
    left.swap(tasks_);
  }
  drop_handlers();
}

// The calling thread becomes the main thread. Resetting the code discards a quit() made before the
// start, while one made from on_ready() counts and ends the loop before its first task. Tasks
// queued before the start are kept and run.
Result<int> HeadlessShell::run(std::vector<WindowConfig> initial_windows, std::function<Status()> on_ready) {
  {
    std::lock_guard lock(mu_);
    if (running_) return core::fail("the shell is already running");
    running_ = true;
    quit_code_.reset();
    main_thread_ = std::this_thread::get_id();
  }
  // Used when the start fails: clears running_ so that run() can be called again.
  auto finish = [this](Result<int> r) {
    std::lock_guard lock(mu_);
    running_ = false;
    return r;
  };
  // Runs with mu_ free, so on_ready() can create windows and post tasks.
  if (auto started = open_initial_windows(initial_windows, on_ready); !started)
    return finish(std::unexpected(started.error()));
  std::function<void()> task;
  // With waiting on, this turns false only once quit() has set a code. Tasks still queued then
  // stay there for a later run() or for the destructor.
  while (pop_task(task, true)) {
    task();
    // Frees the captures now. Otherwise they would live through the next wait, and would then be
    // destroyed inside pop_task(), by the assignment made under mu_.
    task = nullptr;
  }
  std::lock_guard lock(mu_);
  running_ = false;
  return quit_code_.value_or(0);
}

// Takes one task out under the lock and leaves running it to the caller, so a task is free to post
// more. Returns false on quit, even with tasks queued, and also on an empty queue when not
// waiting.
bool HeadlessShell::pop_task(std::function<void()>& task, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) cv_.wait(lock, [&] { return quit_code_.has_value() || !tasks_.empty(); });
  if (quit_code_ || tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

// Also runs the tasks that these tasks post: with two queued, the first of which posts a third,
// the result is 3. A task that keeps posting itself keeps this going until quit() is called. After
// quit() it runs nothing and returns 0 until run() clears the code.
size_t HeadlessShell::run_until_idle() {
  size_t n = 0;
  std::function<void()> task;
  while (pop_task(task, false)) {
    task();
    task = nullptr;
    ++n;
  }
  return n;
}

void HeadlessShell::quit(int exit_code) {
  std::lock_guard lock(mu_);
  // The first code wins: quit(3) followed by quit(0) makes run() return 3.
  if (!quit_code_) quit_code_ = exit_code;
  cv_.notify_all();
}

// Deferred even when called on the main thread, so the caller finishes before the task starts.
// Tasks here capture a raw `this`, which holds because the queue is a member and the destructor
// drops what is left without running it.
void HeadlessShell::post_main(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  cv_.notify_all();
}

// Locked because run() may move the main thread to another one.
bool HeadlessShell::on_main_thread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == main_thread_;
}

// Takes mu_ itself, so it must be called with the lock released; that is why many methods below
// close an inner block before logging.
void HeadlessShell::record(std::string kind, Json detail) {
  std::lock_guard lock(mu_);
  log_.push_back(LogEntry{std::move(kind), std::move(detail)});
}

std::vector<LogEntry> HeadlessShell::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Returns copies in the order they were recorded, so the result does not change as logging goes
// on.
std::vector<LogEntry> HeadlessShell::log(std::string_view kind) const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out;
  for (const auto& e : log_)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// --- windows

Result<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowConfig& config) {
  if (config.label.empty()) return core::fail("a window needs a label");
  if (!navigation_allowed(config.url)) return core::fail(navigation_refused_text(config.url));
  auto w = std::make_shared<HeadlessWindow>(this, config);
  {
    // The search for a duplicate and the insertion share one lock; split in two, they would let
    // two threads both find the label free and both add it.
    std::lock_guard lock(mu_);
    for (const auto& existing : windows_)
      if (existing->label() == config.label)
        return core::fail(fmt::format("a window labelled {} already exists", config.label));
    windows_.push_back(w);
  }
  // Stays a default value when no icon is set, so the log shows whether the window had one at its
  // creation.
  Json icon;
  {
    std::lock_guard lock(mu_);
    if (default_icon_) icon = Json{{"width", default_icon_->width}, {"height", default_icon_->height}};
  }
  Json background;
  if (config.background)
    background = Json::array({config.background->r, config.background->g, config.background->b, config.background->a});
  record("window_created", Json{{"label", config.label}, {"url", config.url}, {"title", config.title},
                                {"visible", config.visible}, {"background", background}, {"icon", icon}});
  return w;
}

// Returns shared ownership, so the window stays valid for the caller even if it is removed from
// the list right after. Null when the label is unknown or its window has been destroyed.
std::shared_ptr<HeadlessShell::HeadlessWindow> HeadlessShell::find(std::string_view label) const {
  std::lock_guard lock(mu_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) const { return find(label); }

// Hands out a copy of the list, so callers can loop over it while windows come and go, and can
// call methods that lock mu_.
std::vector<std::shared_ptr<Window>> HeadlessShell::windows() const {
  std::lock_guard lock(mu_);
  return {windows_.begin(), windows_.end()};
}

// A second call for the same window does nothing, so two queued closes give one Destroyed event.
// Callers pass a shared_ptr of their own, which keeps the window alive after the erase for the log
// entry and the event.
void HeadlessShell::destroy_window(const std::shared_ptr<HeadlessWindow>& w) {
  if (w->destroyed()) return;
  w->mark_destroyed();
  {
    std::lock_guard lock(mu_);
    // Removed before the event goes out, so a handler no longer finds the label and may create a
    // new window under it.
    std::erase(windows_, w);
  }
  record("window_destroyed", Json{{"label", w->label()}});
  WindowEvent event{WindowEventKind::Destroyed};
  deliver_window_event(w, event);
}

// The event is passed by reference so that a handler's answer, such as prevent_close, gets back to
// the caller.
void HeadlessShell::deliver_window_event(const std::shared_ptr<HeadlessWindow>& w, WindowEvent& event) {
  call_window_event_handler(*w, event);
}

// The label is looked up when the task runs, not when it is posted; if the window has gone by
// then, nothing happens.
void HeadlessShell::request_close(const std::string& window_label) {
  post_main([this, window_label] {
    auto w = find(window_label);
    if (!w) return;
    WindowEvent event{WindowEventKind::CloseRequested};
    deliver_window_event(w, event);
    // Read after the handler has returned, so the handler must decide during the event and cannot
    // put the answer off.
    if (!event.prevent_close) destroy_window(w);
  });
}

// Touches just the named window: focusing one does not unfocus another, so a switch between two
// windows takes two calls.
void HeadlessShell::set_window_focus(const std::string& window_label, bool focused) {
  post_main([this, window_label, focused] {
    auto w = find(window_label);
    if (!w) return;
    w->set_focused(focused);
    WindowEvent event{focused ? WindowEventKind::Focused : WindowEventKind::Unfocused};
    deliver_window_event(w, event);
  });
}

// The window keeps no fullscreen state; only the event is delivered.
void HeadlessShell::set_window_fullscreen(const std::string& window_label) {
  post_main([this, window_label] {
    auto w = find(window_label);
    if (!w) return;
    WindowEvent event{WindowEventKind::FullscreenChanged};
    deliver_window_event(w, event);
  });
}

// Calls the handler for a lost page but leaves the window open and in the list.
void HeadlessShell::terminate_webview(const std::string& window_label) {
  post_main([this, window_label] {
    auto w = find(window_label);
    if (w) call_terminated_handler(*w);
  });
}

// --- schemes

void HeadlessShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  std::lock_guard lock(mu_);
  schemes_[scheme] = std::move(handler);
}

void HeadlessShell::set_print_handler(PrintHandler handler) {
  std::lock_guard lock(mu_);
  print_handler_ = std::move(handler);
}

// Runs the handler on the calling thread, without going through the queue. An address lacking
// "://" or a scheme nobody registered is an error.
Result<SchemeResponse> HeadlessShell::fetch(const std::string& uri) const {
  const auto colon = uri.find("://");
  if (colon == std::string::npos) return core::fail(fmt::format("not a URI: {}", uri));
  SchemeHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = schemes_.find(uri.substr(0, colon));
    if (it == schemes_.end()) return core::fail(fmt::format("no handler for the scheme of {}", uri));
    // Copied so that the handler runs with mu_ free and may use the shell.
    handler = it->second;
  }
  SchemeRequest request;
  request.method = "GET";
  request.uri = uri;
  const auto rest = uri.substr(colon + 3);
  const auto slash = rest.find('/');
  // The host is cut off first, then the query and fragment: "host/a/b.html?x=1" gives "/a/b.html",
  // and a bare "host" gives "/". The handler still gets the full text in request.uri.
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  request.path = path;
  SchemeResponse response = handler(request);
  // The headless shell hands the whole body over, as a page would read it.
  if (response.file) {
    // Once the bytes are in the body the file is dropped, so callers need to look in one place
    // only.
    response.body = response_bytes(response);
    response.file.reset();
  }
  return response;
}

// --- commands

std::shared_ptr<HeadlessCall> HeadlessShell::invoke(const std::string& window_label, const std::string& name,
                                                    Json args) {
  // The 0 is a placeholder id that inject() replaces, and the empty last field means that no
  // module is named.
  return inject(window_label, PageCall{"headless", 0, name, std::move(args), ""});
}

std::shared_ptr<HeadlessCall> HeadlessShell::invoke_shell(const std::string& window_label, const std::string& module,
                                                          const std::string& name, Json args) {
  return inject(window_label, PageCall{"headless", 0, name, std::move(args), module});
}

// Returns at once with a call that has no outcome; the queue must be drained before one can
// appear. The shared call object connects the caller with the page that the task creates.
std::shared_ptr<HeadlessCall> HeadlessShell::inject(const std::string& window_label, PageCall pc) {
  auto call = std::make_shared<HeadlessCall>();
  post_main([this, call, window_label, pc = std::move(pc)]() mutable {
    auto page = std::make_shared<HeadlessPage>(call, [this, window_label](std::string kind, Json detail) {
      detail["window"] = window_label;
      record(std::move(kind), std::move(detail));
    });
    auto w = find(window_label);
    if (!w) {
      // Quoted because deliver_reply() parses its text as JSON.
      page->deliver_reply(0, false, core::json::quote(no_window(window_label).message));
      return;
    }
    // Numbered when the task runs, so ids follow the order of execution, and a call to an unknown
    // window uses none up.
    pc.id = ++next_call_id_;
    // The address is read at this point, so a navigation made after the call was queued decides
    // which page the call comes from.
    dispatch_from_page(std::move(pc), w, w->current_url(), page);
  });
  return call;
}

// --- events

Status HeadlessShell::emit(const std::string& event, const Json& payload) {
  for (const auto& w : windows()) {
    // Windows showing something other than an app page are passed over without an error or a log
    // entry.
    if (!is_app_page(w->current_url())) continue;
    record("emit", Json{{"window", w->label()}, {"event", event}, {"payload", payload}});
  }
  return {};
}

// An unknown label is an error, but a known window on a foreign page succeeds without logging, as
// in emit().
Status HeadlessShell::emit_to(const std::string& window_label, const std::string& event, const Json& payload) {
  auto w = find(window_label);
  if (!w) return std::unexpected(no_window(window_label));
  if (!is_app_page(w->current_url())) return {};
  record("emit", Json{{"window", window_label}, {"event", event}, {"payload", payload}});
  return {};
}

// --- menus and tray

Status HeadlessShell::set_app_menu(const Menu& menu) {
  // Checked first, so a menu with a bad accelerator leaves no log entry.
  TRY(check_menu_accelerators(menu.items));
  record("menu", Json{{"items", menu_items_json(menu.items)}});
  return {};
}

Status HeadlessShell::set_tray(const TrayConfig& tray) {
  TRY(check_menu_accelerators(tray.menu.items));
  {
    std::lock_guard lock(mu_);
    tray_ = true;
  }
  Json image;
  if (tray.image) image = Json{{"width", tray.image->width}, {"height", tray.image->height}, {"rgba", tray.image->rgba}};
  record("tray", Json{{"id", tray.id}, {"tooltip", tray.tooltip}, {"icon", tray.icon_name}, {"image", image},
                      {"label", tray.label}, {"items", menu_items_json(tray.menu.items)}});
  return {};
}

Status HeadlessShell::remove_tray() {
  {
    std::lock_guard lock(mu_);
    // Removing a tray that is not there succeeds and logs nothing, so "tray_removed" entries stand
    // for real removals.
    if (!tray_) return {};
    tray_ = false;
  }
  record("tray_removed", Json::object());
  return {};
}

// The id is not checked against the menu set last; whatever is given reaches the handler.
void HeadlessShell::click_menu_item(const std::string& item_id) {
  post_main([this, item_id] { call_menu_handler(item_id); });
}

void HeadlessShell::click_notification_action(const std::string& notification_id, const std::string& action_id) {
  post_main([this, notification_id, action_id] { call_notification_handler(notification_id, action_id); });
}

// --- dialogs

void HeadlessShell::queue_message_answer(bool confirmed) {
  // Answers are used up first in, first out, one for each message dialog shown.
  std::lock_guard lock(mu_);
  message_answers_.push_back(confirmed);
}

// An empty value scripts a dialog that was dismissed without a choice.
void HeadlessShell::queue_folder_answer(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mu_);
  folder_answers_.push_back(std::move(folder));
}

void HeadlessShell::queue_save_answer(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(mu_);
  save_answers_.push_back(std::move(file));
}

void HeadlessShell::queue_open_answer(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(mu_);
  open_answers_.push_back(std::move(files));
}

namespace {

Json filters_json(const std::vector<FileFilter>& filters) {
  Json out = Json::array();
  for (const auto& f : filters) out.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

// Without a queued answer the dialog acts as if dismissed, and "scripted" in the log tells that
// apart from a queued empty answer. The answer is taken now rather than in the task, so answers
// match dialogs in the order they were opened.
void HeadlessShell::save_file_dialog(const SaveDialog& dialog,
                                     std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    if (!save_answers_.empty()) {
      answer = save_answers_.front();
      save_answers_.pop_front();
      scripted = true;
    }
  }
  record("save_dialog", Json{{"title", dialog.title},
                             {"default_path", dialog.default_path ? Json(dialog.default_path->string()) : Json()},
                             {"filters", filters_json(dialog.filters)},
                             {"parent", dialog.parent_label},
                             {"scripted", scripted},
                             {"file", answer ? Json(answer->string()) : Json()}});
  // Posted, so `done` does not run inside the caller's own call. An empty callback is allowed.
  post_main([done = std::move(done), answer] {
    if (done) done(answer);
  });
}

void HeadlessShell::open_file_dialog(const OpenDialog& dialog,
                                     std::function<void(std::vector<std::filesystem::path>)> done) {
  std::vector<std::filesystem::path> answer;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    if (!open_answers_.empty()) {
      answer = open_answers_.front();
      open_answers_.pop_front();
      scripted = true;
    }
  }
  // A single-choice dialog cannot give more than one.
  if (!dialog.multiple && answer.size() > 1) answer.resize(1);
  // Built after the trimming, so the log shows what the callback will get and not what was queued.
  Json files = Json::array();
  for (const auto& f : answer) files.push_back(f.string());
  record("open_dialog", Json{{"title", dialog.title},
                             {"default_path", dialog.default_path ? Json(dialog.default_path->string()) : Json()},
                             {"directory", dialog.directory},
                             {"multiple", dialog.multiple},
                             {"filters", filters_json(dialog.filters)},
                             {"parent", dialog.parent_label},
                             {"scripted", scripted},
                             {"files", files}});
  post_main([done = std::move(done), answer] {
    if (done) done(answer);
  });
}

Status HeadlessShell::set_default_window_icon(const WindowIcon& icon) {
  // Widening the first factor makes the whole product use size_t, so large sizes do not wrap in a
  // narrower type. A 16 x 16 icon needs exactly 1024 bytes; a longer buffer is refused as well. On
  // refusal the earlier icon stays.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4)
    return core::fail("a window icon needs width x height x 4 bytes of RGBA");
  {
    std::lock_guard lock(mu_);
    default_icon_ = icon;
  }
  record("default_icon", Json{{"width", icon.width}, {"height", icon.height}});
  return {};
}

std::optional<WindowIcon> HeadlessShell::default_window_icon() const {
  std::lock_guard lock(mu_);
  return default_icon_;
}

void HeadlessShell::show_message(const MessageDialog& dialog, std::function<void(bool)> done) {
  // Indexed by the dialog's kind, so the order must match that enum.
  static constexpr const char* kKinds[] = {"info", "warning", "error"};
  bool answer = false;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    if (!message_answers_.empty()) {
      // Taken from the queue even if the dialog has no cancel button. A queued false is then used
      // up, logged as scripted, and still reported as confirmed.
      answer = message_answers_.front();
      message_answers_.pop_front();
      scripted = true;
    }
  }
  // A dialog without a cancel button can only be confirmed.
  if (!dialog.cancel_label) answer = true;
  record("message_dialog", Json{{"kind", kKinds[static_cast<int>(dialog.kind)]},
                                {"title", dialog.title},
                                {"message", dialog.message},
                                {"ok_label", dialog.ok_label},
                                {"cancel_label", dialog.cancel_label ? Json(*dialog.cancel_label) : Json()},
                                {"parent", dialog.parent_label},
                                {"scripted", scripted},
                                {"confirmed", answer}});
  post_main([done = std::move(done), answer] {
    if (done) done(answer);
  });
}

// Follows the same steps as save_file_dialog(), with a queue of its own, so folder answers and
// save answers do not use each other up.
void HeadlessShell::pick_folder(const FolderDialog& dialog,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    if (!folder_answers_.empty()) {
      answer = folder_answers_.front();
      folder_answers_.pop_front();
      scripted = true;
    }
  }
  record("folder_dialog", Json{{"title", dialog.title},
                               {"start", dialog.start ? Json(dialog.start->string()) : Json()},
                               {"parent", dialog.parent_label},
                               {"scripted", scripted},
                               {"folder", answer ? Json(answer->string()) : Json()}});
  post_main([done = std::move(done), answer] {
    if (done) done(answer);
  });
}

// --- clipboard, notifications, autostart

void HeadlessShell::fail_clipboard_writes(size_t count, std::string message) {
  // Replaces what was left of an earlier setting, so a count of 0 turns the failures off. With a
  // count of 2, the next two writes fail and the third is stored.
  std::lock_guard lock(mu_);
  clipboard_failures_ = count;
  clipboard_failure_text_ = std::move(message);
}

// A failing write leaves the earlier clipboard text in place. The outcome is carried out of the
// locked block in `failure`, since record() needs mu_ free.
Status HeadlessShell::clipboard_write_text(const std::string& text) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mu_);
    if (clipboard_failures_ > 0) {
      --clipboard_failures_;
      failure = clipboard_failure_text_;
    } else {
      clipboard_ = text;
    }
  }
  if (failure) {
    record("clipboard_failed", Json{{"text", text}, {"error", *failure}});
    return core::fail(*failure);
  }
  record("clipboard", Json{{"text", text}});
  return {};
}

// No value means no such window, while an empty list means that a window exists but has had no
// script. The scripts of a destroyed window can no longer be read here.
std::optional<std::vector<std::string>> HeadlessShell::eval_log(std::string_view window_label) const {
  auto w = find(window_label);
  if (!w) return std::nullopt;
  return w->evals();
}

std::optional<std::string> HeadlessShell::window_title(std::string_view window_label) const {
  auto w = find(window_label);
  if (!w) return std::nullopt;
  return w->title();
}

std::optional<std::string> HeadlessShell::clipboard_text() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

// Nothing is remembered beyond the log entry, so click_notification_action() accepts ids that were
// not announced here.
Status HeadlessShell::notify(const Notification& notification) {
  Json actions = Json::array();
  for (const auto& [id, label] : notification.actions) actions.push_back(Json{{"id", id}, {"label", label}});
  record("notify", Json{{"id", notification.id}, {"title", notification.title}, {"body", notification.body},
                        {"actions", actions}});
  return {};
}

Result<bool> HeadlessShell::autostart_enabled() const {
  std::lock_guard lock(mu_);
  return autostart_;
}

// Only a flag in memory changes, so the setting lasts as long as this shell object.
Status HeadlessShell::set_autostart(bool enabled) {
  {
    std::lock_guard lock(mu_);
    autostart_ = enabled;
  }
  record("autostart", Json{{"enabled", enabled}});
  return {};
}

// --- shortcuts

Status HeadlessShell::register_shortcut(const std::string& accelerator, std::function<void(bool)> handler) {
  const auto acc = TRY(parse_accelerator(accelerator));
  // Keyed by the canonical form, so two spellings of one combination clash here, and either of
  // them can unregister or press it. Errors quote the caller's spelling, while the log uses the
  // canonical one.
  const auto key = acc.canonical();
  {
    std::lock_guard lock(mu_);
    if (shortcuts_.contains(key)) return core::fail(fmt::format("the shortcut {} is already registered", accelerator));
    shortcuts_[key] = std::move(handler);
  }
  record("shortcut_registered", Json{{"accelerator", key}});
  return {};
}

Status HeadlessShell::unregister_shortcut(const std::string& accelerator) {
  const auto key = TRY(parse_accelerator(accelerator)).canonical();
  {
    std::lock_guard lock(mu_);
    // Unregistering something that is not registered succeeds without a log entry; text that does
    // not parse is still an error.
    if (shortcuts_.erase(key) == 0) return {};
  }
  record("shortcut_unregistered", Json{{"accelerator", key}});
  return {};
}

Status HeadlessShell::unregister_all_shortcuts() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    // Collected before the clear, because the entries can be logged only after mu_ is released.
    for (const auto& [k, _] : shortcuts_) keys.push_back(k);
    shortcuts_.clear();
  }
  for (const auto& k : keys) record("shortcut_unregistered", Json{{"accelerator", k}});
  return {};
}

// An unknown shortcut fails at once, but the handler runs later from the queue, so success means
// that the press was queued.
Status HeadlessShell::press_shortcut(const std::string& accelerator, bool pressed) {
  const auto key = TRY(parse_accelerator(accelerator)).canonical();
  {
    std::lock_guard lock(mu_);
    if (!shortcuts_.contains(key)) return core::fail(fmt::format("the shortcut {} is not registered", accelerator));
  }
  post_main([this, key, pressed] {
    std::function<void(bool)> handler;
    {
      std::lock_guard lock(mu_);
      // Looked up again because the shortcut may have been unregistered between the press and this
      // task; the press is then dropped.
      auto it = shortcuts_.find(key);
      if (it == shortcuts_.end()) return;
      // A copy, so a handler may unregister its own shortcut while it is running.
      handler = it->second;
    }
    if (handler) handler(pressed);
  });
  return {};
}

void HeadlessShell::activate() {
  // Showing windows come forward; hidden ones stay hidden.
  Json presented = Json::array();
  // A window destroyed since the list was copied gives an error here, which counts as not showing.
  for (const auto& w : windows())
    if (w->is_visible().value_or(false)) presented.push_back(w->label());
  record("activate", Json{{"presented", presented}});
  // As the real shell's: each one is presented later, from the main loop, in turn.
  post_main([this] {
    // Visibility is read afresh when the task runs, so a window hidden since activate() is named
    // under "presented" yet gets no "present" entry.
    for (const auto& w : windows())
      if (w->is_visible().value_or(false)) record("window_op", Json{{"op", "present"}, {"window", w->label()}});
  });
}

}  // namespace shell

namespace shell {

std::vector<MonitorInfo> HeadlessShell::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

// Replaces the whole list. The scale applies to the state() of existing windows too, since they
// read it from the shell on request.
void HeadlessShell::set_monitors(std::vector<MonitorInfo> monitors, double window_scale) {
  {
    std::lock_guard lock(mu_);
    monitors_ = std::move(monitors);
  }
  window_scale_ = window_scale;
}

}  // namespace shell
