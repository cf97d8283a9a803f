/*
 * Checks the settings the desktop program is built from: its identity and main window, the window
 * size fitted to a screen, the content security policy, the updater key, version parsing and the
 * icon's pixels. Many expectations are literal values, so a deliberate change to one of those
 * constants needs the same change here.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/error.h"

namespace {

using namespace quillora::app_context;

TEST(AppContext, IdentityWindowAndPackageAreTheProgramsConstants) {
  auto built = build_app_context_on_context_thread(quillora::assets::embedded_assets());
  // The result holds either a context or an error. Stopping here keeps the dereference below from
  // running on an error.
  ASSERT_TRUE(built) << built.error();
  const auto& context = *built;
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "Quillora");
  EXPECT_EQ(config.version, "1.2.30");
  EXPECT_EQ(config.identifier, "com.quillora.desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = main_window(context);
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillora 墨舟");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.inner_size, (Size{1440, 900}));
  EXPECT_EQ(w.min_inner_size, (Size{960, 640}));
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.devtools);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(w.background_color, (Rgba{0xF7, 0xF8, 0xFC, 0xFF}));

  EXPECT_EQ(context.package.version, (SemanticVersion{1, 2, 30, "", ""}));
  EXPECT_EQ(context.package.package_name, "quillora-desktop");
  EXPECT_EQ(context.package.description, "Quillora 墨舟 - 本地优先、AI 深度集成、多云同步的知识笔记软件");
  EXPECT_EQ(context.permissions.allowed.size(), 109u);
  // Equal data pointers show that the context refers to the embedded entries instead of holding a
  // copy.
  EXPECT_EQ(context.assets.entries.data(), quillora::assets::embedded_assets().entries.data());
}

TEST(AppContext, TheFirstWindowFitsTheScreensWorkArea) {
  WindowSettings w;
  w.inner_size = {1440, 900};
  w.min_inner_size = Size{960, 640};
  // Each side is the smaller of the configured size and the work area, then raised to the minimum.
  // 1280x1024 gives 1280x900, because only the width is short.
  const std::vector<std::pair<Size, Size>> cases{
      {{1920, 1040}, {1440, 900}},  // room enough: as configured
      {{1366, 740}, {1366, 740}},   // a laptop's screen less its panel
      {{1280, 1024}, {1280, 900}},
      {{800, 600}, {960, 640}},     // never below the minimum
      {{0, 0}, {1440, 900}},        // no work area known
  };
  for (const auto& [area, want] : cases) EXPECT_EQ(fitted_window_size(w, area), want) << area.width << "x" << area.height;
}

TEST(AppContext, PolicyHasSixDirectivesInOrderAndNoEval) {
  ContextSettings settings;
  settings.chat_api_origin = "http://127.0.0.1:9";
  auto policy = content_security_policy(settings);
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:9 https://api.open-meteo.com; "
            "img-src 'self' data: blob:");
  // The opening quote is part of the search text, so 'wasm-unsafe-eval' does not count as a match.
  EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos);
}

TEST(AppContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  auto context = build_app_context(quillora::assets::embedded_assets());
  const auto& key = context.config.updater.public_key;
  ASSERT_EQ(key.size(), 152u);
  // Decoded base64 is shorter than its text, so a buffer of the key's own length is enough. The
  // decoder reports the true length in len, and the resize cuts the rest.
  std::string file(key.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(), key.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(len);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  EXPECT_TRUE(file.ends_with("\n"));
  ASSERT_EQ(context.config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.config.updater.endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(context.config.plugins["updater"]["windows"]["installMode"], "passive");
}

TEST(AppContext, SemanticVersions) {
  EXPECT_EQ(parse_semver("1.2.30-rc.1+build.5"), (SemanticVersion{1, 2, 30, "rc.1", "build.5"}));
  // Among the faults are too few or too many parts, a letter for a number, a leading zero and a
  // dash with nothing after it.
  for (const char* bad : {"1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3", "", "1.2.3.4"}) {
    EXPECT_THROW(parse_semver(bad), quillora::Error) << bad;
  }
}

TEST(AppContext, IconIsOpaqueSquareRgbaWithTransparentCorners) {
  auto icon = application_icon();
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 262144u);
  EXPECT_EQ(icon.rgba[3], 0) << "corner outside the rounded square";
  // Pixels take four bytes with alpha last, so row 128, column 20 has its alpha at (128 * 256 +
  // 20) * 4 + 3 = 131155.
  EXPECT_EQ(icon.rgba[(128 * 256 + 20) * 4 + 3], 255) << "inside the square";
}

}  // namespace
