// Mind-map files: ".nmap" documents in the notes folder, not notes. The
// store writes no database rows and takes no local operation lock; it keeps
// the page's document text unchanged.
//
// New and imported maps go into "思维导图" below the notes root under the
// first free name "N.nmap", "N (2).nmap" … "N (9999).nmap", committed with a
// rename that never replaces: a file that appeared after the free-name test
// moves the map on to the next number. write_mind_map replaces, as the
// editor's save does. A failed write reads "message [kind]"; a refusal throws
// quillora::Error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::mindmap {

inline constexpr std::string_view kMindMapFolder = "思维导图";
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr unsigned kMaxNameNumber = 9999;
inline constexpr std::uint64_t kMaxImportBytes = 20ull * 1024 * 1024;

struct MindMapEntry {
  std::string title;
  std::string file_path;
  std::string updated_at;
};
Json to_json_value(const MindMapEntry& entry);

std::string sanitize_mind_map_name(std::string_view raw);
std::filesystem::path mind_map_folder(const path_policy::PathPolicy& policy);
std::filesystem::path unique_mind_map_path(const std::filesystem::path& folder, const std::string& name);
void check_mind_map_extension(const std::filesystem::path& path);
MindMapEntry mind_map_entry_from_path(const std::filesystem::path& path);

// Writes `content` as a new map named `name` in the mind-map folder.
MindMapEntry create_map_file(const path_policy::PathPolicy& policy, const std::string& name,
                             std::string_view content);

// The text of the map at `file` (inside the root, ".nmap", valid UTF-8).
std::string read_map_file(const path_policy::PathPolicy& policy, const std::string& file);
// Replaces the map at `file`; its folder must exist.
void write_map_file(const path_policy::PathPolicy& policy, const std::string& file, std::string_view content);
// Every map below the root (not in ".trash", "assets" or the sync backup, at
// most 16 folders deep), the most recently changed first.
std::vector<MindMapEntry> list_map_files(const path_policy::PathPolicy& policy);
// A picked map file (at most 20 MiB, a valid document) copied in as a new map.
MindMapEntry import_map_file(path_policy::PathPolicy& policy, const std::string& source_path, const std::string& grant);

}  // namespace quillora::mindmap
