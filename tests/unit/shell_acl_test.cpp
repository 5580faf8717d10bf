#include <gtest/gtest.h>

#include <set>

#include "shell/acl.h"

namespace shell {
namespace {

TEST(UrlPattern, ParsingFillsWildcardsAndDefaultPorts) {
  const struct {
    const char* text;
    UrlPattern expected;
  } cases[] = {
      {"http://127.0.0.1:47231", {"http", "127.0.0.1", 47231, "*", "*", "*"}},
      {"http://127.0.0.1:47231/", {"http", "127.0.0.1", 47231, "*", "*", "*"}},
      {"http://127.0.0.1:47231/?#", {"http", "127.0.0.1", 47231, "*", "*", "*"}},
      {"https://example.com", {"https", "example.com", 443, "*", "*", "*"}},
      {"http://example.com/app/*?tab=*#top", {"http", "example.com", 80, "/app/*", "tab=*", "top"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_url_pattern(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->scheme, c.expected.scheme);
    EXPECT_EQ(parsed->host, c.expected.host);
    EXPECT_EQ(parsed->port, c.expected.port);
    EXPECT_EQ(parsed->path, c.expected.path);
    EXPECT_EQ(parsed->query, c.expected.query);
    EXPECT_EQ(parsed->fragment, c.expected.fragment);
  }
  EXPECT_EQ(parse_url_pattern("127.0.0.1:47231").error(),
            "invalid origin pattern `127.0.0.1:47231`: Unsupported URL scheme");
  EXPECT_EQ(parse_url_pattern("http://").error(), "invalid origin pattern `http://`: No host part in the URL");
}

TEST(UrlPattern, MatchesByEveryPart) {
  const UrlPattern engine = parse_url_pattern("http://127.0.0.1:47231").value();
  const UrlPattern app_pages = parse_url_pattern("http://127.0.0.1:47231/app/*").value();
  const struct {
    const UrlPattern& pattern;
    const char* url;
    bool matches;
  } cases[] = {
      {engine, "http://127.0.0.1:47231/", true},
      {engine, "HTTP://127.0.0.1:47231/Some/Path?q=1#frag", true},
      {engine, "http://127.0.0.1:47231", true},
      {engine, "http://localhost:47231/", false},
      {engine, "https://127.0.0.1:47231/", false},
      {engine, "http://127.0.0.1:47230/", false},
      {engine, "http://127.0.0.1/", false},
      {engine, "http://127.0.0.1:47231@example.com/", false},
      {engine, "http://example.com/?http://127.0.0.1:47231/", false},
      {engine, "", false},
      {engine, "not a url", false},
      {app_pages, "http://127.0.0.1:47231/app/settings", true},
      {app_pages, "http://127.0.0.1:47231/app/a/b?x#y", true},
      {app_pages, "http://127.0.0.1:47231/other", false},
      {app_pages, "http://127.0.0.1:47231/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(matches(c.pattern, c.url), c.matches);
  }
}

// A small world: one application manifest and a facility with a default set
// that is gathered by another manifest.
std::vector<PermissionManifest> fixture_manifests() {
  return {
      {.name = std::string(APP_MANIFEST),
       .permissions = {{.identifier = "allow-ping", .allow = {"ping"}},
                       {.identifier = "deny-ping", .deny = {"ping"}},
                       {.identifier = "allow-pong", .allow = {"pong"}}}},
      {.name = "kit:clock",
       .permissions = {{.identifier = "allow-now", .allow = {"clock.now"}},
                       {.identifier = "allow-set", .allow = {"clock.set"}}},
       .default_set = std::vector<std::string>{"allow-now"}},
      {.name = "kit", .default_set = std::vector<std::string>{"kit:clock:default"}},
      {.name = "loop:a", .default_set = std::vector<std::string>{"loop:b:default"}},
      {.name = "loop:b", .default_set = std::vector<std::string>{"loop:a:default"}},
  };
}

TEST(AclResolve, ExpandsReferencesIntoGrantsPerCommand) {
  auto acl = resolve(fixture_manifests(),
                     {
                         {.identifier = "local", .windows = {"main"}, .permissions = {"kit:default", "allow-ping"}},
                         {.identifier = "web",
                          .kind = PageKind::Remote,
                          .remote_urls = {"http://127.0.0.1:47231", "http://127.0.0.1:9/"},
                          .windows = {"*"},
                          .permissions = {"allow-pong", "allow-pong", "kit:clock:allow-set"}},
                     });
  ASSERT_TRUE(acl.has_value()) << acl.error();
  std::set<std::string> commands;
  for (const auto& [command, grants] : acl->allowed) commands.insert(command);
  EXPECT_EQ(commands, (std::set<std::string>{"clock.now", "clock.set", "ping", "pong"}));
  EXPECT_EQ(acl->allowed.at("clock.now").size(), 1u);
  // One grant per origin, however often the set names the permission.
  ASSERT_EQ(acl->allowed.at("pong").size(), 2u);
  EXPECT_EQ(acl->allowed.at("pong")[1].context.origin->port, 9);
  EXPECT_TRUE(acl->denied.empty());
  EXPECT_EQ(acl->manifests.size(), 5u);
}

TEST(AclResolve, Errors) {
  const struct {
    GrantSet set;
    const char* error;
  } cases[] = {
      {{.identifier = "s", .permissions = {"allow-nothing"}}, "unknown permission `allow-nothing` in grant set `s`"},
      {{.identifier = "s", .permissions = {"nope:allow-now"}}, "unknown permission `nope:allow-now` in grant set `s`"},
      {{.identifier = "s", .permissions = {"default"}}, "unknown permission `default` in grant set `s`"},
      {{.identifier = "s", .permissions = {"loop:a:default"}}, "default set cycle through `loop:a:default`"},
      {{.identifier = "r", .kind = PageKind::Remote, .permissions = {"allow-ping"}},
       "grant set `r` is remote without an origin"},
      {{.identifier = "r", .kind = PageKind::Remote, .remote_urls = {"nowhere"}},
       "invalid origin pattern `nowhere`: Bad scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto acl = resolve(fixture_manifests(), {c.set});
    ASSERT_FALSE(acl.has_value());
    EXPECT_EQ(acl.error(), c.error);
  }
}

TEST(AclCheck, OriginWindowAndDenial) {
  const Acl acl = resolve(fixture_manifests(),
                          {
                              {.identifier = "local",
                               .windows = {"main", "tool-*"},
                               .permissions = {"allow-ping", "allow-pong", "kit:default"}},
                              {.identifier = "web",
                               .kind = PageKind::Remote,
                               .remote_urls = {"http://127.0.0.1:47231"},
                               .windows = {"*"},
                               .permissions = {"allow-ping", "allow-pong"}},
                              {.identifier = "deny-web-ping",
                               .kind = PageKind::Remote,
                               .remote_urls = {"http://127.0.0.1:47231/private/*"},
                               .windows = {"*"},
                               .permissions = {"deny-ping"}},
                          })
                      .value();
  const Page local{PageKind::Local, "app://localhost/index.html"};
  const Page engine{PageKind::Remote, "http://127.0.0.1:47231/home"};
  const Page engine_private{PageKind::Remote, "http://127.0.0.1:47231/private/x"};
  const Page stranger{PageKind::Remote, "http://127.0.0.1:47232/home"};
  const struct {
    const char* command;
    const Page& page;
    const char* window;
    bool allowed;
  } cases[] = {
      {"ping", local, "main", true},           {"ping", local, "tool-7", true},
      {"ping", local, "other", false},  // window globs restrict local grants
      {"clock.now", local, "main", true},      {"clock.set", local, "main", false},  // not in the default set
      {"ping", engine, "anything", true},      {"clock.now", engine, "main", false},
      {"ping", engine_private, "main", false},  // a matching denial wins
      {"pong", engine_private, "main", true},  {"ping", stranger, "main", false},
      {"missing", local, "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.command, c.page.url, c.window));
    auto result = check_command(acl, c.command, c.page, c.window);
    if (c.allowed) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", c.command));
    }
  }
}

TEST(ShellManifests, GroupsOfferAllowAndDenyPerCommandAndDefaults) {
  const std::vector<PermissionManifest> manifests = shell_manifests();
  ASSERT_EQ(manifests.size(), 13u);
  std::size_t granted_by_default = 0;
  for (const PermissionManifest& manifest : manifests) {
    SCOPED_TRACE(manifest.name);
    ASSERT_TRUE(manifest.default_set.has_value());
    if (manifest.name == "shell") {
      EXPECT_TRUE(manifest.permissions.empty());
      EXPECT_EQ(manifest.default_set->size(), 9u);
      continue;
    }
    ASSERT_EQ(manifest.permissions.size() % 2, 0u);
    for (std::size_t i = 0; i < manifest.permissions.size(); i += 2) {
      const Permission& allow = manifest.permissions[i];
      const Permission& deny = manifest.permissions[i + 1];
      EXPECT_EQ(allow.identifier.substr(0, 6), "allow-");
      EXPECT_EQ(deny.identifier, "deny-" + allow.identifier.substr(6));
      EXPECT_EQ(allow.allow, deny.deny);
    }
    if (manifest.name.starts_with("shell:")) granted_by_default += manifest.default_set->size();
  }
  // The nine groups hold 94 commands; all but window dragging and webview
  // zoom, which are granted one by one, are in their default sets.
  EXPECT_EQ(granted_by_default, 92u);
}

}  // namespace
}  // namespace shell
