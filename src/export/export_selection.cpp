/*
 * Gathers the notes and attachments of an export and copies them into a snapshot folder under
 * their library paths. collect_export_notes fills a set of notes from walk_library or
 * choose_notes, then reads each note and resolves its references to attachments. Copying starts
 * only when all notes are read and all references judged, so a refusal up to then creates nothing.
 * The sets hold canonical paths, so a file reached twice is copied once. Missing attachments and
 * online links become warnings; other failures throw Error and end the export, and files copied by
 * then stay in the snapshot.
 */
#include "export/export_selection.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include "access/path_policy.h"
#include "export/notes_archive.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/note_repository_resources.h"
#include "library/own_names.h"

namespace quillora::exports::export_selection {

namespace fs = std::filesystem;
using notes_archive::export_relative_path;
using notes_archive::io_error_text;
using notes_archive::is_plain_library_path;

namespace {

// Three groups, of which one takes part in a match: a Markdown target in angle brackets, a bare
// Markdown target, or a quoted attribute value. The bare form ends at the first ")", so a path
// containing one is read whole only in angle brackets.
constexpr std::string_view kReferencePattern =
    R"((?i)(?:\]\(\s*(?:<([^>\r\n]+)>|([^\r\n)]*))\s*\)|(?:src|href|data-src|data-sidecar)\s*=\s*["']([^"']+)["']))";

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

fs::path canonical_or_io(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) fail(io_error_text(ec));
  return canonical;
}

// Compares whole segments, the last included, so a folder whose name merely contains kAssets does
// not count.
bool has_assets_segment(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    if (rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == own_names::kAssets)
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_md_extension(const fs::path& path) {
  const std::string ext = path.extension().native();
  return ext.size() == 3 && text::ascii_lower(ext) == ".md";
}

// stat follows links, but the callers pass canonical paths, which have none left. Folders and
// special files are refused.
bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hidden_or_program(const fs::path& name) {
  return own_names::is_hidden_or_own(name.native());
}

void walk_library(const fs::path& root, std::set<fs::path>& notes, std::set<fs::path>& attachments) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) fail(std::string(kWalkFailedPrefix) + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) fail(std::string(kWalkFailedPrefix) + ec.message());
    if (hidden_or_program(it->path().filename())) {
      // Without this the walk would still enter a hidden folder and take files whose own names are
      // not hidden.
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status(ec).type();
    if (ec) fail(std::string(kWalkFailedPrefix) + ec.message());
    // symlink_status does not follow links, so linked files are left out, and
    // directory_options::none keeps the walk out of linked folders.
    if (type == fs::file_type::directory || type == fs::file_type::symlink) continue;
    const fs::path file = canonical_or_io(it->path());
    const std::string rel = export_relative_path(file, root);
    if (has_assets_segment(rel)) {
      attachments.insert(file);
    } else if (text::ascii_lower(file.extension().native()) == ".md") {
      notes.insert(file);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error is seen only here. Without it a partial walk would pass as complete.
  if (ec) fail(std::string(kWalkFailedPrefix) + ec.message());
}

void choose_notes(const fs::path& root, const std::vector<std::string>& paths, std::set<fs::path>& notes) {
  for (const auto& text : paths) {
    std::error_code ec;
    // Links are resolved first, so the checks below apply to the file that would be copied, not to
    // the name given. One bad path refuses the whole choice.
    const fs::path file = fs::canonical(fs::path(text), ec);
    if (ec) fail(kChosenGone);
    const std::string rel = export_relative_path(file, root);
    if (!is_plain_library_path(rel) || !is_md_extension(file) || has_assets_segment(rel) || !names_regular_file(file))
      fail(kNotPlainNote);
    notes.insert(file);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string read_note_text(const fs::path& note) {
  std::error_code ec;
  std::string bytes;
  FILE* f = std::fopen(note.c_str(), "rb");
  if (!f) fail(std::string(kReadNotePrefix) + io_error_text({errno, std::generic_category()}));
  char buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool bad = std::ferror(f);
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (bad) fail(std::string(kReadNotePrefix) + io_error_text({err, std::generic_category()}));
  if (!text::is_valid_utf8(bytes))
    fail(std::string(kReadNotePrefix) + io_error_text(std::make_error_code(std::errc::illegal_byte_sequence)));
  return bytes;
}

}  // namespace

std::string decode_local_reference(std::string_view candidate) {
  // Cut before any decoding, so that an encoded "%23" stays part of the name: "a%23b.png#top"
  // becomes "a#b.png".
  candidate = candidate.substr(0, candidate.find_first_of("?#"));
  std::string unescaped;
  for (std::size_t i = 0; i < candidate.size();) {
    if (candidate.substr(i).starts_with("&amp;")) {
      unescaped += '&';
      i += 5;
    } else {
      unescaped += candidate[i++];
    }
  }
  std::string decoded;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    // A "%" without two hex digits behind it stays as it is, so "50%.png" is unchanged. "%20"
    // gives 2 * 16 + 0 = 32, a space.
    if (unescaped[i] == '%' && i + 2 < unescaped.size() && hex_value(unescaped[i + 1]) >= 0 &&
        hex_value(unescaped[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(unescaped[i + 1]) * 16 + hex_value(unescaped[i + 2]));
      i += 2;
    } else {
      decoded += unescaped[i];
    }
  }
  // Checked after decoding, since escapes can produce any byte. The backslashes come last, so an
  // encoded "%5C" turns into "/" too.
  if (!text::is_valid_utf8(decoded)) fail(kBadAttachmentEncoding);
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  return decoded;
}

std::vector<std::string> reference_candidates(std::string_view text) {
  static const regex::Regex pattern(kReferencePattern);
  // Both sources may report the same reference; repeats stay in the list and are absorbed by the
  // caller's sets.
  std::vector<std::string> out = note_repository::collect_resource_refs(text);
  for (const auto& m : pattern.find_all(text)) {
    std::string_view c;
    for (std::size_t g = 1; g <= 3; ++g) {
      if (m.matched(g)) {
        c = m.group(g);
        break;
      }
    }
    // The bare form also captures a title: from assets/a.png "Plan" only assets/a.png is kept.
    if (const std::size_t title = c.find(" \""); title != std::string_view::npos) c = c.substr(0, title);
    out.push_back(text::trim_white_space(c));
  }
  return out;
}

Collection collect_export_notes(const std::string& root_text, const std::optional<std::vector<std::string>>& paths,
                                const fs::path& snapshot) {
  const fs::path root = canonical_or_io(fs::path(root_text));
  std::set<fs::path> notes, attachments;
  std::set<std::string> warnings;
  if (paths) {
    choose_notes(root, *paths, notes);
  } else {
    walk_library(root, notes, attachments);
  }
  if (notes.empty()) fail(kNothingToExport);

  for (const fs::path& note : notes) {
    const std::string note_text = read_note_text(note);
    const fs::path folder = note.has_parent_path() ? note.parent_path() : root;
    for (const std::string& candidate : reference_candidates(note_text)) {
      if (candidate.starts_with("data:")) continue;
      if (candidate.find("://") != std::string::npos || candidate.starts_with("//")) {
        // The warning is one fixed text, so the set holds it once however many links there are.
        // Addresses that meet neither condition are passed over silently.
        if (candidate.starts_with("http") || candidate.find("assets/") != std::string::npos)
          warnings.insert(std::string(kOnlineLinkWarning));
        continue;
      }
      const std::string attachment = decode_local_reference(candidate);
      // References outside an assets folder, such as links to other notes, are ignored without a
      // warning.
      if (!has_assets_segment(attachment)) continue;
      std::error_code ec;
      // Relative to the note's own folder. canonical also resolves ".." and links, so the checks
      // below see where the file really lies.
      const fs::path resolved = fs::canonical(folder / attachment, ec);
      if (ec) {
        warnings.insert(std::string(kMissingAttachmentPrefix) + export_relative_path(note, root) + " → " +
                        attachment);
        continue;
      }
      const std::string rel = export_relative_path(resolved, root);
      if (!is_plain_library_path(rel) || !has_assets_segment(rel) || !names_regular_file(resolved))
        fail(kAttachmentNotExportable);
      attachments.insert(resolved);
    }
  }
  // Counted after duplicates have merged, and only for a given choice; an export of the whole
  // library is not held to this limit.
  if (paths && notes.size() > kMaxChosenNotes) fail(kTooManyNotes);

  std::error_code ec;
  fs::create_directories(snapshot, ec);
  if (ec) fail(io_error_text(ec));
  // Shared by both copy_all calls, so the limit covers notes and attachments together.
  std::uint64_t total = 0;
  const auto copy_all = [&](const std::set<fs::path>& files) {
    for (const fs::path& file : files) {
      std::error_code size_ec;
      const std::uint64_t size = fs::file_size(file, size_ec);
      if (size_ec) fail(io_error_text(size_ec));
      // Clamps instead of wrapping, since a wrapped sum would be small and slip under the limit.
      // The check comes before the copy, so the file that crosses the limit is not written.
      total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + size;
      if (total > kMaxExportBytes) fail(kTooLarge);
      const fs::path target = snapshot / export_relative_path(file, root);
      std::error_code dir_ec;
      fs::create_directories(target.parent_path(), dir_ec);
      if (dir_ec) fail(io_error_text(dir_ec));
      std::error_code copy_ec;
      // With copy_options::none an existing target is an error, so nothing in the snapshot is
      // overwritten. The two sets cannot collide: notes never have an assets segment, attachments
      // must have one.
      fs::copy_file(file, target, fs::copy_options::none, copy_ec);
      if (copy_ec) fail(std::string(kCopyFailedPrefix) + io_error_text(copy_ec));
    }
  };
  copy_all(notes);
  copy_all(attachments);
  return {notes.size(), attachments.size(), {warnings.begin(), warnings.end()}};
}

}  // namespace quillora::exports::export_selection
