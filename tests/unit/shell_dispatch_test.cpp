// A page's command call through the portable dispatch (permission check,
// the shell's own commands, the launcher's dispatcher), driven through the
// fake backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/builder.h"
#include "shell/context.h"
#include "shell/fake.h"

namespace shell {
namespace {
using ::testing::ElementsAre;
namespace json = kestrune::json;

constexpr std::string_view LOCAL_PAGE = "app://localhost/index.html";
constexpr std::string_view ENGINE_PAGE = "http://127.0.0.1:47231/some/page?x=1#top";
constexpr std::string_view OTHER_PAGE = "http://127.0.0.1:9999/";

// Local pages may call "secret" and "echo"; the engine origin only "echo";
// both get the shell's default sets, dragging, zoom and notifications.
Context test_context() {
  std::vector<PermissionManifest> manifests = shell_manifests();
  manifests.push_back(PermissionManifest{
      .name = std::string(APP_MANIFEST),
      .permissions = {{.identifier = "allow-echo", .allow = {"echo"}},
                      {.identifier = "allow-secret", .allow = {"secret"}}},
  });
  std::vector<std::string> common = {"shell:default", "shell:window:allow-start-dragging",
                                     "shell:webview:allow-set-webview-zoom", "notification:default"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), common.begin(), common.end());
    return extra;
  };
  std::vector<GrantSet> sets = {
      {.identifier = "local",
       .kind = PageKind::Local,
       .windows = {"*"},
       .permissions = with({"allow-echo", "allow-secret"})},
      {.identifier = "engine",
       .kind = PageKind::Remote,
       .remote_urls = {"http://127.0.0.1:47231"},
       .windows = {"*"},
       .permissions = with({"allow-echo"})},
  };
  Context context;
  context.acl = resolve(std::move(manifests), sets).value();
  context.package_info.name = "Kestrune";
  context.package_info.version = parse_semantic_version("1.0.2").value();
  return context;
}

struct PageCall : ::testing::Test {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::vector<Invoke> seen;

  void SetUp() override {
    auto built = Builder(fake)
                     .notifications()
                     .invoke_handler([this](const Invoke& invoke) -> CommandResult {
                       seen.push_back(invoke);
                       if (invoke.command == "echo") return json::Value{{"args", invoke.args}};
                       if (invoke.command == "secret") return kestrune::fail("no secrets today");
                       return std::nullopt;
                     })
                     .build(test_context());
    ASSERT_TRUE(built) << built.error();
    fake->add_window(FakeWindow{.config = {.label = "main"}});
  }

  kestrune::Result<json::Value> call(std::string_view url, const std::string& command, const json::Value& args = {}) {
    return fake->invoke_from_page("main", std::string(url), command, args);
  }
};

TEST_F(PageCall, PermissionIsCheckedByOriginBeforeTheDispatcher) {
  struct Case {
    std::string_view url;
    std::string command;
    std::optional<std::string> error;  // none: the dispatcher answered
  };
  const Case cases[] = {
      {LOCAL_PAGE, "echo", std::nullopt},
      {LOCAL_PAGE, "secret", "no secrets today"},
      {ENGINE_PAGE, "echo", std::nullopt},
      {ENGINE_PAGE, "secret", "Command secret not allowed by ACL"},
      {OTHER_PAGE, "echo", "Command echo not allowed by ACL"},
      {OTHER_PAGE, "app.name", "Command app.name not allowed by ACL"},
      {"app://localhost.evil.example/index.html", "echo", "Command echo not allowed by ACL"},
      {LOCAL_PAGE, "Echo", "Command Echo not allowed by ACL"},
      {LOCAL_PAGE, "log.log", "Command log.log not allowed by ACL"},
  };
  for (const Case& c : cases) {
    seen.clear();
    auto result = call(c.url, c.command);
    if (c.error) {
      ASSERT_FALSE(result) << c.url << " " << c.command;
      EXPECT_EQ(result.error(), *c.error) << c.url;
    } else {
      ASSERT_TRUE(result) << c.url << " " << c.command << ": " << result.error();
    }
    // A refused call never reaches the dispatcher.
    EXPECT_EQ(seen.size(), c.error && c.error->starts_with("Command") ? 0u : 1u) << c.url << " " << c.command;
  }
}

TEST_F(PageCall, DispatcherGetsTheCallWithItsPageAndArguments) {
  auto result = call(ENGINE_PAGE, "echo", json::Value{{"n", 1}});
  ASSERT_TRUE(result);
  EXPECT_EQ(json::to_compact(*result), R"({"args":{"n":1}})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window_label, "main");
  EXPECT_EQ(seen[0].url, ENGINE_PAGE);
  // A call without arguments hands the dispatcher an empty object.
  ASSERT_TRUE(call(LOCAL_PAGE, "echo"));
  EXPECT_EQ(json::to_compact(seen[1].args), "{}");
}

TEST_F(PageCall, CommandNobodyHandlesGetsTheShellsError) {
  // Granted, but neither the shell nor the dispatcher handles it.
  auto result = call(LOCAL_PAGE, "window.is_fullscreen");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "command window.is_fullscreen not found");
}

TEST_F(PageCall, ShellCommands) {
  EXPECT_EQ(call(ENGINE_PAGE, "app.name").value(), "Kestrune");
  EXPECT_EQ(call(ENGINE_PAGE, "app.version").value(), "1.0.2");
  EXPECT_EQ(call(LOCAL_PAGE, "notification.is_permission_granted").value(), true);
  EXPECT_EQ(call(LOCAL_PAGE, "notification.request_permission").value(), "granted");
  fake->clear_calls();
  EXPECT_TRUE(call(LOCAL_PAGE, "notification.notify", {{"title", "Hi"}, {"body", "there"}}));
  EXPECT_TRUE(call(LOCAL_PAGE, "window.start_dragging"));
  EXPECT_TRUE(call(LOCAL_PAGE, "window.toggle_maximize"));
  EXPECT_TRUE(call(LOCAL_PAGE, "webview.set_webview_zoom", {{"value", 1.5}}));
  EXPECT_TRUE(call(LOCAL_PAGE, "event.emit", {{"event", "ping"}, {"payload", {{"a", 1}}}}));
  EXPECT_THAT(fake->calls(), ElementsAre("notify Hi there", "window.start_drag main", "window.toggle_maximize main",
                                         "webview.set_zoom main 1.5", R"(emit ping {"a":1})"));
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(call(LOCAL_PAGE, "notification.notify", {{"body", "x"}}).error(),
            "invalid args for command notification.notify: `title` must be a string");
  EXPECT_EQ(call(LOCAL_PAGE, "webview.set_webview_zoom", {{"value", "big"}}).error(),
            "invalid args for command webview.set_webview_zoom: `value` must be a number");
}

TEST_F(PageCall, ListenersAreKeptPerWindowAndEvent) {
  ASSERT_TRUE(call(LOCAL_PAGE, "event.listen", {{"event", "launcher://status"}}));
  fake->add_window(FakeWindow{.config = {.label = "other"}});
  ASSERT_TRUE(
      fake->invoke_from_page("other", std::string(LOCAL_PAGE), "event.listen", {{"event", "launcher://status"}}));
  EXPECT_THAT(fake->runtime.listeners.listening("launcher://status"), ElementsAre("main", "other"));
  ASSERT_TRUE(call(LOCAL_PAGE, "event.unlisten", {{"event", "launcher://status"}}));
  EXPECT_THAT(fake->runtime.listeners.listening("launcher://status"), ElementsAre("other"));
  fake->runtime.listeners.clear("other");
  EXPECT_TRUE(fake->runtime.listeners.listening("launcher://status").empty());
  EXPECT_EQ(call(OTHER_PAGE, "event.listen", {{"event", "x"}}).error(), "Command event.listen not allowed by ACL");
}

TEST(PagePolicy, TrustedPagesAreTheLocalOnesAndTheGrantedOrigins) {
  const Context context = test_context();
  struct Case {
    std::string_view url;
    bool trusted;
  };
  const Case cases[] = {
      {LOCAL_PAGE, true},
      {"app://localhost", true},
      {ENGINE_PAGE, true},
      {"http://127.0.0.1:47231", true},
      {OTHER_PAGE, false},
      {"http://localhost:47231/", false},
      {"https://127.0.0.1:47231/", false},
      {"http://127.0.0.1:47231.evil.example/", false},
      {"http://127.0.0.1:47231@evil.example/", false},
      {"app://localhost.evil/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_trusted_page(context.acl, c.url), c.trusted) << c.url;
}

TEST(FakeBackend, RecordsCallsScriptsFailuresAndFiresEvents) {
  auto fake = std::make_shared<FakeBackend>();
  std::vector<std::string> seen;
  auto built = Builder(fake)
                   .log_backend()
                   .single_instance([&](const App&, const std::vector<std::string>& args, const std::string& cwd) {
                     seen.push_back("second " + cwd + " " + args.at(0));
                   })
                   .on_window_event([&](const Window& window, WindowEvent& event) {
                     if (event.kind == WindowEventKind::CloseRequested) event.prevent_close();
                     seen.push_back("window " + window.label());
                   })
                   .setup([&](const App& app) {
                     EXPECT_TRUE(app.build_window({.label = "main", .url = {.value = "index.html"}}));
                     return kestrune::ok();
                   })
                   .build(Context{});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run([&](const App&, const RunEvent& event) {
    seen.push_back(event.kind == RunEventKind::ExitRequested ? "exit requested" : "exit");
  }),
            0);
  App app = built->handle();
  Window window = app.get_window("main").value();
  EXPECT_EQ(fake->window("main")->url, "app://localhost/index.html");

  fake->fail_op("window.show", "no display");
  EXPECT_EQ(window.show().error(), "no display");
  EXPECT_TRUE(window.hide());
  EXPECT_FALSE(window.is_visible().value());
  fake->update_window("main", [](FakeWindow& w) { w.scale_factor = 2; });
  ASSERT_TRUE(window.set_size({960, 640}));
  EXPECT_EQ(window.inner_size().value(), (PhysicalSize{1920, 1280}));
  EXPECT_EQ(app.build_window({.label = "main"}).error(), "a window labelled main already exists");
  fake->remove_window("main");
  EXPECT_EQ(window.set_focus().error(), "window main not found");

  EXPECT_TRUE(fake->fire_window_event("main", {.kind = WindowEventKind::CloseRequested}).close_prevented);
  fake->fire_second_instance({"/opt/Kestrune"}, "/home");
  app.exit(3);
  EXPECT_EQ(fake->exit_code(), 3);
  EXPECT_THAT(seen, ElementsAre("window main", "second /home /opt/Kestrune", "exit requested", "exit"));
  EXPECT_THAT(fake->calls("window.show"), ElementsAre("window.show main"));
  EXPECT_EQ(fake->calls().front(), "log_backend");
}

}  // namespace
}  // namespace shell
