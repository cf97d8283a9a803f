/*
 * Fills the search_resources table with the text of documents attached to notes, and caches
 * converted sections by content hash. index_document_resource checks the attachment, copies it,
 * takes its sections from the cache or the converter, and has write_document_sections replace the
 * stored rows. The converter runs with neither the library lock nor the writer mutex held, so the
 * checks made before it are repeated before writing. Where both locks are needed, the library lock
 * is taken first; new code must keep that order to avoid a deadlock. Listing the resources also
 * prunes outdated rows and cache entries, and a reset clears both tables for one library.
 */
#include "index/document_index.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/log.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "db/transaction.h"
#include "index/attachment_references.h"
#include "index/converted_note.h"
#include "index/document_import.h"
#include "index/ocr_resources.h"
#include "sync/local_operation.h"

namespace quillora::document_index {

namespace {

namespace di = document_import;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// Runs body, turning a database failure into its own text.
template <class Body>
decltype(auto) sql(Body&& body) {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    throw Error(error_text::sqlite(e));
  }
}

std::string read_note_text(const fs::path& note) {
  std::ifstream in(note, std::ios::binary);
  if (!in) throw Error(error_text::io_errno(errno ? errno : EIO));
  std::stringstream buffer;
  // An empty note makes this insertion set failbit on `buffer`, which is not tested, so an empty
  // file simply reads as an empty string.
  buffer << in.rdbuf();
  if (in.bad()) throw Error(error_text::io_errno(EIO));
  std::string content = buffer.str();
  if (!text::is_valid_utf8(content)) fail("stream did not contain valid UTF-8");
  return content;
}

std::string text_of(const fs::path& path) { return path_text::path_to_text(path); }

std::string note_path_text(const fs::path& note) { return db::normalize_note_path(text_of(note)); }

// Hash and engine key must both match, so rows from an earlier version of the file or from another
// engine do not count as complete.
bool has_complete_rows(db::Connection& conn, std::string_view note_id, const std::string& resource,
                       std::string_view hash) {
  SQLite::Statement q(conn.sqlite(),
                      "SELECT EXISTS(SELECT 1 FROM search_resources WHERE note_id = ?1 AND resource_path = ?2 "
                      "AND resource_hash = ?3 AND engine = ?4 AND status = 'complete')");
  q.bind(1, std::string(note_id));
  q.bind(2, resource);
  q.bind(3, std::string(hash));
  q.bind(4, std::string(kDocumentEngineKey));
  // SELECT EXISTS yields exactly one row, holding 0 or 1, so the step's return value needs no
  // test.
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

void insert_row(db::Connection& conn, std::string_view note_id, const std::string& note_text,
                const std::string& resource, std::string_view hash, std::uint32_t page, const std::string& text,
                std::string_view status, const std::string& label, const std::optional<std::string>& error,
                const std::string& display_name) {
  SQLite::Statement q(conn.sqlite(),
                      "INSERT INTO search_resources (note_id, note_path, resource_path, resource_hash, "
                      "resource_type, page_number, extracted_text, engine, status, section_label, error_message, "
                      "resource_display_name) VALUES (?1, ?2, ?3, ?4, 'document', ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  q.bind(1, std::string(note_id));
  q.bind(2, note_text);
  q.bind(3, resource);
  q.bind(4, std::string(hash));
  q.bind(5, static_cast<std::int64_t>(page));
  q.bind(6, text);
  q.bind(7, std::string(kDocumentEngineKey));
  q.bind(8, std::string(status));
  q.bind(9, label);
  // Section rows carry no error, and the one-argument bind stores NULL for them.
  if (error)
    q.bind(10, *error);
  else
    q.bind(10);
  q.bind(11, display_name);
  q.exec();
}

// An empty list is outside the limits too, so a conversion without sections is never stored as
// complete. The total counts the bytes of the section texts, not of their labels.
bool within_limits(const std::vector<Section>& sections) {
  if (sections.empty() || sections.size() > kMaxSections) return false;
  std::size_t total = 0;
  for (const auto& s : sections) total += s.text.size();
  return total <= kMaxSectionTextBytes;
}

// The core of one run once the request is registered.
void index_registered(di::DocumentImportRequest& request, const fs::path& converter,
                      std::chrono::milliseconds time_limit, path_policy::PathPolicy& policy, db::DbState& db,
                      const fs::path& root, const std::string& note_id, const fs::path& note,
                      const fs::path& attachment, const std::string& hash, const std::string& format) {
  // The copy was made after the caller had checked the attachment's hash. If the file changed in
  // between, its text would be stored and cached under the hash of another version.
  if (request.source_sha256 != hash) fail(kCopyChanged);
  std::optional<std::vector<Section>> cached;
  {
    // The mutex covers the lookup alone. Holding it through a conversion would block other users
    // of the writer connection for as long as the converter runs.
    std::lock_guard lock(db.writer->mutex);
    cached = cached_sections(*db.writer->connection, root, hash, format);
  }
  Outcome outcome;
  if (cached) {
    outcome = std::move(*cached);
  } else {
    // A failure is kept as the outcome instead of leaving at once, so that write_document_sections
    // can record it as an error row. It is thrown to the caller at the end of this function.
    try {
      const di::Conversion conversion = di::run_converter(request, converter, time_limit);
      outcome = split_sections(conversion.markdown, format);
    } catch (const Error& e) {
      outcome = std::string(e.what());
    }
  }
  // run_converter reports a cancellation as an Error too, which the handler above has turned into
  // an ordinary failure text. Without this test, a cancelled run would be stored as an error row.
  if (request.cancelled.load()) fail(kIndexCancelled);
  write_document_sections(policy, db, root, note_id, note, attachment, hash, format, outcome);
  if (const auto* failure = std::get_if<std::string>(&outcome)) throw Error(*failure);
}

}  // namespace

// Cache entries are written, looked up, pruned and reset under this one spelling of the root. Code
// that formed the key differently would miss them.
std::string library_root_text(const fs::path& root) { return note_path_text(root); }

std::optional<std::vector<Section>> cached_sections(db::Connection& conn, const fs::path& root,
                                                    std::string_view hash, std::string_view format) {
  const std::optional<std::string> stored = sql([&]() -> std::optional<std::string> {
    SQLite::Statement q(conn.sqlite(),
                        "SELECT sections_json FROM document_text_cache WHERE library_root = ?1 AND "
                        "resource_hash = ?2 AND format = ?3 AND engine_key = ?4");
    q.bind(1, library_root_text(root));
    q.bind(2, std::string(hash));
    q.bind(3, std::string(format));
    q.bind(4, std::string(kDocumentEngineKey));
    if (!q.executeStep()) return std::nullopt;
    const auto column = q.getColumn(0);
    // A missing row has already returned nullopt, which means "convert". A row whose value is not
    // text is passed on as an empty string for sections_from_json to judge.
    if (!column.isText()) return std::string();
    return column.getString();
  });
  if (!stored) return std::nullopt;
  return sections_from_json(*stored);
}

// Confirms that note, reference and attachment still are what the caller started from, and returns
// the note's text so that it need not be read twice. The callers hold the library lock and the
// writer mutex around it. `note` must already be canonical, because it is compared with the
// canonical form of the stored path.
std::string check_resource_current(db::Connection& conn, const fs::path& root, std::string_view note_id,
                                   const fs::path& note, const fs::path& attachment,
                                   std::string_view expected_hash) {
  const std::optional<std::string> stored = sql([&]() -> std::optional<std::string> {
    SQLite::Statement q(conn.sqlite(), "SELECT file_path FROM notes WHERE id = ?1 AND is_trashed = FALSE");
    q.bind(1, std::string(note_id));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  });
  // The query skips trashed notes, so a trashed note and a deleted one both end here.
  if (!stored) fail(kNoteGone);
  std::error_code ec;
  const fs::path current = fs::canonical(*stored, ec);
  if (ec || current != note || !path_policy::is_inside(note, root) || !path_policy::is_inside(attachment, root))
    fail(kNoteGone);
  // Read from disk again on each call, so an edit that removed the link during a conversion is
  // noticed.
  std::string content = read_note_text(note);
  if (!index::note_references_attachment(note, content, attachment)) fail(kReferenceRemoved);
  // Comes last because it reads the whole attachment, while the tests before it need only the
  // database and the note.
  if (di::read_file_sha256_limited(attachment, kMaxAttachmentBytes) != expected_hash) fail(kAttachmentChanged);
  return content;
}

void write_document_sections(path_policy::PathPolicy& policy, db::DbState& db, const fs::path& root,
                             std::string_view note_id, const fs::path& note, const fs::path& attachment,
                             std::string_view hash, std::string_view format, const Outcome& outcome) {
  // Throws when the library was switched during the conversion, and keeps it from switching until
  // the rows are committed.
  const auto library = di::hold_library(policy, root);
  std::lock_guard lock(db.writer->mutex);
  db::Connection& conn = *db.writer->connection;
  const std::string content = check_resource_current(conn, root, note_id, note, attachment, hash);
  const std::string display = attachment_display_name(content, note, attachment);
  const std::string note_text = note_path_text(note);
  const std::string resource = text_of(attachment);

  // Null when the outcome holds sections, so this pointer selects the branch further down. On the
  // early return below, index_registered still throws the failure to its caller.
  const auto* failure = std::get_if<std::string>(&outcome);
  // Complete rows of this very version outlive a failed conversion.
  if (failure && sql([&] { return has_complete_rows(conn, note_id, resource, hash); })) return;

  // The delete and the inserts that follow are committed as one unit, so other connections do not
  // see the resource without rows in between.
  db::Transaction tx(conn);
  sql([&] {
    // Matches neither hash nor engine, so rows of earlier versions of the attachment and an
    // earlier error row go as well.
    SQLite::Statement del(conn.sqlite(), "DELETE FROM search_resources WHERE note_id = ?1 AND resource_path = ?2");
    del.bind(1, std::string(note_id));
    del.bind(2, resource);
    del.exec();
  });
  if (failure) {
    // A failure becomes a single row with page 0, empty text and the message. Nothing goes into
    // the cache, so the next run converts the document again.
    sql([&] { insert_row(conn, note_id, note_text, resource, hash, 0, "", "error", "", *failure, display); });
  } else {
    const auto& sections = std::get<std::vector<Section>>(outcome);
    // Applies to cached sections too, since both sources arrive through the same outcome.
    if (!within_limits(sections)) fail(kOutsideLimits);
    sql([&] {
      for (const auto& s : sections)
        insert_row(conn, note_id, note_text, resource, hash, s.number, s.text, "complete", s.label, std::nullopt,
                   display);
      // The key holds the content hash and not the path. When two notes of a library contain the
      // same document, indexing the second finds the sections of the first and needs no converter
      // run.
      SQLite::Statement cache(conn.sqlite(),
                              "INSERT OR REPLACE INTO document_text_cache (library_root, resource_hash, format, "
                              "engine_key, sections_json) VALUES (?1, ?2, ?3, ?4, ?5)");
      cache.bind(1, library_root_text(root));
      cache.bind(2, std::string(hash));
      cache.bind(3, std::string(format));
      cache.bind(4, std::string(kDocumentEngineKey));
      cache.bind(5, sections_to_json(sections));
      cache.exec();
    });
  }
  tx.commit();
}

void index_document_resource(di::DocumentImportState& state, path_policy::PathPolicy& policy, db::DbState& db,
                             const std::string& id, const std::string& expected_root, const std::string& note_id,
                             const std::string& note_path, const std::string& resource_path,
                             const std::string& resource_hash) {
  // Looked up before the cache is consulted, so a missing converter fails the call even when the
  // sections are already cached.
  const fs::path converter = di::converter_program(state);
  const fs::path root = path_policy::canonicalize(expected_root);
  const fs::path note = sync::local_operation::require_markdown_note_path(policy, note_path);
  const fs::path attachment = policy.ensure_in_root(resource_path);
  const std::string format = di::check_format(attachment);
  if (format == "pdf") fail(kPdfUsesOcr);
  {
    // An outdated request fails here before anything is copied. Both locks end with this block,
    // and the returned note text is dropped because write_document_sections reads it anew.
    const auto library = di::hold_library(policy, root);
    std::lock_guard lock(db.writer->mutex);
    (void)check_resource_current(*db.writer->connection, root, note_id, note, attachment, resource_hash);
  }
  const fs::path work = di::work_root(state);
  // Must precede prepare_source: the sweep clears leftover working folders and must not meet one
  // that is in use.
  di::sweep_work_folder(state, work);
  di::SharedRequest request = di::prepare_source(root, work, attachment);
  // Index runs share the registry with import previews, so both count towards the same limit and
  // cancel_request can stop either.
  di::register_preview(state, id, request);
  try {
    index_registered(*request, converter, state.settings.time_limit, policy, db, root, note_id, note, attachment,
                     resource_hash, format);
  } catch (...) {
    try {
      // Serves as the closing step here: it takes the request out of the registry and drops the
      // registry's hold on it.
      di::cancel_request(state, id);
    } catch (const std::exception& e) {
      // The index's own failure is the one reported; the work folder's sweep takes what is left.
      log::get("quillora_lib::index::document_index")->warn("Closing conversion {} failed: {}", id, e.what());
    }
    throw;
  }
  try {
    // Nobody will take this request as a preview, so the run closes it itself. The rows are
    // already committed, so a failure here is logged and the call still succeeds.
    di::cancel_request(state, id);
  } catch (const std::exception& e) {
    log::get("quillora_lib::index::document_index")->warn("Closing conversion {} failed: {}", id, e.what());
  }
}

std::vector<index::OcrResource> list_document_resources(path_policy::PathPolicy& policy, db::DbState& db,
                                                        const std::string& expected_root) {
  const fs::path root = path_policy::canonicalize(expected_root);
  // Held from before the discovery until the return, so the records and the pruning below belong
  // to the same library.
  const auto library = di::hold_library(policy, root);
  std::vector<index::OcrResource> records =
      index::discover_note_resources(expected_root, db, index::ResourceKinds::documents);
  std::lock_guard lock(db.writer->mutex);
  db::Connection& conn = *db.writer->connection;
  sql([&] {
    for (const auto& r : records) {
      // Rows still stored for a pending resource are removed, so a search does not go on finding
      // that text until the next index run.
      if (r.status != "pending") continue;
      SQLite::Statement del(conn.sqlite(), "DELETE FROM search_resources WHERE note_id = ?1 AND resource_path = ?2");
      del.bind(1, r.note_id);
      del.bind(2, r.resource_path);
      del.exec();
    }
    std::set<std::string> hashes;
    // Hashes of pending records are included, so their cached sections survive the pruning and can
    // serve the coming index run.
    for (const auto& r : records) hashes.insert(r.resource_hash);
    const std::string root_text = library_root_text(root);
    // Entries are collected first and deleted after q.reset(), because SQLite leaves it undefined
    // what a running SELECT returns once rows of its table are deleted.
    std::vector<std::tuple<std::string, std::string, std::string>> stale;
    SQLite::Statement q(conn.sqlite(),
                        "SELECT resource_hash, format, engine_key FROM document_text_cache WHERE library_root = ?1");
    q.bind(1, root_text);
    while (q.executeStep()) {
      std::string hash = q.getColumn(0).getString();
      std::string format = q.getColumn(1).getString();
      std::string engine = q.getColumn(2).getString();
      // An entry is stale when no listed attachment has its hash any more, or when another engine
      // key produced it. The second case applies even if the document is still attached.
      if (!hashes.contains(hash) || engine != kDocumentEngineKey)
        stale.emplace_back(std::move(hash), std::move(format), std::move(engine));
    }
    q.reset();
    for (const auto& [hash, format, engine] : stale) {
      SQLite::Statement del(conn.sqlite(),
                            "DELETE FROM document_text_cache WHERE library_root = ?1 AND resource_hash = ?2 AND "
                            "format = ?3 AND engine_key = ?4");
      del.bind(1, root_text);
      del.bind(2, hash);
      del.bind(3, format);
      del.bind(4, engine);
      del.exec();
    }
  });
  return records;
}

void reset_document_index(path_policy::PathPolicy& policy, db::DbState& db, const std::string& expected_root) {
  const fs::path root = path_policy::canonicalize(expected_root);
  const auto library = di::hold_library(policy, root);
  std::lock_guard lock(db.writer->mutex);
  db::Connection& conn = *db.writer->connection;
  const std::string root_text = library_root_text(root);
  // The prefix ends in exactly one slash. A root "/a/notes" gives "/a/notes/", which does not
  // match "/a/notes2/x.md", and a root of "/" is stripped to nothing and becomes "/" again.
  std::string prefix = root_text;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += "/";
  db::Transaction tx(conn);
  sql([&] {
    // Comparing with substr takes "%" and "_" in folder names literally, where LIKE would read
    // them as wildcards. Backslashes in stored paths are turned into slashes first, to match the
    // form of the prefix.
    SQLite::Statement rows(conn.sqlite(),
                           "DELETE FROM search_resources WHERE resource_type = 'document' AND "
                           "substr(replace(note_path, '\\', '/'), 1, length(?1)) = ?1");
    rows.bind(1, prefix);
    rows.exec();
    // Uses the root text itself and not the prefix, because that is the key under which
    // write_document_sections stores the entries.
    SQLite::Statement cache(conn.sqlite(), "DELETE FROM document_text_cache WHERE library_root = ?1");
    cache.bind(1, root_text);
    cache.exec();
  });
  tx.commit();
}

}  // namespace quillora::document_index
