// The desktop program's immutable start-up record: identity, the one main
// window, the page's content-security policy, build locations, updater
// settings, the package identity, the embedded asset table, the default
// window icon and the page permission table.
//
// build_app_context() fills it from constants of the program; it reads no
// file and no environment. Three constants are checked while it runs (the
// version as a semantic version, the development server as a URL, the window
// pattern of every grant as a glob); one that does not parse throws, which
// start-up treats as fatal. Afterwards the record never changes and any
// thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_endpoint.h"
#include "core/json.h"
#include "bridge/assets.h"
#include "shell/page_permissions.h"

namespace quillora::app_context {

inline constexpr std::string_view kProductName = "Quillora";
inline constexpr std::string_view kMainBinaryName = "Quillora";
inline constexpr std::string_view kVersion = QUILLORA_VERSION;  // set by the build
inline constexpr std::string_view kIdentifier = "com.quillora.desktop";
inline constexpr std::string_view kMainWindowLabel = page_permissions::kMainWindowLabel;
inline constexpr std::string_view kMainWindowTitle = "Quillora 墨舟";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::uint32_t kIconSize = 256;

// Outside hosts and the update key are settings; these are their defaults.
inline constexpr std::string_view kDefaultUpdaterEndpoint = "https://updates.quillora.app/latest.json";
// Base64 of a minisign public-key file (comment line and key line).
inline constexpr std::string_view kDefaultUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDM2MkJBMTQxOTlCMDEyRApSV1F0QVpzWkZMcGlBNm0xSDlzK1hvaE4y"
    "VkJidTZaWjhNNy9MZWt3Qkw5WkE0cFJ6VCtqZlArSwo=";
inline constexpr std::string_view kDefaultChatApiOrigin = ai::kDefaultBaseUrl;
inline constexpr std::string_view kDefaultWeatherApiOrigin = "https://api.open-meteo.com";

struct ContextSettings {
  std::string updater_endpoint{kDefaultUpdaterEndpoint};
  std::string updater_public_key{kDefaultUpdaterPublicKey};
  std::string chat_api_origin{kDefaultChatApiOrigin};
  std::string weather_api_origin{kDefaultWeatherApiOrigin};
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rgba {
  std::uint8_t red, green, blue, alpha;
  bool operator==(const Rgba&) const = default;
};

struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // page of the embedded front end
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  bool centered = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = false;
  bool shadow = true;
  bool transparent = false;
  Rgba background_color{};
  bool always_on_top = false, always_on_bottom = false, content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = false;  // drops reach the page as HTML drag-and-drop
  bool devtools = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool javascript_enabled = true;
  bool general_autofill_enabled = true;
  bool use_https_scheme = false;
};

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool augment_csp = true;  // add script hashes and per-response nonces when serving
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation_frame = false;
  bool global_api_object = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
  std::string windows_install_mode;
};

struct ApplicationConfiguration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
  Json plugins;  // {"updater": {...}}
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Non-premultiplied RGBA, rows top to bottom.
struct WindowIcon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ApplicationContext {
  ApplicationConfiguration config;
  PackageIdentity package;
  assets::AssetTable assets;
  WindowIcon default_window_icon;
  page_permissions::PagePermissionTable permissions;
};

// Throws Error for text that is not MAJOR.MINOR.PATCH[-PRE][+BUILD].
SemanticVersion parse_semver(std::string_view text);

// The page policy: six directives joined by "; ".
std::string content_security_policy(const ContextSettings& settings);

// The 256 × 256 application icon.
WindowIcon application_icon();

ApplicationContext build_app_context(assets::AssetTable assets, const ContextSettings& settings = {});

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextFailureExitCode = 101;

// Builds the context on a thread of its own with an 8 MiB stack and waits for
// it. The error is the line start-up writes before ending with exit code 101:
// "unable to create thread with 8MiB stack", or the construction failure.
std::expected<ApplicationContext, std::string> build_app_context_on_context_thread(assets::AssetTable assets);

// The main window's settings (label "main").
const WindowSettings& main_window(const ApplicationContext& context);

// The window's first inner size on a screen whose work area is `work_area`:
// the configured size, made no larger than the work area in each direction
// and no smaller than the minimum size.
Size fitted_window_size(const WindowSettings& settings, Size work_area);

}  // namespace quillora::app_context
