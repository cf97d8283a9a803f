/*
 * Decides whether a link job may be created, gathers its sources in one scan of the notes and
 * stores the new job. For an automatic job the option and the hourly count are checked before the
 * scan, and the cached content hash after it, because that comparison needs the hash taken there.
 * The profile ties both that cache and the stored vectors to the model, address and embedding
 * model in use.
 */
#include "ai/links/job_create.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "access/path_policy.h"
#include "ai/links/note_keys.h"
#include "ai/links/note_scan.h"
#include "ai/links/retrieval.h"
#include "ai/links/vectors.h"
#include "core/arena_trim.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/uuid.h"
#include "db/connection.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

namespace {

bool escaped_as_code(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != 0x20;
    default:
      return false;
  }
}

}  // namespace

// The text feeds the profile hash, so changing any escape changes the profiles computed here, and
// cached hashes and vectors stored under the old ones no longer match.
std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  const std::string& s = *value;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character and yields a negative value for ill-formed bytes; start
    // keeps where it began so that well-formed text is copied as its original bytes.
    U8_NEXT(s.data(), i, n, c);
    const bool bad = c < 0;
    if (bad) c = 0xFFFD;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (bad) {
      out += "\xEF\xBF\xBD";
    } else if (escaped_as_code(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out + "\")";
}

std::string link_profile(const std::optional<std::string>& model, const std::optional<std::string>& base_url,
                         const LinkOptions& options) {
  // Quotes inside the first two fields are escaped, so a | in a value can't pass for the
  // separator. Model m, no address and embedding model e hash the text Some("m")|None|e.
  return hash::sha256_hex(debug_form(model) + "|" + debug_form(base_url) + "|" + options.embedding_model);
}

std::int64_t count_recent_auto_requests(db::Connection& conn, const fs::path& root) {
  return db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "SELECT COUNT(*) FROM ai_link_requests WHERE root=?1 AND automatic=1 AND "
        "created_at>=datetime('now','-1 hour')");
    stmt->bind(1, path_text::path_to_text(root));
    stmt->executeStep();
    return db::column_int64(*stmt, 0);
  });
}

std::optional<std::string> cached_auto_hash(db::Connection& conn, std::string_view root_key, std::string_view note_key,
                                            std::string_view profile) {
  return db::translate_errors([&]() -> std::optional<std::string> {
    auto stmt = conn.prepare_cached(
        "SELECT content_hash FROM ai_link_auto_cache WHERE root=?1 AND note_key=?2 AND profile=?3");
    stmt->bind(1, std::string(root_key));
    stmt->bind(2, std::string(note_key));
    stmt->bind(3, std::string(profile));
    if (!stmt->executeStep()) return std::nullopt;
    return db::column_text(*stmt, 0);
  });
}

std::optional<LinkJob> create_link_job(db::Connection& conn, const path_policy::PathPolicy& policy,
                                       const std::optional<std::string>& scope_path, bool automatic,
                                       const std::optional<std::string>& model,
                                       const std::optional<std::string>& base_url) {
  arena_trim::limit_arena_tops();
  const fs::path root = policy.notes_root();
  const LinkOptions options = load_link_options(conn, root);
  if (automatic) {
    if (!options.auto_enabled) return std::nullopt;
    if (count_recent_auto_requests(conn, root) >= kAutoHourlyLimit) return std::nullopt;
  }
  const fs::path scope = scope_path ? policy.ensure_in_root(fs::path(*scope_path)) : root;
  if (automatic) {
    std::error_code ec;
    // With the error code form a missing path is simply not a regular file, so it gets this
    // message rather than a filesystem exception.
    if (!fs::is_regular_file(scope, ec)) throw Error(std::string(kAutoNeedsNote));
  }
  if (!path_starts_with(scope, root)) throw Error(std::string(kScopeOutside));
  const fs::path rel = scope.lexically_relative(root);
  if (!is_visible_note_path(rel == "." ? fs::path() : rel)) throw Error(std::string(kScopeHidden));

  // The notes are hashed as the scan reads them; no text is kept.
  const bool whole = path_policy::same_path(scope, root);
  const bool estimate = !automatic && options.embedding_enabled;
  std::vector<std::string> sources;
  std::optional<std::string> auto_hash;
  std::vector<std::array<unsigned char, 32>> chunk_hashes;
  std::vector<std::string> warnings = visit_notes(policy, options, false, [&](ScannedNote&& note) {
    if (whole ? is_note_in_scope(note, root) : is_note_in_scope(note, scope)) {
      // Only the first note in scope is hashed; an automatic scope is a single file, so that is
      // its note.
      if (automatic && sources.empty()) auto_hash = hash::sha256_hex(note.content);
      sources.push_back(std::move(note.path));
    }
    // Digests come from every visited note, in scope or not, so the estimate covers the whole set
    // of notes scanned.
    if (estimate)
      for (const auto& h : note_chunk_digests(note.content)) chunk_hashes.push_back(h);
  });
  const std::string profile = link_profile(model, base_url, options);

  if (automatic) {
    if (sources.empty()) return std::nullopt;
    const std::string key = note_key(conn, sources.front());
    const auto cached = cached_auto_hash(conn, path_text::path_to_text(root), key, profile);
    if (cached && auto_hash && *cached == *auto_hash) return std::nullopt;
  }

  std::uint64_t embed_estimate = 0;
  if (estimate) {
    const std::size_t pending = count_without_vectors(conn, root, profile, std::move(chunk_hashes));
    // Rounded up to whole batches: none pending costs 0 requests, and one chunk more than a full
    // batch costs 2.
    embed_estimate = (pending + kEmbedBatch - 1) / kEmbedBatch;
  }

  LinkJob job;
  job.id = uuid::new_v4();
  // A manual job that finds no notes is still stored, already done.
  job.status = sources.empty() ? "done" : "ready";
  // One review per source plus the embedding batches. reserve_link_request compares usage with
  // request_limit, not with this figure.
  job.estimated_requests = sources.size() + embed_estimate;
  job.sources = std::move(sources);
  job.request_limit = automatic ? kAutoRequestLimit : options.request_limit;
  job.warnings = std::move(warnings);
  job.automatic = automatic;
  job.phase = "review";
  job.profile = profile;
  job.options = options;
  job.auto_hash = auto_hash;
  insert_link_job(conn, root, job);
  return job;
}

}  // namespace quillora::ai::links
