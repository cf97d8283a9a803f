// The notes archive: a ZIP of library files at their paths below the notes
// root, followed by the manifest "_quillora-export-manifest.json" that lists
// every stored file with its size and SHA-256.
//
// write_notes_zip walks a snapshot folder (unsorted, links not followed,
// folders and links left out) and stores each file with Deflate level 6 under
// one DOS time in UTC, mode 100644, made by Unix, bit 11 for non-ASCII names,
// no ZIP64. It holds no lock and creates nothing but the archive; a failure
// throws quillora::Error with the bare text and leaves the partial archive
// for the caller to remove.
//
// export_relative_path and is_plain_library_path are the path rules the
// export collection and the archive import share.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "library/own_names.h"

namespace quillora::exports::notes_archive {

inline constexpr std::string_view kManifestName = own_names::kExportManifest;
inline constexpr std::string_view kFormat = "quillora-notes-export";
inline constexpr int kVersion = 1;
inline constexpr std::string_view kDescription =
    "笔记原始文件与本地附件；.md 可能包含 HTML。未包含账户、索引、回收站和应用设置。";
inline constexpr std::size_t kReadBlock = 64 * 1024;

inline constexpr std::string_view kOutsideLibrary = "导出文件不属于当前笔记库";
inline constexpr std::string_view kBadExportPath = "导出文件路径无效";

// The file's size in bytes after it is finished and flushed.
std::uint64_t write_notes_zip(const std::filesystem::path& snapshot, const std::filesystem::path& archive,
                              std::uint64_t note_count, const std::vector<std::string>& warnings);

// The manifest text (two-space indentation, keys in byte order, no final newline).
struct ManifestFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};
std::string manifest_text(std::string_view created_at, const std::vector<ManifestFile>& files,
                          std::uint64_t note_count, const std::vector<std::string>& warnings);

// `path` relative to `base`, components joined with "/" ("" for the base
// itself); throws kOutsideLibrary or kBadExportPath.
std::string export_relative_path(const std::filesystem::path& path, const std::filesystem::path& base);

// False when a non-empty "/"-segment begins with "." or "_quillora".
bool is_plain_library_path(std::string_view rel);

std::string io_error_text(const std::error_code& ec);
std::string zip_error_text(const std::exception& e);
std::string json_error_text(const std::exception& e);
// "写入发布元信息失败: " + io_error_text.
std::string publish_meta_write_error(const std::error_code& ec);

}  // namespace quillora::exports::notes_archive

namespace quillora::exports {

// The task folders of archive exports and imports live here.
inline constexpr std::string_view kExportsFolder = "quillora-exports";

// "<local data folder>/quillora-exports".
std::filesystem::path exports_dir();

}  // namespace quillora::exports
