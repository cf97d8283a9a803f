/*
 * Creates, extends and indexes Markdown notes, as files on disk and as rows in the database.
 * Writing builds the whole text in memory and passes it to note_repository::save_note; indexing
 * goes from a file's text to its row, its backlinks and its recorded index state. The folder pass
 * compares size and modification time with that state and reads just the files that differ.
 * Connections come from open_cli_database, which shares one per thread while a CliDatabaseScope
 * lives and opens a new one for each call otherwise.
 */
#include "cli/note_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "cli/app_data.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/note_paths.h"
#include "db/queries.h"
#include "library/note_repository.h"
#include "library/portable_names.h"
#include "platform/dirs.h"

namespace quillora::cli {

namespace fs = std::filesystem;

namespace {

// Run on each newly opened connection. The insert forces a real write, so a read-only database
// fails at once rather than halfway through a verb; the delete leaves the table empty for the next
// run.
constexpr std::string_view kWriteProbe =
    "CREATE TABLE IF NOT EXISTS cli_write_probe (id INTEGER PRIMARY KEY);"
    "INSERT INTO cli_write_probe DEFAULT VALUES;"
    "DELETE FROM cli_write_probe;";

constexpr std::array<std::string_view, 6> kInternalFolders = {
    ".trash", "assets", "_quillora_library", "_quillora_sync_v3", "_quillora_sync_v4",
    ".quillora-sync-backup"};

// Changed files are indexed in transactions of this many files.
constexpr std::size_t kIndexBatch = 256;

std::string read_note_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(error_text::io_errno(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw Error(error_text::io_errno(EIO));
  std::string text = buffer.str();
  if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

void ensure_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(error_text::io(ec));
}

// Upserts the row, reads its id back and replaces its backlinks.
NoteRef index_text(db::Connection& conn, const fs::path& path, const std::string& content) {
  const std::string title = note_repository::note_title_from_path(path);
  const std::string given = path_text(path);
  const std::string fresh_id = uuid::new_v4();
  db::queries::upsert_note(conn, fresh_id, title, content, given);
  // The row for this path may already carry another id, and backlinks stored under fresh_id would
  // then belong to no note. fresh_id serves only when the lookup finds nothing.
  std::string id = db::queries::note_id_by_path(conn, note_repository::normalize_note_path(given))
                       .value_or(fresh_id);
  db::queries::update_backlinks(conn, id, db::extract_wiki_links(content));
  return {id, title, given};
}

// A file counts as unchanged when both values equal those of one stored pair; its text is not read
// for that decision.
struct Fingerprint {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
};

// Stored fingerprints of the current index version under one root, keyed by
// the relative path in ASCII lower case (the currency rule of the index), so
// one key may hold the rows of several files.
using FingerprintMap = std::unordered_multimap<std::string, Fingerprint>;

FingerprintMap stored_fingerprints(db::Connection& conn, const std::string& root_key) {
  FingerprintMap prints;
  auto stmt = conn.prepare_cached(
      "SELECT rel_path, file_size, modified_ns FROM note_index_state "
      "WHERE root_path = ?1 AND index_version = ?2");
  stmt->bind(1, root_key);
  stmt->bind(2, db::queries::kIndexVersion);
  while (stmt->executeStep()) {
    prints.emplace(text::ascii_lower(stmt->getColumn(0).getString()),
                   Fingerprint{stmt->getColumn(1).getInt64(), stmt->getColumn(2).getInt64()});
  }
  return prints;
}

struct ScopedConnection {
  bool active = false;
  fs::path db_path;
  std::shared_ptr<db::Connection> conn;
};

// There is one slot per thread, so it holds the state of a single scope: the end of any scope on
// the thread ends the sharing.
thread_local ScopedConnection scoped;

std::int64_t modified_ns_of(const struct stat& st) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return 0;
  // The limit is divided instead of multiplying the seconds, because that product could overflow.
  // With nsec 0 the largest sec that passes is 9223372036; anything later becomes kMax.
  if (sec > (kMax - nsec) / 1'000'000'000) return kMax;
  return sec * 1'000'000'000 + nsec;
}

// Walks the open folder fd (taken over and closed here); level is the depth
// of its entries below the walk's start, counted from 1.
void walk_folder(int dir_fd, const fs::path& dir, std::string& rel, int level,
                 const std::function<void(const MarkdownFile&)>& visit) {
  DIR* stream = ::fdopendir(dir_fd);
  if (stream == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat st{};
    bool have_stat = false;
    if (type == DT_UNKNOWN || type == DT_REG) {
      // A regular file without the ending is dropped before the stat call. DT_UNKNOWN has to go on
      // to fstatat, since some file systems do not report a type.
      if (type == DT_REG && !name.ends_with(".md")) continue;
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      // DT_LNK stands here for whatever is neither a folder nor a regular file; such entries are
      // neither entered nor visited.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // The whole recursion shares one rel string, so the length is kept to take this entry's name
    // off again. Inside "a", the file "b.md" makes it "a/b.md" for the visit, then "a" once more.
    const std::size_t mark = rel.size();
    if (!rel.empty()) rel += '/';
    rel += name;
    if (type == DT_DIR) {
      if (!is_internal_folder(name) && level < kMaxWalkDepth) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a symbolic link after its
        // entry was read, so the walk does not leave the tree.
        const int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk_folder(child, dir / name, rel, level + 1, visit);
      }
    } else if (type == DT_REG && have_stat && name.size() > 3 && name.ends_with(".md")) {
      const fs::path path = dir / name;
      visit(MarkdownFile{path, rel, static_cast<std::int64_t>(st.st_size), modified_ns_of(st)});
    }
    rel.resize(mark);
  }
  ::closedir(stream);
}

}  // namespace

CliDatabaseScope::CliDatabaseScope() { scoped = ScopedConnection{true, {}, nullptr}; }

CliDatabaseScope::~CliDatabaseScope() { scoped = ScopedConnection{}; }

std::shared_ptr<db::Connection> open_cli_database() {
  const fs::path data = app_data_dir();
  platform::dirs::ensure_private_dir(data);
  const fs::path db_path = data / kDatabaseFile;
  if (scoped.active && scoped.conn && scoped.db_path == db_path) return scoped.conn;
  std::shared_ptr<db::Connection> conn = db::open(db_path);
  try {
    conn->execute_batch(std::string(kWriteProbe));
  } catch (const std::exception&) {
    conn.reset();
    throw Error(std::string(kNotWritable) + path_text(db_path));
  }
  // Kept only after the probe has passed, so a reused connection has already shown that it can
  // write.
  if (scoped.active) scoped = ScopedConnection{true, db_path, conn};
  return conn;
}

// Replaces byte for byte, which leaves UTF-8 intact because the listed characters are ASCII. With
// "/" gone a title cannot name a subfolder: "a/b: c?" becomes "a_b_ c_".
std::string sanitize_file_stem(std::string_view title) {
  std::string stem(title);
  for (char& c : stem) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  return stem;
}

std::string new_note_text(std::string_view title, std::string_view content,
                          const std::vector<std::string>& tags) {
  std::string out = "# " + std::string(title) + "\n\n";
  if (!tags.empty()) {
    out += "tags: [";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) out += ", ";
      out += tags[i];
    }
    out += "]\n\n";
  }
  std::string body = text::trim_white_space(content);
  if (!body.empty()) out += body + "\n";
  return out;
}

// Completes an unfinished last line, then adds an empty one before the trimmed text: "a" and "a\n"
// both become "a\n\nb\n" when "b" is appended.
std::string appended_text(std::string_view existing, std::string_view text) {
  std::string out(existing);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  out += text::trim_white_space(text);
  out += '\n';
  return out;
}

fs::path create_cli_note(const fs::path& notes_dir, std::string_view title, std::string_view content,
                         const std::vector<std::string>& tags) {
  std::string stem = text::trim_white_space(sanitize_file_stem(title));
  if (stem.empty()) {
    stem = portable_names::kUntitled;
  } else {
    stem = portable_names::portable_file_name(stem, "md");
    while (stem.ends_with(".md")) stem.resize(stem.size() - 3);
  }
  std::error_code ec;
  fs::path chosen = notes_dir / (stem + ".md");
  // symlink_status looks at the entry itself, so a link whose target is gone also counts as taken.
  bool taken = fs::exists(fs::symlink_status(chosen, ec));
  // The first name carries no number, so counting starts at 2. When the names run out the note is
  // refused instead of replacing an existing file.
  for (unsigned n = 2; taken && n <= kMaxNameNumber; ++n) {
    chosen = notes_dir / portable_names::portable_file_name(stem, "md", n);
    taken = fs::exists(fs::symlink_status(chosen, ec));
  }
  if (taken) throw Error("no free file name for note: " + stem);

  ensure_folder(chosen.parent_path());
  const std::string note_text = new_note_text(title, content, tags);
  auto conn = open_cli_database();
  note_repository::save_note(*conn, chosen, note_text);
  return chosen;
}

void append_to_note_file(const fs::path& path, std::string_view text) {
  std::string existing;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      // A note that cannot be read stops the append here, before the save that would replace it
      // with the new text alone.
      existing = read_note_text(path);
    } catch (const std::exception& e) {
      throw Error("cannot read " + path_text(path) + ": " + e.what());
    }
  }
  if (!path.has_parent_path()) throw Error("file path has no parent");
  ensure_folder(path.parent_path());
  auto conn = open_cli_database();
  note_repository::save_note(*conn, path, appended_text(existing, text));
}

NoteRef index_cli_note(const fs::path& path, const std::optional<fs::path>& root) {
  const std::string content = read_note_text(path);
  auto conn = open_cli_database();
  return db::translate_errors([&] {
    NoteRef note = index_text(*conn, path, content);
    if (root) db::queries::record_index_state(*conn, *root, path, content);
    return note;
  });
}

bool is_internal_folder(std::string_view name) {
  for (auto internal : kInternalFolders) {
    if (internal == name) return true;
  }
  return false;
}

void walk_markdown_files(const fs::path& folder, const std::function<void(const MarkdownFile&)>& visit) {
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  std::string rel;
  walk_folder(top, folder, rel, 1, visit);
}

void index_notes_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const fs::path root = absolute_notes_dir(folder);
  try {
    auto conn = open_cli_database();
    // The name x.md only supplies a path inside the root; of the resulting key just the root part
    // is used.
    auto root_key = db::queries::index_state_key(root, root / "x.md");
    if (!root_key) return;
    auto prints = db::translate_errors([&] { return stored_fingerprints(*conn, root_key->first); });

    std::vector<fs::path> stale;
    walk_markdown_files(root, [&](const MarkdownFile& file) {
      auto [first, last] =
          prints.equal_range(text::ascii_lower(note_repository::normalize_note_path(file.rel_path)));
      // Paths that differ only in ASCII case share a key, so one matching pair among them is
      // enough to skip the file.
      for (auto it = first; it != last; ++it) {
        if (it->second.size == file.size && it->second.modified_ns == file.modified_ns) return;
      }
      stale.push_back(file.path);
    });

    // With 600 changed files the batches hold 256, 256 and 88. An error that leaves the batch
    // before commit rolls it back when tx is destroyed; earlier batches stay.
    for (std::size_t start = 0; start < stale.size(); start += kIndexBatch) {
      db::translate_errors([&] {
        SQLite::Transaction tx(conn->sqlite());
        for (std::size_t i = start; i < std::min(stale.size(), start + kIndexBatch); ++i) {
          try {
            const std::string content = read_note_text(stale[i]);
            index_text(*conn, stale[i], content);
            db::queries::record_index_state(*conn, root, stale[i], content);
          } catch (const std::exception&) {
            // A file that cannot be read or indexed is passed over.
          }
        }
        tx.commit();
      });
    }
  } catch (const std::exception&) {
    // The pass reports nothing; the verb that follows meets any lasting failure.
  }
}

// Resolves links and dot parts as far as the path exists, so two spellings of one folder give the
// same root. If that fails, the path is normalized by its text alone.
fs::path absolute_notes_dir(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return fs::absolute(folder, ec).lexically_normal();
  return resolved;
}

// Compares whole path components, not characters, so "/n/ab" is not inside "/n/a". The folder
// itself counts as inside.
bool is_inside_folder(const fs::path& folder, const fs::path& path) {
  const fs::path base = absolute_notes_dir(folder);
  const fs::path target = absolute_notes_dir(path);
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty()) continue;
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

}  // namespace quillora::cli
