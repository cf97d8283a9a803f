#include "handover/folder_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/hash.h"
#include "core/log.h"
#include "core/note_text.h"
#include "core/stable_text.h"
#include "core/text.h"
#include "db/database.h"
#include "db/fingerprints.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "db/transaction.h"
#include "handover/cli_database.h"
#include "handover/folder_walk.h"
#include "handover/markdown_walk.h"
#include "handover/note_file_text.h"
#include "index/library_first_index.h"
#include "platform/fd.h"
#include "library/note_index.h"

namespace quillora::handover {

namespace fs = std::filesystem;

namespace {

// Changed files are indexed in transactions of this many files.
constexpr std::size_t kIndexBatch = 256;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Stored fingerprints of the current index version under one root, keyed by
// the relative path in ASCII lower case (the currency rule of the index), so
// one key may hold the rows of several files. The keys share a few chunks and
// an open-addressed table finds them: no allocation per row, and neither the
// rows nor the walked files need sorting.
class Fingerprints {
 public:
  // Address space for a large library's rows (see the walk's lists).
  Fingerprints() { entries_.reserve(std::size_t{1} << 17); }

  void add(std::string_view rel_path, std::int64_t size, std::int64_t modified_ns) {
    char* at = keys_.allocate(rel_path.size());
    std::copy(rel_path.begin(), rel_path.end(), at);
    entries_.push_back({std::string_view(at, rel_path.size()), size, modified_ns});
  }
  // Builds the table once every row is in.
  void seal() {
    std::size_t slots = 16;
    while (slots < 2 * entries_.size()) slots *= 2;
    mask_ = slots - 1;
    slots_.assign(slots, kEmpty);
    std::string lowered;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      lowered.assign(entries_[i].rel_path);
      for (char& c : lowered) c = lower_ascii(c);
      std::size_t at = hash(lowered) & mask_;
      while (slots_[at] != kEmpty) at = (at + 1) & mask_;
      slots_[at] = i;
    }
  }
  bool empty() const { return entries_.empty(); }
  // Whether a row under the key (already in ASCII lower case) has these
  // facts. Every row under the key counts as met by a walked file.
  bool current(std::string_view lowered, std::int64_t size, std::int64_t modified_ns) {
    if (entries_.empty()) return false;
    bool found = false;
    for (std::size_t at = hash(lowered) & mask_; slots_[at] != kEmpty; at = (at + 1) & mask_) {
      Entry& e = entries_[slots_[at]];
      if (!same_key(e.rel_path, lowered)) continue;
      e.met = true;
      found = found || (e.size == size && e.modified_ns == modified_ns);
    }
    return found;
  }
  std::size_t met_count() const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.met; }));
  }
  // The stored relative paths no walked file met, as stored.
  std::vector<std::string_view> unmet() const {
    std::vector<std::string_view> paths;
    for (const Entry& e : entries_)
      if (!e.met) paths.push_back(e.rel_path);
    return paths;
  }

 private:
  struct Entry {
    std::string_view rel_path;  // as stored; keyed in ASCII lower case
    std::int64_t size, modified_ns;
    bool met = false;
  };
  static constexpr std::uint32_t kEmpty = 0xffffffff;
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  static bool same_key(std::string_view stored, std::string_view lowered) {
    if (stored.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (lower_ascii(stored[i]) != lowered[i]) return false;
    return true;
  }

  StableText keys_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

Fingerprints stored_fingerprints(db::Connection& conn, const std::string& root_key) {
  Fingerprints prints;
  auto stmt = conn.prepare_cached(
      // Nearly every row belongs to the one library: a plain scan reads the
      // table once, where the root index would look up each row apart.
      "SELECT rel_path, file_size, modified_ns FROM note_index_state NOT INDEXED "
      "WHERE root_path = ?1 AND index_version = ?2");
  stmt->bind(1, root_key);
  stmt->bind(2, db::queries::kIndexVersion);
  while (stmt->executeStep()) {
    const auto& rel = stmt->getColumn(0);
    prints.add(std::string_view(static_cast<const char*>(rel.getBlob()), static_cast<std::size_t>(rel.getBytes())),
               stmt->getColumn(1).getInt64(), stmt->getColumn(2).getInt64());
  }
  prints.seal();
  return prints;
}

// While it lives, the connection reads the file through the page cache
// rather than its mapping; the mapping's size before comes back after.
class UnmappedReads {
 public:
  explicit UnmappedReads(db::Connection& conn) : conn_(conn) {
    before_ = conn_.sqlite().execAndGet("PRAGMA mmap_size").getInt64();
    if (before_ != 0) conn_.execute_batch("PRAGMA mmap_size=0;");
  }
  ~UnmappedReads() {
    if (before_ == 0) return;
    try {
      conn_.execute_batch("PRAGMA mmap_size=" + std::to_string(before_) + ";");
    } catch (const std::exception& e) {
      // The verb's reads go through the page cache: slower, never wrong.
      log::get("quillora_lib::handover::note_ops")->warn("Mapping the database again failed: {}", e.what());
    }
  }
  UnmappedReads(const UnmappedReads&) = delete;
  UnmappedReads& operator=(const UnmappedReads&) = delete;

 private:
  db::Connection& conn_;
  std::int64_t before_ = 0;
};

// The rows whose stored path starts with the root key and "/", by path
// relative to the root, from the path index alone: read while the folder is
// walked.
struct RowsUnderRoot {
  std::string prefix;
  StableText text;
  std::unordered_map<std::string_view, std::int64_t> rowid_of;
};

RowsUnderRoot rows_under_root(db::Connection& conn, const std::string& root_key) {
  RowsUnderRoot rows{root_key + "/", {}, {}};
  std::string past = rows.prefix;
  past.back() = '/' + 1;  // the first text after every path under the prefix
  // The index pages lie scattered through the file: read through a mapping,
  // each would bring the pages around it into the process as well.
  const UnmappedReads unmapped(conn);
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "SELECT rowid, file_path FROM notes INDEXED BY idx_notes_file_path WHERE file_path >= ?1 AND file_path < ?2");
    stmt->bind(1, rows.prefix);
    stmt->bind(2, past);
    while (stmt->executeStep()) {
      const auto& column = stmt->getColumn(1);
      const std::string_view path(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
      rows.rowid_of.emplace(rows.text.add(path.substr(rows.prefix.size())), stmt->getColumn(0).getInt64());
    }
  });
  return rows;
}

// Of those rows, the active notes whose file the walk did not meet and that
// is gone from the disk: (id, path relative to the root).
std::vector<std::pair<std::string, std::string>> gone_notes(db::Connection& conn, RowsUnderRoot& rows,
                                                            const WalkedFiles& walked) {
  for (const WalkedFile file : walked) {
    if (rows.rowid_of.empty()) break;
    if (text::is_valid_utf8(file.rel_path)) {
      rows.rowid_of.erase(file.rel_path);
    } else {
      rows.rowid_of.erase(text::lossy_utf8(file.rel_path));  // as its row holds it
    }
  }
  std::vector<std::pair<std::string, std::string>> gone;
  if (rows.rowid_of.empty()) return gone;
  db::translate_errors([&] {
    auto active = conn.prepare_cached("SELECT id FROM notes WHERE rowid = ?1 AND is_trashed = FALSE");
    for (const auto& [rel, rowid] : rows.rowid_of) {
      active->bind(1, rowid);
      const bool is_active = active->executeStep();
      std::string id = is_active ? active->getColumn(0).getString() : std::string();
      active->reset();
      const std::string path = rows.prefix + std::string(rel);
      struct stat st{};
      if (is_active && ::stat(path.c_str(), &st) != 0) gone.emplace_back(std::move(id), std::string(rel));
    }
  });
  return gone;
}

// Marks the fingerprints the walked files meet (each file's path as the
// fingerprints key it); gives the files none of them holds current.
std::vector<WalkedFile> meet_fingerprints(Fingerprints& prints, const WalkedFiles& files, bool stamps) {
  std::vector<WalkedFile> changed;
  std::string key;
  for (const WalkedFile file : files) {
    // normalize_note_path, then ASCII lower case, in one reused buffer.
    key.assign(file.rel_path);
    std::replace(key.begin(), key.end(), '\\', '/');
    if (key.starts_with("//?/")) key = db::normalize_note_path(key);
    for (char& c : key) c = lower_ascii(c);
    if (!prints.current(key, stamps ? file.size : -1, stamps ? file.modified_ns : -1) && stamps) changed.push_back(file);
  }
  return changed;
}

struct GoneRows {
  std::vector<std::pair<std::string, std::string>> notes;  // (id, path relative to the root)
  std::vector<std::string_view> prints;                   // relative paths, as stored
  std::int64_t active = 0;                                 // active notes before the drop
};

// The rows of files that are gone from under the root, once the walked files
// have met the fingerprints. A fingerprint no file met names a gone file and
// its row. Rows without a fingerprint of their own are looked for only when
// the active notes outnumber the fingerprints met (then every row under the
// root is checked).
GoneRows find_gone_rows(db::Connection& conn, const fs::path& root, const std::string& root_key,
                        const Fingerprints& prints, const WalkedFiles& walked) {
  GoneRows gone;
  const std::string prefix = root_key + "/";
  db::translate_errors([&] {
    auto row_of = conn.prepare_cached("SELECT id FROM notes WHERE file_path = ?1 AND is_trashed = FALSE");
    for (std::string_view rel : prints.unmet()) {
      struct stat st{};
      if (::lstat((root / fs::path(rel)).c_str(), &st) == 0) continue;
      gone.prints.push_back(rel);
      row_of->bind(1, prefix + std::string(rel));
      if (row_of->executeStep()) gone.notes.emplace_back(row_of->getColumn(0).getString(), std::string(rel));
      row_of->reset();
    }
    const UnmappedReads unmapped(conn);  // the count's pages lie scattered through the file
    auto count = conn.prepare_cached("SELECT COUNT(*) FROM notes WHERE is_trashed = FALSE");
    count->executeStep();
    gone.active = count->getColumn(0).getInt64();
    count->reset();
  });
  if (gone.active - static_cast<std::int64_t>(gone.notes.size()) <= static_cast<std::int64_t>(prints.met_count()))
    return gone;
  RowsUnderRoot rows = rows_under_root(conn, root_key);
  std::unordered_set<std::string> known;
  for (const auto& note : gone.notes) known.insert(note.first);
  for (auto& note : gone_notes(conn, rows, walked))
    if (known.insert(note.first).second) gone.notes.push_back(std::move(note));
  return gone;
}

// Drops the rows of the gone notes and the fingerprints of files that are
// gone, in one transaction; false when there was nothing to drop.
bool drop_gone_rows(db::Connection& conn, const std::string& root_key,
                    const std::vector<std::pair<std::string, std::string>>& notes,
                    const std::vector<std::string_view>& prints) {
  if (notes.empty() && prints.empty()) return false;
  db::Transaction tx(conn);
  db::translate_errors([&] {
    // Exact: a file whose name differs only in case keeps its fingerprint.
    auto forget = conn.prepare_cached("DELETE FROM note_index_state WHERE root_path = ?1 AND rel_path = ?2");
    const auto forget_print = [&](std::string_view rel) {
      forget->bind(1, root_key);
      forget->bind(2, std::string(rel));
      forget->exec();
      forget->reset();
    };
    for (const auto& [id, rel] : notes) {
      db::queries::delete_note_rows(conn, id);
      forget_print(rel);
    }
    for (std::string_view rel : prints) forget_print(rel);
  });
  tx.commit();
  return true;
}

// Calls step(i) for every i below count, kIndexBatch of them to a transaction.
void in_batches(db::Connection& conn, std::size_t count, const std::function<void(std::size_t)>& step) {
  for (std::size_t start = 0; start < count; start += kIndexBatch) {
    db::Transaction tx(conn);
    db::translate_errors([&] {
      for (std::size_t i = start; i < std::min(count, start + kIndexBatch); ++i) step(i);
    });
    tx.commit();
  }
}

// A folder without fingerprints in a database without notes is indexed in
// one transaction; false when that path did not apply.
bool first_index_of_folder(db::Connection& conn, const fs::path& root, const std::string& root_key,
                           const WalkedFiles& walked) {
  StableText texts;  // what the files' views point into
  std::vector<index::FirstIndexFile> files;
  files.reserve(walked.size());
  for (const WalkedFile file : walked) {
    const fs::path path = file.path_in(root);
    auto key = db::queries::index_state_key(root, path);
    if (!key) continue;
    files.push_back({texts.add(path_text(path)), texts.add(key->second), {file.size, file.modified_ns}});
  }
  const std::atomic<bool> never{false};
  return index::first_index(index::database_file(conn), root_key, files, never, {}).has_value();
}

}  // namespace

FolderCounts count_folder_notes(db::Connection& conn, const fs::path& folder) {
  const fs::path root = absolute_notes_dir(folder);
  // The folder's names are read while the fingerprints are.
  WalkedFiles names;
  std::exception_ptr walk_failure;
  std::jthread walker([&] {
    try {
      if (platform::Fd top = platform::open_folder(root); top.ok())
        names = FolderWalk(std::make_shared<OpenFolder>(std::move(top), "", 1), WalkFacts::names, false).run();
    } catch (...) {
      walk_failure = std::current_exception();
    }
  });
  const auto key = db::queries::index_state_key(root, root / "x.md");
  std::optional<Fingerprints> prints;
  if (key) {
    // Read once, page by page, and not kept in the process as mapped pages.
    const UnmappedReads unmapped(conn);
    prints.emplace(db::translate_errors([&] { return stored_fingerprints(conn, key->first); }));
  }
  walker.join();
  if (walk_failure) std::rethrow_exception(walk_failure);
  if (!key) {
    SQLite::Statement stmt(conn.sqlite(), "SELECT COUNT(*) FROM notes WHERE is_trashed = FALSE");
    const std::int64_t active = db::translate_errors([&] { stmt.executeStep(); return stmt.getColumn(0).getInt64(); });
    return FolderCounts{names.size(), active};
  }
  meet_fingerprints(*prints, names, false);
  const GoneRows gone = find_gone_rows(conn, root, key->first, *prints, names);
  return FolderCounts{names.size(), gone.active - static_cast<std::int64_t>(gone.notes.size())};
}

bool index_notes_folder(const fs::path& folder, const FolderPassRead& meanwhile) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const fs::path root = absolute_notes_dir(folder);
  // The folder is walked while the database opens and its stored fingerprints
  // are read. Only the files to index are put in path order.
  WalkedFiles files;
  std::exception_ptr walk_failure;
  std::jthread walker([&] {
    try {
      files = list_markdown_files(root, false);
    } catch (...) {
      walk_failure = std::current_exception();
    }
  });
  try {
    auto conn = open_cli_database();
    auto root_key = db::queries::index_state_key(root, root / "x.md");
    if (!root_key) return false;
    auto prints = db::translate_errors([&] { return stored_fingerprints(*conn, root_key->first); });
    // The verb's read runs on the database as the walk found it; any failure
    // of it is the verb's to meet when it reads again.
    bool read_done = false;
    if (meanwhile) {
      try {
        meanwhile(*conn);
        read_done = true;
      } catch (const std::exception& e) {
        log::get("quillora_lib::handover::note_ops")->debug("The read beside the walk failed; it runs again: {}", e.what());
      }
    }
    walker.join();
    if (walk_failure) std::rethrow_exception(walk_failure);

    if (prints.empty()) {
      sort_by_path(files.files);
      if (first_index_of_folder(*conn, root, root_key->first, files)) return false;
    }

    std::vector<WalkedFile> changed = meet_fingerprints(prints, files, true);
    // Rows of files deleted or moved outside the program go before the
    // changed files are indexed: no link resolves to them, no verb finds them.
    const bool dropped = db::translate_errors([&] {
      const GoneRows gone = find_gone_rows(*conn, root, root_key->first, prints, files);
      return drop_gone_rows(*conn, root_key->first, gone.notes, gone.prints);
    });
    if (dropped) read_done = false;
    if (changed.empty()) return read_done;
    // The pass touches pages all over the file; mapped, each would stay in
    // the process (1,000 notes at 88,000 took it past 400 MiB).
    db::set_file_mapping(*conn, false);
    sort_by_path(changed);
    std::vector<fs::path> stale;
    stale.reserve(changed.size());
    for (const WalkedFile file : changed) stale.push_back(file.path_in(root));

    // Rows first, links after: a link to a note met later in the same pass
    // resolves as well as one to a note indexed before. A file's fingerprint
    // is recorded with its links, and only when the file still has the
    // stamps the walk saw: a pass that stops before it, or a file changed
    // meanwhile, leaves the file to be indexed again.
    struct Linked {
      std::string id;
      std::vector<std::string> links;
      std::string hash;  // of the text read
      const fs::path* path;
      WalkedFile file;
    };
    std::vector<Linked> linked;
    in_batches(*conn, stale.size(), [&](std::size_t i) {
      try {
        const std::string content = read_note_text(stale[i]);
        std::string id = note_index::write_note_row(*conn, FileNote(stale[i]).of(content));
        linked.push_back({std::move(id), note_text::extract_wiki_links(content), hash::sha256_hex(content), &stale[i], changed[i]});
      } catch (const db::DbError& e) {
        if (db::is_busy(e)) throw;
        log::get("quillora_lib::handover::note_ops")->warn("Indexing {} failed: {}", path_text(stale[i]), e.what());
      } catch (const std::exception& e) {
        // A file that cannot be read is passed over, as a file not there.
        log::get("quillora_lib::handover::note_ops")->info("Reading {} failed: {}", path_text(stale[i]), e.what());
      }
    });
    in_batches(*conn, linked.size(), [&](std::size_t i) {
      const Linked& l = linked[i];
      note_index::write_note_links(*conn, l.id, l.links);
      struct stat st{};
      if (::lstat(l.path->c_str(), &st) == 0 && st.st_size == l.file.size && modified_ns_of(st) == l.file.modified_ns)
        note_index::record_note_fingerprint_hash(*conn, {root, *l.path}, l.hash);
    });
    return false;
  } catch (const db::DbError& e) {
    // A database held by another program past the busy time-out is reported:
    // the lookup after an unfinished pass would answer "not found".
    if (db::is_busy(e)) throw;
    log::get("quillora_lib::handover::note_ops")->warn("The notes folder pass stopped: {}", e.what());
  } catch (const std::exception& e) {
    // The pass reports nothing else; the verb that follows meets any lasting failure.
    log::get("quillora_lib::handover::note_ops")->warn("The notes folder pass stopped: {}", e.what());
  }
  return false;
}

}  // namespace quillora::handover
