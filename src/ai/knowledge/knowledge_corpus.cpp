/*
 * Walks a root, tests its regular files against a note rule and loads the passing ones into
 * records. each_regular_file yields paths, passing_note_file builds the path texts and applies the
 * rule, and walk_notes joins the two. load_knowledge_corpus then reads each note once and derives
 * title, plain text, links and character count. A root whose status cannot be read yields no
 * notes, and a note that cannot be read yields empty text; only read_regular_file can hand back a
 * reason.
 */
#include "ai/knowledge/knowledge_corpus.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ai/knowledge/query_terms.h"
#include "core/markdown_line.h"
#include "core/text.h"
#include "index/library_walk.h"
#include "library/own_names.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace quillora::ai::knowledge {
namespace {

namespace fs = std::filesystem;

constexpr own_names::Kinds kTrash{own_names::Kind::trash};

// The knowledge rule looks at the full path, so a root that itself lies below a trash folder
// yields nothing; the other two look only below the root. "A.MD" passes the embedding rule alone.
// A file named just ".md" passes none, since the filesystem library gives such a name no
// extension.
bool passes(const NoteFile& f, NoteRule rule) {
  const std::string ext = f.path.extension().string();
  switch (rule) {
    case NoteRule::knowledge:
      return ext == ".md" && !own_names::any_segment_is(f.path_text, kTrash, /*folders_only=*/true);
    case NoteRule::embedding:
      return text::is_valid_utf8(ext) && text::ascii_iequals(ext, ".md") &&
             !own_names::any_segment_is(f.relative_text, kTrash);
    case NoteRule::snapshot:
      return text::is_valid_utf8(ext) && ext == ".md" && !own_names::any_segment_is(f.relative_text, kTrash);
  }
  return false;
}

// For root "/n" and path "/n/a/b.md" the relative text is "a/b.md". lexically_relative gives an
// empty path when it cannot relate the two, as with one absolute and one relative path, and the
// full path then stands in.
NoteFile note_file(const fs::path& root, const fs::path& path) {
  NoteFile f;
  f.path = path;
  f.path_text = text::lossy_utf8(path.string());
  if (path != root) {
    const fs::path rel = path.lexically_relative(root);
    f.relative_text = text::lossy_utf8(rel.empty() ? path.string() : rel.string());
  }
  return f;
}

}  // namespace

void each_regular_file(const fs::path& root, const std::function<void(fs::path&&)>& visit) {
  std::error_code ec;
  // status follows links, so a root that is a link is judged by its target.
  const auto root_status = fs::status(root, ec);
  if (ec) return;
  if (root_status.type() == fs::file_type::regular) {
    visit(fs::path(root));
    return;
  }
  if (root_status.type() != fs::file_type::directory) return;
  index::LibraryWalk walk(root, index::WalkFilter::none);
  while (auto item = walk.next()) {
    auto* entry = std::get_if<index::WalkEntry>(&*item);
    // The walk's own file type: a regular file, links not followed.
    if (!entry || entry->depth == 0 || !entry->is_regular) continue;
    visit(std::move(entry->path));
  }
}

std::optional<NoteFile> passing_note_file(const fs::path& root, const fs::path& path, NoteRule rule) {
  NoteFile f = note_file(root, path);
  if (!passes(f, rule)) return std::nullopt;
  return f;
}

void walk_notes(const fs::path& root, NoteRule rule, const std::function<void(NoteFile&&)>& visit) {
  each_regular_file(root, [&](fs::path&& path) {
    if (auto f = passing_note_file(root, path, rule)) visit(std::move(*f));
  });
}

std::vector<NoteFile> walk_knowledge_notes(const fs::path& root) {
  std::vector<NoteFile> out;
  walk_notes(root, NoteRule::knowledge, [&](NoteFile&& f) { out.push_back(std::move(f)); });
  return out;
}

std::optional<std::string> read_regular_file(const fs::path& path, std::string* error) {
  auto fail = [&](int err) -> std::optional<std::string> {
    if (error) *error = std::strerror(err);
    return std::nullopt;
  };
  // O_NOFOLLOW refuses a link only in the last component; links among the parent folders are still
  // followed. The type is tested on the open descriptor, not on the path, so the object tested is
  // the one read.
  const platform::Fd fd = platform::open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  auto bytes = platform::read_to_end(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return fail(bytes.error());
  return std::move(*bytes);
}

std::string read_note_text(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

std::string note_title(const fs::path& path) { return text::lossy_utf8(path.stem().string()); }

// A status error counts as absence, so a path that cannot be examined reads as missing.
bool path_exists(const std::string& dir_path) {
  std::error_code ec;
  const auto st = fs::status(fs::path(dir_path), ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::string plain_text_of(std::string_view content) {
  std::string out;
  for (auto line : split_lines(content)) {
    std::string clean = markdown_line::strip_markdown_line(line);
    if (clean.empty()) continue;
    // The separator goes in only after earlier text, so dropped lines leave no doubled or leading
    // separator.
    if (!out.empty()) out += ' ';
    out += clean;
  }
  return out;
}

// Counts code points, not bytes: "笔记 a" gives 3.
std::size_t non_white_space_count(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : text::to_u32(s))
    if (!text::is_white_space(c)) ++n;
  return n;
}

std::vector<CorpusNote> load_knowledge_corpus(const fs::path& root) {
  std::vector<CorpusNote> notes;
  walk_notes(root, NoteRule::knowledge, [&](NoteFile&& f) {
    CorpusNote n;
    n.title = note_title(f.path);
    // Only the two texts are moved out of f; f.path stays intact for the read below.
    n.path = std::move(f.path_text);
    n.relative_path = std::move(f.relative_text);
    // A note that cannot be read stays in the corpus with empty content, so it still counts in
    // totals and averages.
    n.content = read_note_text(f.path);
    n.plain_text = plain_text_of(n.content);
    n.links = extract_wiki_links(n.content);
    n.char_count = non_white_space_count(n.plain_text);
    notes.push_back(std::move(n));
  });
  return notes;
}

}  // namespace quillora::ai::knowledge
