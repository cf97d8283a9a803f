/*
 * Fingerprints are written and checked through the same two steps: stat gives size and
 * modification time, and the two paths are cut into a root key and a relative path. Recording
 * upserts one row under that pair, while the check asks whether a row with equal values exists.
 * Because both sides share these helpers, clamped times and normalised paths compare equal as long
 * as the file is unchanged.
 */
#include "db/fingerprints.h"

#include <sys/stat.h>

#include <limits>

#include "core/hash.h"
#include "core/text.h"
#include "db/note_paths.h"

namespace quillora::db::queries {

namespace {

struct FileFacts {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
};

// Uses stat, not lstat, so a symbolic link yields the size and time of its target.
std::optional<FileFacts> file_facts(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  FileFacts facts;
  facts.size = st.st_size < 0 ? 0 : static_cast<std::int64_t>(st.st_size);
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  // Times before 1970 become 0 and those too large saturate, so the multiplication below cannot
  // overflow; 1 s and 5 ns give 1000000005.
  if (sec < 0) {
    facts.modified_ns = 0;
  } else if (sec > (kMax - nsec) / 1'000'000'000) {
    facts.modified_ns = kMax;
  } else {
    facts.modified_ns = sec * 1'000'000'000 + nsec;
  }
  return facts;
}

std::string path_key(const std::filesystem::path& p) {
  return db::normalize_note_path(text::lossy_utf8(p.native()));
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::pair<std::string, std::string>> index_state_key(
    const std::filesystem::path& root, const std::filesystem::path& file) {
  // Trailing slashes go first so the prefix ends in exactly one: root "/n/" gives key "/n" and
  // prefix "/n/", so "/N/a.md" yields "a.md" while "/nb/a.md" is refused.
  std::string root_key = path_key(root);
  while (!root_key.empty() && root_key.back() == '/') root_key.pop_back();
  std::string prefix = root_key + "/";
  std::string file_key = path_key(file);
  if (file_key.size() < prefix.size()) return std::nullopt;
  // The cut must fall between characters; a continuation byte there would leave the relative path
  // starting inside one.
  if (file_key.size() > prefix.size() && is_continuation_byte(file_key[prefix.size()])) {
    return std::nullopt;
  }
  if (!text::ascii_iequals(std::string_view(file_key).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  // The key carries the root's own spelling, not the file's, so files reached through differently
  // cased prefixes share one root key.
  return std::make_pair(root_key, file_key.substr(prefix.size()));
}

void record_index_state(Connection& conn, const std::filesystem::path& root,
                        const std::filesystem::path& file, std::string_view content) {
  record_index_state_hash(conn, root, file, hash::sha256_hex(content));
}

void record_index_state_hash(Connection& conn, const std::filesystem::path& root,
                             const std::filesystem::path& file, const std::string& hash) {
  auto facts = file_facts(file);
  if (!facts) return;
  auto key = index_state_key(root, file);
  if (!key) return;
  translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "INSERT INTO note_index_state "
        "(root_path, rel_path, file_size, modified_ns, content_hash, index_version, indexed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
        "ON CONFLICT(root_path, rel_path) DO UPDATE SET file_size=excluded.file_size, "
        "modified_ns=excluded.modified_ns, content_hash=excluded.content_hash, "
        "index_version=excluded.index_version, indexed_at=datetime('now')");
    stmt->bind(1, key->first);
    stmt->bind(2, key->second);
    stmt->bind(3, facts->size);
    stmt->bind(4, facts->modified_ns);
    stmt->bind(5, hash);
    stmt->bind(6, kIndexVersion);
    stmt->exec();
  });
}

bool index_state_current(Connection& conn, const std::filesystem::path& root,
                         const std::filesystem::path& file) {
  auto facts = file_facts(file);
  if (!facts) return false;
  auto key = index_state_key(root, file);
  if (!key) return false;
  return translate_errors([&] {
    // The root must match exactly, but lower() lets a row recorded under another letter case of
    // the relative path count.
    auto stmt = conn.prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM note_index_state WHERE root_path = ?1 "
        "AND lower(rel_path) = lower(?2) AND file_size = ?3 AND modified_ns = ?4 "
        "AND index_version = ?5)");
    stmt->bind(1, key->first);
    stmt->bind(2, key->second);
    stmt->bind(3, facts->size);
    stmt->bind(4, facts->modified_ns);
    stmt->bind(5, kIndexVersion);
    // EXISTS yields one row even without a match, so column 0 can be read without testing the
    // step's result.
    stmt->executeStep();
    return stmt->getColumn(0).getInt() != 0;
  });
}

}  // namespace quillora::db::queries
