// The GTK backend's application side: facilities, the main loop and the
// hand-off of work to it, exit and relaunch, events, notifications.
#include <libnotify/notify.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/thread.h"
#include "gtk_backend.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/log_backend.h"
#include "shell/page_scripts.h"
#include "shell/process.h"

namespace shell {

// Defined with each backend rather than in the portable library, so that the
// program's reference to it picks the backend it was linked with.
std::shared_ptr<Backend> default_backend() { return std::make_shared<gtk::GtkBackend>(); }
// The no-argument constructor builds on whichever backend default_backend() returns, which in this
// build is a fresh GtkBackend.
Builder::Builder() : Builder(default_backend()) {}

namespace gtk {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

namespace {

constexpr std::string_view TARGET = "shell";

// This runs as a GLib idle callback. It takes back ownership of the heap-allocated function that
// post_task handed to g_idle_add, runs the function once and deletes it on return. Returning
// G_SOURCE_REMOVE ensures GLib never calls it again with the freed pointer.
gboolean run_task(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

}  // namespace

// The constructing thread counts as the main thread until start() records the thread that actually
// starts GTK.
GtkBackend::GtkBackend() : main_thread_(std::this_thread::get_id()) {}

void GtkBackend::require_main_thread(std::source_location caller) const {
  if (on_main_thread()) return;
  kestrune::log::error(TARGET, "{} called off the main thread", caller.function_name());
  // Flushing every stdio stream before the abort ensures that the error record just written is not
  // lost in a buffer.
  std::fflush(nullptr);
  std::abort();
}

GtkBackend::~GtkBackend() = default;

// ---- Facilities ------------------------------------------------------------------

Status GtkBackend::install_logging() {
  // The file stays null when there is no log path or the file cannot be opened, and the log
  // backend is installed with that null file. The problem is then only warned about, after
  // installation, so that the warning itself has somewhere to go.
  std::shared_ptr<LogFile> file;
  std::string problem;
  if (auto path = default_log_file(context().config.identity)) {
    auto opened = open_log_file(*path);
    if (opened) file = *opened;
    else problem = opened.error();
  } else {
    problem = "no home directory";
  }
  install_log_backend(std::move(file));
  route_library_logs();
  // Losing the file is no reason not to start; standard output still works.
  if (!problem.empty()) kestrune::log::warn(TARGET, "log file unavailable: {}", problem);
  return kestrune::ok();
}

Status GtkBackend::install_notifications() {
  // libnotify keeps one initialisation per process. Checking notify_is_initted first makes a
  // repeated install a success without a second init, and the runtime flag is set only once
  // libnotify is ready.
  if (!notify_is_initted() && !notify_init(context().package_info.name.c_str()))
    return fail("notifications: cannot initialise libnotify");
  runtime.notifications = true;
  return kestrune::ok();
}

// There is nothing to install here, so this always succeeds.
Status GtkBackend::install_updater() { return kestrune::ok(); }

Status GtkBackend::install_single_instance(SecondInstanceCallback callback) {
  std::vector<std::string> args = current_arguments();
  std::error_code ec;
  // If the working directory cannot be read, current_path(ec) yields an empty path, and the
  // handoff then carries an empty cwd instead of throwing.
  Handoff mine{.cwd = std::filesystem::current_path(ec).string(), .args = args};
  auto self = std::static_pointer_cast<GtkBackend>(shared_from_this());
  std::weak_ptr<GtkBackend> weak = self;
  const std::string& identifier = context().config.identity.identifier;
  auto own = own_single_instance_socket(identifier);
  if (!own) kestrune::log::warn(TARGET, "no single-instance socket of this user's own: {}", own.error());
  guard_ = SingleInstanceGuard::acquire(single_instance_socket(identifier), own.value_or(std::filesystem::path()), mine,
                                        [weak, callback = std::move(callback)](const Handoff& handoff) {
                                          // The listener holds only a weak reference. A handoff
                                          // that arrives after the backend is gone is dropped, as
                                          // is one that arrives when no callback was given.
                                          auto backend = weak.lock();
                                          if (backend && callback) callback(backend->app(), handoff.args, handoff.cwd);
                                        });
  // A busy instance of ours is still the one instance: starting a second
  // beside it would take its engine's port.
  if (guard_->outcome() == SingleInstanceGuard::Outcome::HandedOver ||
      guard_->outcome() == SingleInstanceGuard::Outcome::Busy) {
    kestrune::end_process(0);
  }
  return kestrune::ok();
}

Status GtkBackend::start() {
  // Whichever thread calls start() becomes the main thread that require_main_thread checks
  // against, replacing the one recorded by the constructor.
  main_thread_ = std::this_thread::get_id();
  if (auto exe = current_executable()) executable_ = *exe;
  arguments_ = current_arguments();
  // gtk_init_check returns false instead of exiting when no display can be opened, which lets
  // start() report the problem as a failure.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  register_scheme();
  // One window on one local application: nothing is revisited from a
  // cache, so WebKit keeps none, in memory or on disk.
  webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return kestrune::ok();
}

int GtkBackend::run_loop() {
  require_main_thread();
  // The setup hook runs once the loop runs, as the first thing it does.
  (void)post_task([this] {
    if (auto status = run_setup(); !status) {
      kestrune::log::error(TARGET, "{}", status.error());
      std::fprintf(stderr, "error while running the application: %s\n", status.error().c_str());
      // stopping_ is set before the guard is reset and the process ends. This makes any thread
      // waiting in on_main, or posting, give up instead of waiting on a loop that will never
      // answer.
      stopping_.store(true, std::memory_order_release);
      guard_.reset();  // removes the socket file
      kestrune::end_process(1);
    }
  });
  gtk_main();
  // stopping_ is set before the Exit event, so a handler of that event that posts work gets a
  // failure instead of a task that never runs.
  stopping_.store(true, std::memory_order_release);
  fire_run_event(RunEvent{.kind = RunEventKind::Exit, .code = exit_code_});
  // Ends the listener and removes the socket file.
  guard_.reset();
  return exit_code_;
}

// ---- Application -----------------------------------------------------------------

Status GtkBackend::post_task(std::function<void()> task) {
  // Once the loop is ending, posting fails. Otherwise the heap copy of the task is owned by the
  // idle source until run_task runs and deletes it.
  if (stopping_.load(std::memory_order_acquire)) return fail("event loop is not running");
  g_idle_add(run_task, new std::function<void()>(std::move(task)));
  return kestrune::ok();
}

Status GtkBackend::post(std::function<void()> task) {
  // On the main thread the task runs synchronously, before post returns, and is not queued behind
  // earlier idle tasks.
  if (on_main_thread()) {
    task();
    return kestrune::ok();
  }
  return post_task(std::move(task));
}

void GtkBackend::end_loop(int code) {
  require_main_thread();
  // Only the first request counts. For example, exit(3) followed by exit(5) ends the loop with
  // code 3 and fires a single ExitRequested event. gtk_main_quit is called only when gtk_main is
  // running.
  if (exiting_ || stopping_.load(std::memory_order_acquire)) return;
  exiting_ = true;
  exit_code_ = code;
  fire_run_event(RunEvent{.kind = RunEventKind::ExitRequested, .code = code});
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::quit_from_menu() {
  require_main_thread();
  // This shares end_loop's guard and exit flag but fires no ExitRequested event, so the exit
  // cannot be intercepted.
  if (exiting_ || stopping_.load(std::memory_order_acquire)) return;
  exiting_ = true;
  exit_code_ = 0;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::exit(int code) {
  (void)post([this, code] { end_loop(code); });
}

void GtkBackend::relaunch() {
  stopping_.store(true, std::memory_order_release);
  // The new instance must find nobody listening, and take the file over.
  if (guard_) guard_->close_listener();
  std::vector<std::string> args;
  // argv[0] is dropped because spawn_detached takes the executable separately. For example,
  // {"app", "--x"} becomes {"--x"}.
  if (arguments_.size() > 1) args.assign(arguments_.begin() + 1, arguments_.end());
  if (auto started = spawn_detached(executable_, args); !started)
    kestrune::log::error(TARGET, "relaunch failed: {}", started.error());
  // The process ends whether or not the new instance started. A failed spawn is only logged.
  kestrune::end_process(0);
}

Status GtkBackend::emit(std::string_view event, const kestrune::json::Value& payload) {
  // The name is copied because the string_view may not outlive the call when the work is posted to
  // another thread.
  std::string name(event);
  std::string script = event_dispatch_script(event, payload);
  return post([this, name = std::move(name), script = std::move(script)] {
    // The listener lookup and the window lookup both happen on the main thread. A label whose
    // window has since been destroyed is skipped.
    for (const std::string& label : runtime.listeners.listening(name)) {
      if (WindowEntry* entry = find_window(label))
        webkit_web_view_evaluate_javascript(entry->webview, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
  });
}

Result<std::filesystem::path> GtkBackend::resource_dir() {
  // executable_ is empty before start() runs, or if current_executable failed during start().
  if (executable_.empty()) return fail("resource dir: the executable's path is unknown");
  return executable_.parent_path();
}

Status GtkBackend::notify(const std::string& title, const std::string& body) {
  return on_main([&]() -> Status {
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (shown) return kestrune::ok();
    // If show fails without setting a GError, a fixed text stands in for the message.
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("notify: {}", message);
  });
}

// ---- Library log records ------------------------------------------------------------

namespace {

GLogWriterOutput write_library_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string target = "glib";
  const char* domain = nullptr;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    const char* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    // A negative field length means the value is NUL-terminated. Otherwise exactly that many bytes
    // are taken.
    std::string_view text = fields[i].length < 0 ? std::string_view(value)
                                                 : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") {
      domain = value;
      // The target defaults to "glib" when a record carries no GLIB_DOMAIN field. A null domain is
      // also what g_log_writer_default_would_drop receives in that case.
      target = text;
    } else if (key == "MESSAGE") {
      message = text;
    }
  }
  // GLib's own rules (G_MESSAGES_DEBUG) decide which debug and info records
  // exist at all.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  // Debug is the fallback level, used for G_LOG_LEVEL_DEBUG and any other flags not matched below.
  // The tests run from most to least severe, so a record flagged both WARNING and INFO maps to
  // Warn.
  kestrune::log::Level facade_level = kestrune::log::Level::Debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) facade_level = kestrune::log::Level::Error;
  else if (level & G_LOG_LEVEL_WARNING) facade_level = kestrune::log::Level::Warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) facade_level = kestrune::log::Level::Info;
  kestrune::log::write(facade_level, target, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_logs() {
  // GLib accepts one writer per process.
  static std::once_flag once;
  // Because of call_once, repeated install_logging calls install the writer only once.
  std::call_once(once, [] { g_log_set_writer_func(write_library_record, nullptr, nullptr); });
}

}  // namespace gtk
}  // namespace shell
