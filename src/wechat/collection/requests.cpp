/*
 * Runs each collection command as one request and one answer. The usual order is to normalise the
 * address, load the binding stored for it, build a client, authorize the request, exchange it,
 * require a success status and only then read the body. First pairing differs, as it needs no
 * binding and stores the one it receives. The stored credential is the state the commands share:
 * pairing writes it, and unbinding or a 401 on a status check removes it.
 */
#include "wechat/collection/requests.h"

#include <exception>

#include "core/base64.h"
#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "lock/secret.h"

namespace quillora::wechat::collection {
namespace {

void set_json_body(http::Request& request, const Json& body) {
  request.body = body.dump();
  request.headers.emplace_back("Content-Type", "application/json");
}

// Fails with the answer's error message unless the status is a success.
void require_success(const InboxAnswer& answer) {
  if (!answer.ok()) throw Error(inbox_response_error(answer));
}

// Used where an answer is due whether or not the store can delete. If the credential stays behind,
// the next status check can meet a 401 and try again.
void forget_binding_quietly() {
  try {
    secret::delete_secret(secret::kWechatInbox);
  } catch (const std::exception&) {
  }
}

}  // namespace

// The allowed characters exclude "/", "." and "%", so an accepted id can go into a URL path
// unencoded as a single segment. 80 bytes pass and 81 fail.
bool is_inbox_identifier(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Passes the header through whole, parameters included, as in "text/plain; charset=utf-8". One
// byte outside tab and 0x20 to 0x7E, or no header at all, gives kOctetStream instead.
std::string attachment_media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::string(kOctetStream);
  for (unsigned char c : *content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::string(kOctetStream);
  return *content_type;
}

PairingCreated create_inbox_pairing(const InboxSettings& settings, std::string_view server_url,
                                    std::string_view device_name, std::stop_token stop) {
  const std::string base = check_inbox_server_url(server_url);
  const InboxClient client = inbox_http_client(settings);
  http::Request request = client.request("POST", base + "/v1/pairings", std::move(stop));
  set_json_body(request, Json{{"deviceName", text::trim_white_space(device_name)}});
  const InboxAnswer answer = exchange(client, std::move(request));
  require_success(answer);
  const PairingCreatedWire wire = read_inbox_record(answer, read_pairing_created_wire);
  // Stored only after the status and the whole record were accepted, so a failed pairing leaves an
  // earlier binding in place. It stores the normalised base, which later loads compare against.
  store_inbox_credential(WechatInboxCredential{base, wire.device_id, wire.access_token});
  return PairingCreated{wire.code, wire.expires_at};
}

// Pairs further through the existing binding, so the credential is read but not changed.
PairingCreated create_inbox_device_pairing(const InboxSettings& settings, std::string_view server_url,
                                           std::stop_token stop) {
  const std::string base = check_inbox_server_url(server_url);
  const WechatInboxCredential credential = load_inbox_credential(base);
  const InboxClient client = inbox_http_client(settings);
  http::Request request = client.request("POST", base + "/v1/device/pairings", std::move(stop));
  InboxClient::authorize(request, credential);
  const InboxAnswer answer = exchange(client, std::move(request), kDeviceConnectFailed);
  require_success(answer);
  return read_inbox_record(answer, read_pairing_created);
}

WechatInboxStatus get_inbox_status(const InboxSettings& settings, std::string_view server_url,
                                   std::stop_token stop) {
  const std::string base = check_inbox_server_url(server_url);
  std::optional<WechatInboxCredential> credential;
  // An absent, damaged or mismatched binding is a normal state here and gives the default status,
  // with no request sent. A bad address was already thrown above, outside this try.
  try {
    credential = load_inbox_credential(base);
  } catch (const std::exception&) {
    return WechatInboxStatus{};
  }
  const InboxClient client = inbox_http_client(settings);
  http::Request request = client.request("GET", base + "/v1/status", std::move(stop));
  InboxClient::authorize(request, *credential);
  const InboxAnswer answer = exchange(client, std::move(request));
  // Must come before require_success, which would turn the 401 into an error. The server no longer
  // accepts the token, so the binding is dropped and the device is shown as unbound.
  if (answer.status == 401) {
    forget_binding_quietly();
    return WechatInboxStatus{};
  }
  require_success(answer);
  WechatInboxStatus status = read_inbox_record(answer, read_inbox_status);
  // Overrides the server's value: a stored binding that got a good answer counts as configured.
  // The key must still be present in the answer, as the reader requires it.
  status.configured = true;
  return status;
}

WechatInboxPull pull_inbox(const InboxSettings& settings, std::string_view server_url,
                           std::optional<std::int64_t> cursor, std::stop_token stop) {
  const std::string base = check_inbox_server_url(server_url);
  const WechatInboxCredential credential = load_inbox_credential(base);
  const InboxClient client = inbox_http_client(settings);
  // Without a cursor the pull starts from 0, giving "?cursor=0&limit=" followed by kPullLimit.
  const std::string query = "?cursor=" + std::to_string(cursor.value_or(0)) + "&limit=" + std::to_string(kPullLimit);
  http::Request request = client.request("GET", base + "/v1/inbox" + query, std::move(stop));
  InboxClient::authorize(request, credential);
  const InboxAnswer answer = exchange(client, std::move(request));
  require_success(answer);
  // read_inbox_record is not used because the duplicate scan needs the raw text, so its two
  // failure paths are repeated here. Without this check a broken-off body would be parsed as empty
  // text, and the real cause would be lost.
  if (answer.body_error) throw_unreadable(*answer.body_error);
  try {
    return read_inbox_pull_text(answer.body);
  } catch (const json::ParseError& e) {
    throw_unreadable(e.what());
  }
}

void acknowledge_inbox_item(const InboxSettings& settings, std::string_view server_url, std::string_view item_id,
                            std::stop_token stop) {
  const std::string base = check_inbox_server_url(server_url);
  const WechatInboxCredential credential = load_inbox_credential(base);
  const InboxClient client = inbox_http_client(settings);
  // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb".
  const std::string segment = url::percent_encode(item_id, url::EncodeSet::kUnreserved);
  http::Request request = client.request("POST", base + "/v1/inbox/" + segment + "/ack", std::move(stop));
  InboxClient::authorize(request, credential);
  // The status alone decides; the body of a success answer is not read.
  require_success(exchange(client, std::move(request)));
}

void unbind_inbox(const InboxSettings& settings, std::string_view server_url, std::stop_token stop) {
  const std::string base = check_inbox_server_url(server_url);
  const WechatInboxCredential credential = load_inbox_credential(base);
  const InboxClient client = inbox_http_client(settings);
  http::Request request = client.request("DELETE", base + "/v1/binding", std::move(stop));
  InboxClient::authorize(request, credential);
  const InboxAnswer answer = exchange(client, std::move(request));
  // A 401 means the server has already dropped the binding, so the local copy may go too. Other
  // failures throw before the delete, which keeps the credential for another attempt.
  if (answer.status != 401) require_success(answer);
  // Unlike the status check, a failed delete is passed on to the caller, as removal is the point
  // of this command.
  secret::delete_secret(secret::kWechatInbox);
}

WechatInboxAttachmentData download_inbox_attachment(const InboxSettings& settings, std::string_view server_url,
                                                    std::string_view item_id, std::string_view attachment_id,
                                                    std::string file_name, std::stop_token stop) {
  // Tested before the credential is read or a request is built, because both ids go into the path
  // as they are.
  if (!is_inbox_identifier(item_id) || !is_inbox_identifier(attachment_id))
    throw Error(std::string(kAttachmentIdInvalid));
  const std::string base = check_inbox_server_url(server_url);
  const WechatInboxCredential credential = load_inbox_credential(base);
  const InboxClient client = inbox_http_client(settings);
  http::Request request = client.request(
      "GET", base + "/v1/inbox/" + std::string(item_id) + "/attachments/" + std::string(attachment_id),
      std::move(stop));
  InboxClient::authorize(request, credential);
  // The default limit is 32 * 1024 * 1024 = 33554432 bytes. An announced size above it fails
  // inside exchange with kDownloadReadFailed; a body that fails after the head comes back as
  // body_error and gets the same prefix below.
  request.max_body_bytes = settings.max_attachment_bytes;
  const InboxAnswer answer = exchange(client, std::move(request), kDownloadFailed, kDownloadReadFailed);
  require_success(answer);
  if (answer.body_error) throw Error(std::string(kDownloadReadFailed) + *answer.body_error);
  // The file name is the caller's own, while the media type and the data come from the answer.
  return WechatInboxAttachmentData{std::move(file_name), attachment_media_type(answer.header("Content-Type")),
                                   base64::encode(answer.body)};
}

}  // namespace quillora::wechat::collection
