// Attachment text search and OCR progress over search_resources.
//
// search_ocr_text finds complete rows of notes that are not trashed: OCR
// rows by case-folded (ASCII) containment, with a spacing-blind retry for
// queries holding CJK ideographs; document rows of three or more characters
// through the trigram table, shorter ones by containment. At most 100 hits,
// newest first. The status and the failure list select one library's rows
// by an exact, case-sensitive prefix of the note path (backslashes read as
// slashes), never by a pattern, and leave document rows out.
//
// read_ocr_resource hands the front end the bytes of an attachment that lies
// inside both the given folder and the trusted notes root, is referenced by
// a note of the library, and is not larger than kMaxOcrResourceBytes.
//
// The database functions run on the caller's locked connection and take no
// lock; read_ocr_resource locks the cell it is given only while it reads the
// notes. Nothing here writes. Failures throw quillora::Error with the texts
// the front end shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/database.h"

namespace quillora::index {

inline constexpr std::size_t kOcrSearchLimit = 100;
inline constexpr std::size_t kOcrFailureLimit = 50;
inline constexpr double kOcrHitScore = 72.0;
inline constexpr std::size_t kOcrSnippetLead = 28;
inline constexpr std::size_t kOcrSnippetChars = 100;
inline constexpr std::uintmax_t kMaxOcrResourceBytes = 64ull * 1024 * 1024;
inline constexpr std::string_view kFallbackResourceName = "资源";

inline constexpr std::string_view kPrepareSearchFailed = "准备 OCR 搜索失败";
inline constexpr std::string_view kSearchFailed = "OCR 搜索失败";
inline constexpr std::string_view kStatusReadFailed = "读取 OCR 索引状态失败";
inline constexpr std::string_view kFailuresReadFailed = "读取 OCR 异常摘要失败";
inline constexpr std::string_view kInvalidResourcePath = "资源路径无效: ";
inline constexpr std::string_view kInvalidNotesDir = "笔记目录无效: ";
inline constexpr std::string_view kOutsideNotesDir = "拒绝读取笔记目录以外的资源";
inline constexpr std::string_view kNotReferenced = "拒绝读取未被笔记引用的资源";
inline constexpr std::string_view kResourceTooLarge = "OCR 资源超过 64 MB，无法读取";
inline constexpr std::string_view kReadResourceFailed = "读取 OCR 资源失败: ";

struct OcrSearchHit {
  std::string note_id;
  std::string title;
  std::string file_path;
  std::string snippet;
  std::string resource_path;
  std::string resource_name;
  std::string resource_type;
  std::uint32_t page_number = 0;
  std::string section_label;
  double score = kOcrHitScore;
};

struct OcrIndexStatus {
  std::uint32_t total_resources = 0;
  std::uint32_t indexed_resources = 0;
  std::uint32_t failed_resources = 0;
  std::uint32_t ignored_resources = 0;
  std::uint32_t indexed_pages = 0;
  std::optional<std::string> last_indexed_at;
};

// One attachment of a note with its recognition state.
struct OcrResource {
  std::string note_id;
  std::string note_title;
  std::string note_path;
  std::string resource_path;
  std::string resource_name;
  std::string resource_hash;
  std::string resource_type;
  std::string status;  // "pending", "complete", "error" or "ignored"
  std::uint32_t indexed_pages = 0;
  std::optional<std::string> error_message;
};

void to_json(OrderedJson& j, const OcrSearchHit& v);
void to_json(OrderedJson& j, const OcrIndexStatus& v);
void to_json(OrderedJson& j, const OcrResource& v);

// The last component of a resource path text, or "资源" when there is none
// or it is not valid UTF-8.
std::string resource_file_name(std::string_view resource_path);

// A condition that `column` (backslashes read as slashes) begins with the
// text bound to ?1, byte for byte.
std::string note_path_prefix_sql(std::string_view column);

// The folder in canonical note-path form with exactly one trailing "/".
std::string library_note_prefix(std::string_view folder);

// An excerpt of at most 100 characters starting 28 before the first match
// (spacing normalised), with a leading "…" when it does not start the text.
std::string ocr_snippet(std::string_view text, std::string_view query);

std::vector<OcrSearchHit> search_ocr_text(db::Connection& conn, std::string_view query);
OcrIndexStatus ocr_index_status(db::Connection& conn, std::string_view notes_dir);
std::vector<OcrResource> list_ocr_failures(db::Connection& conn, std::string_view notes_dir);

// The file's bytes; `notes` is the cell the library's note rows are read from.
std::string read_ocr_resource(const std::filesystem::path& resource_path,
                              const std::filesystem::path& notes_dir,
                              const std::optional<std::filesystem::path>& trusted_root,
                              db::ConnectionCell& notes);

}  // namespace quillora::index
