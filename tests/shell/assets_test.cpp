/*
 * Checks how a request path becomes an asset response. The path is decoded to a table key, a miss
 * falls back to a page and at last to the entry page, the Brotli value is decompressed and checked
 * against its recorded size, and a page gets fresh nonces that are added to its policy. The
 * AssetServing tests that need a table build a small one through Fixture, while the EmbeddedAssets
 * tests run the same functions over the table built into the program. Small helpers pull nonces
 * out of a body and sources out of a policy, so that the two can be compared.
 */
#include "bridge/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/hash.h"
#include "shell/app_context.h"

namespace {

using namespace quillora::assets;

std::vector<unsigned char> compress(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::vector<unsigned char> out(size);
  // On entry size is the capacity of the buffer; on return it is the number of bytes written,
  // which the resize below relies on.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table assembled the way the build step lays it out.
using Files = std::vector<std::pair<std::string, std::string>>;

// Owns the data behind table, which refers to the entries vector and does not copy it. A copied
// Fixture would have a table still pointing at the original's vectors, so copying is deleted.
struct Fixture {
  Files files;
  std::vector<std::vector<unsigned char>> blobs;
  std::vector<AssetEntry> entries;
  std::vector<CspHash> scripts;
  std::vector<CspHash> entry_page_hashes;
  std::vector<PageHashes> pages;
  AssetTable table;

  explicit Fixture(Files sorted_files) : files(std::move(sorted_files)) {
    for (const auto& [key, bytes] : files) blobs.push_back(compress(bytes));
    // Entries keep the order of the files given, so callers list them by key, the order the
    // embedded table has too.
    for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, blobs[i], files[i].second.size()});
    table = {entries, scripts, pages};
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

// Two style placeholders come before one script placeholder, so nonces_in finds the style nonces
// at 0 and 1 and the script nonce at 2.
const std::string kPage = std::string("<html><style nonce=\"") + std::string(kStyleNoncePlaceholder) +
                          "\">a{}</style><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                          "\">b{}</style><script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                          "\">go()</script></html>";

// The returned Fixture is built directly in the caller's variable, so the deleted copy constructor
// is not needed.
Fixture site() {
  return Fixture(Files{{"/a b.png", "\x89PNG\r\n\x1A\n...."},
                  {"/app.js", "export {}"},
                  {"/docs/index.html", "<p>docs</p>"},
                  {"/index.html", kPage},
                  {"/notes.html", "<p>notes</p>"},
                  {"/ü.txt", "umlaut"}});
}

// Splits one directive of a policy into its sources, or gives an empty list when the directive is
// absent. The last directive has no semicolon: find then gives npos, the count becomes huge, and
// substr stops at the end of the string.
std::vector<std::string> sources_of(const std::string& policy, const std::string& directive) {
  std::vector<std::string> out;
  std::size_t at = policy.find(directive + " ");
  if (at == std::string::npos) return out;
  std::string rest = policy.substr(at + directive.size() + 1, policy.find(';', at) - at - directive.size() - 1);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = rest.find(' ', pos);
    if (end == std::string::npos) end = rest.size();
    out.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Collects the nonce attribute values in document order, so a position in the result matches a
// position in the page.
std::vector<std::string> nonces_in(const std::string& body) {
  std::vector<std::string> out;
  const std::string marker = "nonce=\"";
  for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
    std::size_t start = at + marker.size();
    out.push_back(body.substr(start, body.find('"', start) - start));
  }
  return out;
}

// Encodes the raw digest bytes, not their hex text. The single quotes belong to the policy syntax
// and so to the compared string.
std::string sha256_expression(std::string_view bytes) {
  auto digest = quillora::hash::sha256_raw(bytes);
  return "'sha256-" + quillora::base64::encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) + "'";
}

TEST(AssetServing, RequestPathsFallBackToPagesAndTheEntryPage) {
  Fixture f = site();
  // /notes is found with .html added and /docs with /index.html added; when neither exists, the
  // entry page answers. A backslash counts as a slash, and escapes are decoded before the lookup.
  struct Case {
    std::string path, key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/notes", "/notes.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs\\index.html", "/docs/index.html"},
      {"/app.js", "/app.js"},
      {"/a%20b%2Epng", "/a b.png"},
      {"/%C3%BC.txt", "/ü.txt"},
      {"/INDEX.HTML", "/index.html"},  // keys are case-sensitive: this lands on the entry page by fallback
      {"/no/such/file", "/index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(f.table, c.path, "default-src 'self'").key, c.key) << c.path;
  }
}

TEST(AssetServing, KeysDecodeEscapesLossily) {
  // The byte FF is not valid UTF-8 and becomes the three-byte replacement character. A percent
  // sign without two hex digits stays as written, and of two trailing slashes only one is dropped.
  EXPECT_EQ(request_key("/x%FFy"), "/x\xEF\xBF\xBDy");
  EXPECT_EQ(request_key("/100%"), "/100%");
  EXPECT_EQ(request_key("/a%2"), "/a%2");
  EXPECT_EQ(request_key("/a//"), "/a/");
}

TEST(AssetServing, WithoutAnEntryPageAMissIsAnError) {
  Fixture f(Files{{"/app.js", "x"}});
  EXPECT_EQ(serve(f.table, "/app.js", "").body, "x");
  try {
    serve(f.table, "/elsewhere", "");
    FAIL() << "served a file that does not exist";
  } catch (const quillora::Error& e) {
    EXPECT_STREQ(e.what(), "asset not found");
  }
}

TEST(AssetServing, PagesGetFreshNoncesThatTheirPolicyLists) {
  Fixture f = site();
  const std::string policy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'";
  auto first = serve(f.table, "/", policy);
  auto second = serve(f.table, "/", policy);
  ASSERT_TRUE(first.content_security_policy);
  auto nonces = nonces_in(first.body);
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[1]) << "each placeholder gets a nonce of its own";
  EXPECT_NE(nonces_in(second.body), nonces) << "each response gets new nonces";
  EXPECT_EQ(first.body.find(kStyleNoncePlaceholder), std::string::npos);

  auto styles = sources_of(*first.content_security_policy, "style-src");
  auto scripts = sources_of(*first.content_security_policy, "script-src");
  // This style-src came without 'self' and gains it ahead of the nonces. The script-src already
  // has it and gets no second one.
  EXPECT_EQ(styles, (std::vector<std::string>{"'unsafe-inline'", "'self'", "'nonce-" + nonces[0] + "'",
                                              "'nonce-" + nonces[1] + "'"}));
  EXPECT_EQ(scripts, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonces[2] + "'"}));
  EXPECT_EQ(first.content_type, "text/html");
}

TEST(AssetServing, NonPagesCarryNoPolicy) {
  Fixture f = site();
  auto script = serve(f.table, "/app.js", "default-src 'self'");
  EXPECT_EQ(script.body, "export {}");
  EXPECT_FALSE(script.content_security_policy);
}

TEST(AssetServing, ScriptsNeverRunByUnsafeInlineAlone) {
  // With no nonce or hash to add, script-src loses 'unsafe-inline' but style-src keeps it. In the
  // nonce test it may stay, because browsers that know nonces ignore 'unsafe-inline' beside one.
  PageSecurity nothing;
  EXPECT_EQ(augment_policy("script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'", nothing),
            "script-src 'self'; style-src 'self' 'unsafe-inline'");
  // The policy has no script-src, so one is appended, starting with 'self' before the hash.
  PageSecurity hashed{{}, {}, {{HashKind::Script, "'sha256-x'"}}};
  EXPECT_EQ(augment_policy("default-src 'self'", hashed), "default-src 'self'; script-src 'self' 'sha256-x'");
}

TEST(AssetServing, ContentTypesByLeadingBytesThenExtension) {
  using namespace std::string_view_literals;
  // Leading bytes win over the extension, so JPEG data named x.png is image/jpeg. The sv suffix
  // keeps the full length of literals with zero bytes, which a plain char pointer would cut at the
  // first zero.
  struct Case {
    std::string_view key, bytes, type;
  } cases[] = {
      {"/x.bin", "\x89PNG\r\n\x1A\nrest"sv, "image/png"},
      {"/x.png", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"/f", "wOFFxxxx"sv, "font/woff"},
      {"/f", "wOF2xxxx"sv, "font/woff2"},
      {"/f", "\x00\x01\x00\x00\x00\x10"sv, "font/ttf"},
      {"/d.gz", "\x1F\x8B\x08"sv, "application/gzip"},
      {"/m", "\0asm\x01\0\0\0"sv, "application/wasm"},
      {"/p.html", "<p>"sv, "text/html"},
      {"/s.css", "a{}"sv, "text/css"},
      {"/m.js", "x"sv, "text/javascript"},
      {"/w.mjs", "x"sv, "text/javascript"},
      {"/other.xyz", "x"sv, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.key, c.bytes), c.type) << c.key;
}

TEST(AssetServing, DamagedValueIsReportedNotServed) {
  Fixture f(Files{{"/index.html", "<p>hello</p>"}});
  // The table sees this change because it refers to the same entries.
  f.entries[0].size += 1;  // recorded size no longer matches the stream
  EXPECT_THROW(read_asset(f.table, "/index.html"), quillora::Error);
}

TEST(EmbeddedAssets, EntryPagePolicyListsEveryScriptHashAndOneStyleNonce) {
  const auto& table = embedded_assets();
  std::string policy = quillora::app_context::content_security_policy({});
  auto page = serve(table, "/", policy);
  ASSERT_EQ(page.key, "/index.html");
  ASSERT_TRUE(page.content_security_policy);
  EXPECT_NE(page.body.find("正在准备你的工作空间"), std::string::npos);

  auto scripts = sources_of(*page.content_security_policy, "script-src");
  ASSERT_GE(scripts.size(), table.script_hashes.size());
  // The hashes must close the script-src list in table order, so only its tail is compared. The
  // size check above keeps the start iterator from falling before the beginning.
  std::vector<std::string> tail(scripts.end() - static_cast<long>(table.script_hashes.size()), scripts.end());
  std::vector<std::string> expected;
  for (const auto& h : table.script_hashes) expected.emplace_back(h.expression);
  EXPECT_EQ(tail, expected);

  auto nonces = nonces_in(page.body);
  ASSERT_EQ(nonces.size(), 1u) << "one inline style element";
  auto styles = sources_of(*page.content_security_policy, "style-src");
  EXPECT_EQ(std::count(styles.begin(), styles.end(), "'nonce-" + nonces[0] + "'"), 1);
  EXPECT_EQ(std::count_if(styles.begin(), styles.end(), [](const std::string& s) { return s.starts_with("'nonce-"); }),
            1);
}

TEST(EmbeddedAssets, EveryScriptIsHashedOverItsBytesAndEveryValueDecompresses) {
  const auto& table = embedded_assets();
  std::size_t scripts = 0;
  for (const auto& entry : table.entries) {
    auto bytes = read_asset(table, entry.key);
    ASSERT_TRUE(bytes) << entry.key;
    EXPECT_EQ(bytes->size(), entry.size);
    if (entry.key.ends_with(".js") || entry.key.ends_with(".mjs")) {
      ++scripts;
      std::string expr = sha256_expression(*bytes);
      EXPECT_TRUE(std::any_of(table.script_hashes.begin(), table.script_hashes.end(),
                              [&](const CspHash& h) { return h.expression == expr; }))
          << entry.key;
    }
  }
  // The loop finds scripts without a hash; this count finds hashes left over without a script. Two
  // scripts with equal bytes would still need one hash entry each.
  EXPECT_EQ(table.script_hashes.size(), scripts);
  EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
}

TEST(EmbeddedAssets, CarryThePdfLayoutScriptAndExportFont) {
  const auto& table = embedded_assets();
  const auto script = read_asset(table, "/pdf-layout.js");
  ASSERT_TRUE(script);
  EXPECT_TRUE(script->ends_with("void preparePdfDocument(")) << "the back end completes the call";
  // read_asset gives an empty result for a missing key and has no fallback, unlike serve, which
  // would answer with the entry page here.
  EXPECT_FALSE(read_asset(table, "/pdf-renderer.html"));
  const auto font = read_asset(table, "/fonts/quil-pdf-sans.woff2");
  ASSERT_TRUE(font);
  EXPECT_TRUE(font->starts_with("wOF2"));
}

}  // namespace
