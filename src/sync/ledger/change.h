// Change records: one immutable event of one file's history, its canonical
// bytes and id, the checks a record read from a store must pass, and the
// protocol folder's layout.
//
// canonical_change_json is our own small writer: no white space, the keys in
// declaration order, every key present, strings escaped as a plain JSON
// writer does and nothing more ("/" and non-ASCII raw). The event id is the
// SHA-256 of those bytes. parse_change reads any layout of the record (keys in
// any order, white space, unknown keys ignored) and refuses a repeated key, a
// wrong type, a protocol outside u32, a missing required key and trailing
// bytes; the id of a record read is always computed again from its canonical
// form, never over the bytes read. Nothing here does I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/ledger/ledger_db.h"
#include "sync/remote_entry.h"

namespace quillora::sync::ledger {

inline constexpr std::uint32_t kProtocol = 4;
inline constexpr std::size_t kMaxParents = 4096;
inline constexpr std::string_view kEmptyContentHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline constexpr std::string_view kProtocolDir = "_quillora_sync_v4";
inline constexpr std::string_view kObjectsDir = "_quillora_sync_v4/objects";
inline constexpr std::string_view kEventsDir = "_quillora_sync_v4/events";
inline constexpr std::string_view kHistoryCachePath = "_quillora_sync_v4/history-cache.json";
inline constexpr std::string_view kLegacyFencesDir = "_quillora_sync_v4/legacy-fences";

inline constexpr std::string_view kNonceLegacyImport = "legacy-import-v1";
inline constexpr std::string_view kNonceLegacyDelete = "legacy-delete-v1";

inline constexpr std::string_view kProtocolMismatch = "同步协议版本不兼容，请升级所有设备";
inline constexpr std::string_view kReservedPathPrefix = "云端变更指向保留目录或内部文件: ";
inline constexpr std::string_view kInvalidChange = "云端变更内容无效";
inline constexpr std::string_view kInvalidPathPrefix = "云端变更包含非法路径，已停止同步: ";
// A local file whose name other systems cannot hold; the round goes on without it.
inline constexpr std::string_view kNotPortablePrefix = "本地文件名无法跨平台同步，已跳过此文件: ";

struct Change {
  std::uint32_t protocol = kProtocol;
  std::string rel;
  std::optional<std::string> hash;  // absent: the event deletes the file
  std::vector<std::string> parents;
  std::string nonce;

  bool operator==(const Change&) const = default;
};

// Event id -> record, in byte order of the ids.
using EventSet = std::map<std::string, Change>;

// A JSON string literal in the canonical escaping.
std::string json_string(std::string_view text);
std::string canonical_change_json(const Change& change);
std::string change_event_id(const Change& change);

// The record in a parsed value; throws json::ParseError with the reader's text.
Change change_from_json(const Json& value);
// The record in bytes; the error is the reader's text.
Result<Change> parse_change(std::string_view bytes);

// Nothing, or the message of the first check that fails.
std::optional<std::string> validate_rel_path(std::string_view rel);
// Why a path fails validate_rel_path, in words for a local file's name, or
// nothing when it passes.
std::optional<std::string_view> non_portable_reason(std::string_view rel);
std::optional<std::string> validate_change(const Change& change);

// 64 characters of 0-9, a-f, A-F.
bool is_hex_digest(std::string_view text);

// A digest of the entry's size and strong entity tag; nothing without a
// usable tag.
std::optional<std::string> remote_entry_fingerprint(const remote::RemoteEntry* entry);

std::string object_path(std::string_view content_hash);
std::string event_path(std::string_view event_id);

}  // namespace quillora::sync::ledger
