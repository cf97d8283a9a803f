// each_link_graph_part: the link graph of the active notes read from two
// indexes, with the notes held in one vector and looked up by id through an
// open-addressing table of their positions.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/note_links.h"

namespace quillora::db::queries {

namespace {

// A statement stepped through the engine's own calls: the rows are read
// column by column without a wrapper object per value.
class RawStatement {
 public:
  RawStatement(sqlite3* db, const char* sql) : db_(db) {
    if (const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK)
      throw SQLite::Exception(db, rc);
  }
  ~RawStatement() { sqlite3_finalize(stmt_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(db_, rc);
  }
  bool is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  std::int64_t int64(int index) const { return sqlite3_column_int64(stmt_, index); }
  // The column's text, valid until the next step; a value of another type
  // is the type error the row readers give.
  std::string_view text(int index) const {
    if (const int type = sqlite3_column_type(stmt_, index); type != SQLITE_TEXT) wrong_type(index, type);
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
  }

 private:
  [[noreturn]] void wrong_type(int index, int type) const {
    const char* name = sqlite3_column_name(stmt_, index);
    const char* held = type == SQLITE_INTEGER ? "INTEGER"
                       : type == SQLITE_FLOAT ? "REAL"
                       : type == SQLITE_BLOB  ? "BLOB"
                                              : "NULL";
    throw DbError(std::string("column ") + (name ? name : "?") + " (index " + std::to_string(index) + ") holds " +
                      held + ", not TEXT",
                  0, DbErrorKind::conversion);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A note's strings lie in one shared buffer: id, title, path in a row.
struct GraphNote {
  std::int64_t rowid;
  std::size_t text_at;
  std::uint32_t id_size, title_size, path_size;
  // Its distinct active targets, a range of the edge list.
  std::uint32_t edges_from = 0, edges_to = 0;
  bool linked = false;
};

class GraphNotes {
 public:
  void add(std::int64_t rowid, std::string_view id, std::string_view title, std::string_view path) {
    notes_.push_back(GraphNote{rowid, text_.size(), static_cast<std::uint32_t>(id.size()),
                               static_cast<std::uint32_t>(title.size()), static_cast<std::uint32_t>(path.size())});
    text_.append(id).append(title).append(path);
  }
  std::vector<GraphNote>& rows() { return notes_; }
  std::string_view id(const GraphNote& note) const { return {text_.data() + note.text_at, note.id_size}; }
  std::string_view title(const GraphNote& note) const {
    return {text_.data() + note.text_at + note.id_size, note.title_size};
  }
  std::string_view path(const GraphNote& note) const {
    return {text_.data() + note.text_at + note.id_size + note.title_size, note.path_size};
  }

 private:
  std::vector<GraphNote> notes_;
  std::string text_;
};

// Positions of notes by id; ids are the table's primary key, so unique.
class NoteTable {
 public:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  explicit NoteTable(GraphNotes& notes) : notes_(notes) {
    std::size_t size = 16;
    while (size < notes.rows().size() * 2) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    for (std::uint32_t i = 0; i < notes.rows().size(); ++i) {
      std::size_t slot = hash(notes.id(notes.rows()[i])) & mask_;
      while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
      slots_[slot] = i;
    }
  }

  // The position of the note of that id, or kEmpty.
  std::uint32_t find(std::string_view id) const {
    for (std::size_t slot = hash(id) & mask_;; slot = (slot + 1) & mask_) {
      const std::uint32_t at = slots_[slot];
      if (at == kEmpty || notes_.id(notes_.rows()[at]) == id) return at;
    }
  }

 private:
  static std::size_t hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

  GraphNotes& notes_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

void each_link_graph_part(Connection& conn,
                          const std::function<void(std::string_view source, std::string_view target)>& edge,
                          const std::function<void(std::string_view id, std::string_view title,
                                                   std::string_view path)>& node) {
  translate_errors([&] {
    // The active notes from the listing's index, which holds their id, title
    // and path: the rows keep the trash flag and the path past the content,
    // so a lookup per link end read all of a note's overflow pages. Sorted by
    // row, so a note's position is its place in row order.
    GraphNotes store;
    {
      RawStatement rows(conn.handle(),
                        "SELECT rowid, id, title, file_path FROM notes INDEXED BY idx_notes_listing "
                        "WHERE is_trashed = FALSE");
      while (rows.step()) {
        if (rows.is_null(1)) continue;  // no link can name it
        store.add(rows.int64(0), rows.text(1), rows.text(2), rows.text(3));
      }
    }
    auto& notes = store.rows();
    std::sort(notes.begin(), notes.end(), [](const GraphNote& a, const GraphNote& b) { return a.rowid < b.rowid; });
    const NoteTable table(store);

    // Each source's distinct targets in byte order, as the source index holds
    // them; a pair with an end in the trash or unknown gives no edge.
    std::vector<std::uint32_t> targets;
    {
      RawStatement pairs(conn.handle(),
                         "SELECT source_note_id, target_note_id FROM backlinks "
                         "ORDER BY source_note_id, target_note_id");
      GraphNote* from = nullptr;
      std::string last_source;
      bool first = true;
      while (pairs.step()) {
        const auto source = pairs.text(0), target = pairs.text(1);
        if (first || source != last_source) {
          first = false;
          last_source.assign(source);
          const std::uint32_t at = table.find(source);
          from = at == NoteTable::kEmpty ? nullptr : &notes[at];
          // A source's pairs are one run of the ordered statement.
          if (from != nullptr) from->edges_from = from->edges_to = static_cast<std::uint32_t>(targets.size());
        }
        if (from == nullptr) continue;
        const std::uint32_t to = table.find(target);
        if (to == NoteTable::kEmpty) continue;
        if (from->edges_to == from->edges_from || targets.back() != to) {
          targets.push_back(to);
          from->edges_to = static_cast<std::uint32_t>(targets.size());
        }
      }
    }
    // The pairs statement's order: sources as the trash-flag index lists the
    // active notes (by row), each one's targets in order.
    std::vector<std::uint32_t> linked;
    auto mark = [&](std::uint32_t at) {
      if (notes[at].linked) return;
      notes[at].linked = true;
      linked.push_back(at);
    };
    for (std::uint32_t at = 0; at < notes.size(); ++at) {
      const GraphNote& source = notes[at];
      for (std::uint32_t e = source.edges_from; e < source.edges_to; ++e) {
        mark(at);
        mark(targets[e]);
        edge(store.id(source), store.id(notes[targets[e]]));
      }
    }
    // The id-list statement's order: by row where its plan scans the table
    // (a long list), by id where it looks each id up.
    // Past the connection's limit of marks that statement could not be
    // prepared at all (nor its plan asked for); so long a list is scanned.
    const auto mark_limit =
        static_cast<std::size_t>(sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    bool scans = linked.size() > mark_limit;
    if (!scans && !linked.empty()) {
      std::string marks;
      marks.reserve(linked.size() * 2);
      for (std::size_t i = 0; i < linked.size(); ++i) marks += i > 0 ? ",?" : "?";
      SQLite::Statement plan(conn.sqlite(),
                             "EXPLAIN QUERY PLAN SELECT id, title, file_path FROM notes WHERE id IN (" + marks + ")");
      while (plan.executeStep()) scans = scans || plan.getColumn(3).getString().starts_with("SCAN");
    }
    if (scans)
      std::sort(linked.begin(), linked.end());  // positions are row order
    else
      std::sort(linked.begin(), linked.end(),
                [&](std::uint32_t a, std::uint32_t b) { return store.id(notes[a]) < store.id(notes[b]); });
    for (const std::uint32_t at : linked) {
      const GraphNote& note = notes[at];
      node(store.id(note), store.title(note), store.path(note));
    }
  });
}

}  // namespace quillora::db::queries
