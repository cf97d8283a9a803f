/*
 * Counts the notes of a folder, stores the counts as one row per day in SQLite and reads the rows
 * back as a trend. record_snapshot takes counts such as those of count_snapshot_notes, adds the
 * tag count and the date, and returns what it stored; growth_trend reads the same table. Both hold
 * the writer's mutex while using its connection, whereas the file count takes no lock. Failing to
 * store a row or to prepare the trend query throws Error; failing to count tags or to step through
 * the rows does not.
 */
#include "ai/knowledge/knowledge_snapshots.h"

#include <algorithm>
#include <mutex>

#include "ai/knowledge/knowledge_corpus.h"
#include "core/error.h"
#include "core/text.h"
#include "core/wiki_links.h"
#include "db/connection.h"
#include "core/note_text.h"

namespace quillora::ai::knowledge {

void to_json(Json& j, const KnowledgeSnapshot& s) {
  j = Json::object();
  j["snapshot_date"] = s.snapshot_date;
  j["total_notes"] = s.total_notes;
  j["total_words"] = s.total_words;
  j["linked_notes"] = s.linked_notes;
  j["tagged_notes"] = s.tagged_notes;
}

KnowledgeSnapshot count_snapshot_notes(const std::filesystem::path& dir) {
  KnowledgeSnapshot s;
  walk_notes(dir, NoteRule::snapshot, [&](NoteFile&& f) {
    // Counted before the read, so a note that cannot be read or is not valid UTF-8 adds to the
    // total but to no other count.
    ++s.total_notes;
    auto bytes = read_regular_file(f.path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return;
    s.total_words += note_text::word_count(*bytes);
    if (wiki_links::has_links(*bytes)) ++s.linked_notes;
  });
  return s;
}

std::string utc_date(std::time_t moment) {
  // gmtime_r fills this local value instead of shared static storage, so concurrent calls do not
  // overwrite each other. Moment 0 gives "1970-01-01".
  std::tm tm{};
  gmtime_r(&moment, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

KnowledgeSnapshot record_snapshot(db::ConnectionCell& writer, KnowledgeSnapshot s, std::time_t now) {
  {
    // The block ends this lock before the mutex is taken again below; locking a non-recursive
    // mutex twice on one thread would hang.
    std::lock_guard lock(writer.mutex);
    try {
      // DISTINCT counts a note with several tags once. This count covers the whole database, not
      // just the folder that was walked.
      auto stmt = writer.connection->prepare_cached(
          "SELECT COUNT(DISTINCT nt.note_id) FROM note_tags nt\n"
          "             JOIN notes n ON n.id = nt.note_id WHERE n.is_trashed = FALSE");
      s.tagged_notes = stmt->executeStep() ? static_cast<std::uint32_t>(stmt->getColumn(0).getInt64()) : 0;
    } catch (const std::exception&) {
      // A failed tag count becomes 0, so the file counts are still stored.
      s.tagged_notes = 0;
    }
  }
  s.snapshot_date = utc_date(now);
  std::lock_guard lock(writer.mutex);
  try {
    // SQLite accepts this conflict target only if snapshot_date is unique in the table; otherwise
    // preparing fails and ends in the throw below.
    SQLite::Statement up(writer.connection->sqlite(),
                         "INSERT INTO knowledge_snapshots (snapshot_date, total_notes, total_words, linked_notes, "
                         "tagged_notes)\n         VALUES (?1, ?2, ?3, ?4, ?5)\n"
                         "         ON CONFLICT(snapshot_date) DO UPDATE SET\n"
                         "           total_notes = excluded.total_notes,\n"
                         "           total_words = excluded.total_words,\n"
                         "           linked_notes = excluded.linked_notes,\n"
                         "           tagged_notes = excluded.tagged_notes");
    up.bind(1, s.snapshot_date);
    up.bind(2, static_cast<std::int64_t>(s.total_notes));
    up.bind(3, static_cast<std::int64_t>(s.total_words));
    up.bind(4, static_cast<std::int64_t>(s.linked_notes));
    up.bind(5, static_cast<std::int64_t>(s.tagged_notes));
    up.exec();
  } catch (const std::exception& e) {
    throw Error(std::string("记录快照失败: ") + e.what());
  }
  return s;
}

std::vector<KnowledgeSnapshot> growth_trend(db::ConnectionCell& writer, std::uint32_t days) {
  std::vector<KnowledgeSnapshot> rows;
  // Declared before stmt, so the statement is destroyed first, while the mutex is still held.
  std::lock_guard lock(writer.mutex);
  // Kept outside both try blocks because they treat failure differently: preparing throws, while
  // stepping ends the list with the rows read so far.
  std::optional<db::CachedStatement> stmt;
  try {
    // Descending order makes the limit keep the newest rows. The limit counts rows, not calendar
    // days, so gaps between snapshots make the trend reach further back.
    stmt.emplace(writer.connection->prepare_cached(
        "SELECT snapshot_date, total_notes, total_words, linked_notes, tagged_notes\n"
        "         FROM knowledge_snapshots\n         ORDER BY snapshot_date DESC\n         LIMIT ?1"));
    (*stmt)->bind(1, static_cast<std::int64_t>(days));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  try {
    while ((*stmt)->executeStep()) {
      auto& q = **stmt;
      // SQLite columns can hold values of other types than declared; such rows are skipped but
      // still use up the limit.
      if (!q.getColumn(0).isText()) continue;
      bool ints = true;
      for (int i = 1; i <= 4; ++i) ints = ints && q.getColumn(i).isInteger();
      if (!ints) continue;
      KnowledgeSnapshot s;
      s.snapshot_date = q.getColumn(0).getString();
      s.total_notes = static_cast<std::uint32_t>(q.getColumn(1).getInt64());
      s.total_words = static_cast<std::uint64_t>(q.getColumn(2).getInt64());
      s.linked_notes = static_cast<std::uint32_t>(q.getColumn(3).getInt64());
      s.tagged_notes = static_cast<std::uint32_t>(q.getColumn(4).getInt64());
      rows.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    // the list ends here
  }
  // The query returned the newest row first; callers get the oldest first.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace quillora::ai::knowledge
