/*
 * Turns a web view's request path into a file from the compressed table and, for a page, into the
 * Content-Security-Policy that goes with it. serve() drives the work: request_key() makes the key,
 * read_asset() looks it up and decompresses it, and a page then gets nonces written into its body
 * before augment_policy() puts those same nonces and the table's hashes into the configured
 * policy. The table is only read and everything that varies by request lives in locals, so
 * requests share no mutable state. Lookups rely on the entries being sorted by key.
 */
#include "bridge/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "core/error.h"
#include "core/text.h"
#include "core/uuid.h"

namespace quillora::assets {
namespace {

constexpr std::string_view kNotFound = "asset not found";
constexpr std::size_t kNonceBytes = 16;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Gives -1 for a character that is not a hex digit, which request_key() uses to tell an escape
// from a plain "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string make_nonce() { return uuid::random_hex(kNonceBytes); }

// Replaces every occurrence of the placeholder by a nonce of its own.
void replace_placeholders(std::string& body, std::string_view placeholder, std::vector<std::string>& nonces) {
  std::size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    nonces.push_back(make_nonce());
    body.replace(pos, placeholder.size(), nonces.back());
    // Resumes behind the inserted nonce, so new text is not searched again and the list keeps the
    // order in which the nonces stand in the body.
    pos += nonces.back().size();
  }
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    // Trailing whitespace leaves start at the end of the text; the check keeps that from becoming
    // an empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // start may equal policy.size(), as after a final ";": substr() still accepts it and yields an
  // empty piece, which is dropped. For "a b;" the pieces are [0,3) and [4,4); then start becomes 5
  // and the loop ends.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_words(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{words.front(), {}};
      d.sources.assign(words.begin() + 1, words.end());
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  return directives;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Browsers ignore "'unsafe-inline'" in a source list that holds a nonce or hash, so
// augment_policy() needs to erase it only where this answers false.
bool holds_hash_or_nonce(const std::vector<std::string>& sources) {
  return std::any_of(sources.begin(), sources.end(), [](const std::string& s) {
    return s.starts_with("'nonce-") || s.starts_with("'sha256-") || s.starts_with("'sha384-") ||
           s.starts_with("'sha512-");
  });
}

// Finds the first directive of that name or appends an empty one. The reference points into the
// vector, so a later push_back may invalidate it; extend() is done with it before the next lookup.
Directive& directive(std::vector<Directive>& directives, std::string_view name) {
  for (auto& d : directives) {
    if (d.name == name) return d;
  }
  directives.push_back({std::string(name), {}});
  return directives.back();
}

void extend(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& nonces,
            const std::vector<CspHash>& hashes, HashKind kind) {
  bool any_hash = std::any_of(hashes.begin(), hashes.end(), [kind](const CspHash& h) { return h.kind == kind; });
  // With nothing to add, no directive is created: an empty one would block every source of its
  // kind.
  if (nonces.empty() && !any_hash) return;
  auto& d = directive(directives, name);
  // A newly created directive takes over from default-src for its kind, so without "'self'" the
  // page's own files would no longer load.
  if (!contains(d.sources, "'self'")) d.sources.emplace_back("'self'");
  for (const auto& n : nonces) d.sources.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) {
    if (h.kind == kind) d.sources.emplace_back(h.expression);
  }
}

}  // namespace

const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key,
  // hence the equality test.
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> read_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_entry(table, key);
  if (!entry) return std::nullopt;
  std::string out(entry->size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream
  // longer than the recorded size makes the decoder fail, and a shorter one shows up as a
  // differing count; both throw.
  std::size_t decoded = entry->size;
  auto result = BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) {
    throw Error("asset " + std::string(key) + " is damaged");
  }
  return out;
}

std::vector<CspHash> hashes_for_page(const AssetTable& table, std::string_view page_key) {
  std::vector<CspHash> hashes(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& page : table.page_hashes) {
    if (page.page == page_key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

std::string request_key(std::string_view request_path) {
  std::string_view path = request_path;
  // Runs before decoding, so an escaped "%2F" at the end is kept. A request for "/" becomes empty
  // here and ends up as the entry page.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string raw;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path. "%20" gives 2 * 16 + 0 = 32, a space; a malformed
    // escape such as "%zz" is copied unchanged.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      raw.push_back(path[i]);
    }
  }
  std::string decoded = text::lossy_utf8(raw);
  if (decoded.empty()) return std::string(kEntryPage);
  std::string_view rest = decoded;
  if (rest.front() == '/') rest.remove_prefix(1);
  std::string key = "/";
  for (char c : rest) key.push_back(c == '\\' ? '/' : c);
  return key;
}

std::string_view content_type(std::string_view key, std::string_view bytes) {
  // substr() clamps to the available bytes, so a body shorter than the signature simply does not
  // match.
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("wOFF"sv)) return "font/woff";
  if (starts("wOF2"sv)) return "font/woff2";
  // The sv suffix keeps the embedded zero bytes. As a plain C string this signature would have
  // length 0 and match every body.
  if (starts("\x00\x01\x00\x00\x00"sv) || starts("true"sv)) return "font/ttf";
  if (starts("\x1F\x8B"sv)) return "application/gzip";
  if (starts("\0asm"sv)) return "application/wasm";
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},       {".css", "text/css"},           {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".json", "application/json"},  {".svg", "image/svg+xml"},
      {".txt", "text/plain"},       {".md", "text/markdown"},       {".wasm", "application/wasm"},
  };
  for (const auto& k : kKinds) {
    if (ends_with(key, k.extension)) return k.type;
  }
  return "application/octet-stream";
}

std::string augment_policy(std::string_view policy, const PageSecurity& page) {
  auto directives = parse_policy(policy);
  extend(directives, "script-src", page.script_nonces, page.hashes, HashKind::Script);
  extend(directives, "style-src", page.style_nonces, page.hashes, HashKind::Style);
  // Inline scripts run only under a listed hash or nonce, never by "'unsafe-inline'" alone.
  for (auto& d : directives) {
    // default-src governs scripts only while no script-src exists. With no nonces or hashes,
    // "default-src 'self' 'unsafe-inline'" becomes "default-src 'self'"; with a script nonce,
    // extend() has already added a script-src, and default-src stays as configured.
    if ((d.name == "script-src" || d.name == "script-src-elem" || d.name == "script-src-attr" ||
         (d.name == "default-src" && std::none_of(directives.begin(), directives.end(),
                                                  [](const Directive& x) { return x.name == "script-src"; }))) &&
        !holds_hash_or_nonce(d.sources)) {
      std::erase(d.sources, "'unsafe-inline'");
    }
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

ServedAsset serve(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  std::string key = request_key(request_path);
  // Tried in order, the first existing file wins. A request for "/notes/" tries "/notes",
  // "/notes.html", "/notes/index.html" and then "/index.html".
  const std::string candidates[] = {key, key + ".html", key + "/index.html", std::string(kEntryPage)};
  for (const auto& candidate : candidates) {
    auto body = read_asset(table, candidate);
    if (!body) continue;
    ServedAsset served{candidate, std::move(*body), {}, std::nullopt};
    if (ends_with(candidate, ".html")) {
      PageSecurity page;
      // Must come before augment_policy(), which can list only the nonces collected here; a nonce
      // in the body that the policy lacks would not be accepted by the browser.
      replace_placeholders(served.body, kStyleNoncePlaceholder, page.style_nonces);
      replace_placeholders(served.body, kScriptNoncePlaceholder, page.script_nonces);
      // Looked up by the candidate found, not the requested key, so a fallback to the entry page
      // gets the entry page's hashes.
      page.hashes = hashes_for_page(table, candidate);
      served.content_security_policy = augment_policy(policy, page);
    }
    served.content_type = std::string(content_type(candidate, served.body));
    return served;
  }
  throw Error(std::string(kNotFound));
}

}  // namespace quillora::assets
