// CollectionPeer: a loopback double of the user's collection server on
// HttpPeer, over TLS with a throwaway CA. It serves the "/v1/" protocol
// under any path prefix: the first pairing (issues a device id and a bearer
// token), the device pairing, status, the inbox paged by `cursor`/`limit`,
// acknowledgement, attachments with their Content-Type and unbinding (which
// revokes the token). Every request but the first pairing must carry a token
// the peer issued and has not revoked, else it answers 401 with an empty
// body. One-shot faults go through http().enqueue(): a queued answer is sent
// in place of the next request's, after the peer has recorded it.
// Everything stops with the object, and by itself after HttpPeer::kLifetime.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "wechat/collection/connection.h"

namespace quillora::testing {

class CollectionPeer {
 public:
  CollectionPeer();

  // "https://127.0.0.1:<port>" followed by prefix.
  std::string base_url(std::string_view prefix = "") const;
  // Trust of this peer; the whole-request limit as given (the product's 15 s
  // is too long for most tests).
  wechat::collection::InboxSettings settings(
      std::chrono::milliseconds request_timeout = std::chrono::milliseconds(5'000)) const;
  const std::string& ca_file() const { return ca_path_; }
  const TestCertificates& certificates() const { return certs_; }

  HttpPeer& http() { return peer_; }
  std::vector<RecordedRequest> requests() const { return peer_.requests(); }

  // Items as the server lists them (raw JSON, sent as given).
  void add_item(Json item);
  std::size_t item_count() const;
  struct Attachment {
    std::optional<std::string> content_type;
    std::string body;
  };
  void add_attachment(const std::string& item_id, const std::string& attachment_id, Attachment attachment);

  void revoke_all_tokens();
  std::string last_token() const;
  std::string last_device_name() const;

  std::string pairing_code = "483920";
  std::string expires_at = "2026-12-15T23:59:00Z";
  Json status_extra = Json::object();  // merged into every status answer

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  TempDir dir_;
  TestCertificates certs_;
  std::string ca_path_;
  mutable std::mutex mutex_;
  std::vector<Json> items_;
  std::map<std::string, Attachment> attachments_;  // "<item>/<attachment>"
  std::set<std::string> tokens_;
  std::string last_token_;
  std::string last_device_name_;
  int issued_ = 0;
  HttpPeer peer_;
};

}  // namespace quillora::testing
