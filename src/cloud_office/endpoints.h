// Where the remote stores send their requests, and how long they wait.
//
// The defaults are the real services and the store time-outs. Tests point the
// hosts at 127.0.0.1, scale the time-outs down and may name a CA file; a
// client reads the settings when it is built, so a change applies to clients
// built afterwards. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillora::cloud_office::endpoints {

using std::chrono::milliseconds;

struct Endpoints {
  // Graph bases: scheme, host and "/v1.0", without a trailing "/".
  std::string graph_global = "https://graph.microsoft.com/v1.0";
  std::string graph_china = "https://microsoftgraph.chinacloudapi.cn/v1.0";
  // The OneNote web service, whose addresses page resources may also carry.
  std::string onenote_web = "https://www.onenote.com";
  // Identity platform hosts, without a trailing "/".
  std::string identity_global = "https://login.microsoftonline.com";
  std::string identity_china = "https://login.chinacloudapi.cn";

  // WebDAV PROPFIND, MKCOL and DELETE: the whole request.
  milliseconds webdav_request_timeout{60'000};
  // WebDAV PUT and GET and every Graph request: connecting, then the longest
  // wait without a byte moving in either direction.
  milliseconds connect_timeout{30'000};
  milliseconds transfer_idle_timeout{120'000};
  // The identity platform's client.
  milliseconds oauth_connect_timeout{15'000};
  milliseconds oauth_timeout{30'000};
  // The OneNote and Microsoft 365 imports: connecting, then the longest wait
  // without a byte; no whole-request limit, so a large resource still arrives.
  milliseconds import_connect_timeout{15'000};
  milliseconds import_idle_timeout{60'000};
  // The Outlook notes Graph client: the whole request and connecting.
  milliseconds graph_request_timeout{45'000};
  milliseconds graph_connect_timeout{15'000};
  // One second of Retry-After; the back-off between attempts is half of it
  // times the attempt number.
  milliseconds graph_time_unit{1'000};

  // Trust these certificates instead of the system's (tests only).
  std::optional<std::string> ca_file{};
};

Endpoints current();
void set(Endpoints endpoints);
// Back to the defaults.
void reset();

// The Graph base of a normalised cloud ("china" or anything else).
std::string graph_base(const Endpoints& e, bool china);

}  // namespace quillora::cloud_office::endpoints
