/*
 * Downloads one page over HTTP and, for three kinds of site, also pulls out the main content.
 * clip_get makes the requests in a loop over redirects; its callbacks leave flags that decide,
 * once a transfer ends, between success, another hop and a failure. fetch_clip_page builds the
 * guard, the HTTP client and the ClipClient that points at them, turns a failed result into a
 * thrown Error, then picks the content step by site kind. The two site functions reuse that client
 * through api_json and give none on a problem, so the page is still returned.
 */
#include "clip/fetch.h"

#include <fmt/core.h>

#include <charconv>

#include "clip/html_text.h"
#include "clip/html_to_markdown.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

using Clock = std::chrono::steady_clock;

// Only these five lead to another hop. Any other 3xx status, such as 304, is taken as the final
// answer and goes to check_head.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// None means no usable announcement: the header is missing, holds more than digits ("12, 12" stops
// at the comma) or overflows 64 bits. Such a body is not refused at the head; the cap while
// reading still applies.
std::optional<std::uint64_t> content_length(const http::Response& head) {
  const auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// `path` must start with "/": a base ending in "/v/" and the path "/api" then give "/v/api". The
// query is added without encoding, so callers check what they put there.
std::string api_address(const std::string& base, std::string_view path, std::string_view query) {
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += path;
  if (!query.empty()) out += "?" + std::string(query);
  return out;
}

// The JSON body of a site API answer under its cap; none on any problem.
std::optional<Json> api_json(const ClipClient& client, const std::string& address, const url::Url& referer) {
  ClipGet get;
  get.url = address;
  get.headers = {{"Referer", referer.href()}};
  // clip_get counts from its own start, so an API call gets a full page_timeout again, whatever
  // the page used up.
  get.timeout = client.settings->page_timeout;
  get.max_bytes = client.settings->max_api_bytes;
  get.check_head = [&](const http::Response& head) -> std::optional<std::string> {
    if (!head.ok()) return "status";
    return std::nullopt;
  };
  const auto result = clip_get(client, get);
  if (result.outcome != ClipGetResult::Outcome::kOk) return std::nullopt;
  return parse_page_json(text::lossy_utf8(result.response.body));
}

// The result points into `obj` and is valid only while `obj` lives unchanged.
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, std::string_view name) {
  const Json* m = member(obj, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

// fetch_clip_page takes an empty result as unknown and lets the page pass. Lower case lets its
// search for "text/html" also find "Text/HTML".
std::string visible_content_type(const http::Response& head) {
  const auto v = head.header("Content-Type");
  if (!v) return {};
  for (unsigned char c : *v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
  }
  return text::ascii_lower(*v);
}

ClipGetResult clip_get(const ClipClient& client, const ClipGet& request) {
  ClipGetResult result;
  // One deadline for the whole chain: with a timeout of 10 s, a first hop of 4 s leaves 6 s for
  // the next. A timeout of 0 skips the check below and is handed on as 0.
  const auto deadline = Clock::now() + request.timeout;
  std::string current = request.url;
  for (int hop = 0;; ++hop) {
    const auto parsed = url::parse(current);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
      result.error = fmt::format("builder error: invalid URL for url ({})", http::shown_url(current));
      return result;
    }
    if (const auto refused = client.guard->check(*parsed)) {
      result.error = fmt::format("error sending request for url ({}): {}", http::shown_url(parsed->href()), *refused);
      return result;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (request.timeout.count() > 0 && left.count() <= 0) {
      result.error = fmt::format("error sending request for url ({}): operation timed out",
                                 http::shown_url(parsed->href()));
      return result;
    }
    http::Request req;
    req.url = parsed->href();
    req.headers = request.headers;
    req.headers.emplace_back("User-Agent", client.user_agent);
    req.timeout = request.timeout.count() > 0 ? left : std::chrono::milliseconds(0);
    // Every hop is checked here before it is made.
    req.redirects = http::RedirectPolicy::kNone;
    req.cancel = client.stop;
    // The check above sees the URL, this one an IP and port, since an accepted host name can still
    // stand for a refused address. The lambda copies the pointer, so the guard must outlive the
    // send.
    req.allow_address = [guard = client.guard](const std::string& ip, unsigned port) { return guard->allows(ip, port); };
    if (client.settings->ca_file) req.ca_file = client.settings->ca_file;

    bool redirect = false;
    bool head_arrived = false;
    bool too_large = false;
    std::string location;
    std::optional<std::string> refusal;
    // Returning false stops the transfer, which send reports as an HttpError; the flags set here
    // tell the catch block why. head_arrived stays false on a redirect, as that is not the final
    // head.
    req.on_head = [&](const http::Response& head) {
      if (is_redirect(head.status) && head.header("Location")) {
        // A redirect's own body is never read.
        redirect = true;
        location = *head.header("Location");
        return false;
      }
      head_arrived = true;
      if (request.check_head) refusal = request.check_head(head);
      // The size is looked at only when check_head has no objection, so with a status check there,
      // a 404 that announces a huge body is reported as a 404.
      if (!refusal) {
        if (const auto n = content_length(head); n && *n > request.max_bytes) too_large = true;
      }
      return !refusal && !too_large;
    };
    // The cap is kept here, after the head's own checks (the status first).
    std::string body;
    req.on_chunk = [&](const http::Response&, std::string_view chunk) {
      return http::append_capped(body, chunk, request.max_bytes, too_large);
    };
    http::Response response;
    try {
      response = client.http->send(req);
    } catch (const http::HttpError& e) {
      using K = http::ErrorKind;
      // A refusal after a redirect is the stop on_head asked for, so it falls through to the next
      // hop. Any other error ends the fetch, even when a redirect was seen.
      if (!(redirect && e.kind() == K::kRefused)) {
        // Three error kinds count as after the head even if head_arrived was not set.
        // fetch_clip_page picks its wording by head_seen.
        result.head_seen = head_arrived || e.kind() == K::kStalled || e.kind() == K::kTruncated || e.kind() == K::kBody;
        if (refusal) {
          result.outcome = ClipGetResult::Outcome::kRefusedHead;
          result.error = *refusal;
        } else if (too_large) {
          result.outcome = ClipGetResult::Outcome::kTooLarge;
        } else if (e.cause().starts_with("address not allowed: ")) {
          result.error = fmt::format("{}: {}", e.what(), e.cause());  // as the check before the hop words it
        } else {
          result.error = e.what();
        }
        return result;
      }
    }
    if (redirect) {
      // `hop` starts at 0, so a max_redirects of 3 lets hops 0, 1 and 2 redirect, four requests in
      // all; a redirect from the fourth fails.
      if (hop >= client.settings->max_redirects) {
        result.error = fmt::format("error following redirect for url ({}): too many redirects",
                                   http::shown_url(parsed->href()));
        return result;
      }
      // Location may be relative, so it is resolved against the address just asked, not the first
      // one. The result then meets the scheme and guard checks at the top of the loop.
      const auto next = url::join(parsed->href(), location);
      if (!next) {
        result.error = fmt::format("builder error: invalid URL for url ({})", http::shown_url(location));
        return result;
      }
      current = next->href();
      continue;
    }
    result.head_seen = true;
    result.outcome = ClipGetResult::Outcome::kOk;
    response.body = std::move(body);
    response.final_url = parsed->href();
    result.response = std::move(response);
    return result;
  }
}

FetchedPage fetch_clip_page(const url::Url& address, ClipSiteKind kind, const ClipSettings& settings,
                            std::stop_token stop) {
  // `client` holds plain pointers to the settings, the guard and http_client, so these must stay
  // alive through the site API calls further down. The user agent follows the kind passed in and
  // does not change when a redirect leads to another kind.
  const AddressGuard guard(address, settings);
  http::Client http_client(http::ClientOptions{kClientConnections, {}});
  const ClipClient client{&settings, &guard,
                          std::string(kind == ClipSiteKind::Generic ? kMobileUserAgent : kDesktopUserAgent),
                          std::move(stop), &http_client};
  constexpr std::string_view kTooLarge = "网页内容超过 8 MB，暂不适合直接采集";
  ClipGet get;
  get.url = address.href();
  get.headers = {{"Accept", std::string(kPageAccept)}, {"Accept-Language", std::string(kPageAcceptLanguage)}};
  get.timeout = settings.page_timeout;
  get.max_bytes = settings.max_page_bytes;
  get.check_head = [&](const http::Response& head) -> std::optional<std::string> {
    if (!head.ok()) return fmt::format("网页返回 HTTP {}，可能需要登录或不允许访问", http::status_text(head.status));
    // clip_get compares the size only after this callback. Testing it here puts size before type,
    // so an oversized PDF gets the size message.
    if (const auto n = content_length(head); n && *n > settings.max_page_bytes) return std::string(kTooLarge);
    const std::string type = visible_content_type(head);
    if (!type.empty() && type.find("text/html") == std::string::npos &&
        type.find("application/xhtml") == std::string::npos) {
      return std::string("这个地址不是网页正文；请使用 PDF 或文件插入功能保存它");
    }
    return std::nullopt;
  };
  auto result = clip_get(client, get);
  switch (result.outcome) {
    case ClipGetResult::Outcome::kOk: break;
    case ClipGetResult::Outcome::kRefusedHead: throw Error(result.error);
    case ClipGetResult::Outcome::kTooLarge: throw Error(std::string(kTooLarge));
    case ClipGetResult::Outcome::kFailed:
      throw Error((result.head_seen ? "读取网页内容失败: " : "无法访问网页: ") + result.error);
  }
  FetchedPage page;
  page.final_url = result.response.final_url;
  page.html = text::lossy_utf8(result.response.body);
  result.response.body.clear();
  page.site_kind = kind;
  const auto final_url = url::parse(page.final_url);
  if (final_url) {
    // A generic address may redirect to a known site, whose kind then takes over. When the final
    // address is Generic or does not parse, the kind passed in stays.
    const auto final_kind = web_clip_site_kind(*final_url, settings.hosts);
    if (final_kind != ClipSiteKind::Generic) page.site_kind = final_kind;
  }
  if (address.host && text::ascii_iequals(*address.host, settings.hosts.wechat_article)) {
    page.is_wechat = extract_wechat_article(page.html).has_value();
  }
  switch (page.site_kind) {
    case ClipSiteKind::Xiaohongshu: page.site_content = extract_page_content(page.html, page.site_kind); break;
    // Here the page comes first and the API is the fallback; for Zhihu it is the reverse. The
    // second source is used only when the first gave none.
    case ClipSiteKind::Weibo:
      page.site_content = extract_page_content(page.html, page.site_kind);
      if (!page.site_content && final_url) page.site_content = fetch_weibo_long_text(client, *final_url);
      break;
    case ClipSiteKind::Zhihu:
      if (final_url) page.site_content = fetch_zhihu_content(client, *final_url);
      if (!page.site_content) page.site_content = extract_page_content(page.html, page.site_kind);
      break;
    case ClipSiteKind::Generic: break;
  }
  return page;
}

std::optional<ExtractedContent> fetch_weibo_long_text(const ClipClient& client, const url::Url& final_url) {
  const auto& segments = final_url.path;
  if (segments.empty()) return std::nullopt;
  std::optional<std::string> id;
  // The first "id" pair wins over the path, even an empty one: then `id` is set but empty, and the
  // function gives none without looking at the segments.
  for (const auto& [name, value] : final_url.query_pairs()) {
    if (name == "id") {
      id = value;
      break;
    }
  }
  if (!id) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i] == "status" || segments[i] == "detail") {
        if (i + 1 < segments.size()) id = segments[i + 1];
        break;
      }
    }
  }
  if (!id || id->empty()) return std::nullopt;
  // Letters and digits need no encoding, which matters because api_address puts the id into the
  // query as it stands.
  for (char c : *id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  const auto answer =
      api_json(client, api_address(client.settings->weibo_api_base, "/ajax/statuses/longtext", "id=" + *id), final_url);
  if (!answer) return std::nullopt;
  const Json* data = member(*answer, "data");
  const Json& object = data != nullptr ? *data : *answer;
  const auto html = string_member(object, "longTextContent");
  if (!html) return std::nullopt;
  std::string markdown = web_clip_html_to_markdown(*html);
  if (!has_visible_char(markdown)) return std::nullopt;
  return ExtractedContent{std::move(markdown), truncate_chars(string_member(object, "title"), kExtractedTitleChars)};
}

std::optional<ExtractedContent> fetch_zhihu_content(const ClipClient& client, const url::Url& final_url) {
  const auto& segments = final_url.path;
  if (segments.empty()) return std::nullopt;
  // Two layers of optional: the outer is none when no segment has that name, the inner when the
  // segment is there but no run of digits follows it. This lets the caller tell a bad number from
  // an absent name.
  const auto digits_after = [&](std::string_view name) -> std::optional<std::optional<std::string>> {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i] != name) continue;
      if (i + 1 >= segments.size() || segments[i + 1].empty()) return std::optional<std::string>();
      for (char c : segments[i + 1]) {
        if (c < '0' || c > '9') return std::optional<std::string>();
      }
      return std::optional<std::string>(segments[i + 1]);
    }
    return std::nullopt;  // no such segment
  };
  std::string address;
  // "/question/12/answer/345" asks for "/api/v4/answers/345", and "/p/678" for
  // "/api/v4/articles/678". With a bad number after "answer", "p" is not tried.
  if (const auto answer = digits_after("answer")) {
    if (!*answer) return std::nullopt;
    address = api_address(client.settings->zhihu_api_base, "/api/v4/answers/" + **answer, "");
  } else if (const auto article = digits_after("p")) {
    if (!*article) return std::nullopt;
    address = api_address(client.settings->zhihu_api_base, "/api/v4/articles/" + **article, "");
  } else {
    return std::nullopt;
  }
  const auto answer = api_json(client, address, final_url);
  if (!answer) return std::nullopt;
  const auto html = string_member(*answer, "content");
  if (!html) return std::nullopt;
  std::string markdown = web_clip_html_to_markdown(*html);
  if (!has_visible_char(markdown)) return std::nullopt;
  auto title = string_member(*answer, "title");
  // An answer without a title of its own takes its question's.
  if (!title) {
    if (const Json* q = member(*answer, "question")) title = string_member(*q, "title");
  }
  return ExtractedContent{std::move(markdown), truncate_chars(title, kExtractedTitleChars)};
}

}  // namespace quillora::clip
