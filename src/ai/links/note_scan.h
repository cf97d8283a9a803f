// The note scan: a snapshot of the notes library read from disk for one
// link-analysis request, and the rules every later stage applies to it.
//
// scan_notes walks the trusted root without following links, skipping every
// component that begins with "." or is named assets (ASCII case ignored),
// names that are not valid UTF-8, and the excluded paths of the options. It
// reads regular files with the exact extension "md", at most 1 MiB each
// (larger ones are listed empty and counted in the warning), and stops at
// the first failure with its text. The markup cleaners scan left to right
// in linear time and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::ai::links {

struct LinkOptions;

inline constexpr std::uintmax_t kMaxNoteBytes = 1'048'576;
inline constexpr std::size_t kExcerptChars = 1600;
inline constexpr std::string_view kScanFailedPrefix = "扫描笔记失败，请检查目录权限：";
inline constexpr std::string_view kUnreadablePrefix = "无法读取 ";
inline constexpr std::string_view kOversizedSuffix = " 篇超过 1 MB 的笔记未参与内容分析。";
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 content";

struct ScannedNote {
  std::string path;
  std::string title;
  std::string content;
  std::string excerpt;
  // The content's fingerprint, kept where the content itself was dropped.
  std::optional<std::string> content_fingerprint;
};

struct NoteScan {
  std::vector<ScannedNote> notes;  // by path, bytes ascending
  std::vector<std::string> warnings;
};

NoteScan scan_notes(const path_policy::PathPolicy& policy, const LinkOptions& options);
// The same scan handing each note over in path order as soon as it is read
// (the excerpt only with with_excerpt), so a caller keeps only what it needs
// of it; `listed`, when given, gets every path in that order before the
// first note is read. Returns the warnings.
std::vector<std::string> visit_notes(const path_policy::PathPolicy& policy, const LinkOptions& options,
                                     bool with_excerpt, const std::function<void(ScannedNote&&)>& visit,
                                     const std::function<void(std::string_view path)>& listed = {});

// The scan's walk alone: the notes it would read, with their titles, in the
// order it reads them, packed (one text buffer; a note's walked path and its
// title are kept only where they differ from its path and its path's stem).
// read() then reads one as the scan does (an oversized note empty), so a
// caller may read them in an order of its own.
class NoteListing {
 public:
  std::size_t size() const { return notes_.size(); }
  std::string_view path(std::size_t i) const;    // as ScannedNote::path
  std::string_view walked(std::size_t i) const;  // as walked: read, and named in failures
  std::string title(std::size_t i) const;
  ScannedNote read(std::size_t i, bool with_excerpt) const;

  std::vector<std::string> warnings;

 private:
  friend NoteListing list_notes(const path_policy::PathPolicy& policy, const LinkOptions& options);
  struct Entry {
    std::size_t path = 0, walked = 0, title = 0;  // offsets into text_
    std::uint32_t path_size = 0, walked_size = 0, title_size = 0;
    bool own_walked = false, own_title = false, oversized = false;
  };
  std::string_view at(std::size_t offset, std::size_t size) const { return std::string_view(text_).substr(offset, size); }
  std::string text_;
  std::vector<Entry> notes_;  // by path, bytes ascending
};
NoteListing list_notes(const path_policy::PathPolicy& policy, const LinkOptions& options);

bool is_visible_note_path(const std::filesystem::path& rel);
bool is_linkable_title(std::string_view title);

using TitleTable = std::unordered_map<std::string, std::size_t>;
TitleTable title_counts(const std::vector<ScannedNote>& notes);
// A title may be a link target: unique in the table (by its full lower case)
// and linkable.
bool is_target_title(const TitleTable& table, const std::string& lower_title, std::string_view title);
std::size_t count_unlinkable_notes(const std::vector<ScannedNote>& notes, const TitleTable& table);
bool already_linked(const ScannedNote& a, const ScannedNote& b);
// The note's path, canonical on disk, lies at or below the scope.
bool is_note_in_scope(const ScannedNote& note, const std::filesystem::path& scope);
bool is_note_in_scope(std::string_view note_path, const std::filesystem::path& scope);

// What the per-pair rules need of each note, computed once per scan.
struct NoteFacts {
  std::string lower_title;
  std::string path_key;  // note_path_key of the path
  std::unordered_set<std::string> link_targets;
  bool target_ok = false;  // unique and linkable title
};
std::vector<NoteFacts> note_facts(const std::vector<ScannedNote>& notes, const TitleTable& table);
bool already_linked(const NoteFacts& a, const NoteFacts& b);

// Markup removed as the excerpt and chunk cleaning do: comments, fenced
// blocks, (with script_style) script and style elements, tags, then web and
// data addresses, each replaced by one space; white space runs collapsed.
std::string clean_note_text(std::string_view text, bool script_style);
std::string note_excerpt(std::string_view content);

// Whole-component prefix test.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace quillora::ai::links
