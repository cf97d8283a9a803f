/*
 * Gives the OneNote import its building blocks: an address allow-list, one capped GET, decoders
 * from a JSON listing page to records, small text functions for page markup, and the device-code
 * sign-in. A body fetched by import_get can go to a list reader, and the next_link it yields can
 * be checked with is_trusted_next_link before another GET. Sign-in takes two steps:
 * request_sign_in_code returns a device code, which poll_sign_in_token then exchanges for tokens.
 * The list readers report bad input by throwing json::ParseError, while the request functions
 * return their failures as unexpected values. No mutable state is kept here; settings come from
 * the caller or from endpoints::current().
 */
#include "cloud_office/onenote.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/regex.h"
#include "core/text.h"
#include "core/url.h"

namespace quillora::cloud_office::onenote {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through and the length stays the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "https://host[:port]/" of a configured base, lower-cased; empty when the
// base is not https.
std::string https_prefix(std::string_view base) {
  auto parsed = url::parse(base);
  if (!parsed || parsed->scheme != "https" || !parsed->host) return {};
  return ascii_lower("https://" + parsed->host_port() + "/");
}

// Reads the input once and never looks at its own output, so "&amp;lt;" becomes "&lt;" and not
// "<". An ampersand that starts none of the listed entities is copied as it stands.
std::string decode_attribute(std::string_view v) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    bool replaced = false;
    if (v[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (v.substr(i).starts_with(entity)) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(v[i++]);
  }
  return out;
}

// The result refers into obj, so it must not outlive the parsed document. An absent member has no
// position of its own, which is why the error is anchored at the end of the object that lacks it.
const Json& required_member(const Json& obj, std::string_view key) {
  const auto it = obj.find(std::string(key));
  if (it == obj.end()) throw json::ParseError("missing field `" + std::string(key) + "`", &obj, json::Anchor::kValueEnd);
  return *it;
}

// "displayName", or "name" in its place; both is a duplicate.
std::string display_name(const Json& obj) {
  const auto display = obj.find("displayName");
  const auto name = obj.find("name");
  if (display != obj.end() && name != obj.end())
    throw json::ParseError("duplicate field `displayName`", &*name, json::Anchor::kKeyEnd);
  if (display != obj.end()) return json::as_string(*display);
  if (name != obj.end()) return json::as_string(*name);
  throw json::ParseError("missing field `displayName`", &obj, json::Anchor::kValueEnd);
}

// struct_name only feeds the type error: the same code reads a listed notebook and a section's
// parent, and the name tells the two apart in the message.
OneNoteNotebook read_notebook(const Json& v, std::string_view struct_name) {
  if (!v.is_object()) throw json::invalid_type(v, "struct " + std::string(struct_name));
  OneNoteNotebook n;
  n.id = json::as_string(required_member(v, "id"));
  n.displayName = display_name(v);
  return n;
}

OneNoteSection read_section(const Json& v) {
  if (!v.is_object()) throw json::invalid_type(v, "struct OneNoteSection");
  OneNoteSection s;
  s.id = json::as_string(required_member(v, "id"));
  s.displayName = display_name(v);
  const auto parent = v.find("parentNotebook");
  // A null parent counts as absent. A parent that is present must be a full notebook record, or
  // the whole section fails.
  if (parent != v.end() && !parent->is_null()) s.parentNotebook = read_notebook(*parent, "OneNoteNotebookRef");
  return s;
}

// id and title are required, and title has no alternative name as displayName has; level and order
// may be missing.
OneNotePage read_page(const Json& v) {
  if (!v.is_object()) throw json::invalid_type(v, "struct OneNotePage");
  OneNotePage p;
  p.id = json::as_string(required_member(v, "id"));
  p.title = json::as_string(required_member(v, "title"));
  p.level = json::get_optional_i64(v, "level");
  p.order = json::get_optional_i64(v, "order");
  return p;
}

// The shape common to the three listings; read_element turns one array element into a T. Records
// are built inside the callback while the parsed tree is at hand, and an exception from one
// element leaves the callback, so a page is read whole or not at all.
template <class T, class Read>
GraphList<T> read_list(std::string_view body, Read read_element) {
  const json::Document doc = json::parse_document(body);
  return doc.read([&](const Json& root) {
    if (!root.is_object()) throw json::invalid_type(root, "struct GraphList");
    GraphList<T> out;
    const Json& value = required_member(root, "value");
    if (!value.is_array()) throw json::invalid_type(value, "a sequence");
    for (const Json& element : value) out.value.push_back(read_element(element));
    // Graph leaves this member out on the last page, so an empty next_link means there is nothing
    // more to fetch.
    out.next_link = json::get_optional_string(root, "@odata.nextLink");
    return out;
  });
}

}  // namespace

std::string normalize_cloud(std::string_view cloud) {
  // The comparison is exact: "CN" is not matched and gives "global".
  return cloud == "cn" || cloud == "21vianet" || cloud == "china" ? "china" : "global";
}

OneNoteClient OneNoteClient::make(std::string access_token, std::string_view cloud) {
  // The cloud is normalized here because root() compares it with "china" alone. The settings are a
  // snapshot, so one client keeps the same hosts throughout, and copies of the client share one
  // http::Client.
  return OneNoteClient{std::move(access_token), normalize_cloud(cloud), std::make_shared<http::Client>(),
                       endpoints::current()};
}

std::string OneNoteClient::root() const { return endpoints::graph_base(settings, cloud == "china"); }

// Differs from OneNoteClient::root in reading the current settings on each call and in accepting a
// cloud text that has not been normalized.
std::string graph_root(std::string_view cloud) {
  return endpoints::graph_base(endpoints::current(), normalize_cloud(cloud) == "china");
}

std::string percent_encode_segment(std::string_view text) { return onedrive_auth::form_urlencode_value(text); }

std::vector<std::string> encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) out.push_back(percent_encode_segment(key) + "=" + percent_encode_segment(value));
  return out;
}

std::string join_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const std::string& pair : encode_form_pairs(pairs)) {
    // An encoded pair holds at least "=", so out is empty only before the first pair, even when a
    // key and its value are both empty.
    if (!out.empty()) out.push_back('&');
    out += pair;
  }
  return out;
}

bool is_allowed_onenote_resource(std::string_view address, const endpoints::Endpoints& settings) {
  if (address.empty()) return false;
  const std::string lower = ascii_lower(address);
  for (const std::string& base : {settings.graph_global, settings.graph_china, settings.onenote_web}) {
    const std::string prefix = https_prefix(base);
    // An empty prefix comes from a base that is not usable https. It has to be skipped, since
    // every text starts with the empty string and the list would then admit any address.
    if (!prefix.empty() && lower.starts_with(prefix)) return true;
  }
  return false;
}

bool is_allowed_onenote_resource(std::string_view address) {
  return is_allowed_onenote_resource(address, endpoints::current());
}

// Builds a case-insensitive pattern around the name and returns its first match, decoded. No match
// and a pattern the regex engine rejects both give nullopt, so a caller can't tell them apart.
std::optional<std::string> html_attribute_value(std::string_view html, std::string_view name) {
  std::string pattern = "(?is)\\b";
  for (unsigned char c : name) {
    // ASCII punctuation is escaped so that it matches literally: "data-id" becomes "data\-id".
    // Bytes from 0x80 up stay bare, because a backslash between them would split a UTF-8
    // character.
    if (c < 0x80 && !std::isalnum(c)) pattern.push_back('\\');
    pattern.push_back(static_cast<char>(c));
  }
  pattern += "\\s*=\\s*[\"']([^\"']+)[\"']";
  try {
    const regex::Regex re(pattern);
    const auto m = re.find(html);
    if (!m) return std::nullopt;
    return decode_attribute(m->group(1));
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> extension_from_media_type(std::string_view media_type) {
  // Parameters are cut off before trimming and lower-casing: "Image/PNG ; q=1" becomes "image/png"
  // and gives "png". Without a semicolon find returns npos and the whole text is used.
  const std::string type = ascii_lower(text::trim_white_space(media_type.substr(0, media_type.find(';'))));
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", "png"},  {"image/jpeg", "jpg"},    {"image/jpg", "jpg"},      {"image/gif", "gif"},
      {"image/webp", "webp"}, {"image/svg+xml", "svg"}, {"application/pdf", "pdf"}};
  for (const auto& [mime, ext] : kTable)
    if (type == mime) return std::string(ext);
  return std::nullopt;
}

std::optional<std::string> extension_from_url(std::string_view address) {
  std::string_view rest = address.substr(0, address.find('?'));
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const auto sep = rest.find_last_of("/\\");
  const std::string_view segment = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
  if (segment == "..") return std::nullopt;
  const auto dot = segment.rfind('.');
  // A dot in first place marks a hidden name such as ".png", not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext;
  // Keeps ASCII letters and digits, lower-cased, and drops other bytes. The limit of 8 counts kept
  // characters, so skipped ones don't use it up.
  for (unsigned char c : segment.substr(dot + 1)) {
    if (ext.size() == 8) break;
    if (c < 0x80 && std::isalnum(c)) ext.push_back(static_cast<char>(std::tolower(c)));
  }
  if (ext.empty()) return std::nullopt;
  return ext;
}

void to_json(Json& j, const OneNoteNotebook& n) { j = Json{{"id", n.id}, {"displayName", n.displayName}}; }

void to_json(Json& j, const OneNoteSection& s) {
  // The key is written as null first, so the output has parentNotebook even for a section without
  // one.
  j = Json{{"id", s.id}, {"displayName", s.displayName}, {"parentNotebook", nullptr}};
  if (s.parentNotebook) j["parentNotebook"] = *s.parentNotebook;
}

void to_json(Json& j, const OneNoteLibrary& l) { j = Json{{"notebook", l.notebook}, {"sections", l.sections}}; }

GraphList<OneNoteNotebook> read_notebook_list(std::string_view body) {
  return read_list<OneNoteNotebook>(body, [](const Json& v) { return read_notebook(v, "OneNoteNotebook"); });
}

GraphList<OneNoteSection> read_section_list(std::string_view body) {
  return read_list<OneNoteSection>(body, read_section);
}

GraphList<OneNotePage> read_page_list(std::string_view body) { return read_list<OneNotePage>(body, read_page); }

// Gathers the body in on_chunk and ends the transfer early by returning false from it. The client
// reports such an end as kCancelled, the same kind as a real stop, so the flags set by the
// callback tell the catch block what happened. An HTTP error status is a normal Fetched result;
// callers must check ok().
std::expected<Fetched, FetchFailure> import_get(const std::string& access_token, http::Client& client,
                                                const endpoints::Endpoints& settings, const std::string& address,
                                                std::optional<std::string_view> accept, std::size_t success_cap,
                                                bool skip_error_body, std::stop_token stop) {
  Fetched out;
  bool head_seen = false;
  bool error_body_full = false;
  bool too_large = false;
  http::Request r;
  r.method = "GET";
  r.url = address;
  r.headers = {{"Authorization", "Bearer " + access_token}};
  if (accept) r.headers.emplace_back("Accept", std::string(*accept));
  r.connect_timeout = settings.import_connect_timeout;
  r.idle_timeout = settings.import_idle_timeout;
  r.cancel = stop;
  r.ca_file = settings.ca_file;
  // The status is stored as soon as the head arrives, because send returns no response when it
  // throws, and the catch block still needs it.
  r.on_head = [&](const http::Response& head) {
    head_seen = true;
    out.status = head.status;
    return true;
  };
  r.on_chunk = [&](const http::Response& head, std::string_view chunk) {
    if (head.ok()) return http::append_capped(out.body, chunk, success_cap, too_large);
    if (skip_error_body) {
      error_body_full = true;
      return false;
    }
    // The subtraction can't wrap, since reaching the cap ends the transfer. With 65000 bytes held
    // and a 1000-byte chunk, room is 536: that much is kept and reading stops at 65536.
    const std::size_t room = kErrorBodyCap - out.body.size();
    out.body.append(chunk.substr(0, room));
    if (out.body.size() >= kErrorBodyCap) {
      error_body_full = true;
      return false;
    }
    return true;
  };
  try {
    const http::Response response = client.send(r);
    out.status = response.status;
  } catch (const http::HttpError& e) {
    // Cancelled without a stop request means on_chunk ended the transfer. A full or skipped error
    // body is then a usable answer, while an oversized success body becomes a failure. If the
    // caller did ask to stop, that wins and the cancellation is reported below.
    if (e.kind() == http::ErrorKind::kCancelled && !stop.stop_requested()) {
      if (error_body_full) return out;
      if (too_large)
        return std::unexpected(FetchFailure{true, http::HttpError(http::ErrorKind::kTooLarge, "response body too large",
                                                                  e.url())
                                                      .what()});
    }
    // A failed error body still leaves its status to report.
    if (head_seen && !(out.status >= 200 && out.status <= 299) && e.kind() != http::ErrorKind::kCancelled) {
      // The partial text is dropped, so a connection lost while reading a 503 body yields status
      // 503 with an empty body. A success status with a broken body is not accepted this way and
      // becomes a FetchFailure.
      out.body.clear();
      return out;
    }
    return std::unexpected(FetchFailure{head_seen, e.what()});
  }
  return out;
}

std::string quoted_error_body(std::string_view body) {
  // Cutting comes first, so the conversion handles at most 1024 bytes however long the body is.
  return text::lossy_utf8(text::truncate_bytes(body, kErrorBodyQuoted));
}

bool is_trusted_next_link(std::string_view link, std::string_view root) {
  const auto next = url::parse(link);
  const auto base = url::parse(root);
  if (!next || !base) return false;
  if (next->scheme != "https" || !url::same_origin(*next, *base)) return false;
  if (next->has_credentials() || next->fragment) return false;
  std::string base_path = base->pathname();
  // The slash makes the comparison end at a whole path segment: with root path "/v1.0", "/v1.0/me"
  // passes, while "/v1.0x/me" and "/v1.0" itself do not.
  if (!base_path.ends_with('/')) base_path.push_back('/');
  return next->pathname().starts_with(base_path);
}

namespace {

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// Holds just what the poll passes on. The lifetime is not read, so a reply without it is still
// accepted.
struct SignInToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

SignInToken read_sign_in_token(std::string_view body) {
  const json::Document doc = json::parse_document(body);
  return doc.read([](const Json& root) {
    if (!root.is_object()) throw json::invalid_type(root, "struct OneNoteTokenResponse");
    return SignInToken{json::get_string(root, "access_token"), json::get_optional_string(root, "refresh_token")};
  });
}

}  // namespace

std::expected<onedrive_auth::DeviceCodeResponse, std::string> request_sign_in_code(std::string_view client_id,
                                                                                   std::string_view client_secret,
                                                                                   std::string_view cloud,
                                                                                   const std::stop_token& stop) {
  if (blank(client_id)) return std::unexpected(std::string(onedrive_auth::kClientIdMissing));
  std::vector<std::pair<std::string, std::string>> pairs = {{"client_id", std::string(client_id)},
                                                            {"scope", std::string(kSignInScope)}};
  if (!blank(client_secret)) pairs.emplace_back("client_secret", std::string(client_secret));
  auto client = onedrive_auth::oauth_http_client();
  http::Response response;
  try {
    // join_query_pairs encodes the spaces between the scopes as "%20".
    response = client.send(
        onedrive_auth::form_post(onedrive_auth::device_code_endpoint(cloud), join_query_pairs(pairs), stop));
  } catch (const http::HttpError& e) {
    // A failure while reading the body means the server had answered, so it gets the text for a
    // bad reply, not the one for a failed request.
    if (e.is_body_failure()) return std::unexpected(fmt::format("解析 OneNote 授权响应失败: {}", e.what()));
    return std::unexpected(fmt::format("OneNote 授权码请求失败: {}", e.what()));
  }
  if (!response.ok()) {
    return std::unexpected(
        fmt::format("OneNote 授权码请求失败 (HTTP {}): {}", http::status_text(response.status), response.body));
  }
  try {
    return onedrive_auth::read_device_code_response(response.body);
  } catch (const json::ParseError&) {
    // The parser's own message is replaced by a fixed text; the poll below includes it instead.
    return std::unexpected(fmt::format("解析 OneNote 授权响应失败: {}", onedrive_auth::kUndecodableBody));
  }
}

// Makes one attempt and doesn't wait or repeat; pacing is up to the caller. Pending and expired
// come back as values, so an unexpected result means a transport failure, an unreadable reply or a
// refusal.
std::expected<onedrive_auth::TokenPollResult, std::string> poll_sign_in_token(std::string_view client_id,
                                                                              std::string_view client_secret,
                                                                              std::string_view device_code,
                                                                              std::string_view cloud,
                                                                              const std::stop_token& stop) {
  url::QueryPairs form = {{"grant_type", std::string(onedrive_auth::kDeviceCodeGrant)},
                          {"client_id", std::string(client_id)},
                          {"device_code", std::string(device_code)}};
  if (!blank(client_secret)) form.emplace_back("client_secret", std::string(client_secret));
  auto client = onedrive_auth::oauth_http_client();
  http::Response response;
  try {
    response = client.send(
        onedrive_auth::form_post(onedrive_auth::token_endpoint(cloud), url::form_urlencode(form), stop));
  } catch (const http::HttpError& e) {
    if (e.is_body_failure()) return std::unexpected(fmt::format("读取 OneNote Token 响应失败: {}", e.what()));
    return std::unexpected(fmt::format("OneNote Token 请求失败: {}", e.what()));
  }
  if (response.ok()) {
    try {
      SignInToken token = read_sign_in_token(response.body);
      // expires_in stays empty because the lifetime was not read, and the page sees it as null.
      return onedrive_auth::TokenPollResult{std::nullopt, "authorized", std::move(token.access_token),
                                            std::move(token.refresh_token)};
    } catch (const json::ParseError& e) {
      return std::unexpected(fmt::format("解析 OneNote Token 响应失败: {}", e.what()));
    }
  }
  if (response.status == 400) {
    // A 400 is the normal reply while the user has not finished signing in. One whose body matches
    // no known state falls through to the failure text, as other statuses do.
    if (auto decided = onedrive_auth::pending_or_expired(response.body)) return *decided;
  }
  return std::unexpected(
      fmt::format("OneNote 授权失败 (HTTP {}): {}", http::status_text(response.status), response.body));
}

}  // namespace quillora::cloud_office::onenote
