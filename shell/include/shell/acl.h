// Command permissions by page origin: which page may call which command.
//
// Every page the shell shows can call commands through its bridge: the
// application's own commands and the shell's and its facilities' commands.
// Before a call reaches a dispatcher the shell asks `check_command` with the
// command's name, the calling page (local or remote, with its current
// address) and the label of the window that shows it.
//
// The model: permission manifests name permissions (each allows and denies
// commands) and optional default sets; grant sets give a list of permission
// references to local pages or to remote pages matching origin patterns, in
// windows matching label globs. `resolve` turns both into per-command grants
// once, when the application context is made; nothing changes them later.
//
// Permission references in grant sets and default sets:
//   "<manifest>:<permission>"  a permission of that manifest;
//   "<manifest>:default"       that manifest's default set;
//   "<permission>"             a permission of the application's own manifest
//                              (the manifest named APP_MANIFEST).
// Manifest names may contain ':' themselves ("shell:window"); a reference is
// split at its last ':'. Inside a default set, a reference without ':' means
// a permission of that same manifest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell {

// The name under which the application's own manifest is kept.
inline constexpr std::string_view APP_MANIFEST = "__app__";
// The name of a manifest's default set in references.
inline constexpr std::string_view DEFAULT_SET = "default";

struct Permission {
  std::string identifier{};
  std::vector<std::string> allow{};  // command names
  std::vector<std::string> deny{};   // command names
};

struct PermissionManifest {
  std::string name{};
  std::vector<Permission> permissions{};
  // Permission references; none when the manifest has no default set.
  std::optional<std::vector<std::string>> default_set{};
};

// A URL pattern for remote pages. Each part but the port is a glob ('*' and
// '?', as fnmatch without FNM_PATHNAME); scheme and host compare without
// regard to case.
struct UrlPattern {
  std::string scheme{};
  std::string host{};
  std::uint16_t port = 0;
  std::string path = "*";
  std::string query = "*";
  std::string fragment = "*";
};

// Parses "scheme://host[:port][/path][?query][#fragment]". No port means the
// scheme's default (80 for http, 443 for https). A missing or empty path, or
// "/", becomes "*"; so does a missing or empty query and fragment.
// Errors: "invalid origin pattern `{}`: {}" with the reason.
kestrune::Result<UrlPattern> parse_url_pattern(std::string_view text);

// Whether an absolute address matches. An address that cannot be parsed
// matches nothing. The address's host is compared as written after URL
// normalisation: "localhost" is not "127.0.0.1".
bool matches(const UrlPattern& pattern, std::string_view url);

enum class PageKind {
  Local,   // served from the shell's own origin for embedded assets
  Remote,  // anything else, judged by its address
};

struct ExecutionContext {
  PageKind kind = PageKind::Local;
  std::optional<UrlPattern> origin{};  // set exactly for Remote
};

// What may call one command.
struct Grant {
  ExecutionContext context{};
  std::vector<std::string> windows{};   // window-label globs
  std::vector<std::string> webviews{};  // webview-label globs (none here)
};

// One grant set before resolution.
struct GrantSet {
  std::string identifier{};
  PageKind kind = PageKind::Local;
  std::vector<std::string> remote_urls{};  // origin pattern texts, for Remote
  std::vector<std::string> windows{};      // window-label globs
  std::vector<std::string> permissions{};  // permission references
};

// The permission authority: the manifests and the resolved grants.
struct Acl {
  using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;  // by command name

  std::vector<PermissionManifest> manifests{};
  GrantMap allowed{};
  GrantMap denied{};
};

// Resolves grant sets against manifests; every pattern is parsed here.
// Errors: "unknown permission `{}` in grant set `{}`", "grant set `{}` is
// remote without an origin", "default set cycle through `{}`", and the
// errors of parse_url_pattern.
kestrune::Result<Acl> resolve(std::vector<PermissionManifest> manifests, const std::vector<GrantSet>& grant_sets);

// The calling page.
struct Page {
  PageKind kind = PageKind::Local;
  std::string url{};  // the page's current address; what Remote pages are judged by
};

// Allows a call when the command has a grant whose context matches the page
// and one of whose window globs matches the window label, and no deny grant
// matches. Otherwise fails with "Command {} not allowed by ACL" (the name as
// the page gave it).
kestrune::Status check_command(const Acl& acl, std::string_view command, const Page& page,
                               std::string_view window_label);

// The shell's own manifests and its facilities': the nine command groups
// "shell:app", "shell:event", "shell:image", "shell:menu", "shell:path",
// "shell:resources", "shell:tray", "shell:webview", "shell:window"; the
// gathering manifest "shell", whose default set names the nine groups'
// default sets; and "log", "notification", "updater". Each group and facility
// offers "allow-<command>" and "deny-<command>" per command ('_' written
// '-') and a default set. Command names are "<group>.<command>", e.g.
// "window.start_dragging", "event.listen", "notification.notify".
// The default sets of "shell:window" and "shell:webview" leave out
// "window.start_dragging" and "webview.set_webview_zoom": those are granted
// one by one.
std::vector<PermissionManifest> shell_manifests();

}  // namespace shell
