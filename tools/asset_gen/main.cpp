// quillora_asset_gen FRONTEND_DIR OUTPUT_CPP
//
// Turns the front end's folder into the C++ source of the embedded asset
// table: every file becomes one entry keyed "/" + its relative path, stored
// as one Brotli stream. Inline style elements of HTML pages get the style
// nonce placeholder; inline scripts of a page are hashed into the page's list;
// every ".js"/".mjs" file is hashed into the script list (SHA-256, Base64).
// Entries are emitted sorted by key, so lookups are a binary search.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "bridge/assets.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string csp_sha256(std::string_view bytes) {
  // The build step links no library of the program: OpenSSL's digest directly.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return "'sha256-" + quillora::base64::encode({reinterpret_cast<const char*>(digest), len}) + "'";
}

std::string brotli(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Gives every inline <style> a nonce attribute holding the placeholder and
// returns the hashes of the page's inline <script> elements.
std::vector<std::string> rewrite_page(std::string& html) {
  std::vector<std::string> script_hashes;
  std::string out;
  std::size_t pos = 0;
  const std::string nonce_attr = " nonce=\"" + std::string(quillora::assets::kStyleNoncePlaceholder) + "\"";
  while (true) {
    std::string low = lower(html);
    std::size_t style = low.find("<style", pos);
    std::size_t script = low.find("<script", pos);
    std::size_t next = std::min(style, script);
    if (next == std::string::npos) break;
    std::size_t tag_end = html.find('>', next);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(next, tag_end - next);
    if (next == style) {
      std::size_t name_end = next + 6;
      if (tag.find(" nonce=") == std::string::npos) {
        html.insert(name_end, nonce_attr);
        tag_end += nonce_attr.size();
      }
      pos = tag_end + 1;
    } else {
      std::size_t close = low.find("</script", tag_end);
      if (close == std::string::npos) break;
      if (tag.find(" src=") == std::string::npos) {
        script_hashes.push_back(csp_sha256(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
      }
      pos = close + 8;
    }
  }
  return script_hashes;
}

struct Entry {
  std::string key;
  std::string compressed;
  std::size_t size = 0;
  bool page = false;
  std::vector<std::string> page_hashes;
  std::string script_hash;  // empty unless a script file
};

void emit_bytes(std::ostream& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out << "0x" << kHex[b >> 4] << kHex[b & 0xF] << ',';
    if (i % 20 == 19) out << '\n';
  }
}

std::string c_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string generate(const fs::path& root) {
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    Entry e;
    e.key = "/" + item.path().lexically_relative(root).generic_string();
    std::string bytes = read_file(item.path());
    if (ends_with(e.key, ".html")) {
      e.page = true;
      e.page_hashes = rewrite_page(bytes);
    }
    if (ends_with(e.key, ".js") || ends_with(e.key, ".mjs")) e.script_hash = csp_sha256(bytes);
    e.size = bytes.size();
    e.compressed = brotli(bytes);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::ostringstream out;
  out << "// Generated by quillora_asset_gen from frontend/. Do not edit.\n"
      << "#include \"bridge/assets.h\"\n\nnamespace quillora::assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << "\nconst unsigned char kData" << i << "[] = {\n";
    emit_bytes(out, entries[i].compressed);
    out << "};\n";
  }
  out << "\nconst AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << c_literal(entries[i].key) << ", kData" << i << ", " << entries[i].size << "},\n";
  }
  out << "};\n\n";

  std::vector<const Entry*> scripts;
  for (const auto& e : entries) {
    if (!e.script_hash.empty()) scripts.push_back(&e);
  }
  std::stable_sort(scripts.begin(), scripts.end(),
                   [](const Entry* a, const Entry* b) { return lower(a->key) < lower(b->key); });
  out << "const CspHash kScriptHashes[] = {\n";
  for (const auto* e : scripts) out << "    {HashKind::Script, " << c_literal(e->script_hash) << "},  // " << e->key << "\n";
  if (scripts.empty()) out << "    {HashKind::Script, \"\"},\n";
  out << "};\n\n";

  std::size_t pages = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].page) continue;
    ++pages;
    out << "const CspHash kPage" << i << "[] = {\n";
    for (const auto& h : entries[i].page_hashes) out << "    {HashKind::Script, " << c_literal(h) << "},\n";
    out << "    {HashKind::Script, \"\"},\n};\n";
  }
  out << "const PageHashes kPages[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].page) continue;
    out << "    {" << c_literal(entries[i].key) << ", std::span<const CspHash>(kPage" << i << ", "
        << entries[i].page_hashes.size() << ")},\n";
  }
  if (pages == 0) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\n"
      << "const AssetTable& embedded_assets() {\n"
      << "  static const AssetTable table{kEntries, std::span<const CspHash>(kScriptHashes, " << scripts.size()
      << "), std::span<const PageHashes>(kPages, " << pages << ")};\n"
      << "  return table;\n}\n\n}  // namespace quillora::assets\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quillora_asset_gen FRONTEND_DIR OUTPUT_CPP\n";
    return 2;
  }
  try {
    std::string text = generate(argv[1]);
    fs::path output = argv[2];
    fs::create_directories(output.parent_path());
    fs::path temp = output;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, output);
  } catch (const std::exception& e) {
    std::cerr << "quillora_asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
