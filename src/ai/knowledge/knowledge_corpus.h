// The knowledge notes of a folder, read straight from disk on every call.
//
// One depth-first walk (index::LibraryWalk, nothing filtered by it, links
// neither followed nor read, 16 levels) serves three note rules: the
// knowledge rule of the retrieval and the reports, the embedding rule of the
// vector index and the snapshot rule of the growth trend. A root that names a
// file yields that file alone when it passes the rule. Path texts keep the
// root as the caller passed it and every byte of the names below it.
//
// Note files are opened without following a link and without blocking, and
// read only when they are regular files, so a FIFO or a device under a note
// name cannot stall a command. Nothing here writes, locks or throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ai::knowledge {

inline constexpr std::string_view kMissingNotesDir = "笔记目录不存在，请先在设置中确认笔记目录";

enum class NoteRule {
  knowledge,  // ".md" exactly; no folder of the full path is ".trash"
  embedding,  // ".md" in any ASCII case; no component of the relative path is ".trash"
  snapshot,   // ".md" exactly; no component of the relative path is ".trash"
};

struct NoteFile {
  std::filesystem::path path;
  std::string path_text;      // lossy UTF-8 of the full path
  std::string relative_text;  // lossy UTF-8 below the root; empty when the root is the file
};

// Every note of the rule under root, in walk order.
void walk_notes(const std::filesystem::path& root, NoteRule rule, const std::function<void(NoteFile&&)>& visit);
// walk_notes in two halves, for a caller that takes the rule's test to
// several threads: the regular files of the walk in its order (the root
// alone when it is one), then the note file of one of them if it passes.
void each_regular_file(const std::filesystem::path& root, const std::function<void(std::filesystem::path&&)>& visit);
std::optional<NoteFile> passing_note_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                          NoteRule rule);
std::vector<NoteFile> walk_knowledge_notes(const std::filesystem::path& root);

// The whole file, when it is a regular file that opens without following a
// link; nullopt otherwise, with the reason in *error when asked.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::string* error = nullptr);
// The file as UTF-8 text, empty when it cannot be read or is not valid UTF-8.
std::string read_note_text(const std::filesystem::path& path);

// The file name without its last extension, lossy UTF-8.
std::string note_title(const std::filesystem::path& path);
// Whether the path names an existing object (links followed).
bool path_exists(const std::string& dir_path);

struct CorpusNote {
  std::string title;
  std::string path;
  std::string relative_path;
  std::string content;
  std::string plain_text;
  std::vector<std::string> links;
  std::size_t char_count = 0;
};

// Lines cleaned of Markdown markers, blank ones dropped, joined with " ".
std::string plain_text_of(std::string_view content);
std::size_t non_white_space_count(std::string_view text);

std::vector<CorpusNote> load_knowledge_corpus(const std::filesystem::path& root);

}  // namespace quillora::ai::knowledge
