// The framework commands a page may call: one compiled table, built once at
// start-up and only read afterwards (any thread, no lock).
//
// Framework commands are the window system's own operations (window control,
// events, menus, tray, images, paths, process, updater), named
// "<group>.<operation>"; the program's own commands never meet this table.
// Exactly the 109 operations of kPermittedCommands pass, and only for a page of
// the embedded front end in the window labelled "main". Everything else is
// refused with "Command <name> not allowed by ACL".
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::page_permissions {

inline constexpr std::string_view kMainWindowLabel = "main";

// A glob pattern ("*", "?", "[...]") checked when it is built.
struct GlobPattern {
  std::string text;
};

// Throws Error when the pattern is malformed (an unclosed "[").
GlobPattern compile_glob(std::string_view pattern);
bool glob_matches(const GlobPattern& pattern, std::string_view text);

struct LocalOrigin {};
struct RemoteOrigin {
  GlobPattern url;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct PermissionGrant {
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  GrantOrigin origin;
  std::optional<std::string> scope;
};

struct PagePermissionTable {
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> denied;
  std::map<std::string, std::vector<std::string>, std::less<>> command_scopes;
  std::map<std::string, std::vector<std::string>, std::less<>> global_scopes;
};

// The page that makes a framework call.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = true;        // served from the embedded front end
  std::string_view url;     // the page's URL when it is not local
};

// The permitted framework commands, by group.
extern const std::span<const std::string_view> kPermittedCommands;

// The table of this program: every permitted command granted to window "main", local pages.
PagePermissionTable build_permission_table();

// The grants under which the call may run, or the refusal text.
std::expected<std::vector<PermissionGrant>, std::string> check(const PagePermissionTable& table,
                                                                std::string_view command, const Caller& caller);

// "Command <command> not allowed by ACL".
std::string refusal_text(std::string_view command);

}  // namespace quillora::page_permissions
