#include "document_converter/assets.h"

#include <cstring>
#include <system_error>

#include "core/error.h"
#include "core/hash.h"
#include "document_converter/limits.h"
#include "platform/durable_file.h"

namespace quillora::document_converter {
namespace {

std::optional<std::string_view> sniff_extension(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

void write_image_file(const std::filesystem::path& path, std::string_view bytes) {
  try {
    platform::durable_file::write_new_file(path, bytes, 0644);
  } catch (const platform::durable_file::FileError& e) {
    throw Error("无法写入图片文件：" + std::string(std::strerror(e.code())));
  }
}

}  // namespace

void Warnings::add(std::string warning) {
  if (list.size() < kMaxWarnings) list.push_back(std::move(warning));
}

std::optional<std::string> add_image(AssetStore& store, Warnings& warnings, std::string_view part_name,
                                     std::string_view bytes) {
  if (auto known = store.name_by_part.find(part_name); known != store.name_by_part.end()) return known->second;
  std::optional<std::string_view> ext = sniff_extension(bytes);
  if (!ext) {
    warnings.add("已跳过不支持的图片格式：" + std::string(part_name));
    return std::nullopt;
  }
  if (store.assets.size() >= kMaxAssets || store.total_bytes + bytes.size() > kMaxAssetBytes) {
    warnings.add("图片数量或大小超过限制，已跳过：" + std::string(part_name));
    return std::nullopt;
  }
  std::string name = "image-" + std::to_string(store.assets.size() + 1) + "." + std::string(*ext);
  std::error_code ec;
  std::filesystem::create_directories(store.folder, ec);
  if (ec) throw Error("无法创建图片文件夹：" + ec.message());
  write_image_file(store.folder / name, bytes);
  store.assets.push_back({name, hash::sha256_hex(bytes), bytes.size()});
  store.total_bytes += bytes.size();
  store.name_by_part.emplace(std::string(part_name), name);
  return name;
}

void discard_images(AssetStore& store) {
  for (const Asset& asset : store.assets) {
    std::error_code ignored;
    std::filesystem::remove(store.folder / asset.name, ignored);
  }
  store.assets.clear();
  store.total_bytes = 0;
  store.name_by_part.clear();
}

}  // namespace quillora::document_converter
