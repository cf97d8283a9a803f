// Conversion requests and bounded hashing.
//
// A DocumentImportRequest is one conversion of one document: a private
// working folder (work root / fresh UUID) holding the copy "source.<format>",
// the copy's SHA-256, and the state that the converter run, the request
// registry and the commit share. It is shared by reference count; when the
// last holder lets go, the working folder is removed with everything in it
// (a failure to remove it is ignored). Every field but the conversion slot
// and the cancelled flag is fixed once built and read without locking; the
// slot has its own mutex and the flag is atomic and only goes from false to
// true.
//
// read_file_sha256_limited fingerprints a regular file (links followed)
// without ever reading more than limit + 1 bytes, in blocks of 64 KiB; it
// throws quillora::Error with kTooLargeOrMissing (missing, not a regular
// file, over the limit), kGrewPastLimit (the file grew while being read) or
// the system's text for a metadata, open or read failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::document_import {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxDocumentBytes = 41'943'040;
inline constexpr std::uint64_t kMaxImageBytes = 52'428'800;
inline constexpr std::string_view kWorkRootName = "document-import";
inline constexpr std::string_view kTooLargeOrMissing = "文件过大或不存在";
inline constexpr std::string_view kGrewPastLimit = "文件超过大小限制";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

std::string read_file_sha256_limited(const fs::path& path, std::uint64_t limit);

// One image file the converter wrote into "images".
struct Asset {
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const Asset&) const = default;
};

// The content of result.json.
struct Conversion {
  std::string engine_version;
  std::uint32_t protocol_version = 0;
  std::optional<std::string> error;
  std::vector<Asset> assets;
  std::string markdown;
  std::vector<std::string> warnings;
  bool operator==(const Conversion&) const = default;
};

struct DocumentImportRequest {
  DocumentImportRequest() = default;
  DocumentImportRequest(const DocumentImportRequest&) = delete;
  DocumentImportRequest& operator=(const DocumentImportRequest&) = delete;
  ~DocumentImportRequest();

  fs::path library_root;
  fs::path working_folder;
  std::string source_name;
  std::string source_sha256;
  std::string format;
  std::chrono::steady_clock::time_point created{};

  std::mutex slot_mutex;
  std::optional<Conversion> conversion;  // guarded by slot_mutex
  std::atomic<bool> cancelled{false};

  fs::path source_copy() const { return working_folder / ("source." + format); }
  // A copy of the stored conversion, or nullopt while none is stored.
  std::optional<Conversion> stored_conversion();
  void store_conversion(Conversion conversion);
};

using SharedRequest = std::shared_ptr<DocumentImportRequest>;

// Removes a folder with everything in it, ignoring any failure.
void remove_tree_quietly(const fs::path& folder) noexcept;

}  // namespace quillora::document_import
