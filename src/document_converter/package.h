// Reading the ZIP container of an Office document and its part relationships.
//
// read_package decompresses the entries a caller asks for into memory and
// refuses, with a quillora::Error carrying the Chinese reason: a document
// saved with a password (a compound file with an encrypted package), input
// that is not a ZIP, encrypted or corrupt entries, duplicate entry names, more
// wanted entries than max_entries (the others are skipped unread and not
// counted), an entry whose decompressed bytes pass the per-entry cap, a total
// past the overall cap, or a total that grows past the allowed ratio to the
// archive's own size (a zip bomb). Every cap is checked on the bytes as they
// come out of the decompressor; sizes the archive declares are never trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "document_converter/limits.h"

namespace quillora::document_converter {

struct PackageLimits {
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  std::uint64_t max_total_bytes = kMaxTotalBytes;
  std::uint64_t max_ratio = kMaxCompressionRatio;
  std::uint64_t ratio_grace_bytes = kRatioGraceBytes;
  std::size_t max_entries = kMaxEntries;
};

struct Package {
  std::map<std::string, std::string, std::less<>> entries;
};

using EntryFilter = std::function<bool(std::string_view name)>;

Package read_package(std::string_view archive, const EntryFilter& wanted, const PackageLimits& limits = {});

// The entry's bytes, or nullptr when the package does not hold it.
const std::string* find_entry(const Package& package, std::string_view name);

struct Relationship {
  std::string type;    // the full relationship type URI
  std::string target;  // a part name for internal targets, the raw URI for external ones
  bool external = false;
};
using Relationships = std::map<std::string, Relationship, std::less<>>;

// The relationships of `part` (from its _rels/<name>.rels entry); empty when
// the part has none. Internal targets come back resolved to part names.
Relationships read_relationships(const Package& package, std::string_view part);

// The part name a relative (or "/"-rooted) target of `base_part` names;
// empty when the target climbs above the package root.
std::string resolve_part_name(std::string_view base_part, std::string_view target);

// True when a relationship type URI ends with "/" + kind ("slide", "image" ...).
bool relationship_is(const Relationship& rel, std::string_view kind);

}  // namespace quillora::document_converter
