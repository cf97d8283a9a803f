#include "core/http.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/url.h"
#include "core/text.h"

namespace quillora::http {
namespace {

constexpr std::string_view kUnknownStatus = "<unknown status code>";
constexpr const char* kLoopbackHosts = "127.0.0.1,localhost,::1";

std::string shown_url(std::string_view raw) {
  auto parsed = url::parse(raw);
  return parsed ? parsed->redacted() : std::string("<invalid url>");
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool head_complete = false;  // headers of the current block all read
  bool too_large = false;
  bool stopped_by_callback = false;
  bool got_status = false;
  std::size_t received = 0;
};

void read_status_line(Transfer& t, std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return;
  t.response.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  t.response.headers.clear();
  t.head_complete = false;
  t.got_status = true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    read_status_line(t, line);
  } else if (line.empty()) {
    t.head_complete = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  t.received += bytes;
  if (t.request->max_body_bytes && t.received > *t.request->max_body_bytes) {
    t.too_large = true;
    return 0;
  }
  if (t.request->on_chunk) {
    if (!t.request->on_chunk(t.response, std::string_view(data, bytes))) {
      t.stopped_by_callback = true;
      return 0;
    }
  } else {
    t.response.body.append(data, bytes);
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.request->cancel.stop_requested() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string no_proxy_list() {
  std::string list = kLoopbackHosts;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpError::HttpError(ErrorKind kind, std::string short_text, const std::string& url)
    : Error(kind == ErrorKind::kSend || kind == ErrorKind::kTimeout
                ? fmt::format("error sending request for url ({}){}", url,
                              kind == ErrorKind::kTimeout ? ": " + short_text : std::string())
                : fmt::format("{} for url ({})", short_text, url)),
      kind_(kind),
      short_text_(std::move(short_text)),
      url_(url) {}

Response send(const Request& request) {
  global_init();
  const std::string shown = shown_url(request.url);
  const auto parsed = url::parse(request.url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    throw HttpError(ErrorKind::kInvalidUrl, "builder error: invalid URL", shown);
  }
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) throw HttpError(ErrorKind::kSend, "error sending request", shown);
  CURL* c = easy.get();

  Transfer t;
  t.request = &request;
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.idle_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle_timeout.count()));
  }
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* raw_list = curl_slist_append(nullptr, "Expect:");
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || text::ascii_iequals(name, "Content-Type");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // Without a type of our own curl would claim form data for a body.
  if (!has_content_type) raw_list = curl_slist_append(raw_list, "Content-Type:");
  std::unique_ptr<curl_slist, ListFree> header_list(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    log::get("quillora_lib::http")->debug("{} {} failed: {}", request.method, shown, curl_easy_strerror(rc));
    if (t.too_large) throw HttpError(ErrorKind::kTooLarge, "response body too large", shown);
    if (t.stopped_by_callback || rc == CURLE_ABORTED_BY_CALLBACK) {
      throw HttpError(ErrorKind::kCancelled, "request cancelled", shown);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError(ErrorKind::kTimeout, "operation timed out", shown);
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      throw HttpError(ErrorKind::kTooManyRedirects, "too many redirects", shown);
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      throw HttpError(ErrorKind::kInvalidUrl, "builder error: invalid URL", shown);
    }
    if (t.head_complete && t.got_status) {
      throw HttpError(ErrorKind::kBody, "error reading response body", shown);
    }
    throw HttpError(ErrorKind::kSend, "error sending request", shown);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  t.response.reason = std::string(reason_phrase(t.response.status).value_or(kUnknownStatus));
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.final_url = effective != nullptr ? effective : request.url;
  return std::move(t.response);
}

std::optional<std::string_view> reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

std::string status_text(int status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or(kUnknownStatus));
}

std::string status_error(int status) { return "HTTP " + status_text(status); }

}  // namespace quillora::http
