// The records the collection server sends and the front end receives:
// inbox items and their attachments, the inbox page, the status and the
// pairing answers.
//
// Readers take the strict JSON reader's value and throw json::ParseError
// with a description when a required key is missing, a value has the wrong
// type, or null stands where the record allows none; keys outside a record
// are ignored. Values pass through unchanged (no trimming, no checks of
// format). Writers emit every key of a record in its fixed order, nulls and
// empty arrays included.
//
// Items and attachments refuse a key of their table given twice but allow
// repeats of keys they ignore, so an inbox page is read with
// read_inbox_pull_text, which checks that before building the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::wechat::collection {

struct WechatInboxAttachment {
  std::string id;
  std::string file_name;
  std::string content_type;
  std::int64_t size = 0;
};

struct WechatInboxItem {
  std::string id;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string source = "official_account";
  std::string kind = "link";
  std::optional<std::string> content;
  std::optional<std::string> target_folder;
  std::vector<std::string> tags;
  std::vector<WechatInboxAttachment> attachments;
  std::string received_at;
};

struct WechatInboxPull {
  std::vector<WechatInboxItem> items;
  std::optional<std::int64_t> next_cursor;
};

struct WechatInboxStatus {
  bool configured = false;
  bool bound = false;
  bool official_account_bound = false;
  bool mini_program_bound = false;
  std::optional<std::string> device_name;
  std::optional<std::string> account_hint;
  std::int64_t pending_count = 0;
};

// The answer to the first pairing.
struct PairingCreatedWire {
  std::string device_id;
  std::string access_token;
  std::string code;
  std::string expires_at;
};

struct PairingCreated {
  std::string code;
  std::string expires_at;
};

struct WechatInboxAttachmentData {
  std::string file_name;
  std::string content_type;
  std::string base64_data;
};

WechatInboxAttachment read_inbox_attachment(const Json& value);
WechatInboxItem read_inbox_item(const Json& value);
WechatInboxPull read_inbox_pull(const Json& value);
// The whole body of a pull answer: refuses a table key of the page, of an
// item or of an attachment given twice, then reads the page.
WechatInboxPull read_inbox_pull_text(std::string_view text);
WechatInboxStatus read_inbox_status(const Json& value);
PairingCreatedWire read_pairing_created_wire(const Json& value);
PairingCreated read_pairing_created(const Json& value);

Json inbox_item_json(const WechatInboxItem& item);
Json inbox_pull_json(const WechatInboxPull& pull);
Json inbox_status_json(const WechatInboxStatus& status);
Json pairing_created_json(const PairingCreated& pairing);
Json attachment_data_json(const WechatInboxAttachmentData& data);

}  // namespace quillora::wechat::collection
