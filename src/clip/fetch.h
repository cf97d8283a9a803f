// Page fetching and the site content APIs.
//
// Every request of a clip goes through clip_get: redirects are followed here
// hop by hop (http and https only, at most max_redirects), each hop's host
// is checked by the AddressGuard before it is asked, the head (final status
// and headers) is judged before any body byte is read, and the body is
// capped (announced and while reading). A stop request ends the transfer
// within the client's 100 ms.
//
// fetch_clip_page throws quillora::Error with the user's message:
// "无法访问网页: {}" before the head, "网页返回 HTTP {}，可能需要登录或不允许访问",
// "网页内容超过 8 MB，暂不适合直接采集", "这个地址不是网页正文；请使用 PDF 或文件插入功能保存它",
// "读取网页内容失败: {}" after it. The site APIs never fail: any problem gives
// no content.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "clip/address_policy.h"
#include "clip/page_content.h"
#include "clip/settings.h"
#include "clip/site_rules.h"
#include "core/http.h"
#include "core/url.h"

namespace quillora::clip {

struct ClipGet {
  std::string url;
  http::Headers headers;
  std::chrono::milliseconds timeout{0};
  std::size_t max_bytes = 0;
  // Judges the final head; an error text stops the transfer (nothing more is read).
  std::function<std::optional<std::string>(const http::Response& head)> check_head{};
};

struct ClipGetResult {
  enum class Outcome { kOk, kRefusedHead, kTooLarge, kFailed };
  Outcome outcome = Outcome::kFailed;
  http::Response response;  // status, headers, final_url, body (when kOk)
  std::string error;        // the refusal or the client's description
  bool head_seen = false;   // the final head arrived before the failure
};

// The client state shared by the requests of one fetch.
struct ClipClient {
  const ClipSettings* settings;
  const AddressGuard* guard;
  std::string user_agent;
  std::stop_token stop;
  http::Client* http;  // one per clip step: its connections end with it
};

inline constexpr std::size_t kClientConnections = 4;

ClipGetResult clip_get(const ClipClient& client, const ClipGet& request);

// Content-Type as judged by the Parts: ASCII-lower-cased when it is visible
// ASCII or tab, else empty.
std::string visible_content_type(const http::Response& head);

struct FetchedPage {
  std::string final_url;
  std::string html;
  ClipSiteKind site_kind = ClipSiteKind::Generic;
  bool is_wechat = false;
  std::optional<ExtractedContent> site_content;
};

FetchedPage fetch_clip_page(const url::Url& address, ClipSiteKind kind, const ClipSettings& settings,
                            std::stop_token stop);

std::optional<ExtractedContent> fetch_weibo_long_text(const ClipClient& client, const url::Url& final_url);
std::optional<ExtractedContent> fetch_zhihu_content(const ClipClient& client, const url::Url& final_url);

}  // namespace quillora::clip
