/*
 * Turns a finished conversion into a note in the library, with a resource folder holding the
 * original document and its images. The commit step locks the library and then the database, and
 * write_converted_note does the rest: it verifies the conversion, settles name and folder,
 * reserves the note file, creates the resource folder, copies the files, rewrites the body and
 * saves the note. Two scope guards remove the reserved file and the resource folder if a later
 * step throws. Import folders created on the way stay.
 */
#include "index/converted_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <vector>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"
#include "index/document_converter_run.h"
#include "index/document_import.h"
#include "library/note_repository.h"
#include "library/portable_names.h"
#include "platform/fd.h"
#include "library/trash_resources.h"
#include "db/listings.h"

namespace quillora::document_import {

namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }
// Call this directly after the failing system call, before anything else can overwrite errno.
[[noreturn]] void fail_errno() { throw Error(error_text::io_errno(errno)); }

// Covers 0 to 31, and also DEL with the C1 range, 127 to 159.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// A dangling link counts as existing, because lstat does not follow it. Any lstat failure reads as
// absent; the mkdir that callers run later then reports the actual error.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end. That loop resumes
  // behind the inserted text: in "a&b" the match at 1 becomes "&amp;" and the search goes on at 6,
  // never seeing the new "&".
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string escaped(std::string_view raw, bool angle_brackets) {
  std::string out(raw);
  // The ampersand must go first; otherwise the "&" of a fresh "&quot;" would be escaped again to
  // "&amp;quot;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "\"", "&quot;");
  if (angle_brackets) {
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
  }
  return out;
}

// The text before the first "." (all of it without one), upper-cased.
std::string upper_head(std::string_view name) {
  return text::to_upper_full(name.substr(0, std::min(name.find('.'), name.size())));
}

bool plain_folder_segment(std::string_view segment) {
  // The leading-dot test also refuses "." and "..", and the empty test refuses "/a", "a//b" and
  // "a/".
  if (segment.empty() || segment.front() == '.' || segment.back() == ' ' || segment.back() == '.') return false;
  for (char32_t c : text::to_u32(segment)) {
    if (is_control(c)) return false;
    if (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') return false;
  }
  // Only the part before the first dot is compared, in upper case, so "assets.old" is refused just
  // like "Assets".
  const std::string head = upper_head(segment);
  return head != "ASSETS" && !portable_names::is_reserved_device_name(head);
}

void copy_file_to(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw Error(error_text::io(ec));
}

// Deletes the reserved note file unless released.
struct ReservedNote {
  fs::path path;
  bool keep = false;
  ~ReservedNote() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Removes the resource folder with its copies unless released.
struct CreatedFolder {
  fs::path path;
  bool keep = false;
  ~CreatedFolder() {
    if (!keep) remove_tree_quietly(path);
  }
};

std::string note_name_from_title(std::string_view title) {
  std::string name = text::trim_white_space(replace_forbidden_chars(title));
  const std::size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.find_first_not_of('_') == std::string::npos) fail(kTitleRequired);
  if (portable_names::is_reserved_device_name(upper_head(name))) name = "_" + name;
  return name;
}

fs::path reserve_note_file(const fs::path& folder, const std::string& name) {
  for (unsigned i = 1; i <= note_repository::kMaxNameCounter; ++i) {
    // Title "Report" tries "Report", then "Report (2)" and so on. Trailing ".md" endings are
    // stripped because portable_file_name receives the extension separately.
    std::string candidate = i == 1 ? name + ".md" : name + " (" + std::to_string(i) + ").md";
    while (candidate.ends_with(".md")) candidate.resize(candidate.size() - 3);
    const fs::path path = folder / portable_names::portable_file_name(candidate, "md");
    // O_EXCL makes checking and claiming the name one step, so an existing note is never
    // overwritten. The empty file left behind is the reservation. Only EEXIST moves on to the next
    // number; other errors end the search.
    if (platform::open_path(path, O_WRONLY | O_CREAT | O_EXCL, 0644)) return path;
    if (errno != EEXIST) fail_errno();
  }
  fail(kNoFreeName);
}

// The anchors demand that the whole tag matches: a src below the asset placeholder, then nothing
// but alt and title attributes. One further attribute, such as width, makes the match fail.
const regex::Regex& asset_image_element() {
  static const regex::Regex pattern(
      R"(^<img\s+src="quillora-document-asset/[^"<>&\s]+"(?:\s+(?:alt|title)="[^"<>&]*")*\s*/?>$)");
  return pattern;
}

db::NoteListItem save_converted_note(DocumentImportRequest& request, const fs::path& resource_dir,
                                     const std::string& link_prefix, const Conversion& conversion,
                                     const fs::path& note_path, std::string_view title, db::Connection& conn) {
  copy_file_to(request.source_copy(), resource_dir / ("original." + request.format));
  // This must precede the rewriting below: once the placeholders are replaced, image tags no
  // longer match the kept pattern and would be escaped.
  std::string body = neutralize_raw_html(conversion.markdown);
  if (note_path.filename().native().find(portable_names::kShortMarker) != std::string::npos)
    body = note_repository::ensure_title_heading(title, body);
  for (const Asset& asset : conversion.assets) {
    copy_file_to(request.working_folder / kImagesFolder / asset.name, resource_dir / asset.name);
    const std::string placeholder = std::string(kAssetPlaceholder) + asset.name;
    // Quoted src values go first. The second replacement wraps what remains in angle brackets for
    // Markdown links, so "](placeholder)" becomes "](<path>)"; run first, it would put those
    // brackets inside the attribute.
    replace_all(body, "src=\"" + placeholder + "\"",
                "src=\"" + escaped(link_prefix + "/" + asset.name, false) + "\"");
    replace_all(body, placeholder, "<" + link_prefix + "/" + asset.name + ">");
  }
  const std::string kind = request.format == "pdf" ? "pdf" : "file";
  // Added after the escaping step, which would have turned this element's "<" into "&lt;". The
  // source name is free text and therefore has quotes and angle brackets escaped.
  body += "\n\n---\n\n<div data-quillora-attachment=\"true\" data-src=\"" + link_prefix + "/original." +
          request.format + "\" data-name=\"" + escaped(request.source_name, true) + "\" data-kind=\"" + kind +
          "\" data-ext=\"" + request.format + "\"></div>\n";

  Json record = Json::object();
  record["engine"] = kImportEngine;
  record["engineVersion"] = conversion.engine_version;
  record["format"] = request.format;
  record["importedAt"] = time::rfc3339_utc(std::chrono::system_clock::now());
  record["sourceName"] = request.source_name;
  record["sourceSha256"] = request.source_sha256;
  const auto saved =
      note_repository::save_imported_note(conn, note_path, body, request.library_root, kImportMetadataKey, record);
  db::NoteListItem item;
  item.id = saved.id;
  item.title = saved.title;
  item.file_path = saved.file_path;
  item.created_at = time::rfc3339_local(std::chrono::system_clock::now());
  item.updated_at = time::rfc3339_local(std::chrono::system_clock::now());
  return item;
}

}  // namespace

std::string replace_forbidden_chars(std::string_view title) {
  // Works on code points, so each forbidden character becomes exactly one underscore and
  // multi-byte characters stay whole.
  std::u32string chars = text::to_u32(title);
  for (char32_t& c : chars) {
    if (is_control(c) || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      c = U'_';
  }
  return text::to_utf8(chars);
}

std::string neutralize_raw_html(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    const char c = markdown[i];
    if (c != '<' || i + 1 >= markdown.size()) {
      out += c;
      continue;
    }
    // The unsigned cast matters because isalpha is undefined for negative values, which UTF-8
    // bytes can give as plain char. In "a < b" the space after "<" keeps it literal, while "<b>"
    // becomes "&lt;b>".
    const unsigned char next = static_cast<unsigned char>(markdown[i + 1]);
    const bool opens_markup = std::isalpha(next) || next == '/' || next == '!' || next == '?';
    // A Markdown link destination in angle brackets: "](<...>)".
    const bool destination = i >= 2 && markdown.compare(i - 2, 2, "](") == 0;
    if (!opens_markup || destination) {
      out += c;
      continue;
    }
    // Attribute values of a kept element hold no ">", so the tag ends at the first one.
    const std::size_t close = markdown.find('>', i);
    if (close != std::string_view::npos) {
      const std::string_view tag = markdown.substr(i, close - i + 1);
      if (asset_image_element().is_match(tag)) {
        out.append(tag);
        // The loop's own increment then steps past the ">". Where a tag is not kept, only its "<"
        // is replaced and scanning goes on with the next character, so later "<" in the same
        // stretch are examined too.
        i = close;
        continue;
      }
    }
    out += "&lt;";
  }
  return out;
}

// Backslashes count as separators, so " a\b " yields the segments "a" and "b". All segments are
// checked before the first folder is created, so a bad name leaves nothing on disk.
fs::path validate_import_folder(const fs::path& library_root, std::string_view folder_text) {
  std::string folder = text::trim_white_space(folder_text);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (folder.empty() || folder.size() > kMaxFolderTextBytes) fail(kFolderRequired);
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = folder.find('/', start);
    segments.push_back(folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto& segment : segments)
    if (!plain_folder_segment(segment)) fail(kBadFolderName);
  // Each level is resolved before the next is joined to it. A link that leads out of the library
  // is thus caught before anything is created beneath its target.
  fs::path current = library_root;
  for (const auto& segment : segments) {
    const fs::path next = current / segment;
    if (!exists_no_follow(next)) {
      if (::mkdir(next.c_str(), 0755) != 0) fail_errno();
      current = path_policy::canonicalize(next);
      if (!path_policy::is_inside(current, library_root)) fail(kFolderOutside);
    } else {
      current = path_policy::canonicalize(next);
      std::error_code ec;
      if (!path_policy::is_inside(current, library_root) || !fs::is_directory(current, ec)) fail(kFolderOutside);
    }
  }
  return current;
}

resource_dirs::NoteResourceDir make_resource_dir(const fs::path& note, const fs::path& notes_root,
                                                 const ResourceDirTexts& texts) {
  auto resources = trash_resources::note_resource_dir(note);
  if (!resources) throw Error(resources.error());
  // With an empty exists text this check is skipped, and an existing folder surfaces as the system
  // error of mkdir below.
  if (!texts.exists.empty() && exists_no_follow(resources->dir)) fail(texts.exists);
  if (!resources->dir.has_parent_path()) fail(texts.invalid);
  std::error_code ec;
  fs::create_directories(resources->dir.parent_path(), ec);
  if (ec) throw Error(error_text::io(ec));
  if (!path_policy::is_inside(path_policy::canonicalize(resources->dir.parent_path()), notes_root))
    fail(texts.outside);
  // Plain mkdir fails on an existing folder, so success proves that this call created it. The
  // caller relies on that when its guard deletes the folder after a failure.
  if (::mkdir(resources->dir.c_str(), 0755) != 0) fail_errno();
  return *std::move(resources);
}

db::NoteListItem write_converted_note(DocumentImportRequest& request, std::string_view title,
                                      std::string_view folder_text, db::Connection& conn) {
  const std::optional<Conversion> conversion = request.stored_conversion();
  if (!conversion) fail(kConvertFirst);
  verify_conversion(request, *conversion);
  const std::string name = note_name_from_title(title);
  const fs::path folder = validate_import_folder(request.library_root, folder_text);
  // Reserved before the resource folder, whose path is derived from the final note path.
  ReservedNote note{reserve_note_file(folder, name)};
  const auto resources = make_resource_dir(
      note.path, request.library_root,
      {.invalid = kBadResourceFolder, .outside = kResourceFolderOutside, .exists = kResourcesExist});
  CreatedFolder created{resources.dir};
  db::NoteListItem item =
      save_converted_note(request, resources.dir, resources.rel, *conversion, note.path, title, conn);
  // Both guards are released only once the save has returned. Until then an exception removes the
  // resource folder first and the note file second, in reverse order of declaration.
  created.keep = true;
  note.keep = true;
  return item;
}

// The root is compared after locking, and the lock is handed to the caller so that it outlives the
// check. A mismatch throws and releases it.
std::unique_lock<std::mutex> hold_library(path_policy::PathPolicy& policy, const fs::path& root) {
  std::unique_lock lock(policy.switch_mutex());
  const auto trusted = policy.trusted_root();
  if (!trusted || !path_policy::same_path(*trusted, root)) fail(kLibrarySwitched);
  return lock;
}

db::NoteListItem commit_document_import_step(path_policy::PathPolicy& policy, DocumentImportRequest& request,
                                             std::string_view title, const std::optional<std::string>& folder,
                                             db::ConnectionCell& writer) {
  // Takes the library lock before the writer lock and releases them in reverse. Only an absent
  // folder selects the default; a blank one is passed on and refused with kFolderRequired.
  const auto library = hold_library(policy, request.library_root);
  std::lock_guard db_lock(writer.mutex);
  return write_converted_note(request, title, folder ? *folder : std::string(kDefaultImportFolder),
                              *writer.connection);
}

}  // namespace quillora::document_import
