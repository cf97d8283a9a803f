#include "document_converter/package.h"

#include <limits>
#include <vector>

#include "core/error.h"
#include "core/zip.h"
#include "document_converter/xml.h"

namespace quillora::document_converter {
namespace {

constexpr std::string_view kNotAPackage = "文档不是有效的 Office 文件（无法读取压缩包）";
constexpr std::string_view kEncrypted = "文档已加密，无法转换";

void check_growth(std::uint64_t entry_bytes, std::uint64_t total_bytes, std::uint64_t archive_bytes,
                  const PackageLimits& limits) {
  if (entry_bytes > limits.max_entry_bytes) throw Error("文档中的条目解压后超过大小限制");
  if (total_bytes > limits.max_total_bytes) throw Error("文档解压后的总大小超过限制");
  if (total_bytes > limits.ratio_grace_bytes && total_bytes / limits.max_ratio > archive_bytes)
    throw Error("文档压缩比异常，疑似压缩炸弹");
}

// An Office document saved with a password is no ZIP but a compound file
// holding the stream "EncryptedPackage" (its directory names are UTF-16).
bool is_encrypted_office_file(std::string_view bytes) {
  static constexpr std::string_view kCompoundFile("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (!bytes.starts_with(kCompoundFile)) return false;
  std::string name;
  for (char c : std::string_view("EncryptedPackage")) {
    name += c;
    name += '\0';
  }
  return bytes.find(name) != std::string_view::npos;
}

}  // namespace

Package read_package(std::string_view bytes, const EntryFilter& wanted, const PackageLimits& limits) {
  if (is_encrypted_office_file(bytes)) throw Error(std::string(kEncrypted));
  const zip::Archive archive = zip::Archive::of_bytes(bytes);
  zip::CentralDirectory directory;
  try {
    constexpr auto kUnbounded = std::numeric_limits<std::uint64_t>::max();
    directory = archive.read_directory(kUnbounded, kUnbounded, {});
  } catch (const zip::ReadError&) {
    throw Error(std::string(kNotAPackage));
  }
  Package package;
  std::uint64_t total = 0;
  for (const zip::CentralEntry& entry : directory.entries) {
    if (!entry.is_regular_file()) continue;
    std::string name = zip::decode_entry_name(entry).value_or(entry.raw_name);
    if (name.empty() || !wanted(name)) continue;
    if (entry.encrypted()) throw Error(std::string(kEncrypted));
    if (package.entries.contains(name)) throw Error("文档压缩包中存在重复的条目");
    // Only the entries held in memory count: skipped ones are not read.
    if (package.entries.size() >= limits.max_entries) throw Error("文档压缩包中的条目过多");

    std::string data;
    try {
      archive.copy_entry(entry, [&](std::string_view block) {
        total += block.size();
        check_growth(data.size() + block.size(), total, bytes.size(), limits);
        data.append(block);
      });
    } catch (const zip::ReadError&) {
      throw Error("文档压缩包已损坏");
    }
    package.entries.emplace(std::move(name), std::move(data));
  }
  return package;
}

const std::string* find_entry(const Package& package, std::string_view name) {
  auto it = package.entries.find(name);
  return it == package.entries.end() ? nullptr : &it->second;
}

std::string resolve_part_name(std::string_view base_part, std::string_view target) {
  std::vector<std::string_view> parts;
  if (!target.starts_with('/')) {
    std::string_view folder =
        base_part.substr(0, base_part.rfind('/') == std::string_view::npos ? 0 : base_part.rfind('/'));
    while (!folder.empty()) {
      std::size_t slash = folder.find('/');
      parts.push_back(folder.substr(0, slash));
      folder = slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
    }
  }
  std::string_view rest = target;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  std::string name;
  for (std::string_view piece : parts) {
    if (!name.empty()) name += '/';
    name += piece;
  }
  return name;
}

Relationships read_relationships(const Package& package, std::string_view part) {
  std::size_t slash = part.rfind('/');
  std::string folder = slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
  std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
  std::string rels_name = folder + "_rels/" + file + ".rels";
  Relationships rels;
  const std::string* bytes = find_entry(package, rels_name);
  if (bytes == nullptr) return rels;
  auto doc = parse_part(*bytes, rels_name);
  pugi::xml_node root = child_named(*doc, "Relationships");
  for (pugi::xml_node node : root.children()) {
    if (local_name(node) != "Relationship") continue;
    Relationship rel;
    rel.type = std::string(attribute_named(node, "Type"));
    rel.external = attribute_named(node, "TargetMode") == "External";
    std::string_view target = attribute_named(node, "Target");
    rel.target = rel.external ? std::string(target) : resolve_part_name(part, target);
    rels.emplace(std::string(attribute_named(node, "Id")), std::move(rel));
  }
  return rels;
}

bool relationship_is(const Relationship& rel, std::string_view kind) {
  std::string_view type = rel.type;
  return type.size() > kind.size() && type.ends_with(kind) && type[type.size() - kind.size() - 1] == '/';
}

}  // namespace quillora::document_converter
