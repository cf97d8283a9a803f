// The document attachment index: Office attachments of notes (DOCX, PPTX,
// XLSX) converted into searchable sections stored as "document" rows of
// search_resources, with the converted sections cached per (library root,
// content hash, format, engine key) in document_text_cache; and the listing,
// pruning and reset of those rows.
//
// index_document_resource checks the note and the attachment twice: before
// the source is copied and again inside the write, under the policy's switch
// lock and the writer connection's mutex (in that order); no lock is held
// while the converter runs. A write replaces every row of the attachment in
// one transaction: the sections (1 to 10000 of them, at most 8 MiB of text)
// and the cache row, or, for a failed conversion, one error row. A failed
// conversion never replaces complete section rows of the same hash and
// engine key: they stay and the failure is only reported. A cancelled run
// writes nothing. Every run registers its request in DocumentImportState
// under the page's id and cancels that id when it ends, so ids are single
// use.
//
// list_document_resources lists the library's Office attachments (through
// the attachment discovery), drops the rows of pending ones and prunes cache
// rows that no listed attachment has or that carry another engine key.
// reset_document_index removes every document row under the library and its
// cache rows in one transaction. Failures throw quillora::Error with the
// page's text or the database's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/database.h"
#include "index/attachment_text_search.h"
#include "index/document_sections.h"

namespace quillora::path_policy {
class PathPolicy;
}
namespace quillora::document_import {
struct DocumentImportState;
}

namespace quillora::document_index {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxSections = 10000;
inline constexpr std::size_t kMaxSectionTextBytes = 8'388'608;
inline constexpr std::uint64_t kMaxAttachmentBytes = 41'943'040;

inline constexpr std::string_view kPdfUsesOcr = "PDF 使用现有文字层与 OCR 索引";
inline constexpr std::string_view kNoteGone = "附件所属笔记已删除、移动或笔记库已切换";
inline constexpr std::string_view kReferenceRemoved = "附件已从笔记移除，请刷新索引";
inline constexpr std::string_view kAttachmentChanged = "附件已变化，请重新索引";
inline constexpr std::string_view kCopyChanged = "附件已变化，请刷新索引";
inline constexpr std::string_view kIndexCancelled = "附件索引已取消";
inline constexpr std::string_view kOutsideLimits = "附件正文为空或超过索引限制";

// The sections of a conversion, or its failure text.
using Outcome = std::variant<std::vector<Section>, std::string>;

// The canonical note path form of a canonical library root.
std::string library_root_text(const fs::path& root);

// Caller holds the writer's mutex. None for no row or an unreadable one.
std::optional<std::vector<Section>> cached_sections(db::Connection& conn, const fs::path& root,
                                                    std::string_view hash, std::string_view format);

// Caller holds the writer's mutex. The note's current content.
std::string check_resource_current(db::Connection& conn, const fs::path& root, std::string_view note_id,
                                   const fs::path& note, const fs::path& attachment,
                                   std::string_view expected_hash);

// Takes the policy's switch lock and the writer's mutex itself.
void write_document_sections(path_policy::PathPolicy& policy, db::DbState& db, const fs::path& root,
                             std::string_view note_id, const fs::path& note, const fs::path& attachment,
                             std::string_view hash, std::string_view format, const Outcome& outcome);

void index_document_resource(document_import::DocumentImportState& state, path_policy::PathPolicy& policy,
                             db::DbState& db, const std::string& id, const std::string& expected_root,
                             const std::string& note_id, const std::string& note_path,
                             const std::string& resource_path, const std::string& resource_hash);

std::vector<index::OcrResource> list_document_resources(path_policy::PathPolicy& policy, db::DbState& db,
                                                        const std::string& expected_root);

void reset_document_index(path_policy::PathPolicy& policy, db::DbState& db, const std::string& expected_root);

}  // namespace quillora::document_index
