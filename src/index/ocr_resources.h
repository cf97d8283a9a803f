// Attachment discovery: every (note, attachment) pair of a notes folder with
// the attachment's current content hash and the recognition state stored
// for that very version.
//
// discover_note_resources reads the active notes, keeps those whose file
// lies inside the folder, resolves the attachments their text references
// (links followed; attachments outside the folder are left out), hashes each
// file, deletes in one transaction the stored rows under the folder whose
// pair no note references any more, and merges the stored state: rows of
// another hash (or, for documents, of another converter version) leave the
// attachment "pending". Office documents over 40 MiB are reported as errors
// without a hash. A folder that cannot be reached gives an empty list and
// touches nothing. The result is sorted by note title, then resource name,
// byte-wise.
//
// Locking: the writer connection's mutex is taken four times, only around
// each step's database work, never while files are read or hashed. The
// folder is taken as given; callers that serve the front end check it
// against the trusted notes root first. Failures throw quillora::Error.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "index/attachment_text_search.h"

namespace quillora::index {

inline constexpr std::uintmax_t kMaxDocumentBytes = 40ull * 1024 * 1024;
inline constexpr std::string_view kDocumentTooLarge = "附件超过 40 MB，请拆分后索引";
inline constexpr std::string_view kReadNotesFailed = "读取笔记资源失败";
inline constexpr std::string_view kReadResourceOpenFailed = "读取资源失败: ";
inline constexpr std::string_view kReadStalePairsFailed = "读取待清理 OCR 索引失败";
inline constexpr std::string_view kDeleteStaleFailed = "清理失效 OCR 索引失败";
inline constexpr std::string_view kCommitStaleFailed = "提交 OCR 索引清理失败";
inline constexpr std::string_view kReadStoredStateFailed = "读取 OCR 状态失败";

// Which attachment types a call lists, and whose stored rows it touches.
enum class ResourceKinds : std::int32_t { all = 0, documents = 1, all_but_documents = -1 };

std::vector<OcrResource> discover_note_resources(std::string_view notes_dir, db::DbState& db,
                                                 ResourceKinds kinds);

}  // namespace quillora::index
