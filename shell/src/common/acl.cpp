/*
 * Builds the command access-control list and answers whether a page may call a command. `resolve`
 * turns each grant set into grants (page kind, optional origin pattern, window-label globs),
 * expands its permission references through `Resolver`, and files each grant under every command
 * the permissions allow or deny. `check_command` then looks up the command in both maps. It
 * succeeds only when no deny grant matches the page and window and at least one allow grant does.
 * `shell_manifests` generates the shell's own manifests from command tables, so `resolve` can
 * refer to them like any other manifest.
 */
#include "shell/acl.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

#include "base/url.h"

namespace shell {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

// An absolute address with a port, by the same parser for patterns and
// pages so that both are normalised alike.
Result<kestrune::url::Url> split_url(std::string_view text) {
  // Both pattern and page go through this one parser, so their components are normalised the same
  // way before they are compared.
  TRY_ASSIGN(kestrune::url::Url url, kestrune::url::parse_url(text));
  // An address whose parse yields no port is refused. For a pattern this makes `parse_url_pattern`
  // fail; for a page URL it makes `matches` return false.
  if (!url.port) return fail("no port");
  return url;
}

// fnmatch returns 0 on a match. Without FNM_PATHNAME a `*` also crosses '/', so the pattern path
// "*" matches "/a/b/c".
bool glob_matches(const std::string& pattern, const std::string& text, int flags = 0) {
  return ::fnmatch(pattern.c_str(), text.c_str(), flags) == 0;
}

// A grant whose window list is empty matches no window at all.
bool window_matches(const Grant& grant, std::string_view window_label) {
  std::string label(window_label);
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& pattern) { return glob_matches(pattern, label); });
}

// Kinds must agree. A local page needs no origin, while a remote grant with no origin pattern
// matches nothing.
bool context_matches(const ExecutionContext& context, const Page& page) {
  if (context.kind != page.kind) return false;
  if (context.kind == PageKind::Local) return true;
  return context.origin && matches(*context.origin, page.url);
}

// The command is looked up exactly, so a command absent from the map matches no grant.
bool any_grant_matches(const Acl::GrantMap& grants, std::string_view command, const Page& page,
                       std::string_view window_label) {
  auto found = grants.find(command);
  if (found == grants.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const Grant& grant) {
    return context_matches(grant.context, page) && window_matches(grant, window_label);
  });
}

// Resolution of permission references into the commands they allow and deny.
class Resolver {
 public:
  // Holds a reference, so the manifests must outlive the resolver. `resolve` passes the vector
  // owned by the Acl it is building.
  explicit Resolver(const std::vector<PermissionManifest>& manifests) : manifests_(manifests) {}

  // Collects the permissions a reference stands for.
  Status expand(const std::string& reference, const std::string& grant_set, std::vector<const Permission*>& out) {
    // The split is at the last colon, so "shell:window:allow-title" gives manifest "shell:window"
    // and name "allow-title". A reference with no colon names a permission of APP_MANIFEST.
    auto colon = reference.rfind(':');
    std::string manifest_name = colon == std::string::npos ? std::string(APP_MANIFEST) : reference.substr(0, colon);
    std::string name = colon == std::string::npos ? reference : reference.substr(colon + 1);
    const PermissionManifest* manifest = find_manifest(manifest_name);
    if (manifest == nullptr) return fail("unknown permission `{}` in grant set `{}`", reference, grant_set);
    // The default-set name stands for every entry of the manifest's default set, and each entry is
    // expanded recursively.
    if (name == DEFAULT_SET) {
      if (!manifest->default_set) return fail("unknown permission `{}` in grant set `{}`", reference, grant_set);
      // `expanding_` holds the manifests whose default sets are being expanded on the current
      // path. Meeting one of them again means the sets refer to each other in a loop.
      if (!expanding_.insert(manifest_name).second) return fail("default set cycle through `{}`", reference);
      for (const std::string& inner : *manifest->default_set) {
        // Unqualified entries belong to this manifest: "allow-title" inside "shell:window" becomes
        // "shell:window:allow-title". Entries that already contain a colon, such as
        // "shell:window:default", are kept as they are.
        std::string qualified = inner.find(':') == std::string::npos ? manifest_name + ":" + inner : inner;
        if (Status status = expand(qualified, grant_set, out); !status) return status;
      }
      // The name is removed once the set is done, so reaching the same default set twice along
      // separate paths is allowed. Its permissions are then appended twice, and `add_grant`
      // removes the duplicates.
      expanding_.erase(manifest_name);
      return {};
    }
    // The first permission with a matching identifier wins; an unknown name is an error.
    for (const Permission& permission : manifest->permissions) {
      if (permission.identifier == name) {
        out.push_back(&permission);
        return {};
      }
    }
    return fail("unknown permission `{}` in grant set `{}`", reference, grant_set);
  }

 private:
  const PermissionManifest* find_manifest(const std::string& name) const {
    for (const PermissionManifest& manifest : manifests_)
      if (manifest.name == name) return &manifest;
    return nullptr;
  }

  const std::vector<PermissionManifest>& manifests_;
  std::set<std::string> expanding_;
};

// `seen` is kept per grant, so a command named by several permissions of one set receives that
// grant only once.
void add_grant(Acl::GrantMap& map, const std::string& command, const Grant& grant, std::set<std::string>& seen) {
  if (seen.insert(command).second) map[command].push_back(grant);
}

}  // namespace

Result<UrlPattern> parse_url_pattern(std::string_view text) {
  auto parts = split_url(text);
  if (!parts) return fail("invalid origin pattern `{}`: {}", text, parts.error());
  auto star_if_empty = [](const std::string& value) { return value.empty() ? std::string("*") : value; };
  return UrlPattern{
      .scheme = parts->scheme,
      .host = parts->host,
      .port = *parts->port,
      .path = parts->path == "/" ? std::string("*") : star_if_empty(parts->path),
      .query = star_if_empty(parts->query),
      .fragment = star_if_empty(parts->fragment),
  };
}

// Scheme and host are compared ignoring case, the port must be equal, and the remaining parts are
// case-sensitive globs. A URL that does not parse, or has no port, never matches.
bool matches(const UrlPattern& pattern, std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return false;
  return glob_matches(pattern.scheme, parts->scheme, FNM_CASEFOLD) &&
         glob_matches(pattern.host, parts->host, FNM_CASEFOLD) && pattern.port == parts->port &&
         glob_matches(pattern.path, parts->path) && glob_matches(pattern.query, parts->query) &&
         glob_matches(pattern.fragment, parts->fragment);
}

// The manifests are moved into the returned Acl. Any failure (bad pattern, unknown permission,
// cycle, remote set without URLs) fails the whole resolution.
Result<Acl> resolve(std::vector<PermissionManifest> manifests, const std::vector<GrantSet>& grant_sets) {
  Acl acl{.manifests = std::move(manifests)};
  Resolver resolver(acl.manifests);
  for (const GrantSet& set : grant_sets) {
    Grant grant{.context = {.kind = set.kind}, .windows = set.windows};
    std::vector<Grant> grants;
    // A local set yields one grant with no origin. A remote set yields one grant per URL pattern,
    // all sharing the set's windows.
    if (set.kind == PageKind::Local) {
      grants.push_back(grant);
    } else {
      if (set.remote_urls.empty()) return fail("grant set `{}` is remote without an origin", set.identifier);
      for (const std::string& url : set.remote_urls) {
        // The same grant is reused, and only its origin is replaced before each copy is pushed.
        TRY_ASSIGN(grant.context.origin, parse_url_pattern(url));
        grants.push_back(grant);
      }
    }
    std::vector<const Permission*> permissions;
    // Every reference is expanded before any grant is filed, so a set with one bad reference
    // contributes nothing.
    for (const std::string& reference : set.permissions) TRY(resolver.expand(reference, set.identifier, permissions));
    for (const Grant& one : grants) {
      std::set<std::string> allowed_seen, denied_seen;
      for (const Permission* permission : permissions) {
        for (const std::string& command : permission->allow) add_grant(acl.allowed, command, one, allowed_seen);
        for (const std::string& command : permission->deny) add_grant(acl.denied, command, one, denied_seen);
      }
    }
  }
  return acl;
}

// A matching deny overrides any allow. A command that has no matching allow is refused with the
// same message.
Status check_command(const Acl& acl, std::string_view command, const Page& page, std::string_view window_label) {
  if (!any_grant_matches(acl.denied, command, page, window_label) &&
      any_grant_matches(acl.allowed, command, page, window_label))
    return {};
  return fail("Command {} not allowed by ACL", command);
}

// ---- The shell's own manifests -------------------------------------------

namespace {

// Describes one manifest. `manifest` is its name and `prefix` the command namespace. `commands`
// are the suffixes, and `outside_default` are the commands left out of the default set.
struct GroupTable {
  std::string_view manifest;  // "shell:window"
  std::string_view prefix;    // "window"
  std::vector<std::string_view> commands;
  std::vector<std::string_view> outside_default;  // granted one by one
};

// Turns underscores into dashes, so "bundle_type" becomes "bundle-type".
std::string dashed(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// For the command "start_dragging" with prefix "window", this adds "allow-start-dragging"
// (allowing "window.start_dragging") and "deny-start-dragging". Only the allow permission goes
// into the default set, and only when the command is not listed in `outside_default`.
PermissionManifest group_manifest(const GroupTable& table) {
  PermissionManifest manifest{.name = std::string(table.manifest), .default_set = std::vector<std::string>{}};
  for (std::string_view command : table.commands) {
    std::string full = fmt::format("{}.{}", table.prefix, command);
    manifest.permissions.push_back({.identifier = "allow-" + dashed(command), .allow = {full}, .deny = {}});
    manifest.permissions.push_back({.identifier = "deny-" + dashed(command), .allow = {}, .deny = {full}});
    if (std::find(table.outside_default.begin(), table.outside_default.end(), command) == table.outside_default.end())
      manifest.default_set->push_back("allow-" + dashed(command));
  }
  return manifest;
}

// Built once on first call. The table order decides the order of the manifests and of the
// gathering default set.
const std::vector<GroupTable>& shell_groups() {
  static const std::vector<GroupTable> groups = {
      {"shell:app",
       "app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
        "register_listener", "remove_listener"},
       {}},
      {"shell:event", "event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"shell:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"shell:menu",
       "menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "text",
        "is_enabled",
        "is_checked",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_windows_menu",
        "set_as_help_menu",
        "set_text",
        "set_enabled",
        "set_checked",
        "set_accelerator",
        "set_icon"},
       {}},
      {"shell:path",
       "path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"shell:resources", "resources", {"close"}, {}},
      {"shell:tray",
       "tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_show_menu_on_left_click", "set_menu_on_left_click"},
       {}},
      {"shell:webview",
       "webview",
       {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools", "set_webview_zoom"},
       {"set_webview_zoom"}},
      {"shell:window",
       "window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "title",
        "theme",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "activity_name",
        "scene_identifier",
        "toggle_maximize",
        "start_dragging"},
       {"start_dragging"}},
  };
  return groups;
}

// These manifests are not referenced from the "shell" gathering set, so their permissions must be
// granted by their own names.
const std::vector<GroupTable>& facility_groups() {
  static const std::vector<GroupTable> groups = {
      {"log", "log", {"log"}, {}},
      {"notification",
       "notification",
       {"is_permission_granted", "request_permission", "permission_state", "notify", "batch", "cancel", "cancel_all",
        "get_pending", "get_active", "remove_pending", "remove_active", "create_channel", "delete_channel",
        "list_channels", "register_action_types", "register_listener", "remove_listener"},
       {}},
      {"updater", "updater", {"check", "download", "install", "download_and_install"}, {}},
  };
  return groups;
}

}  // namespace

// The "shell" manifest has no permissions of its own; its default set lists each shell group's
// default, such as "shell:window:default". Therefore "shell:default" grants every shell group's
// defaults but none of the facility commands.
std::vector<PermissionManifest> shell_manifests() {
  std::vector<PermissionManifest> manifests;
  PermissionManifest gathering{.name = "shell", .default_set = std::vector<std::string>{}};
  for (const GroupTable& group : shell_groups()) {
    manifests.push_back(group_manifest(group));
    gathering.default_set->push_back(fmt::format("{}:{}", group.manifest, DEFAULT_SET));
  }
  manifests.push_back(std::move(gathering));
  for (const GroupTable& group : facility_groups()) manifests.push_back(group_manifest(group));
  return manifests;
}

}  // namespace shell
