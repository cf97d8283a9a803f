/*
 * Prepares what is shown about a chat archive before its import, and the names derived from it.
 * summarize_chat_preview takes the chat name from the source's file name by way of source_stem and
 * sanitize_chat_name, and the time span and month from the messages. Its caller supplies the
 * duplicate, in the form find_chat_import_duplicates returns, and preview_json turns the finished
 * record into JSON. Besides their arguments, the functions read the clock, the notes database and
 * the file system.
 */
#include "wechat/chat_preview.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/listings.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

// Completes the select in kNoteListColumns. instr compares plain text, so nothing in the bound
// name acts as a wildcard.
constexpr std::string_view kDuplicateWhere = "WHERE is_trashed=0 AND instr(content,?1)>0";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Expects the part before the first dot, already in capitals. Besides "ASSETS" these are Windows
// device names; "COM1" to "COM9" match, while "COM0" and "COM10" do not.
bool reserved_stem(std::string_view upper) {
  static constexpr std::string_view kFixed[] = {"CON", "PRN", "AUX", "NUL", "ASSETS"};
  for (auto name : kFixed)
    if (upper == name) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::u32string trim_ws(std::u32string s, bool front, bool back) {
  if (back)
    while (!s.empty() && text::is_white_space(s.back())) s.pop_back();
  if (front) {
    std::size_t i = 0;
    while (i < s.size() && text::is_white_space(s[i])) ++i;
    s.erase(0, i);
  }
  return s;
}

std::string current_month() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m", &local);
  return buffer;
}

}  // namespace

void to_json(Json& json, const WechatChatAttachment& attachment) {
  json = Json::object();
  json["name"] = attachment.name;
  json["original"] = attachment.original;
  json["sha256"] = attachment.sha256;
  json["size"] = attachment.size;
}

OrderedJson note_list_item_json(const db::NoteListItem& item) {
  OrderedJson j;
  j["id"] = item.id;
  j["title"] = item.title;
  j["file_path"] = item.file_path;
  j["created_at"] = item.created_at;
  j["updated_at"] = item.updated_at;
  j["is_pinned"] = item.is_pinned;
  j["note_order"] = item.note_order;
  return j;
}

OrderedJson preview_json(const ChatImportPreview& p) {
  OrderedJson j;
  j["id"] = p.id;
  j["sourceName"] = p.source_name;
  j["chatName"] = p.chat_name;
  j["month"] = p.month;
  j["messageCount"] = p.message_count;
  j["attachmentCount"] = p.attachment_count;
  // A missing value is written as null, so the key is present either way.
  j["start"] = p.start ? OrderedJson(*p.start) : OrderedJson(nullptr);
  j["end"] = p.end ? OrderedJson(*p.end) : OrderedJson(nullptr);
  j["text"] = p.text;
  j["warnings"] = p.warnings;
  j["duplicate"] = p.duplicate ? note_list_item_json(*p.duplicate) : OrderedJson(nullptr);
  return j;
}

// Control characters are replaced before trimming, so a leading tab becomes "_" instead of
// vanishing. The length limit is applied first, and the underscore for a reserved name can bring
// the result to 61 characters.
std::string sanitize_chat_name(std::string_view input) {
  std::u32string chars = text::to_u32(text::first_chars(input, kChatNameChars));
  for (char32_t& c : chars)
    if (is_control(c) || c == U'/' || c == U'\\' || c == U':' || c == U'*' || c == U'?' || c == U'"' ||
        c == U'<' || c == U'>' || c == U'|')
      c = U'_';
  chars = trim_ws(std::move(chars), true, true);
  std::size_t first = 0;
  while (first < chars.size() && chars[first] == U'.') ++first;
  chars.erase(0, first);
  while (!chars.empty() && chars.back() == U'.') chars.pop_back();
  // Removing dots can expose white space again: "chat ." becomes "chat " and then "chat".
  chars = trim_ws(std::move(chars), false, true);
  if (chars.empty()) return std::string(kUnnamedChat);
  std::string name = text::to_utf8(chars);
  // Only the part before the first dot decides, so "con.txt" is checked as "CON" and becomes
  // "_con.txt".
  std::string upper = name.substr(0, name.find('.'));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (reserved_stem(upper)) name.insert(name.begin(), '_');
  return name;
}

// Folders and the last extension go: "a/b.tar.zip" gives "b.tar".
std::string source_stem(std::string_view source_name) {
  const std::string name = fs::path(std::string(source_name)).filename().stem().string();
  return text::lossy_utf8(name);
}

ChatImportPreview summarize_chat_preview(const std::string& id, const std::string& source_name,
                                         const ParsedChatArchive& archive,
                                         std::optional<db::NoteListItem> duplicate) {
  ChatImportPreview p;
  p.id = id;
  p.source_name = source_name;
  const std::string stem = source_stem(source_name);
  p.chat_name = stem.empty() ? std::string(kUnnamedChat) : sanitize_chat_name(stem);
  p.message_count = archive.messages.size();
  p.attachment_count = archive.attachments.size();
  for (const auto& message : archive.messages) {
    // Times are compared as text, and messages need not be in order. With no messages both ends
    // stay empty.
    if (!p.start || message.time < *p.start) p.start = message.time;
    if (!p.end || message.time > *p.end) p.end = message.time;
  }
  // Seven characters is the length of the "%Y-%m" form current_month returns, which stands in when
  // there is no message time.
  p.month = p.start ? p.start->substr(0, 7) : current_month();
  p.text = text::first_chars(archive.text, kPreviewTextChars);
  p.warnings = archive.warnings;
  p.duplicate = std::move(duplicate);
  return p;
}

std::optional<db::NoteListItem> find_chat_import_duplicates(db::Connection& conn, const fs::path& notes_root,
                                                            std::string_view archive_sha256) {
  const std::string needle = "original-" + std::string(archive_sha256) + ".zip";
  std::vector<db::NoteListItem> rows;
  try {
    auto stmt = conn.prepare_cached(std::string(db::queries::kNoteListColumns) + std::string(kDuplicateWhere));
    stmt->bind(1, needle);
    while (stmt->executeStep()) rows.push_back(db::queries::read_note_list_item(*stmt, db::queries::NullColumns::refused));
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
  // The first row that passes the file checks is returned, in the order the query gave.
  for (auto& row : rows) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(row.file_path), ec);
    // canonical resolves symbolic links, so the test against the notes root sees the real
    // location. With the error code a missing file is skipped instead of throwing.
    if (ec || !fs::is_regular_file(canonical, ec) || !path_policy::is_inside(canonical, notes_root)) continue;
    return std::move(row);
  }
  return std::nullopt;
}

}  // namespace quillora::wechat
