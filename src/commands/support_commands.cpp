/*
 * Fetches the support page's description with its QR image, and opens outside links for the user.
 * Both commands pass text from outside through a check first: check_support_link for the support
 * site's own links, check_external_url for links to open, and only the normalised text these
 * return is used afterwards. The fetch runs in a fixed order: endpoint, body size, parse, schema
 * version, three links, then the image. A failure before the image ends the command with an Error,
 * while an image failure only leaves a null. The site, time-out and opener come from
 * support_settings.
 */
#include "commands/support_commands.h"

#include "core/base64.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

// These texts are thrown whole as the Error message, except kRequestFailed, which ends in a colon
// because the HTTP status text is appended to it.
constexpr std::string_view kLinkInvalid = "公益支持链接无效";
constexpr std::string_view kLinkRefused = "公益支持链接未通过安全校验";
constexpr std::string_view kRequestFailed = "公益支持信息请求失败：";
constexpr std::string_view kSizeInvalid = "公益支持信息大小异常";
constexpr std::string_view kFormatInvalid = "公益支持信息格式无效";
constexpr std::string_view kVersionUnsupported = "公益支持信息版本不受支持";
constexpr std::uint64_t kSupportedSchemaVersion = 1;

constexpr std::string_view kExternalInvalid = "外部链接无效";
constexpr std::string_view kMailtoInvalid = "邮件链接无效";
constexpr std::string_view kSchemeRefused = "只允许打开 HTTPS 或邮件链接";

constexpr std::string_view kAcceptedImageTypes[] = {"image/png", "image/jpeg", "image/webp"};

struct RemoteSupportConfig {
  std::uint64_t schema_version = 0;
  std::string qr_url;
  std::uint64_t supporter_count = 0;
  std::string supporters_url;
  std::string refund_url;
  std::string updated_at;
};

// Throws json::ParseError on any deviation.
RemoteSupportConfig parse_remote_config(std::string_view body) {
  const Json doc = json::parse_strict(body);
  if (!doc.is_object()) throw json::invalid_type(doc, "struct RemoteSupportConfig");
  RemoteSupportConfig config;
  config.schema_version = json::get_u64(doc, "schemaVersion");
  // A version above 255 counts as a malformed document, not as an unsupported one: 300 ends as
  // kFormatInvalid, while 2 parses and is refused later as kVersionUnsupported.
  if (config.schema_version > 255) throw json::ParseError("schemaVersion out of range");
  config.qr_url = json::get_string(doc, "qrUrl");
  // An absent supporterCount or updatedAt keeps the struct's default, 0 or an empty text; a
  // present one must still have the right type.
  if (doc.contains("supporterCount")) config.supporter_count = json::as_u64(doc.at("supporterCount"));
  config.supporters_url = json::get_string(doc, "supportersUrl");
  config.refund_url = json::get_string(doc, "refundUrl");
  if (doc.contains("updatedAt")) config.updated_at = json::as_string(doc.at("updatedAt"));
  return config;
}

http::Request support_request(const SupportSettings& settings, std::string url, std::size_t limit) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", std::string(kSupportUserAgent)}};
  request.timeout = settings.timeout;
  // Only the first URL has passed check_support_link, so a redirect must not lead the request on
  // to one that has not.
  request.follow_redirects = false;
  request.max_body_bytes = limit;
  return request;
}

std::string ascii_trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::string> qr_media_type(const http::Response& response) {
  std::string type = response.header("Content-Type").value_or("");
  // One byte outside tab and printable ASCII empties the whole header, which then matches no
  // accepted type.
  for (unsigned char c : type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) {
      type.clear();
      break;
    }
  // Parameters are cut off before comparing: "Image/PNG ; q=1" becomes "image/png". Without a
  // semicolon find gives npos and substr keeps the whole text.
  type = text::ascii_lower(ascii_trim(std::string_view(type).substr(0, type.find(';'))));
  for (auto accepted : kAcceptedImageTypes)
    if (type == accepted) return type;
  return std::nullopt;
}

// Expects a link that check_support_link has already returned. Every std::exception becomes
// nullopt, so the image cannot make the configuration fail.
std::optional<std::string> fetch_support_qr_data_url(const SupportSettings& settings, const std::string& link) {
  try {
    http::Response response = http::send(support_request(settings, link, kSupportQrMaxBytes));
    if (!response.ok()) return std::nullopt;
    auto type = qr_media_type(response);
    if (!type || response.body.empty() || response.body.size() > kSupportQrMaxBytes) return std::nullopt;
    // The type is one of the three accepted constants, so no other header text gets into the URL.
    // Base64 adds a third: a full 2097152-byte image becomes 2796204 characters.
    return "data:" + *type + ";base64," + base64::encode(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool has_line_break(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return true;
  // Percent-encoded breaks count as well, and lowering the text first lets "%0A" and "%0a" match
  // the same search.
  const std::string lower = text::ascii_lower(text);
  return lower.find("%0a") != std::string::npos || lower.find("%0d") != std::string::npos;
}

Json fetch_support_config_command(bridge::CommandContext& ctx, const Json&) {
  return fetch_support_config(support_settings(ctx.app));
}

Json open_external_url_command(bridge::CommandContext& ctx, const Json& args) {
  const auto link = bridge::required_arg<std::string>(ctx, args, "url");
  const std::string normalized = check_external_url(link);
  // The opener gets the normalised text, the very form that was checked, not the caller's
  // original.
  platform::shell::open_path_or_url(normalized, support_settings(ctx.app).programs);
  return nullptr;
}

}  // namespace

const SupportSettings& support_settings(const bridge::AppState& app) {
  // The result refers either to the AppState's object or to this static one, so it is not a copy
  // and must not be kept longer than the AppState's settings.
  static const SupportSettings defaults;
  auto* settings = app.support_settings.get();
  return settings ? *settings : defaults;
}

std::string check_support_link(std::string_view text, const SupportSettings& settings) {
  auto parsed = url::parse(text::trim_white_space(text));
  if (!parsed) throw Error(std::string(kLinkInvalid));
  // The host must match in full: "cdn." before the domain is refused, as is a link with no host,
  // which the first test catches before the dereference.
  const bool host_ok = parsed->host && (*parsed->host == settings.domain || *parsed->host == "www." + settings.domain);
  if (parsed->scheme != settings.scheme || !host_ok || parsed->has_credentials())
    throw Error(std::string(kLinkRefused));
  return parsed->href();
}

std::string support_endpoint(const SupportSettings& settings) {
  std::string endpoint = settings.scheme + "://" + settings.domain;
  if (settings.port) endpoint += ":" + std::to_string(*settings.port);
  return endpoint + "/?quillora_support=1";
}

Json fetch_support_config(const SupportSettings& settings) {
  // The endpoint passes the same check as downloaded links, so settings that do not form an
  // acceptable link fail before any request.
  const std::string endpoint = check_support_link(support_endpoint(settings), settings);
  http::Response response;
  try {
    response = http::send(support_request(settings, endpoint, kSupportConfigMaxBytes));
  } catch (const http::HttpError& e) {
    // A body cut off by the transfer limit gets the same text as an empty or oversized one below;
    // other transport errors pass through unchanged.
    if (e.kind() == http::ErrorKind::kTooLarge) throw Error(std::string(kSizeInvalid));
    throw;
  }
  if (!response.ok()) throw Error(std::string(kRequestFailed) + http::status_text(response.status));
  if (response.body.empty() || response.body.size() > kSupportConfigMaxBytes)
    throw Error(std::string(kSizeInvalid));
  RemoteSupportConfig remote;
  try {
    remote = parse_remote_config(response.body);
  } catch (const std::exception&) {
    throw Error(std::string(kFormatInvalid));
  }
  if (remote.schema_version != kSupportedSchemaVersion) throw Error(std::string(kVersionUnsupported));
  // All three links are checked before the image is requested, so a bad refund link costs no
  // second download.
  const std::string qr = check_support_link(remote.qr_url, settings);
  const std::string supporters = check_support_link(remote.supporters_url, settings);
  const std::string refund = check_support_link(remote.refund_url, settings);
  const auto qr_data_url = fetch_support_qr_data_url(settings, qr);
  return Json{{"schemaVersion", remote.schema_version},
              {"supporterCount", remote.supporter_count},
              {"supportersUrl", supporters},
              {"refundUrl", refund},
              {"updatedAt", remote.updated_at},
              {"qrDataUrl", qr_data_url ? Json(*qr_data_url) : Json(nullptr)}};
}

std::string check_external_url(std::string_view text) {
  auto parsed = url::parse(text::trim_white_space(text));
  if (!parsed) throw Error(std::string(kExternalInvalid));
  if (parsed->scheme == "https") return parsed->href();
  if (parsed->scheme == "mailto") {
    // A mailto address normally sits in the opaque path; pathname() stands in when the parser
    // gives none.
    const std::string address = parsed->opaque_path.value_or(parsed->pathname());
    if (address.empty() || has_line_break(address) || parsed->query || parsed->fragment)
      throw Error(std::string(kMailtoInvalid));
    return parsed->href();
  }
  throw Error(std::string(kSchemeRefused));
}

std::vector<bridge::CommandEntry> support_commands() {
  return {
      {"fetch_support_config", bridge::CommandMode::Network, fetch_support_config_command},
      {"open_external_url", bridge::CommandMode::Sync, open_external_url_command},
  };
}

}  // namespace quillora::commands
