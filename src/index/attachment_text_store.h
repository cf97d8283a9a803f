// The attachment text store: the rows of search_resources that OCR of images
// and PDF pages writes, one per (note id, attachment path, page).
//
// Every write first deletes the rows of the same note and attachment that
// carry another content hash, then inserts its row or updates the row with
// the same key; both statements run in one transaction, so a failed insert
// leaves the earlier rows in place. Values are stored exactly as given (no
// path normalisation, no trimming). Status marks ("error", "ignored") live at
// page 0 beside the complete pages of the same hash. clear_ocr_index deletes
// every row that is not a document row, in every library.
//
// The functions run on the caller's connection, which the caller has locked
// (the writer of DbState); they take no lock. Failures throw quillora::Error
// with the step's prefix and the database text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::db {
class Connection;
}

namespace quillora::index {

inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusIgnored = "ignored";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kOcrErrorEngine = "local-ocr";
inline constexpr std::string_view kIgnoredEngine = "not-required";

inline constexpr std::string_view kClearOldOcrFailed = "清理旧 OCR 索引失败";
inline constexpr std::string_view kSaveOcrFailed = "保存 OCR 索引失败";
inline constexpr std::string_view kSaveOcrErrorFailed = "记录 OCR 错误失败";
inline constexpr std::string_view kSaveOcrIgnoredFailed = "记录无需 OCR 的资源失败";
inline constexpr std::string_view kClearOcrFailed = "清除 OCR 索引失败";

// One recognised page, as the front end reports it (snake_case members, or
// an array of the eight values in this order).
struct OcrResultInput {
  std::string note_id;
  std::string note_path;
  std::string resource_path;
  std::string resource_hash;
  std::string resource_type;
  std::uint32_t page_number = 0;
  std::string extracted_text;
  std::string engine;
};

// Throws json::ParseError ("missing field `engine`", "invalid length 7,
// expected struct OcrResultInput with 8 elements", ...).
void from_json(const Json& j, OcrResultInput& v);

// An error or ignore mark for a whole attachment; `message` is the failure
// text or the reason.
struct OcrMark {
  std::string note_id;
  std::string note_path;
  std::string resource_path;
  std::string resource_hash;
  std::string resource_type;
  std::string message;
};

void save_ocr_result(db::Connection& conn, const OcrResultInput& input);
// Page 0, engine "local-ocr" when inserted; an existing page-0 row keeps its
// note path, type, text and engine.
void save_ocr_error(db::Connection& conn, const OcrMark& mark);
// Page 0, engine "not-required", empty text.
void save_ocr_ignored(db::Connection& conn, const OcrMark& mark);
void clear_ocr_index(db::Connection& conn);

}  // namespace quillora::index
