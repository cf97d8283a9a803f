// Fixed figures of the converter: the versions the caller checks, and every
// size and count cap that keeps a hostile document from exhausting memory,
// disk or the caller's own limits on result.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillora::document_converter {

inline constexpr std::string_view kEngineVersion = "0.1.8";
inline constexpr std::uint32_t kProtocolVersion = 1;

// The input copy the caller hands us is never larger than this.
inline constexpr std::uint64_t kMaxInputBytes = 41'943'040;

// What the caller accepts in result.json.
inline constexpr std::uint64_t kMaxResultBytes = 9'437'184;
inline constexpr std::uint64_t kMaxMarkdownBytes = 8'388'608;
inline constexpr std::size_t kMaxAssets = 1000;
inline constexpr std::uint64_t kMaxAssetBytes = 52'428'800;
inline constexpr std::size_t kMaxWarnings = 100;

// ZIP guards, measured on the bytes actually decompressed.
inline constexpr std::uint64_t kMaxEntryBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxTotalBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxCompressionRatio = 200;
inline constexpr std::uint64_t kRatioGraceBytes = 4ull * 1024 * 1024;
// Entries read into memory; a deck keeps about four per slide (the slide, its
// notes and a relationships part for each), so 10,000 slides fit.
inline constexpr std::size_t kMaxEntries = 50'000;

// Deepest XML element nesting we walk.
inline constexpr std::size_t kMaxXmlDepth = 256;

}  // namespace quillora::document_converter
