#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/paths.h"
#include "core/thread_names.h"
#include "shell/autostart.h"
#include "shell/dialog_texts.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/origin.h"
#include "shell/page_script.h"

namespace shell {

bool choose_web_renderer(const std::filesystem::path& dri_dir) {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec))
    if (entry.path().filename().string().starts_with("renderD")) return false;
  return ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) == 0;
}

Result<std::unique_ptr<Shell>> create_gtk_shell() {
  auto shell = TRY(GtkShell::create());
  return std::unique_ptr<Shell>(std::move(shell));
}

Result<std::unique_ptr<GtkShell>> GtkShell::create() {
  if (!gtk_init_check(nullptr, nullptr)) return core::fail("no display is available for the desktop shell");
  return std::unique_ptr<GtkShell>(new GtkShell());
}

namespace {

// The web view keeps its storage inside the application's own folders (not in a folder named after
// the executable): data below the application data directory, cache below the user cache folder.
// The pages load only the program's own schemes and its loopback media address, never a remote
// address: no proxy of the system's (libproxy obeys http_proxy even for 127.0.0.1) stands between.
WebKitWebContext* new_web_context() {
  auto data = core::paths::app_data_dir();
  WebKitWebContext* context = nullptr;
  if (!data) {
    context = webkit_web_context_new();
  } else {
    const std::string base = (*data / "webview").string();
    const std::string cache =
        (std::filesystem::path(g_get_user_cache_dir()) / core::paths::kBundleIdentifier / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  return context;
}

}  // namespace

GtkShell::GtkShell() : queue_(std::make_shared<MainQueue>(std::this_thread::get_id())) {
  context_ = new_web_context();
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), this);
}

GtkShell::~GtkShell() {
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  if (deferred_loads_source_ != 0) g_source_remove(deferred_loads_source_);
  for (const auto& w : windows()) (void)w->close();
  queue_->close();
  unregister_all_shortcuts_now();
  if (tray_check_source_ != 0) g_source_remove(tray_check_source_);
  if (tray_ != nullptr) g_object_unref(tray_);
  if (context_ != nullptr) g_object_unref(context_);
  set_quit_signal_handler(nullptr);
  drop_handlers();
}

// --- main loop

namespace {

struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (task->fn) task->fn();
  task->fn = nullptr;
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void GtkShell::post_main(std::function<void()> task) { queue_->post(std::move(task)); }

// --- termination signals

namespace {

// Process-wide, since the signals are watched before any shell exists. Main thread only: the
// signal sources dispatch on the default main context, which the main thread runs.
struct QuitSignals {
  std::mutex mu;
  bool watching = false;
  bool pending = false;  // a signal came while no handler was installed, or while held
  bool held = false;     // run_beside_page_loads() is waiting: requests wait for its end
  std::function<void()> handler;
};

QuitSignals& quit_signals() {
  static QuitSignals* signals = new QuitSignals();  // never destroyed: a late signal may still come
  return *signals;
}

// Runs the installed handler, or keeps the request for the next one.
void deliver_quit_request() {
  QuitSignals& q = quit_signals();
  std::function<void()> handler;
  {
    std::lock_guard lock(q.mu);
    if (!q.handler || q.held) {
      q.pending = true;
      return;
    }
    q.pending = false;
    handler = q.handler;
  }
  handler();
}

gboolean on_quit_signal(gpointer) {
  deliver_quit_request();
  return G_SOURCE_CONTINUE;
}

// A request kept for later reaches the handler once the main loop runs again.
void redeliver_pending_quit_request() {
  g_idle_add(
      [](gpointer) -> gboolean {
        deliver_quit_request();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void hold_quit_requests(bool held) {
  QuitSignals& q = quit_signals();
  bool deliver = false;
  {
    std::lock_guard lock(q.mu);
    q.held = held;
    deliver = !held && q.handler && q.pending;
  }
  if (deliver) redeliver_pending_quit_request();
}

}  // namespace

void watch_quit_signals() {
  QuitSignals& q = quit_signals();
  std::lock_guard lock(q.mu);
  if (q.watching) return;
  q.watching = true;
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
}

void GtkShell::set_quit_signal_handler(std::function<void()> handler) {
  QuitSignals& q = quit_signals();
  bool deliver = false;
  {
    std::lock_guard lock(q.mu);
    q.handler = std::move(handler);
    deliver = q.handler && q.pending && !q.held;
  }
  // A request that came before the handler: handed over once the main loop runs.
  if (deliver) redeliver_pending_quit_request();
}

void GtkShell::run_beside_page_loads(const std::function<void()>& work) {
  if (!on_main_thread() || holding_) {
    work();
    return;
  }
  holding_ = true;
  queue_->hold();
  hold_quit_requests(true);
  std::atomic<bool> done{false};
  std::exception_ptr thrown;
  {
    std::jthread worker([&] {
      core::set_current_thread_name("startup-beside-pages");
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
      done.store(true);
      g_main_context_wakeup(nullptr);
    });
    // The web processes' messages, the pages' requests and the windows' own events go on.
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  }
  holding_ = false;
  queue_->resume();
  hold_quit_requests(false);
  if (thrown) std::rethrow_exception(thrown);
}

Result<int> GtkShell::run(std::vector<WindowConfig> initial_windows, std::function<Status()> on_ready) {
  if (!on_main_thread()) return core::fail("the desktop shell must run on the thread that created it");
  {
    std::lock_guard lock(mu_);
    if (loop_running_ || ended_) return core::fail("the desktop shell has already run");
    loop_running_ = true;
  }
  watch_quit_signals();
  // Without a handler of the program's own, a termination signal ends the loop with status 0.
  if (!quit_handler_installed_) set_quit_signal_handler([this] { quit(0); });
  auto finish = [&](Result<int> result) {
    // A signal from now on finds no handler: the exit path that follows is not cut short.
    set_quit_signal_handler(nullptr);
    {
      std::lock_guard lock(mu_);
      loop_running_ = false;
      ended_ = true;
    }
    // Tasks still queued are dropped, which answers the replies they held.
    queue_->close();
    return result;
  };

  if (auto started = open_initial_windows(initial_windows, on_ready); !started)
    return finish(std::unexpected(started.error()));
  bool quit_already = false;
  {
    std::lock_guard lock(mu_);
    quit_already = exit_code_.has_value();
  }
  if (!quit_already) gtk_main();
  std::optional<int> code;
  {
    std::lock_guard lock(mu_);
    code = exit_code_;
  }
  return finish(code.value_or(0));
}

void GtkShell::quit(int exit_code) {
  {
    std::lock_guard lock(mu_);
    if (exit_code_) return;
    exit_code_ = exit_code;
  }
  // gtk_main_quit must run on the main thread; a quit before gtk_main() starts is seen by run().
  auto stop = [] {
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  if (on_main_thread()) {
    stop();
    return;
  }
  std::lock_guard lock(mu_);
  if (ended_) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, run_task, new Task{stop}, free_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// --- handlers

void GtkShell::set_quit_request_handler(std::function<void()> handler) {
  quit_handler_installed_ = static_cast<bool>(handler);
  set_quit_signal_handler(std::move(handler));
}

void GtkShell::on_theme(GObject*, GParamSpec*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  for (const auto& w : shell->windows()) {
    static_cast<GtkWin&>(*w).follow_theme();
    WindowEvent event{WindowEventKind::ThemeChanged};
    shell->window_event(static_cast<GtkWin&>(*w), event);
  }
}

void GtkShell::window_event(GtkWin& w, WindowEvent& event) {
  call_window_event_handler(w, event);
}

void GtkShell::webview_terminated(GtkWin& w) {
  if (holding_) {
    queue_->post([this, window = w.weak_from_this()] {
      if (auto held = window.lock(); held && !held->destroyed()) webview_terminated(*held);
    });
    return;
  }
  call_terminated_handler(w);
}

void GtkShell::menu_activated(const std::string& item_id) {
  call_menu_handler(item_id);
}

// --- schemes

void GtkShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  {
    std::lock_guard lock(mu_);
    const bool fresh = !schemes_.contains(scheme);
    schemes_[scheme] = std::move(handler);
    if (!fresh) return;
  }
  call_main<Status>([this, scheme]() -> Status {
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_scheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return {};
  });
}

void GtkShell::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  SchemeHandler handler;
  {
    std::lock_guard lock(shell->mu_);
    auto it = shell->schemes_.find(webkit_uri_scheme_request_get_scheme(request));
    if (it != shell->schemes_.end()) handler = it->second;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  if (!handler || path == nullptr) {
    g_free(path);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "bad request");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  req.path = path[0] == '/' ? path : std::string("/") + path;
  g_free(path);
  if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* range = soup_message_headers_get_one(asked, "Range")) req.range = range;

  SchemeResponse resp = handler(req);
  // A HEAD request is answered with the headers alone.
  if (req.method == "HEAD") {
    resp.body.clear();
    resp.file.reset();
  }
  // A file body is read by the web view as it goes (a player starts at once); the stream owns a
  // duplicate of the descriptor, which shares the offset the handler set.
  const int streamed = resp.file ? ::fcntl(*resp.file, F_DUPFD_CLOEXEC, 0) : -1;
  if (resp.file && streamed < 0) resp.body = response_bytes(resp);
  GBytes* bytes = streamed >= 0 ? g_bytes_new(nullptr, 0) : g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = streamed >= 0 ? g_unix_input_stream_new(streamed, TRUE) : g_memory_input_stream_new_from_bytes(bytes);
  const gint64 length = static_cast<gint64>(streamed >= 0 ? resp.file_length : resp.body.size());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, resp.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resp.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- events to pages

Status GtkShell::emit(const std::string& event, const Json& payload) {
  const auto script = event_script(event, core::json::write_compact(payload));
  for (const auto& w : windows()) {
    if (is_app_page(w->current_url())) (void)w->eval(script);
  }
  return {};
}

Status GtkShell::emit_to(const std::string& window_label, const std::string& event, const Json& payload) {
  auto w = find(window_label);
  if (!w) return core::fail(fmt::format("no window labelled {}", window_label));
  if (!is_app_page(w->current_url())) return {};
  return w->eval(event_script(event, core::json::write_compact(payload)));
}

// --- dialogs

GtkWindow* GtkShell::parent_for(const std::string& label) const {
  if (label.empty()) return nullptr;
  auto w = find(label);
  if (!w || w->destroyed()) return nullptr;
  return w->gtk_window();
}

namespace {

bool read_confirmed(GtkDialog*, gint response) { return response == GTK_RESPONSE_OK; }

std::optional<std::filesystem::path> read_folder(GtkDialog* dialog, gint response) {
  std::optional<std::filesystem::path> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) folder = std::filesystem::path(name);
    g_free(name);
  }
  return folder;
}

std::vector<std::filesystem::path> read_files(GtkDialog* dialog, gint response) {
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) chosen.emplace_back(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
  }
  return chosen;
}

// The person's documents folder, or their home folder where the desktop names none.
std::filesystem::path documents_folder() {
  std::error_code ec;
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && std::filesystem::is_directory(docs, ec))
    return docs;
  return g_get_home_dir();
}

// The answer of a dialog, read before the dialog goes and handed on after it has gone.
template <class T, T (*Read)(GtkDialog*, gint)>
struct DialogDone {
  std::function<void(T)> done;

  static void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* d = static_cast<DialogDone*>(data);
    auto done = std::move(d->done);
    delete d;
    T answer = Read(dialog, response);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(std::move(answer));
  }
};

using MessageDone = DialogDone<bool, read_confirmed>;
using FolderDone = DialogDone<std::optional<std::filesystem::path>, read_folder>;
using FilesDone = DialogDone<std::vector<std::filesystem::path>, read_files>;

// Every file the program saves is written as a new file and an existing one is refused, so the
// dialog never offers to replace one: a taken name is said and the dialog stays open for another.
GtkFileChooserConfirmation refuse_existing(GtkFileChooser* chooser, gpointer) {
  char* chosen = gtk_file_chooser_get_filename(chooser);
  const std::string name = chosen ? std::filesystem::path(chosen).filename().string() : std::string();
  g_free(chosen);
  const DialogTexts texts = dialog_texts();
  GtkWidget* said = gtk_message_dialog_new(GTK_WINDOW(chooser), static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
                                           GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", name_taken_text(texts, name).c_str());
  gtk_dialog_add_button(GTK_DIALOG(said), texts.ok.c_str(), GTK_RESPONSE_OK);
  g_signal_connect(said, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(said);
  return GTK_FILE_CHOOSER_CONFIRMATION_SELECT_AGAIN;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

}  // namespace

void GtkShell::show_message(const MessageDialog& dialog, std::function<void(bool)> done) {
  post_main([this, dialog, done = std::move(done)]() mutable {
    static constexpr GtkMessageType kTypes[] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_ERROR};
    GtkWindow* parent = parent_for(dialog.parent_label);
    GtkWidget* d = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
                                          kTypes[static_cast<int>(dialog.kind)], GTK_BUTTONS_NONE, "%s",
                                          dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
    if (dialog.cancel_label) gtk_dialog_add_button(GTK_DIALOG(d), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    g_signal_connect(d, "response", G_CALLBACK(&MessageDone::on_response), new MessageDone{std::move(done)});
    gtk_widget_show_all(d);
  });
}

void GtkShell::pick_folder(const FolderDialog& dialog,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  post_main([this, dialog, done = std::move(done)]() mutable {
    const DialogTexts texts = dialog_texts();
    GtkWidget* d = gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_for(dialog.parent_label),
                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, texts.cancel.c_str(), GTK_RESPONSE_CANCEL,
                                               texts.select.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    if (dialog.start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dialog.start->c_str());
    g_signal_connect(d, "response", G_CALLBACK(&FolderDone::on_response), new FolderDone{std::move(done)});
    gtk_widget_show_all(d);
  });
}

void GtkShell::save_file_dialog(const SaveDialog& dialog,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  post_main([this, dialog, done = std::move(done)]() mutable {
    const DialogTexts texts = dialog_texts();
    GtkWidget* d = gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_for(dialog.parent_label),
                                               GTK_FILE_CHOOSER_ACTION_SAVE, texts.cancel.c_str(), GTK_RESPONSE_CANCEL,
                                               texts.save.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    g_signal_connect(d, "confirm-overwrite", G_CALLBACK(refuse_existing), nullptr);
    const bool own_folder = dialog.default_path && dialog.default_path->is_absolute() && dialog.default_path->has_parent_path();
    if (own_folder) {
      gtk_file_chooser_set_current_folder(chooser, dialog.default_path->parent_path().c_str());
    } else {
      // Never the program's working folder: where the last save went, else the person's documents.
      gtk_file_chooser_set_current_folder(chooser, (last_save_folder_ ? *last_save_folder_ : documents_folder()).c_str());
    }
    if (dialog.default_path && dialog.default_path->has_filename())
      gtk_file_chooser_set_current_name(chooser, dialog.default_path->filename().c_str());
    add_filters(chooser, dialog.filters);
    // The folder dialog's answer has the same shape: the one chosen path, or nothing.
    auto remembered = [this, done = std::move(done)](std::optional<std::filesystem::path> chosen) {
      if (chosen && chosen->has_parent_path()) last_save_folder_ = chosen->parent_path();
      if (done) done(std::move(chosen));
    };
    g_signal_connect(d, "response", G_CALLBACK(&FolderDone::on_response), new FolderDone{std::move(remembered)});
    gtk_widget_show_all(d);
  });
}

void GtkShell::open_file_dialog(const OpenDialog& dialog,
                                std::function<void(std::vector<std::filesystem::path>)> done) {
  post_main([this, dialog, done = std::move(done)]() mutable {
    const auto action = dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const DialogTexts texts = dialog_texts();
    GtkWidget* d = gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_for(dialog.parent_label), action,
                                               texts.cancel.c_str(), GTK_RESPONSE_CANCEL, texts.open.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
    if (dialog.default_path && dialog.default_path->is_absolute())
      gtk_file_chooser_set_current_folder(chooser, dialog.default_path->c_str());
    if (!dialog.directory) add_filters(chooser, dialog.filters);
    g_signal_connect(d, "response", G_CALLBACK(&FilesDone::on_response), new FilesDone{std::move(done)});
    gtk_widget_show_all(d);
  });
}

Status GtkShell::set_default_window_icon(const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4)
    return core::fail("a window icon needs width x height x 4 bytes of RGBA");
  {
    std::lock_guard lock(mu_);
    default_icon_ = icon;
  }
  return call_main<Status>([icon]() -> Status {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) return core::fail("the window icon could not be made");
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    return {};
  });
}

std::optional<WindowIcon> GtkShell::default_window_icon() const {
  std::lock_guard lock(mu_);
  return default_icon_;
}

// --- clipboard, autostart, activation

Status GtkShell::clipboard_write_text(const std::string& text) {
  return call_main<Status>([text]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands the text to a clipboard manager, if one runs, so it outlives us.
    gtk_clipboard_store(clipboard);
    return {};
  });
}

Result<bool> GtkShell::autostart_enabled() const {
  const auto dir = TRY(autostart::autostart_dir());
  return autostart::enabled(dir);
}

Status GtkShell::set_autostart(bool enabled) {
  const auto dir = TRY(autostart::autostart_dir());
  const auto exe = TRY(autostart::self_executable());
  return autostart::set_enabled(dir, enabled, exe);
}

std::vector<MonitorInfo> GtkShell::monitors() const {
  auto listed = queue_->call<Result<std::vector<MonitorInfo>>>([]() -> Result<std::vector<MonitorInfo>> {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle f{}, w{};
      gdk_monitor_get_geometry(m, &f);
      gdk_monitor_get_workarea(m, &w);
      out.push_back({double(gdk_monitor_get_scale_factor(m)), f.x, f.y, f.width, f.height, w.x, w.y, w.width, w.height});
    }
    return out;
  });
  return listed ? *listed : std::vector<MonitorInfo>{};
}

void GtkShell::activate() {
  post_main([] {
    // Every showing top-level window, our dialogs too; parents before the dialogs that sit on them.
    // A plug (the status icon's window when the indicator falls back to one) belongs inside a tray:
    // presented, it would map on the desktop as a window of its own, titled as ours. By name: the
    // toolkit's X11 header would bring Xlib's macros into this file.
    const GType plug = g_type_from_name("GtkPlug");
    std::vector<GtkWindow*> parents, dialogs;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t != nullptr; t = t->next) {
      GtkWindow* w = GTK_WINDOW(t->data);
      if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
      if (plug != 0 && G_TYPE_CHECK_INSTANCE_TYPE(w, plug)) continue;
      (gtk_window_get_transient_for(w) != nullptr ? dialogs : parents).push_back(w);
    }
    g_list_free(toplevels);
    for (GtkWindow* w : parents) gtk_window_present(w);
    for (GtkWindow* w : dialogs) gtk_window_present(w);
  });
}

}  // namespace shell
