/*
 * Sorts a single folder or file name into a Kind by comparing text. classify() decides in a fixed
 * order, first match winning: the table of whole names, the legacy index spellings, the sidecar
 * pattern, then the table of endings. is() and any_segment_is() hold its answer against a caller's
 * Kinds set, while has_own_prefix() and is_hidden_or_own() look only at how a name begins and do
 * not ask classify().
 */
#include "library/own_names.h"

#include <algorithm>
#include <array>

namespace quillora::own_names {
namespace {

constexpr std::string_view kSidecarSuffix = ".json";
constexpr std::size_t kSidecarDigits = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_sidecar(std::string_view n) {
  // The exact length, 15 + 64 + 5 = 84 bytes, has to be checked along with both ends: it makes the
  // substr below cover precisely the part between prefix and suffix.
  if (n.size() != kSidecarPrefix.size() + kSidecarDigits + kSidecarSuffix.size() || !n.starts_with(kSidecarPrefix) ||
      !n.ends_with(kSidecarSuffix))
    return false;
  const auto digits = n.substr(kSidecarPrefix.size(), kSidecarDigits);
  return std::all_of(digits.begin(), digits.end(), is_hex);
}

struct Exact {
  std::string_view name;
  Kind kind;
};
constexpr std::array<Exact, 10> kExact{{
    {kTrash, Kind::trash},
    {kAssets, Kind::assets},
    {kLibraryFolder, Kind::library_folder},
    {kSyncV3Folder, Kind::sync_protocol},
    {kSyncV4Folder, Kind::sync_protocol},
    {kSyncBackup, Kind::sync_backup},
    {kFolderMarker, Kind::folder_marker},
    {kVaultId, Kind::vault_id},
    {kExportManifest, Kind::export_manifest},
    {"_quillora_manifest.json", Kind::legacy_index},
}};

struct Suffix {
  std::string_view end;
  Kind kind;
};
constexpr std::array<Suffix, 5> kSuffixes{{
    {".quillora-tmp", Kind::write_side},
    {".quillora-bak", Kind::write_side},
    {".quillora-download", Kind::download_side},
    {".append-tmp", Kind::append_side},
    {".append-bak", Kind::append_side},
}};

}  // namespace

Kind classify(std::string_view name) {
  for (const auto& e : kExact)
    if (name == e.name) return e.kind;
  // The " (" forms match on their beginning alone, so "_quillora_manifest (1).json" counts and
  // whatever follows the bracket is not looked at.
  if (name == "_quillora_deleted.json" || name.starts_with("_quillora_manifest (") ||
      name.starts_with("_quillora_deleted ("))
    return Kind::legacy_index;
  if (is_sidecar(name)) return Kind::tag_sidecar;
  for (const auto& s : kSuffixes)
    if (name.ends_with(s.end)) return s.kind;
  return Kind::none;
}

bool is(std::string_view name, Kinds kinds) { return kinds.has(classify(name)); }

bool any_segment_is(std::string_view path, Kinds kinds, bool folders_only) {
  std::size_t start = 0;
  // With "<=" a trailing separator yields one last empty segment, which classify() calls none. In
  // ".trash/a.md" with folders_only, ".trash" is tested and "a.md" is not; in ".trash/" the folder
  // is still tested, because a separator follows it.
  while (start <= path.size()) {
    const std::size_t slash = path.find_first_of("/\\", start);
    if (slash == std::string_view::npos && folders_only) return false;
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (is(path.substr(start, end - start), kinds)) return true;
    start = end + 1;
  }
  return false;
}

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  // A path that ends in a separator gives an empty segment.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_own_prefix(std::string_view name) { return name.starts_with("_quillora") || name.starts_with(".quillora"); }

bool is_hidden_or_own(std::string_view name) { return name.starts_with('.') || has_own_prefix(name); }

}  // namespace quillora::own_names
