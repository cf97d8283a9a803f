/*
 * Assembles the application's start-up context from constants, the given settings and an asset
 * table: window, content policy, updater, version, icon and permissions. The version parser and
 * URL check throw, so a malformed constant stops the build instead of surfacing later. A second
 * entry point runs the same builder on a thread with a chosen stack size and hands exceptions back
 * as text. Further helpers take the result to find the main window and fit its size to the
 * available area.
 */
#include "shell/app_context.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/curl_library.h"
#include "core/error.h"

namespace quillora::app_context {
namespace {

constexpr Size kInitialSize{1440, 900};
constexpr Size kMinimumSize{960, 640};
constexpr Rgba kBackground{247, 248, 252, 255};
constexpr std::string_view kDescription = "Quillora 墨舟 - 本地优先、AI 深度集成、多云同步的知识笔记软件";
constexpr std::string_view kPackageName = "quillora-desktop";

// Accepts plain decimal digits that fit 64 bits: "0" and "10" pass, while "", "01", "-1" and "1x"
// throw, the last because parsing stops before the end. The whole text is passed only for the
// error message.
std::uint64_t parse_number(std::string_view part, std::string_view whole) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
    throw Error("invalid semantic version: " + std::string(whole));
  }
  return value;
}

void check_url(std::string_view text) {
  CURLU* url = curl_library::curl().url();
  if (!url) throw Error("out of memory");
  CURLUcode rc = curl_library::curl().url_set(url, CURLUPART_URL, std::string(text).c_str(), 0);
  // The handle is released before the result is examined, so the throw below cannot leak it.
  curl_library::curl().url_cleanup(url);
  if (rc != CURLUE_OK) throw Error("invalid development server URL: " + std::string(text));
}

// Coverage of a point by a shape whose signed distance is d (negative inside).
double coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

// Signed distance to a rounded square centred on the origin; taking absolute values folds the four
// quadrants into one. With half 120 and radius 52, the centre gives 0 - 68 - 52 = -120 and the
// edge point (120, 0) gives 52 + 0 - 52 = 0.
double rounded_square(double x, double y, double half, double radius) {
  double qx = std::abs(x) - (half - radius), qy = std::abs(y) - (half - radius);
  double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

// Distance from a point to the line from a to b. Clamping t makes points beyond an end measure to
// that end, which rounds the stroke's caps. The two ends must differ, or the division is by zero.
double segment(double x, double y, double ax, double ay, double bx, double by) {
  double px = x - ax, py = y - ay, vx = bx - ax, vy = by - ay;
  double t = std::clamp((px * vx + py * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(px - t * vx, py - t * vy);
}

}  // namespace

SemanticVersion parse_semver(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut off before looking for "-", since it may contain one: "1.2.3-rc.1+a-b"
  // gives build "a-b", pre-release "rc.1" and core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) throw Error("invalid semantic version: " + std::string(text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre_release.empty()) throw Error("invalid semantic version: " + std::string(text));
  }
  auto first = core.find('.');
  auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) throw Error("invalid semantic version: " + std::string(text));
  v.major = parse_number(core.substr(0, first), text);
  v.minor = parse_number(core.substr(first + 1, second - first - 1), text);
  v.patch = parse_number(core.substr(second + 1), text);
  return v;
}

// The two origins are inserted as they are, so each must be a plain source expression; a ";"
// inside one would end connect-src and begin another directive.
std::string content_security_policy(const ContextSettings& settings) {
  return "default-src 'self'; "
         "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
         "worker-src 'self' blob:; "
         "style-src 'self' 'unsafe-inline'; "
         "connect-src 'self' " +
         settings.chat_api_origin + " " + settings.weather_api_origin +
         "; "
         "img-src 'self' data: blob:";
}

WindowIcon application_icon() {
  WindowIcon icon{std::vector<std::uint8_t>(std::size_t{kIconSize} * kIconSize * 4), kIconSize, kIconSize};
  const double c = kIconSize / 2.0;
  for (std::uint32_t row = 0; row < kIconSize; ++row) {
    for (std::uint32_t col = 0; col < kIconSize; ++col) {
      // Samples the middle of the pixel, relative to the icon's centre, with y growing downward.
      double x = col + 0.5 - c, y = row + 0.5 - c;
      double base = coverage(rounded_square(x, y, 120, 52));
      // Runs from 0 in the top left corner to just under 1 in the bottom right, blending the two
      // end colours. At t = 0.5 red is 79 + 23 = 102.
      double t = (row + col) / (2.0 * kIconSize);
      double r = 79 + t * (125 - 79), g = 107 + t * (92 - 107), b = 237 + t * (240 - 237);
      // A ring with a tail: the letter of the product name drawn as a pen stroke.
      double ring = std::abs(std::hypot(x + 8, y + 8) - 56) - 13;
      // Subtracting 13 from the distance to a line gives a stroke 26 pixels wide; the ring does
      // the same around a circle of radius 56.
      double tail = segment(x, y, 22, 22, 70, 70) - 13;
      // The minimum of two distances is the union of the shapes. Multiplying by base keeps the
      // mark inside the rounded square.
      double mark = coverage(std::min(ring, tail)) * base;
      std::uint8_t* px = &icon.rgba[(std::size_t{row} * kIconSize + col) * 4];
      // Moves the background towards white by the mark's coverage: red 79 with mark 0.5 gives 79 +
      // 88 = 167.
      px[0] = static_cast<std::uint8_t>(std::lround(r + (255 - r) * mark));
      px[1] = static_cast<std::uint8_t>(std::lround(g + (255 - g) * mark));
      px[2] = static_cast<std::uint8_t>(std::lround(b + (255 - b) * mark));
      // The soft outer edge lives in alpha alone; the colours are not premultiplied.
      px[3] = static_cast<std::uint8_t>(std::lround(255 * base));
    }
  }
  return icon;
}

ApplicationContext build_app_context(assets::AssetTable assets, const ContextSettings& settings) {
  ApplicationContext context;
  auto& config = context.config;
  config.product_name = kProductName;
  config.main_binary_name = kMainBinaryName;
  config.version = kVersion;
  config.identifier = kIdentifier;

  WindowSettings window;
  window.label = kMainWindowLabel;
  window.url = "index.html";
  window.title = kMainWindowTitle;
  window.inner_size = kInitialSize;
  window.min_inner_size = kMinimumSize;
  window.background_color = kBackground;
  config.windows.push_back(std::move(window));

  config.security.csp = content_security_policy(settings);

  config.dev_url = kDevServerUrl;
  config.frontend_dist = kFrontendDist;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};

  config.updater.endpoints = {settings.updater_endpoint};
  config.updater.public_key = settings.updater_public_key;
  config.updater.windows_install_mode = "passive";
  // Repeats the updater settings for the plugin, reading them from config.updater, so it must
  // follow the assignments above.
  config.plugins = Json{{"updater",
                         {{"endpoints", config.updater.endpoints},
                          {"pubkey", config.updater.public_key},
                          {"windows", {{"installMode", config.updater.windows_install_mode}}}}}};

  context.package.name = kProductName;
  context.package.version = parse_semver(kVersion);
  context.package.authors = "Quillora";
  context.package.description = kDescription;
  context.package.package_name = kPackageName;
  check_url(config.dev_url);

  context.assets = assets;
  context.default_window_icon = application_icon();
  context.permissions = page_permissions::build_permission_table();
  return context;
}

// The work record sits on this function's stack and is shared with the thread by pointer. That
// holds because the thread is joined before the record is read or goes out of scope.
std::expected<ApplicationContext, std::string> build_app_context_on_context_thread(assets::AssetTable assets) {
  struct Work {
    assets::AssetTable assets;
    std::optional<ApplicationContext> context;
    std::string failure;
  } work{assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* w = static_cast<Work*>(data);
        // An exception leaving a thread's start function would end the process, so it is turned
        // into text for the caller.
        try {
          w->context = build_app_context(w->assets);
        } catch (const std::exception& e) {
          w->failure = std::string("the generated application context panicked during creation: ") + e.what();
        }
        return nullptr;
      },
      &work);
  // Done before testing rc so that both outcomes release the attributes; a running thread no
  // longer needs them.
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  if (!work.context) return std::unexpected(work.failure);
  return std::move(*work.context);
}

// The result refers into the given context, so it is valid only while that context lives and its
// window list is unchanged.
const WindowSettings& main_window(const ApplicationContext& context) {
  for (const auto& w : context.config.windows) {
    if (w.label == kMainWindowLabel) return w;
  }
  throw Error("no main window configured");
}

Size fitted_window_size(const WindowSettings& settings, Size work_area) {
  const Size least = settings.min_inner_size.value_or(Size{});
  const auto fit = [](double want, double area, double min) {
    // The minimum wins over the area: 1440x900 with minimum 960x640 in a 1280x600 area gives
    // 1280x640, taller than the area. An area of zero or less sets no limit, and the wanted size
    // is kept.
    return std::max(min, area > 0 ? std::min(want, area) : want);
  };
  return {fit(settings.inner_size.width, work_area.width, least.width),
          fit(settings.inner_size.height, work_area.height, least.height)};
}

}  // namespace quillora::app_context
