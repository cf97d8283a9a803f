// The embedded front end: a read-only table of Brotli-compressed files keyed
// by path, the content-security hashes of its scripts, and the rules by which
// the web view's requests are answered from it.
//
// The table is generated at build time from frontend/ (tools/asset_gen) and
// is constant data: lookups take no lock, allocate nothing and may run on any
// thread at once. Serving decompresses the file into a fresh buffer per
// request; a page (".html") gets fresh nonces in place of its placeholders and
// a Content-Security-Policy built from the configured policy. A page is never
// served with "'unsafe-inline'" for scripts unless a hash or nonce stands
// beside it. A request that matches no file falls back to the entry page; only
// a table without "/index.html" fails, with "asset not found".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::assets {

// Placeholder tokens shared by the build step and the server.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILLORA_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILLORA_SCRIPT_NONCE__";
inline constexpr std::string_view kEntryPage = "/index.html";

enum class HashKind { Script, Style };

// One source expression of a policy, e.g. "'sha256-…='".
struct CspHash {
  HashKind kind;
  std::string_view expression;
};

struct AssetEntry {
  std::string_view key;                       // "/" + path relative to the front end's folder
  std::span<const unsigned char> compressed;  // one complete Brotli stream
  std::size_t size;                           // decompressed size
};

struct PageHashes {
  std::string_view page;  // key of an HTML page
  std::span<const CspHash> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;      // sorted by key, byte order
  std::span<const CspHash> script_hashes;   // one per script file, by key ignoring ASCII case
  std::span<const PageHashes> page_hashes;  // sorted by page key
};

// The table built from frontend/ (generated source).
const AssetTable& embedded_assets();

// The entry for exactly this key (case matters), or nullptr.
const AssetEntry* find_entry(const AssetTable& table, std::string_view key);

// The decompressed bytes of the file under this key, or nothing.
// Throws Error when a stored value is not a complete Brotli stream of its size.
std::optional<std::string> read_asset(const AssetTable& table, std::string_view key);

// script_hashes followed by the page's own list.
std::vector<CspHash> hashes_for_page(const AssetTable& table, std::string_view page_key);

// The request path turned into a key: one trailing "/" removed, percent-escapes
// decoded (invalid UTF-8 becomes U+FFFD), empty means "/index.html", "\" becomes "/".
std::string request_key(std::string_view request_path);

// Content type by leading bytes (PNG, JPEG, WOFF, WOFF2, TrueType, gzip,
// WebAssembly), else by the key's extension.
std::string_view content_type(std::string_view key, std::string_view bytes);

struct PageSecurity {
  std::vector<std::string> script_nonces;
  std::vector<std::string> style_nonces;
  std::vector<CspHash> hashes;
};

// The configured policy with the nonces and hashes of one served page added.
std::string augment_policy(std::string_view policy, const PageSecurity& page);

struct ServedAsset {
  std::string key;  // the key finally served
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// Answers one request of the web view. Throws Error("asset not found") only
// when neither the key, its ".html" and "/index.html" variants nor the entry
// page exist.
ServedAsset serve(const AssetTable& table, std::string_view request_path, std::string_view policy);

}  // namespace quillora::assets
