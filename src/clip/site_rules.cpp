/*
 * Decides by text matching which site an address belongs to and what title a clip gets.
 * extract_page_title looks for a title in the HTML; resolve_clip_title ranks a requested title, a
 * page title and, for WeChat, lines that title_from_first_line takes from the description or the
 * body. Nothing is kept between calls but the compiled title patterns.
 */
#include "clip/site_rules.h"

#include <array>
#include <vector>

#include "clip/html_text.h"
#include "clip/patterns.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

namespace lr = linear_regex;

bool host_is(std::string_view host, std::string_view domain, bool subdomains) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return subdomains && host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_placeholder(std::string_view trimmed) { return trimmed == "微信公众平台" || trimmed == "微信文章"; }

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    const auto nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

ClipSiteKind web_clip_site_kind(const url::Url& address, const SiteHosts& hosts) {
  if (!address.host || address.host->empty()) return ClipSiteKind::Generic;
  std::string_view h = *address.host;
  while (h.rfind("www.", 0) == 0) h.remove_prefix(4);
  const std::string host = text::ascii_lower(h);
  if (host_is(host, hosts.xiaohongshu, true) || host_is(host, hosts.xiaohongshu_short, false)) {
    return ClipSiteKind::Xiaohongshu;
  }
  if (host_is(host, hosts.weibo_com, true) || host_is(host, hosts.weibo_cn, true)) return ClipSiteKind::Weibo;
  if (host_is(host, hosts.zhihu, true)) return ClipSiteKind::Zhihu;
  // With the default hosts a WeChat article address ends here too; its title rules hang on the
  // is_wechat flag of resolve_clip_title instead.
  return ClipSiteKind::Generic;
}

std::string_view fetched_capture_label(ClipSiteKind kind) {
  switch (kind) {
    case ClipSiteKind::Xiaohongshu: return "小红书正文";
    case ClipSiteKind::Weibo: return "微博正文";
    case ClipSiteKind::Zhihu: return "知乎正文";
    case ClipSiteKind::Generic: break;
  }
  return "网页正文";
}

std::optional<std::string> extract_wechat_article(std::string_view html) {
  AttributeLookup page(html);
  if (auto found = page.element("id", "js_content")) return found;
  return page.element("class", "rich_media_content");
}

std::optional<std::string> extract_page_title(std::string_view html) {
  // The content groups need at least one character, so an empty og:title does not match and the
  // search moves on to the heading and the title element.
  static const std::array<lr::LinearRegex, 4> patterns = {
      lr::LinearRegex(R"((?is)<meta[^>]+(?:property|name)\s*=\s*["']og:title["'][^>]+content\s*=\s*["']([^"']+)["'][^>]*>)"),
      lr::LinearRegex(R"((?is)<meta[^>]+content\s*=\s*["']([^"']+)["'][^>]+(?:property|name)\s*=\s*["']og:title["'][^>]*>)"),
      lr::LinearRegex(std::string(R"((?is)<h1[^>]*[^>)") + std::string(lr::kWordChar) +
                      R"(]id\s*=\s*["']activity-name["'][^>]*>(.*?)</h1>)"),
      lr::LinearRegex(R"((?is)<title[^>]*>(.*?)</title>)"),
  };
  for (const auto& re : patterns) {
    if (!re.ok()) return std::nullopt;
  }
  for (const auto& re : patterns) {
    if (auto m = re.find(html)) {
      // Tags are stripped before references are decoded, so an escaped angle bracket stays in the
      // title as text instead of being taken for a tag.
      std::string t = text::trim_white_space(decode_html_entities(strip_html_tags(m->group(1))));
      if (t.empty()) return std::nullopt;
      return t;
    }
  }
  return std::nullopt;
}

// Takes the first line that still has text once leading heading, list and quote marks are off: "##
// Hello" gives "Hello", "---" is passed over. A line of 50 characters gives 42 and the ellipsis,
// 43 in all.
std::optional<std::string> title_from_first_line(std::string_view markdown) {
  for (std::string_view raw : split_lines(markdown)) {
    const std::string line = text::trim_white_space(raw);
    if (line.empty() || line.rfind("![", 0) == 0 || line.rfind("[打开微信原文]", 0) == 0 ||
        line.rfind("阅读 ", 0) == 0) {
      continue;
    }
    const auto skip = line.find_first_not_of(" #*+->");
    if (skip == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(skip);
    std::string title = text::first_chars(rest, kBodyTitleChars);
    if (text::code_point_count(rest) > kBodyTitleChars) title += "…";
    if (has_visible_char(title)) return title;
  }
  return std::nullopt;
}

// On WeChat a placeholder counts as no title: a requested 微信文章 with the page title 微信公众平台 falls
// through to the description, then the body, then the fixed fallback.
std::string resolve_clip_title(const std::optional<std::string>& requested, const std::string& page_title,
                               const std::optional<std::string>& description, std::string_view markdown,
                               bool is_wechat) {
  if (requested) {
    std::string trimmed = text::trim_white_space(*requested);
    if (!trimmed.empty() && (!is_wechat || !is_placeholder(trimmed))) return trimmed;
  }
  if (!is_wechat) {
    // Off WeChat the page title is the last resort and is returned as it stands, even when blank.
    if (!requested || text::trim_white_space(*requested).empty()) return page_title;
  }
  const std::string page_trimmed = text::trim_white_space(page_title);
  if (!page_trimmed.empty() && !is_placeholder(page_trimmed)) return page_title;
  if (description) {
    if (auto t = title_from_first_line(*description)) return *t;
  }
  if (auto t = title_from_first_line(markdown)) return *t;
  return std::string(kWechatFallbackTitle);
}

namespace {
std::optional<std::string> truncate_view(std::string_view input, std::size_t limit) {
  std::string t = text::trim_white_space(input);
  if (t.empty()) return std::nullopt;
  // One space per character, so an inner CRLF becomes two spaces and both count toward the limit.
  for (char& c : t) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text::first_chars(t, limit);
}

}  // namespace

std::optional<std::string> truncate_chars(const std::optional<std::string>& input, std::size_t limit) {
  if (!input) return std::nullopt;
  return truncate_view(*input, limit);
}

}  // namespace quillora::clip
