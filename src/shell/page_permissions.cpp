/*
 * Decides whether a page may run a framework command. build_permission_table turns the fixed
 * command list into one grant per command; check looks a call up by exact name, tries denials
 * before grants, and returns either the grants that fit the caller or a refusal text. A grant fits
 * when its origin fits and one of its window or webview globs matches. The matcher relies on
 * compile_glob having rejected unclosed brackets, so patterns have to be built through it.
 */
#include "shell/page_permissions.h"

#include <array>

#include "core/error.h"

namespace quillora::page_permissions {
namespace {

// Each name becomes an exact key in the allowed map and is never read as a glob. An operation
// without an entry here gets no grant, so check refuses it.
constexpr std::string_view kCommands[] = {
    // application information (8)
    "app.name", "app.version", "app.identifier", "app.shell_version", "app.installer_type", "app.listen",
    "app.unlisten", "app.supports_multiple_windows",
    // events (4)
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // images (5)
    "image.from_rgba", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus (22)
    "menu.create", "menu.create_default", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
    "menu.remove_at", "menu.items", "menu.get", "menu.popup", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.set_as_macos_window_menu", "menu.set_as_macos_help_menu", "menu.text", "menu.set_text",
    "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator", "menu.is_checked", "menu.set_checked",
    "menu.set_icon",
    // paths (8)
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
    "path.basename", "path.is_absolute",
    // process (2)
    "process.exit", "process.restart",
    // resources (1)
    "resources.close",
    // tray (12)
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_menu", "tray.set_tooltip",
    "tray.set_title", "tray.set_visible", "tray.set_temp_dir_path", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_show_menu_on_left_click",
    // updater (4)
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
    // web view (5)
    "webview.list", "webview.position", "webview.size", "webview.toggle_devtools", "webview.set_zoom",
    // window: 28 queries
    "window.list", "window.scale_factor", "window.inner_position", "window.outer_position", "window.inner_size",
    "window.outer_size", "window.is_fullscreen", "window.is_minimised", "window.is_maximised",
    "window.is_focused", "window.is_decorated", "window.is_resizable", "window.is_maximisable",
    "window.is_minimisable", "window.is_closable", "window.is_visible", "window.is_enabled",
    "window.is_always_on_top", "window.title", "window.theme", "window.current_monitor",
    "window.primary_monitor", "window.available_monitors", "window.monitor_from_point",
    "window.cursor_position", "window.activity_name", "window.scene_identifier",
    "window.drag_region_toggle_maximise",
    // window: 10 actions
    "window.center", "window.close", "window.destroy", "window.minimise", "window.set_focus",
    "window.set_position", "window.set_size", "window.show", "window.start_dragging", "window.toggle_maximise",
};

// Backtracking matcher that must use up the whole of t, so "main" does not match "main2". Outside
// "*", each round consumes one pattern element and one byte, so a multi-byte UTF-8 character needs
// several "?".
bool match_here(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '*') {
      p.remove_prefix(1);
      // Tries every length for the star, the empty one included: for "a*c" against "abc", the rest
      // "c" fails on "bc" and then matches "c".
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (match_here(p, t.substr(i))) return true;
      }
      return false;
    }
    if (t.empty()) return false;
    if (c == '?') {
      p.remove_prefix(1);
    } else if (c == '[') {
      // The search starts at 2 so that a "]" right after "[" is a member of the set, as in "[]a]".
      // compile_glob uses the same offset, so a pattern it accepted has a closing bracket here.
      std::size_t close = p.find(']', 2);
      std::string_view set = p.substr(1, close - 1);
      bool negate = !set.empty() && set.front() == '!';
      if (negate) set.remove_prefix(1);
      bool hit = false;
      for (std::size_t i = 0; i < set.size(); ++i) {
        // A dash forms a range only with a character on both sides; in "[a-]" it is an ordinary
        // member.
        if (i + 2 < set.size() && set[i + 1] == '-') {
          hit = hit || (t.front() >= set[i] && t.front() <= set[i + 2]);
          i += 2;
        } else {
          hit = hit || t.front() == set[i];
        }
      }
      if (hit == negate) return false;
      p.remove_prefix(close + 1);
    } else {
      if (c != t.front()) return false;
      p.remove_prefix(1);
    }
    t.remove_prefix(1);
  }
  return t.empty();
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_matches(p, text)) return true;
  }
  return false;
}

// The origins exclude each other: a remote grant never fits a local page, whatever its URL, and a
// local grant never fits a remote one.
bool origin_matches(const GrantOrigin& origin, const Caller& caller) {
  if (const auto* remote = std::get_if<RemoteOrigin>(&origin)) {
    return !caller.local && glob_matches(remote->url, caller.url);
  }
  return caller.local;
}

std::vector<PermissionGrant> matching(const std::vector<PermissionGrant>& grants, const Caller& caller) {
  std::vector<PermissionGrant> out;
  for (const auto& g : grants) {
    if (!origin_matches(g.origin, caller)) continue;
    // One matching label of either kind is enough. An empty list matches nothing, so a grant that
    // names only windows depends on the window label alone.
    if (any_matches(g.webviews, caller.webview_label) || any_matches(g.windows, caller.window_label)) {
      out.push_back(g);
    }
  }
  return out;
}

}  // namespace

const std::span<const std::string_view> kPermittedCommands{kCommands};

GlobPattern compile_glob(std::string_view pattern) {
  // Jumps behind each closing bracket, so a "[" inside a set opens nothing new. A lone "]" is an
  // ordinary character.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      std::size_t close = pattern.find(']', i + 2);
      if (close == std::string_view::npos) throw Error("invalid glob pattern: " + std::string(pattern));
      i = close;
    }
  }
  return GlobPattern{std::string(pattern)};
}

bool glob_matches(const GlobPattern& pattern, std::string_view text) { return match_here(pattern.text, text); }

PagePermissionTable build_permission_table() {
  const GlobPattern main_window = compile_glob(kMainWindowLabel);
  PagePermissionTable table;
  for (std::string_view command : kPermittedCommands) {
    table.allowed[std::string(command)].push_back(PermissionGrant{{main_window}, {}, LocalOrigin{}, std::nullopt});
  }
  return table;
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::expected<std::vector<PermissionGrant>, std::string> check(const PagePermissionTable& table,
                                                                std::string_view command, const Caller& caller) {
  // A denial entry refuses only the callers its grants fit; for others the lookup goes on to the
  // allowed map.
  if (auto denied = table.denied.find(command); denied != table.denied.end()) {
    if (!matching(denied->second, caller).empty()) return std::unexpected(refusal_text(command));
  }
  auto allowed = table.allowed.find(command);
  if (allowed == table.allowed.end()) return std::unexpected(refusal_text(command));
  auto grants = matching(allowed->second, caller);
  if (grants.empty()) return std::unexpected(refusal_text(command));
  return grants;
}

}  // namespace quillora::page_permissions
