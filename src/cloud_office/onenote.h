// What the OneNote and Microsoft 365 imports share: the client value with
// the caller's token and cloud, the Graph roots, the byte-wise percent
// encoding, the resource allow-list, the records of the OneNote listings and
// the small text functions applied to page HTML.
//
// Requests of the imports (import_get) carry the bearer token, connect within
// the import connect limit and fail after the import idle limit without a
// byte, with no limit on the whole request; they follow redirects with the
// client defaults, and core/http drops Authorization on a hop to another
// origin. Bodies are capped while they are read: a success body at the
// caller's cap, an error body at kErrorBodyCap. Nothing here logs a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "cloud_office/endpoints.h"
#include "cloud_office/onedrive_auth.h"

namespace quillora::cloud_office::onenote {

inline constexpr std::size_t kListBodyCap = 24u * 1024 * 1024;
inline constexpr std::size_t kErrorBodyCap = 64u * 1024;
inline constexpr std::size_t kErrorBodyQuoted = 1024;
inline constexpr std::size_t kMaxListPages = 1000;

// "china" for exactly "cn", "21vianet" or "china"; "global" for anything else.
std::string normalize_cloud(std::string_view cloud);

// The value every import command builds once per call.
struct OneNoteClient {
  std::string access_token;
  std::string cloud;  // "global" or "china"
  std::shared_ptr<http::Client> http;
  endpoints::Endpoints settings;

  static OneNoteClient make(std::string access_token, std::string_view cloud);
  // The Graph root of the client's cloud: "https://host/v1.0".
  std::string root() const;
};

// The Graph root of a cloud text under the current settings.
std::string graph_root(std::string_view cloud);

// Letters, digits and "-._~" stay; every other byte becomes "%XX".
std::string percent_encode_segment(std::string_view text);
// "k=v&k2=v2" with both sides encoded by percent_encode_segment.
std::string join_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The address begins, ASCII case ignored, with "https://" + one of the two
// Graph hosts or the OneNote web host + "/".
bool is_allowed_onenote_resource(std::string_view address, const endpoints::Endpoints& settings);
bool is_allowed_onenote_resource(std::string_view address);

// The first quoted, non-empty value of the attribute (case ignored), with
// &amp; &quot; &#39; &lt; &gt; decoded in one pass.
std::optional<std::string> html_attribute_value(std::string_view html, std::string_view name);
std::optional<std::string> extension_from_media_type(std::string_view media_type);
inline std::optional<std::string> extension_for_mime(std::string_view media_type) {
  return extension_from_media_type(media_type);
}
std::optional<std::string> extension_from_url(std::string_view address);

// ---- records ----------------------------------------------------------------

struct OneNoteNotebook {
  std::string id;
  std::string displayName;
};
using OneNoteNotebookRef = OneNoteNotebook;

struct OneNoteSection {
  std::string id;
  std::string displayName;
  std::optional<OneNoteNotebookRef> parentNotebook;
};

struct OneNotePage {
  std::string id;
  std::string title;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> order;
};

template <class T>
struct GraphList {
  std::vector<T> value;
  std::optional<std::string> next_link;
};

struct OneNoteLibrary {
  OneNoteNotebook notebook;
  std::vector<OneNoteSection> sections;
};

void to_json(Json& j, const OneNoteNotebook& n);
void to_json(Json& j, const OneNoteSection& s);
void to_json(Json& j, const OneNoteLibrary& l);

// Decode one page; json::ParseError names the record ("struct OneNotePage").
GraphList<OneNoteNotebook> read_notebook_list(std::string_view body);
GraphList<OneNoteSection> read_section_list(std::string_view body);
GraphList<OneNotePage> read_page_list(std::string_view body);

// ---- requests ---------------------------------------------------------------

// One GET as the imports send it. `head_seen` tells a failure before the
// answer from one while reading the body. A success body over `success_cap`
// fails as kTooLarge; an error body is kept to kErrorBodyCap; with
// `skip_error_body` an error body is not read at all.
struct Fetched {
  int status = 0;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};
struct FetchFailure {
  bool head_seen = false;
  std::string text;  // the HTTP client's text
};
std::expected<Fetched, FetchFailure> import_get(const std::string& access_token, http::Client& client,
                                                const endpoints::Endpoints& settings, const std::string& address,
                                                std::optional<std::string_view> accept, std::size_t success_cap,
                                                bool skip_error_body, std::stop_token stop);

// The first kErrorBodyQuoted bytes of an error body, cut at a character
// boundary, invalid bytes replaced.
std::string quoted_error_body(std::string_view body);

// A next link the imports may follow: https, the origin of `root`, a path
// below the root's path and no user information or fragment.
bool is_trusted_next_link(std::string_view link, std::string_view root);

// ---- sign-in ----------------------------------------------------------------

// The device-code sign-in of the imports: a fixed read scope, the client
// secret sent in both requests when it is not blank, the identity platform's
// client with its 15 s connect and 30 s request limits. The poll reads only
// access_token (required) and refresh_token (optional); a 400 decides as
// onedrive_auth::pending_or_expired does. Nothing is stored.
inline constexpr std::string_view kSignInScope =
    "Notes.Read Mail.Read Calendars.Read Contacts.Read Tasks.Read offline_access User.Read";

// The form pairs, each written "key=value" with both sides encoded by
// percent_encode_segment.
std::vector<std::string> encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

std::expected<onedrive_auth::DeviceCodeResponse, std::string> request_sign_in_code(std::string_view client_id,
                                                                                   std::string_view client_secret,
                                                                                   std::string_view cloud,
                                                                                   const std::stop_token& stop = {});
std::expected<onedrive_auth::TokenPollResult, std::string> poll_sign_in_token(std::string_view client_id,
                                                                              std::string_view client_secret,
                                                                              std::string_view device_code,
                                                                              std::string_view cloud,
                                                                              const std::stop_token& stop = {});

}  // namespace quillora::cloud_office::onenote
