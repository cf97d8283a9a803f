/*
 * Brings an SQLite database up to a requested schema version by running the numbered SQL batches
 * it has not recorded yet. The table _migrations is the only memory of progress: its highest
 * version decides where the next run starts, and each batch adds its own row after it has run.
 * run_migrations_to creates that table, opens a transaction, lets run_locked apply the batches and
 * then commits, so schema changes, data rewrites and version rows belong to one unit. One version
 * also needs C++ work after its SQL, and a set of indexes outside the numbering is added when the
 * target is the newest version. current_version reads the same table without changing anything.
 */
#include "db/migrations.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "db/note_rows.h"
#include "db/transaction.h"

namespace quillora::db::migrations {

namespace {

// Statements of each version, index 0 is version 1. Kept column for column:
// other modules read and write these tables by name.
const std::array<const char*, kSchemaVersion> kVersions = {
    // 1: notes, links, tags, AI conversations, sync log and conflicts
    R"sql(
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  content TEXT,
  file_path TEXT NOT NULL UNIQUE,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  tags TEXT DEFAULT '[]',
  metadata TEXT DEFAULT '{}',
  word_count INTEGER DEFAULT 0,
  is_pinned BOOLEAN DEFAULT FALSE,
  is_trashed BOOLEAN DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS idx_notes_file_path ON notes(file_path);
CREATE INDEX IF NOT EXISTS idx_notes_updated_at ON notes(updated_at);
CREATE INDEX IF NOT EXISTS idx_notes_created_at ON notes(created_at);
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(
  title, content, content=notes, content_rowid=rowid
);
CREATE TRIGGER IF NOT EXISTS notes_ai AFTER INSERT ON notes BEGIN
  INSERT INTO notes_fts(rowid, title, content) VALUES (new.rowid, new.title, new.content);
END;
CREATE TRIGGER IF NOT EXISTS notes_ad AFTER DELETE ON notes BEGIN
  INSERT INTO notes_fts(notes_fts, rowid, title, content)
  VALUES ('delete', old.rowid, old.title, old.content);
END;
CREATE TRIGGER IF NOT EXISTS notes_au AFTER UPDATE OF content ON notes BEGIN
  INSERT INTO notes_fts(notes_fts, rowid, title, content)
  VALUES ('delete', old.rowid, old.title, old.content);
  INSERT INTO notes_fts(rowid, title, content) VALUES (new.rowid, new.title, new.content);
END;
CREATE TABLE IF NOT EXISTS backlinks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_note_id TEXT NOT NULL,
  target_note_id TEXT NOT NULL,
  context TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (source_note_id) REFERENCES notes(id) ON DELETE CASCADE,
  FOREIGN KEY (target_note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_backlinks_source ON backlinks(source_note_id);
CREATE INDEX IF NOT EXISTS idx_backlinks_target ON backlinks(target_note_id);
CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  color TEXT DEFAULT '#6366f1',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name);
CREATE TABLE IF NOT EXISTS ai_conversations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  note_id TEXT,
  title TEXT,
  messages TEXT NOT NULL,
  model TEXT DEFAULT 'deepseek-v4-flash',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS sync_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_path TEXT NOT NULL,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  error_message TEXT,
  file_hash TEXT,
  version INTEGER DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sync_log_status ON sync_log(status);
CREATE INDEX IF NOT EXISTS idx_sync_log_path ON sync_log(file_path);
CREATE TABLE IF NOT EXISTS sync_conflicts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_path TEXT NOT NULL,
  local_content TEXT,
  remote_content TEXT,
  merged_content TEXT,
  resolution TEXT DEFAULT 'pending',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  resolved_at DATETIME
);
)sql",
    // 2: note tags and link indexes
    R"sql(
CREATE TABLE IF NOT EXISTS note_tags (
  note_id TEXT NOT NULL,
  tag_id INTEGER NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (note_id, tag_id),
  FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
  FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_note_tags_note ON note_tags(note_id);
CREATE INDEX IF NOT EXISTS idx_note_tags_tag ON note_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_notes_trashed ON notes(is_trashed);
CREATE INDEX IF NOT EXISTS idx_backlinks_source_note ON backlinks(source_note_id, target_note_id);
CREATE INDEX IF NOT EXISTS idx_backlinks_target_note ON backlinks(target_note_id, source_note_id);
)sql",
    // 3: manual note order; existing notes keep their insertion order
    R"sql(
ALTER TABLE notes ADD COLUMN note_order INTEGER DEFAULT 0;
UPDATE notes SET note_order = rowid WHERE note_order IS NULL OR note_order = 0;
)sql",
    // 4: one row per note path, forward slashes; the first row of a path survives
    R"sql(
DELETE FROM notes WHERE rowid NOT IN (
  SELECT MIN(rowid) FROM notes GROUP BY REPLACE(file_path, '\', '/')
);
UPDATE notes SET file_path = REPLACE(file_path, '\', '/');
)sql",
    // 5: remote path and back end in the sync log
    R"sql(
ALTER TABLE sync_log ADD COLUMN remote_path TEXT;
ALTER TABLE sync_log ADD COLUMN backend TEXT NOT NULL DEFAULT 'unknown';
UPDATE sync_log SET backend = 'unknown' WHERE backend IS NULL OR backend = '';
)sql",
    // 6: legacy sync baselines and deletion tombstones
    R"sql(
CREATE TABLE IF NOT EXISTS sync_state (
  rel_path TEXT PRIMARY KEY,
  last_hash TEXT NOT NULL,
  synced_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS deleted_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rel_path TEXT NOT NULL UNIQUE,
  deleted_at TEXT NOT NULL DEFAULT (datetime('now')),
  synced INTEGER NOT NULL DEFAULT 0
);
)sql",
    // 7: hash of the deleted version ('' means unknown)
    R"sql(
ALTER TABLE deleted_log ADD COLUMN last_hash TEXT NOT NULL DEFAULT '';
)sql",
    // 8: event-based sync tables
    R"sql(
CREATE TABLE IF NOT EXISTS sync_v3_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_v3_files (
  rel_path TEXT PRIMARY KEY,
  current_hash TEXT NOT NULL,
  last_event_id TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_v3_applied_events (
  event_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_v3_applied_device_sequence
  ON sync_v3_applied_events(device_id, sequence);
)sql",
    // 9: event outbox and audit
    R"sql(
CREATE TABLE IF NOT EXISTS sync_v3_outbox (
  event_id TEXT PRIMARY KEY,
  rel_path TEXT NOT NULL,
  operation TEXT NOT NULL,
  event_json TEXT NOT NULL,
  object_path TEXT,
  content_hash TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_v3_outbox_rel_path ON sync_v3_outbox(rel_path);
CREATE INDEX IF NOT EXISTS idx_sync_v3_outbox_created_at ON sync_v3_outbox(created_at);
CREATE TABLE IF NOT EXISTS sync_v3_event_audit (
  event_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  operation TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_v3_event_audit_updated_at ON sync_v3_event_audit(updated_at);
)sql",
    // 10: note embeddings and knowledge snapshots
    R"sql(
CREATE TABLE IF NOT EXISTS note_embeddings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rel_path TEXT NOT NULL,
  chunk_index INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL,
  embedding BLOB NOT NULL,
  dimensions INTEGER NOT NULL DEFAULT 1024,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(rel_path, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_embeddings_path ON note_embeddings(rel_path);
CREATE INDEX IF NOT EXISTS idx_embeddings_hash ON note_embeddings(content_hash);
CREATE TABLE IF NOT EXISTS knowledge_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_date TEXT NOT NULL UNIQUE,
  total_notes INTEGER NOT NULL DEFAULT 0,
  total_words INTEGER NOT NULL DEFAULT 0,
  linked_notes INTEGER NOT NULL DEFAULT 0,
  tagged_notes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 11: attachment text search; title changes reach the note index
    R"sql(
CREATE TABLE IF NOT EXISTS search_resources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  note_id TEXT NOT NULL,
  note_path TEXT NOT NULL,
  resource_path TEXT NOT NULL,
  resource_hash TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  page_number INTEGER NOT NULL DEFAULT 0,
  extracted_text TEXT NOT NULL DEFAULT '',
  engine TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  error_message TEXT,
  indexed_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(note_id, resource_path, page_number),
  FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_search_resources_note ON search_resources(note_id);
CREATE INDEX IF NOT EXISTS idx_search_resources_path ON search_resources(resource_path);
CREATE INDEX IF NOT EXISTS idx_search_resources_status ON search_resources(status);
CREATE VIRTUAL TABLE IF NOT EXISTS search_resources_fts USING fts5(
  extracted_text, content=search_resources, content_rowid=id
);
CREATE TRIGGER IF NOT EXISTS search_resources_ai AFTER INSERT ON search_resources BEGIN
  INSERT INTO search_resources_fts(rowid, extracted_text) VALUES (new.id, new.extracted_text);
END;
CREATE TRIGGER IF NOT EXISTS search_resources_ad AFTER DELETE ON search_resources BEGIN
  INSERT INTO search_resources_fts(search_resources_fts, rowid, extracted_text)
  VALUES ('delete', old.id, old.extracted_text);
END;
CREATE TRIGGER IF NOT EXISTS search_resources_au AFTER UPDATE OF extracted_text ON search_resources BEGIN
  INSERT INTO search_resources_fts(search_resources_fts, rowid, extracted_text)
  VALUES ('delete', old.id, old.extracted_text);
  INSERT INTO search_resources_fts(rowid, extracted_text) VALUES (new.id, new.extracted_text);
END;
DROP TRIGGER IF EXISTS notes_au;
CREATE TRIGGER notes_au AFTER UPDATE OF title, content ON notes BEGIN
  INSERT INTO notes_fts(notes_fts, rowid, title, content)
  VALUES ('delete', old.rowid, old.title, old.content);
  INSERT INTO notes_fts(rowid, title, content) VALUES (new.rowid, new.title, new.content);
END;
)sql",
    // 12: trash entries
    R"sql(
CREATE TABLE IF NOT EXISTS trash_entries (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('note', 'directory')),
  original_path TEXT NOT NULL,
  trash_path TEXT NOT NULL UNIQUE,
  note_ids TEXT NOT NULL DEFAULT '[]',
  sync_rel_path TEXT,
  deleted_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_trash_entries_original_path ON trash_entries(original_path);
CREATE INDEX IF NOT EXISTS idx_trash_entries_deleted_at ON trash_entries(deleted_at DESC);
)sql",
    // 13: substring search and CJK character index (the backfill follows the batch)
    R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS notes_trigram USING fts5(
  title, content, content=notes, content_rowid=rowid, tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS notes_trigram_ai AFTER INSERT ON notes BEGIN
  INSERT INTO notes_trigram(rowid, title, content) VALUES (new.rowid, new.title, new.content);
END;
CREATE TRIGGER IF NOT EXISTS notes_trigram_ad AFTER DELETE ON notes BEGIN
  INSERT INTO notes_trigram(notes_trigram, rowid, title, content)
  VALUES ('delete', old.rowid, old.title, old.content);
END;
CREATE TRIGGER IF NOT EXISTS notes_trigram_au AFTER UPDATE OF title, content ON notes BEGIN
  INSERT INTO notes_trigram(notes_trigram, rowid, title, content)
  VALUES ('delete', old.rowid, old.title, old.content);
  INSERT INTO notes_trigram(rowid, title, content) VALUES (new.rowid, new.title, new.content);
END;
CREATE TABLE IF NOT EXISTS note_cjk_chars (
  character TEXT NOT NULL,
  note_id TEXT NOT NULL,
  PRIMARY KEY (character, note_id),
  FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_note_cjk_chars_note ON note_cjk_chars(note_id);
INSERT INTO notes_trigram(notes_trigram) VALUES ('rebuild');
)sql",
    // 14: incremental indexing fingerprints
    R"sql(
CREATE TABLE IF NOT EXISTS note_index_state (
  root_path TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  content_hash TEXT NOT NULL DEFAULT '',
  index_version INTEGER NOT NULL DEFAULT 1,
  indexed_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (root_path, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_note_index_state_root ON note_index_state(root_path);
)sql",
    // 15: partial indexes for the note lists; id last keeps pagination deterministic
    R"sql(
CREATE INDEX IF NOT EXISTS idx_notes_active_updated
  ON notes(updated_at DESC, id) WHERE is_trashed = FALSE;
CREATE INDEX IF NOT EXISTS idx_notes_active_title
  ON notes(title COLLATE NOCASE, id) WHERE is_trashed = FALSE;
CREATE INDEX IF NOT EXISTS idx_notes_active_word_count
  ON notes(word_count DESC, id) WHERE is_trashed = FALSE;
CREATE INDEX IF NOT EXISTS idx_notes_active_file_path
  ON notes(file_path COLLATE NOCASE, id) WHERE is_trashed = FALSE;
CREATE INDEX IF NOT EXISTS idx_notes_active_pinned_updated
  ON notes(is_pinned DESC, updated_at DESC, id) WHERE is_trashed = FALSE;
)sql",
    // 16: AI link analysis. All link-analysis state is scoped to the notes
    // library it belongs to (root), never to a relative path alone; request
    // accounting has its own table so it survives settings changes and the
    // discarding of jobs.
    R"sql(
CREATE TABLE ai_link_settings (
  root TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE ai_link_jobs (
  id TEXT PRIMARY KEY,
  root TEXT NOT NULL,
  status TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX ai_link_jobs_root ON ai_link_jobs(root, created_at);
CREATE TABLE ai_link_ignored (
  root TEXT NOT NULL,
  source_key TEXT NOT NULL,
  target_key TEXT NOT NULL,
  source_title TEXT NOT NULL,
  target_title TEXT NOT NULL,
  PRIMARY KEY(root, source_key, target_key)
);
CREATE TABLE ai_link_changes (
  id TEXT PRIMARY KEY,
  batch_id TEXT NOT NULL,
  root TEXT NOT NULL,
  note_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  before_content TEXT NOT NULL,
  after_content TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX ai_link_changes_root ON ai_link_changes(root, batch_id);
CREATE TABLE ai_link_vectors (
  root TEXT NOT NULL,
  profile TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  vector TEXT NOT NULL,
  PRIMARY KEY(root, profile, content_hash, chunk_index)
);
CREATE TABLE ai_link_auto_cache (
  root TEXT NOT NULL,
  note_key TEXT NOT NULL,
  profile TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  PRIMARY KEY(root, note_key, profile)
);
CREATE TABLE ai_link_requests (
  root TEXT NOT NULL,
  automatic INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX ai_link_requests_recent ON ai_link_requests(root, automatic, created_at);
)sql",
    // 17: restore intents, kept until a complete sync has committed them
    R"sql(
CREATE TABLE IF NOT EXISTS restored_log (
  rel_path TEXT PRIMARY KEY,
  last_hash TEXT NOT NULL
);
)sql",
    // 18: attachment section labels, substring search of attachments, document text cache
    R"sql(
ALTER TABLE search_resources ADD COLUMN section_label TEXT NOT NULL DEFAULT '';
ALTER TABLE search_resources ADD COLUMN resource_display_name TEXT NOT NULL DEFAULT '';
CREATE VIRTUAL TABLE search_resource_substrings USING fts5(
  extracted_text, content=search_resources, content_rowid=id, tokenize='trigram'
);
CREATE TRIGGER search_resource_substrings_ai AFTER INSERT ON search_resources BEGIN
  INSERT INTO search_resource_substrings(rowid, extracted_text) VALUES (new.id, new.extracted_text);
END;
CREATE TRIGGER search_resource_substrings_ad AFTER DELETE ON search_resources BEGIN
  INSERT INTO search_resource_substrings(search_resource_substrings, rowid, extracted_text)
  VALUES ('delete', old.id, old.extracted_text);
END;
CREATE TRIGGER search_resource_substrings_au AFTER UPDATE OF extracted_text ON search_resources BEGIN
  INSERT INTO search_resource_substrings(search_resource_substrings, rowid, extracted_text)
  VALUES ('delete', old.id, old.extracted_text);
  INSERT INTO search_resource_substrings(rowid, extracted_text) VALUES (new.id, new.extracted_text);
END;
INSERT INTO search_resource_substrings(search_resource_substrings) VALUES('rebuild');
CREATE TABLE document_text_cache (
  library_root TEXT NOT NULL,
  resource_hash TEXT NOT NULL,
  format TEXT NOT NULL,
  engine_key TEXT NOT NULL,
  sections_json TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY(library_root, resource_hash, format, engine_key)
);
)sql",
    // 19: ledger sync; additive, nothing of the legacy protocol changes
    R"sql(
CREATE TABLE sync_vaults (
  root TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL
);
CREATE TABLE sync_targets (
  id TEXT PRIMARY KEY,
  backend TEXT NOT NULL,
  remote_identity TEXT NOT NULL,
  root TEXT NOT NULL,
  legacy_imported INTEGER NOT NULL DEFAULT 0,
  last_success_at TEXT,
  last_error TEXT,
  legacy_snapshot TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE sync_target_files (
  target_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  last_hash TEXT,
  heads TEXT NOT NULL,
  PRIMARY KEY(target_id,rel_path)
);
CREATE TABLE sync_target_outbox (
  target_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  event_json TEXT NOT NULL,
  payload BLOB,
  object_ready INTEGER NOT NULL DEFAULT 0,
  record_baseline INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY(target_id,event_id)
);
CREATE TABLE sync_event_cache (
  target_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  event_json TEXT NOT NULL,
  PRIMARY KEY(target_id,event_id)
);
CREATE TABLE sync_local_intents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  operation TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE sync_intent_ack (
  target_id TEXT NOT NULL,
  intent_id INTEGER NOT NULL,
  PRIMARY KEY(target_id,intent_id)
);
CREATE TABLE sync_legacy_intent_binding (
  root TEXT PRIMARY KEY,
  bound_at TEXT NOT NULL DEFAULT (datetime('now'))
);
ALTER TABLE sync_conflicts ADD COLUMN target_id TEXT NOT NULL DEFAULT '';
ALTER TABLE sync_conflicts ADD COLUMN remote_heads TEXT;
ALTER TABLE sync_conflicts ADD COLUMN remote_event_id TEXT;
ALTER TABLE sync_conflicts ADD COLUMN local_hash TEXT;
ALTER TABLE sync_log ADD COLUMN target_id TEXT NOT NULL DEFAULT '';
CREATE INDEX sync_log_target ON sync_log(target_id, id);
CREATE INDEX sync_conflict_target ON sync_conflicts(target_id, resolution);
CREATE TABLE sync_reset_backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  target_id TEXT NOT NULL,
  baselines TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 20: portable metadata: maps portable tag uids and file hashes to this database
    R"sql(
CREATE TABLE portable_tag_ids (
  uid TEXT PRIMARY KEY,
  tag_id INTEGER
);
CREATE INDEX portable_tag_local ON portable_tag_ids(tag_id);
CREATE TABLE portable_metadata_state (
  path TEXT PRIMARY KEY,
  hash TEXT NOT NULL
);
CREATE TABLE portable_metadata_vaults (
  root TEXT PRIMARY KEY
);
)sql",
};

// Must name the version whose batch creates note_cjk_chars, counted from 1 like the rows of
// _migrations. With a smaller number the backfill would run before its table exists; with a larger
// one the table would stay without the old notes until that later version. A database that has
// recorded 13 does not come back here, so a changed character index needs a new version with a
// backfill of its own.
constexpr int kCjkBackfillVersion = 13;

// Indexes that no version's tables need for correctness but that keep writes
// and link resolution off full scans of the notes (whose rows carry the
// content, so a scan reads every overflow page): the next note order is
// MAX(note_order), a wiki link by title is an equality lookup, and a wiki
// link by path first narrows to the notes of the same file name (the text
// after the last "/", folded like NOCASE; the expression must stay identical
// to the one of resolve_link in note_links.cpp). The sync status counts a
// target's rounds by action and status, and its tracked files by name, from
// indexes alone, not from log rows and baseline rows with their heads.
// Created once the newest version is in place; IF NOT EXISTS keeps reruns
// empty.
constexpr const char* kSupportIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_notes_note_order ON notes(note_order);
CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title);
CREATE INDEX IF NOT EXISTS idx_notes_listing
  ON notes(is_pinned DESC, note_order, updated_at DESC, id, title, file_path, created_at, is_trashed)
  WHERE is_trashed = FALSE;
CREATE INDEX IF NOT EXISTS idx_notes_file_name
  ON notes(substr(file_path, length(rtrim(file_path, replace(file_path, '/', ''))) + 1) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_sync_log_target_action_status ON sync_log(target_id, action, status);
CREATE INDEX IF NOT EXISTS idx_sync_target_files_tracked ON sync_target_files(target_id, rel_path, last_hash)
  WHERE last_hash IS NOT NULL;
)sql";

// Rebuilds note_cjk_chars for every note, trashed ones included. All rows
// are read before any is written.
void backfill_cjk_chars(Connection& conn) {
  // Owns copies of the three columns, so the texts outlive the statement they were read from. The
  // order of the members matters: the push_back below fills them by position from columns 0, 1 and
  // 2 of the SELECT.
  struct Row {
    std::string id, title, content;
  };
  // Holds the title and full content of each note at the same time, so the memory needed grows
  // with the size of the whole library. This is the price of finishing the read before
  // index_cjk_chars starts to write.
  std::vector<Row> rows;
  {
    // There is no WHERE on is_trashed, so a note taken out of the trash later already has its
    // characters indexed. Version 1 declares content without NOT NULL, and COALESCE turns such a
    // NULL into an empty text, which leaves a note without content indexed by its title. The
    // surrounding braces finalize the statement before the loop that writes.
    SQLite::Statement stmt(conn.sqlite(), "SELECT id, title, COALESCE(content, '') FROM notes");
    while (stmt.executeStep()) {
      rows.push_back({column_text(stmt, 0), column_text(stmt, 1), column_text(stmt, 2)});
    }
  }
  // The SQL of version 13 can fill notes_trigram with 'rebuild', but note_cjk_chars is an ordinary
  // table that no trigger fills, so its rows for existing notes come from this loop. The function
  // called here runs when only the versions up to 13 are applied: it must not come to depend on a
  // table or column of a later version, or upgrades from before 13 would fail. With no notes the
  // loop does nothing.
  for (const auto& row : rows) queries::index_cjk_chars(conn, row.id, row.title, row.content);
}

// Applies the versions after the recorded one up to and including target, then the support indexes
// if target is the newest. It neither begins nor commits a transaction and relies on
// run_migrations_to for that, and for _migrations to exist. A target at or below the recorded
// version runs no batch, since there is no way back to an older schema. Failures leave as
// exceptions, which keeps the caller from reaching its commit.
void run_locked(Connection& conn, int target) {
  int current = 0;
  {
    // MAX over an empty table gives one row holding NULL, which COALESCE turns into 0, so a new
    // database starts at version 1 and the single executeStep always has a row to read. Only the
    // highest number counts: a table holding 1, 2 and 7 is taken as being at 7, and the gap is not
    // filled. The braces end this read before the batches begin to alter the schema on the same
    // connection.
    SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(MAX(version), 0) FROM _migrations");
    stmt.executeStep();
    current = stmt.getColumn(0).getInt();
  }
  // A database written by a newer program is refused before any batch or index touches it. The
  // comparison is with kSchemaVersion and not with target: a database at 12 asked for 5 is
  // accepted and gets no batch, while one recorded above the newest known version throws whatever
  // the target is.
  if (current > kSchemaVersion) throw invalid_query_error();
  // Versions run in ascending order because later batches build on earlier tables; version 18, for
  // example, adds columns to the search_resources of version 11. With current 12 and target 14 the
  // loop runs 13, with its backfill, and then 14. The max keeps the index below from going under 0
  // should the table hold only negative numbers.
  for (int version = std::max(current, 0) + 1; version <= target; ++version) {
    // The index is one less than the version, so version 13 is element 12. The array has
    // kSchemaVersion elements, and raising that constant without adding a text would leave a null
    // pointer at the end. exec runs the statements of a batch in order and throws at the first
    // error. Order counts inside a batch too: in version 4, rows 3 and 7 with the paths a\b.md and
    // a/b.md share one normalized path, so row 7 is deleted first, or the UPDATE would break the
    // UNIQUE rule on file_path.
    conn.sqlite().exec(kVersions[version - 1]);
    // Has to follow the batch, which creates the table being filled, and comes before the version
    // row, so 13 is not recorded if the backfill throws.
    if (version == kCjkBackfillVersion) backfill_cjk_chars(conn);
    // Records the version only after its work is done. Several batches cannot run twice, since
    // ALTER TABLE ADD COLUMN fails when the column exists, so this row and the batch must be
    // committed together. It also means that editing the text of a recorded version has no effect
    // on that database; a change belongs in a new version, the way version 11 drops and recreates
    // the trigger notes_au. The number is a loop counter, so joining it into the SQL needs no
    // quoting.
    conn.sqlite().exec("INSERT INTO _migrations (version) VALUES (" + std::to_string(version) + ")");
  }
  // Skipped for a partial target, because the indexes use columns such as sync_log.target_id,
  // which arrives with version 19. It runs even when no batch was due, so an index added to the
  // list reaches databases already at the newest version; one changed under its old name does not,
  // as IF NOT EXISTS keeps the existing one. The file name expression works by trimming: for
  // work/plan.md, rtrim removes trailing characters other than the slash and leaves work/, of
  // length 5, so substr starts at 6 and gives plan.md. Without a slash the whole path remains.
  if (target == kSchemaVersion) conn.sqlite().exec(kSupportIndexes);
}

}  // namespace

// Calling this on a database that is already current is cheap: it only makes sure that _migrations
// and the support indexes exist.
void run_migrations(Connection& conn) { run_migrations_to(conn, kSchemaVersion); }

// Stops at target_version, which makes it possible to build a database in the state of an older
// version and upgrade it afterwards with a second call. A target of 0 or less applies no batch and
// leaves just the table _migrations.
void run_migrations_to(Connection& conn, int target_version) {
  // Caps the target at the last batch there is, so the index into kVersions stays inside the
  // array. A target above the newest version therefore behaves like the newest one, support
  // indexes included.
  target_version = std::min(target_version, kSchemaVersion);
  // Runs ahead of the transaction because run_locked selects from this table at once. If the
  // migration then fails, an empty _migrations may remain, which reads as version 0, the same as
  // no table, so the next run starts at 1.
  translate_errors([&] {
    conn.sqlite().exec(
        "CREATE TABLE IF NOT EXISTS _migrations ("
        "version INTEGER PRIMARY KEY, applied_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
  });
  // Spans all pending versions and not one each. SQLite keeps schema changes inside a transaction
  // like any other write, so an upgrade from 12 to 20 that fails in 18 throws past the commit
  // below, and 13 to 17 are not committed on their own. Work that cannot run inside a transaction,
  // such as VACUUM, has no place in a batch.
  Transaction tx(conn);
  translate_errors([&] { run_locked(conn, target_version); });
  tx.commit();
}

// Tells how far a database has been migrated without creating or upgrading anything. Unlike
// run_locked it does not reject a number above kSchemaVersion but returns it as it stands, so a
// caller can compare the two itself.
int current_version(Connection& conn) {
  return translate_errors([&] {
    // Preparing the SELECT would throw on a database without this table, so a database that was
    // never migrated is answered with 0 here, the same result as for an empty table.
    if (!conn.sqlite().tableExists("_migrations")) return 0;
    // The same query as in run_locked; the two must keep reading the version in the same way, or
    // the number reported here would differ from the one migrations start from.
    SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(MAX(version), 0) FROM _migrations");
    stmt.executeStep();
    return stmt.getColumn(0).getInt();
  });
}

}  // namespace quillora::db::migrations
