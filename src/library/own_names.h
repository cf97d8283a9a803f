// The program's own names inside a notes folder: which folder and file names
// the program writes there for itself, and what each one is. Every walk,
// scan, watcher, sync and listing of a notes folder asks classify() and picks
// the kinds it leaves out; no other file spells these names.
//
// Letter case: a name is the program's own only when it is spelled exactly as
// the program writes it, byte for byte. The program creates each of these
// names itself in one spelling, and notes folders live on file systems where
// case tells names apart, so ".Trash", "Assets" or ".QUILLORA-SYNC-BACKUP" is
// a folder the user made: a walk that dropped it would hide the user's notes
// from the list, the index and the other devices.
//
// Pure; nothing here touches the file system.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace quillora::own_names {

inline constexpr std::string_view kTrash = ".trash";
inline constexpr std::string_view kAssets = "assets";
inline constexpr std::string_view kLibraryFolder = "_quillora_library";
inline constexpr std::string_view kSyncV3Folder = "_quillora_sync_v3";
inline constexpr std::string_view kSyncV4Folder = "_quillora_sync_v4";
inline constexpr std::string_view kSyncBackup = ".quillora-sync-backup";
inline constexpr std::string_view kSidecarPrefix = "_quillora_tags_";
inline constexpr std::string_view kFolderMarker = "_quillora_folder.json";
inline constexpr std::string_view kVaultId = ".quillora-vault-id";
inline constexpr std::string_view kExportManifest = "_quillora-export-manifest.json";

enum class Kind : std::uint8_t {
  none,             // not one of the program's names
  trash,            // ".trash": trash entry folders, at any depth
  assets,           // "assets": note resource folders
  library_folder,   // "_quillora_library": the portable tag files
  sync_protocol,    // "_quillora_sync_v3", "_quillora_sync_v4"
  sync_backup,      // ".quillora-sync-backup"
  tag_sidecar,      // "_quillora_tags_", 64 hex digits of either case, ".json"
  folder_marker,    // "_quillora_folder.json"
  legacy_index,     // "_quillora_manifest.json", "_quillora_deleted.json" and
                    // copies named "_quillora_manifest (…" / "_quillora_deleted (…"
  vault_id,         // ".quillora-vault-id"
  export_manifest,  // "_quillora-export-manifest.json"
  write_side,       // ends in ".quillora-tmp" or ".quillora-bak" (atomic writes)
  download_side,    // ends in ".quillora-download" (sync downloads)
  append_side,      // ends in ".append-tmp" or ".append-bak" (the command line's append)
};

// What one name (a single path segment, no separator) is.
Kind classify(std::string_view name);

// A set of kinds.
class Kinds {
 public:
  constexpr Kinds() = default;
  constexpr Kinds(std::initializer_list<Kind> kinds) {
    for (Kind k : kinds) bits_ |= bit(k);
  }
  constexpr bool has(Kind k) const { return k != Kind::none && (bits_ & bit(k)) != 0; }

 private:
  static constexpr std::uint32_t bit(Kind k) { return std::uint32_t{1} << static_cast<unsigned>(k); }
  std::uint32_t bits_ = 0;
};

// The folders no walk that looks for notes enters: the listings and the
// command line's walks.
inline constexpr Kinds kInternalFolders{Kind::trash, Kind::assets, Kind::library_folder, Kind::sync_protocol,
                                        Kind::sync_backup};
// The library scan and the index watcher.
inline constexpr Kinds kTrashAndAssets{Kind::trash, Kind::assets};
// The mind-map listing and the trash's walk for shared resources.
inline constexpr Kinds kTrashAssetsAndBackup{Kind::trash, Kind::assets, Kind::sync_backup};

// True when the name is of one of the kinds.
bool is(std::string_view name, Kinds kinds);

// True when a segment of the path ("/" or "\" separated) is of one of the
// kinds; with folders_only, the last segment is not tested.
bool any_segment_is(std::string_view path, Kinds kinds, bool folders_only = false);

// The last segment of a "/" or "\" separated path.
std::string_view last_segment(std::string_view path);

// True for a name that begins like the program's own ("_quillora" or
// ".quillora"), listed above or not: what an export or import of notes never
// carries, so that a name the program may use one day stays out too.
bool has_own_prefix(std::string_view name);
// The same, or any other name that begins with ".".
bool is_hidden_or_own(std::string_view name);

}  // namespace quillora::own_names
