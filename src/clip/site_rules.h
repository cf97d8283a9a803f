// Site rules and titles: the site kind of an address, the WeChat article
// container, the page title from HTML, the clip title with the WeChat
// placeholder rules, and truncate_chars, the cut every limited field uses.
// Pure functions; none fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "clip/settings.h"
#include "core/url.h"

namespace quillora::clip {

enum class ClipSiteKind { Xiaohongshu = 0, Weibo = 1, Zhihu = 2, Generic = 3 };

inline constexpr std::size_t kBodyTitleChars = 42;
inline constexpr std::string_view kWechatFallbackTitle = "微信短文";

ClipSiteKind web_clip_site_kind(const url::Url& address, const SiteHosts& hosts);
// The capture label of a fetched page of that kind ("知乎正文", ...).
std::string_view fetched_capture_label(ClipSiteKind kind);

std::optional<std::string> extract_wechat_article(std::string_view html);
// og:title (either attribute order), the WeChat heading, then <title>;
// tags stripped, references decoded, trimmed; the first pattern that matches
// decides, even when it gives nothing.
std::optional<std::string> extract_page_title(std::string_view html);
std::string resolve_clip_title(const std::optional<std::string>& requested, const std::string& page_title,
                               const std::optional<std::string>& description, std::string_view markdown,
                               bool is_wechat);
std::optional<std::string> title_from_first_line(std::string_view markdown);
// Trimmed; none when blank; CR and LF become spaces; the first `limit` characters.
std::optional<std::string> truncate_chars(const std::optional<std::string>& text, std::size_t limit);

}  // namespace quillora::clip
