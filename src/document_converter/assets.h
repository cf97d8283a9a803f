// The image folder of a conversion, and the converter's warnings.
//
// add_image writes one embedded picture into the image folder as
// "image-<n>.<ext>" (png, jpg, gif or webp, told by the file's own leading
// bytes, not by its name), created exclusively and never through a link, and
// records its size and SHA-256. A picture of another type, or one that would
// pass kMaxAssets or kMaxAssetBytes, is skipped with a warning. The same part
// added twice yields the same name. Warnings stop at kMaxWarnings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::document_converter {

struct Warnings {
  std::vector<std::string> list;
  void add(std::string warning);
};

struct Asset {
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
};

struct AssetStore {
  std::filesystem::path folder;
  std::vector<Asset> assets;
  std::uint64_t total_bytes = 0;
  std::map<std::string, std::string, std::less<>> name_by_part;
};

// The asset name, or nothing when the picture was skipped.
std::optional<std::string> add_image(AssetStore& store, Warnings& warnings, std::string_view part_name,
                                     std::string_view bytes);

// Removes every image written so far (after a failed conversion).
void discard_images(AssetStore& store);

}  // namespace quillora::document_converter
