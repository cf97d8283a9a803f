// OutlookGraphPeer: the notes service of Graph for the Outlook notes sync, on
// HttpPeer over TLS below "/v1.0".
//
// A note store whose changeKey and "@odata.etag" change on every write;
// me/notes/delta answers every note (no token) or the changes since its
// token in pages of page_size, deletions as "@removed", and 410 for a token
// older than expire_before; me/notes lists ids in pages of "$top";
// me/notes/{id}?$expand=attachments gives the note with its attachments;
// POST me/notes creates, PATCH and DELETE check If-Match (412 on mismatch),
// POST me/notes/{id}/attachments adds one. A request without the current
// bearer token gets 401. The fault hook, when it answers, answers instead;
// rewrite_created changes the body of every created note; drop_create_reply
// stores a created note and then drops the connection. Every request is
// logged as "METHOD target".
//
// The same store is the mailbox's Notes folder below me/mailFolders/notes/
// messages (also me/mailFolders('notes')/messages): every note is a message
// whose class ("String 0x001A") is IPM.StickyNote unless put_message gave
// another; the notes view shows sticky notes only. The folder pages ids and
// classes by "$top" (at most page_size) and "$skip", next links on the
// mailFolders('notes') path; a message read gives no attachments, its
// attachments list in pages of attachment_page_size; POST messages creates
// (class from the payload), PATCH, DELETE and attachment POSTs check If-Match.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/http_peer.h"

namespace quillora::testing {

class OutlookGraphPeer {
 public:
  using Fault = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;

  // `lifetime` is the HttpPeer's: how long it serves at the most.
  explicit OutlookGraphPeer(const TestCertificates& certs, std::string token = "token-1",
                            std::chrono::seconds lifetime = HttpPeer::kLifetime);

  std::string graph_base() const;  // "https://127.0.0.1:<port>/v1.0"
  HttpPeer& http() { return http_; }

  // Adds or replaces a note as another device would; returns its id.
  std::string put_note(const std::string& subject, const std::string& html, std::vector<Json> attachments = {},
                       std::optional<std::string> id = std::nullopt);
  // A message of the Notes folder with the given class.
  std::string put_message(const std::string& subject, const std::string& html, const std::string& message_class);
  void remove_note(const std::string& id);
  std::optional<Json> note(const std::string& id) const;
  std::vector<Json> notes() const;

  void set_token(std::string token);
  void set_fault(Fault fault);
  std::size_t page_size = 50;
  bool rewrite_created = false;
  bool drop_create_reply = false;
  // Delta tokens below this version answer 410.
  std::uint64_t expire_before = 0;
  std::size_t attachment_page_size = 2;

  std::vector<std::string> log() const;
  void clear_log();

 private:
  struct Stored {
    Json note;
    std::string message_class = "IPM.StickyNote";
    std::uint64_t version = 0;
    bool deleted = false;
  };
  ScriptedResponse handle(const RecordedRequest& request);
  ScriptedResponse handle_mail(const RecordedRequest& request, const std::vector<std::string>& rest);
  Json message(const Stored& s, bool expand_class) const;
  // A note from a creation payload, rewritten when asked.
  Stored& create(const Json& body, std::string message_class);
  void touch(Stored& s);
  Json with_attachments(const Stored& s, bool expand) const;

  mutable std::mutex mutex_;
  std::string token_;
  std::map<std::string, Stored> store_;
  std::uint64_t version_ = 1;
  std::uint64_t next_id_ = 1;
  Fault fault_;
  std::vector<std::string> log_;
  HttpPeer http_;
};

}  // namespace quillora::testing
