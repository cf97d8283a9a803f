// Note resources in the trash.
//
// When a note is trashed, its tags sidecar and the resources under the
// "assets" folder beside it that no other note of the library references move
// into the note's trash entry folder; every move is kept in a
// ResourceMoveGuard (moved back unless committed) and listed in the entry's
// "resources.json" manifest, from which restore_resources moves them back.
// Links inside resource folders, and resolved paths that leave the assets
// folder, the entry folder or the note folder, are refused. Runs under the
// caller's locks; takes none. Containment of real paths compares exact
// components (paths on this system are case-sensitive).
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/resource_dirs.h"

namespace quillora::trash_resources {

inline constexpr std::string_view kManifestName = "resources.json";
inline constexpr std::string_view kLogTarget = "quillora_lib::trash_resources";

struct ResourceMove {
  std::filesystem::path from;
  std::filesystem::path to;
};

class ResourceMoveGuard {
 public:
  ResourceMoveGuard() = default;
  ResourceMoveGuard(ResourceMoveGuard&& o) noexcept;
  ResourceMoveGuard& operator=(ResourceMoveGuard&&) = delete;
  ~ResourceMoveGuard();

  std::vector<ResourceMove> moves;
  std::vector<ResourceMove> sync_files;
  bool committed = false;

  void commit() noexcept { committed = true; }
};

struct ResourceManifest {
  std::vector<std::string> moves;
  std::vector<std::string> sync_paths;
  bool operator==(const ResourceManifest&) const = default;
};
std::string manifest_bytes(const ResourceManifest& m);
// Throws RepositoryError::serialization.
ResourceManifest parse_manifest(std::string_view bytes);

struct PrivateResources {
  ResourceMoveGuard guard;
  ResourceManifest manifest;
};
PrivateResources move_private_resources(const std::filesystem::path& note, std::string_view note_text,
                                        const std::filesystem::path& notes_root,
                                        const std::filesystem::path& entry_folder);

struct RestoredResources {
  ResourceMoveGuard guard;
  std::vector<std::string> sync_paths;
};
RestoredResources restore_resources(const std::filesystem::path& note_folder,
                                    const std::filesystem::path& entry_folder);

void write_resource_manifest(const std::filesystem::path& entry_folder, const ResourceManifest& m);
void remove_entry_leftovers(const std::filesystem::path& entry_folder) noexcept;

std::expected<resource_dirs::NoteResourceDir, std::string> note_resource_dir(const std::filesystem::path& note);

std::vector<std::filesystem::path> referenced_resources(const std::filesystem::path& note,
                                                        std::string_view note_text,
                                                        const std::filesystem::path& container);
std::vector<std::filesystem::path> list_resource_files(const std::filesystem::path& folder,
                                                       const std::filesystem::path& assets);

std::string path_key(const std::filesystem::path& p);
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& container);
bool is_shared(const std::set<std::string>& keys, const std::filesystem::path& p);
bool is_selected(const std::vector<std::filesystem::path>& selected, const std::filesystem::path& p);
bool is_private_folder_name(std::string_view own_prefix, std::string_view candidate);

}  // namespace quillora::trash_resources
