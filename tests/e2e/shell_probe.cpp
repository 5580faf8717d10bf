// A small program built on the shell, driven by shell_e2e.py under Xvfb.
//
//   shell_probe PORT FRAME_PORT
//
// It opens the launcher page from the embedded assets in the window "main"
// and http://127.0.0.1:PORT/remote.html in the window "remote", a page of
// FRAME_PORT that has no grants in the window "foreign", adds a tray
// icon, answers a few test commands and reports everything it sees as lines
// "E2E <what> <json>" on standard output. Pages report their own findings
// through the command `test_report`. FRAME_PORT serves the iframe of another
// origin that both pages embed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "build_constants.h"
#include "context/context.h"
#include "shell/backend.h"
#include "shell/builder.h"
#include "shell/context.h"

namespace {
namespace json = kestrune::json;

// Serializes report lines: they come from the main thread's callbacks and from the worker thread
// started in setup, and the lock keeps two lines from interleaving on standard output.
std::mutex out_mutex;  // one report line at a time

// Builds the whole line first, then writes it with one fwrite and flushes at once, since standard
// output to a pipe is block-buffered and the driving script reads lines as they arrive; detail
// defaults to an empty object, so a bare report prints "E2E what {}".
void report(std::string_view what, const json::Value& detail = json::Value::object()) {
  std::lock_guard lock(out_mutex);
  std::string line = fmt::format("E2E {} {}\n", what, json::to_compact(detail));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Gives the suffix of the "window-..." report for each event kind; "?" comes back only for a value
// outside the listed enumerators.
std::string_view kind_name(shell::WindowEventKind kind) {
  switch (kind) {
    case shell::WindowEventKind::Resized: return "resized";
    case shell::WindowEventKind::Moved: return "moved";
    case shell::WindowEventKind::CloseRequested: return "close-requested";
    case shell::WindowEventKind::Focused: return "focused";
    case shell::WindowEventKind::Destroyed: return "destroyed";
    case shell::WindowEventKind::ScaleFactorChanged: return "scale-factor";
  }
  return "?";
}

// The launcher's context with its own socket name and the test commands
// granted: `test_echo` and `test_report` to local pages and to
// http://127.0.0.1:PORT; `launcher_status` stays local only.
shell::Context probe_context(const std::string& port) {
  shell::Context context = kestrune::context::generate_context(kestrune::build::CONSTANTS).value();
  context.config.identity.identifier = "com.kestrune.shell-e2e";
  // The shell's manifests and the app's, plus an "e2e" manifest whose default set holds both test
  // permissions, so naming "e2e:default" in a grant set allows test_echo and test_report together.
  std::vector<shell::PermissionManifest> manifests = shell::shell_manifests();
  manifests.push_back(kestrune::context::app_manifest());
  manifests.push_back(shell::PermissionManifest{
      .name = "e2e",
      .permissions = {{.identifier = "allow-test-echo", .allow = {"test_echo"}, .deny = {}},
                      {.identifier = "allow-test-report", .allow = {"test_report"}, .deny = {}}},
      .default_set = std::vector<std::string>{"allow-test-echo", "allow-test-report"},
  });
  // The launcher's own grant sets are kept, so launcher_status keeps whatever those grant;
  // e2e-local adds the test commands to local pages in every window ("*").
  std::vector<shell::GrantSet> sets = kestrune::context::grant_sets();
  sets.push_back({.identifier = "e2e-local",
                  .kind = shell::PageKind::Local,
                  .remote_urls = {},
                  .windows = {"*"},
                  .permissions = {"e2e:default"}});
  sets.push_back({.identifier = "e2e-remote",
                  .kind = shell::PageKind::Remote,
                  .remote_urls = {"http://127.0.0.1:" + port},
                  .windows = {"*"},
                  .permissions = {"shell:default", "shell:window:allow-start-dragging",
                                  "shell:webview:allow-set-webview-zoom", "notification:default", "e2e:default"}});
  // Resolves manifests and grant sets together into the access list the built app checks
  // invocations against.
  context.acl = shell::resolve(std::move(manifests), sets).value();
  return context;
}

// Shapes a launcher status as the pages read it: phase is always "downloading" and detail null.
// seq tells the reply apart from events: 1 for the launcher_status reply, 2 and up for the emitted
// events, which is what local_invoke and local_event in the local probe check.
json::Value status_snapshot(int seq, std::string message, double progress) {
  json::Value status = json::Value::object();
  status["seq"] = seq;
  status["phase"] = "downloading";
  status["message"] = std::move(message);
  status["progress"] = progress;
  status["detail"] = nullptr;
  return status;
}

// Evaluated in the launcher page once it has loaded: the page itself only
// calls launcher_status and listens to launcher://status, so the probe adds
// the findings the test needs, an iframe of another origin, and one that
// tries a download and a frame-bust.
std::string local_probe(const std::string& frame_port) {
  // Doubled braces are literal JavaScript braces for fmt; {0} is frame_port, used in both iframe
  // URLs. local_stayed compares location.href after 4 s with its value at start, so it reads false
  // if the hostile frame managed to navigate the top page.
  return fmt::format(R"js((function () {{
  var invoke = window.__SHELL__.core.invoke;
  function report(name, ok, detail) {{ return invoke('test_report', {{ name: name, ok: ok, detail: detail }}); }}
  report('local_has_bridge', typeof window.__SHELL__.event.listen === 'function', location.href);
  invoke('launcher_status').then(function (status) {{
    report('local_invoke', status.seq === 1 && status.message === 'Status from the test command', status);
  }}, function (err) {{ report('local_invoke', false, String(err)); }});
  window.__SHELL__.event.listen('launcher://status', function (event) {{
    if (event.payload && event.payload.seq >= 2) report('local_event', event.event === 'launcher://status', event.payload);
  }});
  window.addEventListener('message', function (e) {{ report('local_iframe', e.data && e.data.isolated === true, e.data); }});
  var frame = document.createElement('iframe');
  frame.src = 'http://127.0.0.1:{0}/frame.html';
  frame.style.cssText = 'position:fixed;width:1px;height:1px;opacity:0;border:0';
  document.body.appendChild(frame);
  var start = location.href;
  var hostile = document.createElement('iframe');
  hostile.src = 'http://127.0.0.1:{0}/hostile.html';
  hostile.style.cssText = frame.style.cssText;
  document.body.appendChild(hostile);
  setTimeout(function () {{ report('local_stayed', location.href === start, location.href); }}, 4000);
}})();)js",
                     frame_port);
}

}  // namespace

// Needs PORT and FRAME_PORT; further arguments are ignored.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_probe PORT FRAME_PORT\n");
    return 2;
  }
  const std::string port = argv[1], frame_port = argv[2];

  // Each handler is registered on the builder, and build then uses the probe context; nothing runs
  // until run below.
  auto built =
      shell::Builder()
          .log_backend()
          .notifications()
          .updater()
          .single_instance([](const shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
            // Every later launch is reported first; then --hold-still, --relaunch or neither picks
            // what happens.
            report("second-instance", {{"args", args}, {"cwd", cwd}});
            // Places the main window where it already is, as a restore does:
            // the window settles again, and a drag started now must still count.
            if (std::find(args.begin(), args.end(), "--hold-still") != args.end()) {
              (void)app.run_on_main_thread([app] {
                auto window = app.get_window("main");
                if (!window) return;
                // outer_position is physical while set_position takes logical units, hence the
                // division: at (20, 40) with scale 2 gives (10, 20), the same spot. A missing
                // scale counts as 1 and a missing position as (0, 0).
                double scale = window->scale_factor().value_or(1);
                auto at = window->outer_position().value_or(shell::PhysicalPosition{});
                (void)window->set_position({at.x / scale, at.y / scale});
                report("held-still", {{"at", {at.x, at.y}}});
              });
              return;
            }
            // Relaunched from the main thread here; test_relaunch below calls relaunch directly
            // from the invoke handler, so the two paths cover both callers.
            if (std::find(args.begin(), args.end(), "--relaunch") != args.end()) {
              (void)app.run_on_main_thread([app] { app.relaunch(); });
              return;
            }
            // Any other later launch brings the main window back and focuses it.
            if (auto window = app.get_window("main")) {
              (void)window->show();
              (void)window->set_focus();
            }
          })
          .on_window_event([](const shell::Window& window, shell::WindowEvent& event) {
            // Resized events are not reported at all.
            if (event.kind == shell::WindowEventKind::Resized) return;
            json::Value detail = {{"label", window.label()}};
            // Only focus events carry a "focused" field.
            if (event.kind == shell::WindowEventKind::Focused) detail["focused"] = event.focused;
            report(fmt::format("window-{}", kind_name(event.kind)), detail);
            // Closing "main" hides it instead: the close is prevented, and the position is read
            // before and after hiding ((-1, -1) when unknown). Visibility defaults to true here,
            // so an unknown state never reads as hidden.
            if (event.kind == shell::WindowEventKind::CloseRequested && window.label() == "main") {
              event.prevent_close();
              auto before = window.outer_position().value_or(shell::PhysicalPosition{-1, -1});
              (void)window.hide();
              auto after = window.outer_position().value_or(shell::PhysicalPosition{-1, -1});
              report("main-visible", {{"visible", window.is_visible().value_or(true)},
                                      {"position_before", {before.x, before.y}},
                                      {"position_hidden", {after.x, after.y}}});
            }
          })
          .invoke_handler([](const shell::Invoke& invoke) -> shell::CommandResult {
            // launcher_status answers with seq 1 and the exact message the local probe expects;
            // launcher_retry answers null without a report.
            if (invoke.command == "launcher_status") {
              report("invoked", {{"command", invoke.command}, {"url", invoke.url}});
              return status_snapshot(1, "Status from the test command", 0.5);
            }
            if (invoke.command == "launcher_retry") return json::Value(nullptr);
            if (invoke.command == "test_echo") {
              report("echo", {{"url", invoke.url}, {"args", invoke.args}});
              return json::Value{{"echo", invoke.args}};
            }
            if (invoke.command == "test_report") {
              report("page", {{"window", invoke.window_label}, {"url", invoke.url}, {"report", invoke.args}});
              return json::Value(nullptr);
            }
            if (invoke.command == "test_relaunch") {
              invoke.app.relaunch();
              return json::Value(nullptr);
            }
            // No result for any other command.
            return std::nullopt;
          })
          .setup([port, frame_port](const shell::App& app) -> kestrune::Status {
            // Both items enabled with no accelerator; "open" and "quit" are the ids the menu
            // handler below matches.
            shell::Menu menu = app.make_menu({app.make_menu_item("open", "Open", true, std::nullopt).value(),
                                              app.make_menu_item("quit", "Quit", true, std::nullopt).value()})
                                   .value();
            // TRY ends setup with the error of any failed build step.
            TRY(app.build_tray({
                .id = "e2e-tray",
                .icon = app.context().default_window_icon,
                .tooltip = "Shell E2E",
                .menu = menu,
                .icon_as_template = false,
                .menu_on_left_click = false,
                .on_menu_event =
                    [](const shell::App& app, const shell::MenuEvent& event) {
                      report("menu", {{"id", event.id}});
                      // "quit" ends the app with code 0; "open" only shows the main window,
                      // without focusing it.
                      if (event.id == "quit") app.exit(0);
                      if (event.id == "open")
                        if (auto window = app.get_window("main")) (void)window->show();
                    },
                .on_icon_event =
                    [](const shell::TrayIcon& tray, const shell::TrayIconEvent& event) {
                      // Button names are picked by the integer value of event.button.
                      const char* buttons[] = {"left", "right", "middle"};
                      report("tray", {{"id", event.id},
                                      {"kind", event.kind == shell::TrayIconEventKind::Click ? "click" : "other"},
                                      {"button", buttons[static_cast<int>(event.button)]},
                                      {"state", event.button_state == shell::MouseButtonState::Up ? "up" : "down"}});
                      // Only a left-button release shows the main window; visibility defaults to
                      // false here, the opposite of the close-request report.
                      if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left &&
                          event.button_state == shell::MouseButtonState::Up) {
                        if (auto window = tray.app().get_window("main")) {
                          (void)window->show();
                          report("main-visible", {{"visible", window->is_visible().value_or(false)}});
                        }
                      }
                    },
            }));
            // "main" loads index.html from the app assets at logical (10, 20); the windows after
            // it are created unfocused.
            TRY(app.build_window({.label = "main",
                                  .url = {.kind = shell::WebviewUrl::Kind::App, .value = "index.html"},
                                  .title = "Kestrune",
                                  .inner_size = {760, 560},
                                  .min_inner_size = shell::LogicalSize{640, 480},
                                  .position = shell::LogicalPosition{10, 20}}));
            // The query passes FRAME_PORT to the remote page, which embeds the other-origin iframe
            // from it.
            TRY(app.build_window({.label = "remote",
                                  .url = {.kind = shell::WebviewUrl::Kind::External,
                                          .value = "http://127.0.0.1:" + port + "/remote.html?frame=" + frame_port},
                                  .title = "Remote page",
                                  .inner_size = {440, 360},
                                  .position = shell::LogicalPosition{810, 60},
                                  .focused = false}));
            // A page of another loopback port, with no grants: it tries a download.
            TRY(app.build_window({.label = "foreign",
                                  .url = {.kind = shell::WebviewUrl::Kind::External,
                                          .value = "http://127.0.0.1:" + frame_port + "/hostile.html"},
                                  .title = "Foreign page",
                                  .inner_size = {300, 200},
                                  .position = shell::LogicalPosition{810, 480},
                                  .focused = false}));
            // Without a position: centred on the primary monitor's work area.
            TRY(app.build_window({.label = "centred",
                                  .url = {.kind = shell::WebviewUrl::Kind::External, .value = "about:blank"},
                                  .title = "Centred",
                                  .inner_size = {300, 200},
                                  .resizable = false}));
            // Each monitor becomes [x, y, width, height, scale] of its work area, read through the
            // "centred" window; the list stays empty if that window or the query is missing.
            json::Value monitors = json::Value::array();
            if (auto window = app.get_window("centred"))
              for (const shell::Monitor& monitor : window->available_monitors().value_or(std::vector<shell::Monitor>{}))
                monitors.push_back({monitor.work_area_position.x, monitor.work_area_position.y,
                                    monitor.work_area_size.width, monitor.work_area_size.height, monitor.scale_factor});
            // resource_dir is "" when the app has none.
            report("setup", {{"pid", ::getpid()},
                             {"resource_dir", app.resource_dir().value_or("").string()},
                             {"monitors", monitors}});
            // Events from a thread of our own: the pages listen once loaded,
            // so keep sending.
            std::thread([app, frame_port] {
              // Waits 2 s before injecting the local probe into "main", then emits every 700 ms
              // with seq 2, 3 and so on. The loop, and so the thread, ends only when emitting the
              // status fails; the ping's result is ignored.
              std::this_thread::sleep_for(std::chrono::seconds(2));
              if (auto window = app.get_window("main")) (void)window->eval(local_probe(frame_port));
              for (int seq = 2;; ++seq) {
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                if (!app.emit("launcher://status",
                              status_snapshot(seq, fmt::format("Emitted from a worker thread ({})", seq), 0.75)))
                  return;
                (void)app.emit("test://ping", {{"n", seq}});
              }
            }).detach();
            // Setup succeeds once every window and the tray are built.
            return kestrune::ok();
          })
          .build(probe_context(port));
  // A failed build prints its error and exits with 1 before any loop runs.
  if (!built) {
    std::fprintf(stderr, "error while building the probe: %s\n", built.error().c_str());
    return 1;
  }
  // Blocks until the event loop ends; each run event is named by the integer value of its kind,
  // and a missing code is reported as -1.
  int code = built->run([](const shell::App&, const shell::RunEvent& event) {
    const char* names[] = {"exit-requested", "exit", "reopen"};
    report("run", {{"event", names[static_cast<int>(event.kind)]}, {"code", event.code.value_or(-1)}});
  });
  // The final report carries the loop's exit code, which is also the process's.
  report("end", {{"code", code}});
  return code;
}
