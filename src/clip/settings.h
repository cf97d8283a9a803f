// The settings of web clipping: site hosts, the site APIs' base addresses,
// time-outs and size caps. default_settings() holds the product values;
// tests shrink the time-outs and caps and point hosts and bases at loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quillora::clip {

inline constexpr std::string_view kMobileUserAgent =
    "Mozilla/5.0 (Linux; Android 14; Quillora) AppleWebKit/537.36 Chrome/126 Mobile Safari/537.36";
inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36 Quillora/1.2.4";
inline constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml,application/json;q=0.8,*/*;q=0.5";
inline constexpr std::string_view kPageAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.6";

// What all the images of one clip may take together (each one keeps
// image_timeout): an article of a few dozen images of some hundred kilobytes
// needs well under a minute, a page whose images stall no longer holds the
// clip for 160 time-outs.
inline constexpr std::chrono::milliseconds kImagesBudget{60'000};

struct SiteHosts {
  std::string xiaohongshu = "xiaohongshu.com";
  std::string xiaohongshu_short = "xhslink.com";
  std::string weibo_com = "weibo.com";
  std::string weibo_cn = "weibo.cn";
  std::string zhihu = "zhihu.com";
  std::string wechat_article = "mp.weixin.qq.com";
};

struct ClipSettings {
  SiteHosts hosts{};
  // Base addresses of the site APIs (scheme and host, optionally a port).
  std::string weibo_api_base = "https://weibo.com";
  std::string zhihu_api_base = "https://www.zhihu.com";

  std::chrono::milliseconds page_timeout{20'000};
  std::chrono::milliseconds image_timeout{15'000};
  std::chrono::milliseconds images_budget{kImagesBudget};
  int max_redirects = 10;
  std::size_t max_page_bytes = 8 * 1024 * 1024;
  std::size_t max_api_bytes = 8 * 1024 * 1024;
  std::size_t max_image_bytes = 8 * 1024 * 1024;
  std::size_t max_total_image_bytes = 96 * 1024 * 1024;
  std::size_t max_image_links = 160;

  // Trust these certificates for https instead of the system's (tests).
  std::optional<std::string> ca_file{};
  // Classifies a resolved address ("127.0.0.1", "::1") and port as internal
  // (loopback, private, link-local, ...); empty: the built-in classifier.
  std::function<bool(const std::string& ip, unsigned port)> is_internal_address{};
};

const ClipSettings& default_settings();

}  // namespace quillora::clip
