// The choice of files for a notes archive and their copy into a snapshot.
//
// collect_export_notes takes the notes (the chosen ".md" notes, or every note
// of the library outside hidden and program folders), resolves the local
// "assets" attachments their text references, checks the limits (10,000
// chosen notes, 1 GiB in all) and copies notes and attachments into a new
// snapshot folder at their paths below the root. Online links and missing
// attachments give warnings, not failures. It only reads the notes folder and
// takes no lock: the caller holds the local operation lock, the library-switch
// lock and the writer connection for its whole run. Failures throw
// quillora::Error with the text the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora::exports::export_selection {

inline constexpr std::size_t kMaxChosenNotes = 10'000;
inline constexpr std::uint64_t kMaxExportBytes = std::uint64_t{1} << 30;

inline constexpr std::string_view kOnlineLinkWarning = "在线链接保持原样；未保存到本地的在线图片不包含在导出包中";
inline constexpr std::string_view kMissingAttachmentPrefix = "附件缺失：";
inline constexpr std::string_view kWalkFailedPrefix = "读取导出文件失败: ";
inline constexpr std::string_view kChosenGone = "所选笔记已移动或删除，请重新选择";
inline constexpr std::string_view kNotPlainNote = "只能导出当前笔记库中的普通笔记";
inline constexpr std::string_view kNothingToExport = "没有可导出的笔记";
inline constexpr std::string_view kReadNotePrefix = "读取笔记失败: ";
inline constexpr std::string_view kBadAttachmentEncoding = "附件路径编码无效";
inline constexpr std::string_view kAttachmentNotExportable = "附件引用不在允许导出的资源目录中";
inline constexpr std::string_view kTooManyNotes = "一次最多导出 10000 篇笔记，请分批选择";
inline constexpr std::string_view kTooLarge = "导出内容超过 1 GB，请分批选择笔记";
inline constexpr std::string_view kCopyFailedPrefix = "复制导出快照失败: ";

struct Collection {
  std::uint64_t note_count = 0;
  std::uint64_t attachment_count = 0;
  std::vector<std::string> warnings;  // byte order, no repeats
};

Collection collect_export_notes(const std::string& root, const std::optional<std::vector<std::string>>& paths,
                                const std::filesystem::path& snapshot);

// The attachment path of a local reference: cut at "?" or "#", "&amp;" to
// "&", percent-decoded, "\" to "/"; throws kBadAttachmentEncoding.
std::string decode_local_reference(std::string_view candidate);

// The reference candidates of a note's text, in the order they are resolved.
std::vector<std::string> reference_candidates(std::string_view text);

}  // namespace quillora::exports::export_selection
