/*
 * Converts notes between remote records and local Markdown files, and writes downloaded notes into
 * the library. write_downloaded_note first keeps the remote record as JSON, then renders it with
 * render_remote_note, stores the text through guard_note_overwrite and finally saves the link.
 * parse_local_note and content_hash supply the hash by which a file is recognised as unchanged, so
 * the layout that render_remote_note writes and the one parse_local_note reads must stay in step.
 * Exceptions from the library and from path checks are turned into error texts on the way.
 */
#include "sync/outlook_notes/note_files.h"

#include <fstream>
#include <set>
#include <sstream>

#include "access/path_policy.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "library/note_repository.h"
#include "library/note_repository_atomic.h"
#include "library/resource_dirs.h"
#include "sync/local_operation.h"
#include "sync/outlook_notes/body_to_markdown.h"
#include "sync/outlook_notes/links.h"

namespace quillora::sync::outlook_notes {

using cloud_office::OutlookNote;
using cloud_office::write_outlook_note;

// Makes a title usable as a file or folder name: "a/b: c?" becomes "a_b_ c_". Length is limited
// twice, by characters and then by bytes, because one character can take several bytes in UTF-8.
std::string sanitize_title(std::string_view input) {
  const std::string first = text::first_chars(input, kTitleChars);
  const std::string_view cut = text::truncate_bytes(first, kTitleMaxBytes);
  std::u32string chars = text::to_u32(cut);
  for (char32_t& c : chars) {
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U'_';
  }
  std::string out = text::trim_white_space(text::to_utf8(chars));
  std::string_view v = out;
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  // A title made only of dots or white space has nothing left at this point and gets the fixed
  // name.
  if (v.empty()) return "未命名";
  return std::string(v);
}

// The zero byte marks where the title ends. Without it, title "ab" with content "c" would hash the
// same as title "a" with content "bc".
std::string content_hash(std::string_view title, std::string_view content) {
  hash::Sha256 h;
  h.update(title);
  h.update(std::string_view("\0", 1));
  h.update(content);
  return h.finish_hex();
}

// "# Buy\n\nmilk" gives the title "Buy" and the body "milk": line feeds directly after the heading
// are dropped. A heading without a line feed leaves the body empty. Without a heading, the file
// name supplies the title and the whole content is the body.
LocalNote parse_local_note(const std::filesystem::path& path, std::string content) {
  LocalNote note;
  note.path = path;
  if (content.starts_with("# ")) {
    const std::size_t lf = content.find('\n');
    if (lf == std::string::npos) {
      note.title = text::trim_white_space(std::string_view(content).substr(2));
    } else {
      note.title = text::trim_white_space(std::string_view(content).substr(2, lf - 2));
      std::size_t start = lf;
      while (start < content.size() && content[start] == '\n') ++start;
      note.body = content.substr(start);
    }
  } else {
    const std::string stem = path.stem().string();
    note.title = !stem.empty() && text::is_valid_utf8(stem) ? stem : "未命名备忘录";
    note.body = content;
  }
  // Hashes the full content, heading included, and must run before the content is moved away. For
  // a note without a heading the title comes from the file name, so renaming the file changes the
  // hash too.
  note.content_hash = content_hash(note.title, content);
  note.content = std::move(content);
  return note;
}

// "a%20b.png" becomes "a b.png"; a "%" without two hex digits after it, as in "a%2", is an error.
// A "+" stays a plus sign.
std::expected<std::string, std::string> decode_image_path(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    const int hi = i + 1 < target.size() ? text::hex_digit_value(target[i + 1]) : -1;
    const int lo = i + 2 < target.size() ? text::hex_digit_value(target[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(std::string("无效的图片路径编码"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, because escapes can produce any byte: "%FF" is well formed but not
  // UTF-8.
  if (!text::is_valid_utf8(out)) return std::unexpected(std::string("图片路径不是有效 UTF-8"));
  return out;
}

// Eight hex digits of the account key's hash keep accounts with the same display name in separate
// folders. The name is part of the path too, so a changed name gives a different folder.
std::filesystem::path outlook_local_folder(const std::filesystem::path& notes_root, std::string_view account_key,
                                           std::string_view account_name) {
  const std::string key8 = hash::sha256_hex(account_key).substr(0, 8);
  return notes_root / std::string(kSyncedFolder) / (sanitize_title(account_name) + " [" + key8 + "]");
}

// The subject alone is not unique; twelve hex digits of the remote id's hash tell apart notes that
// share one.
std::string downloaded_note_name(std::string_view subject, std::string_view remote_id) {
  return sanitize_title(subject) + " [" + hash::sha256_hex(remote_id).substr(0, 12) + "].md";
}

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::size_t kMaxAttachmentBytes = 3'145'728;

// Matches the exact lower-case type; a variant such as "image/PNG" gives no extension, and
// render_remote_note then fails.
std::optional<std::string> image_extension(std::string_view type) {
  if (type == "image/png") return "png";
  if (type == "image/jpeg") return "jpg";
  if (type == "image/gif") return "gif";
  if (type == "image/bmp") return "bmp";
  return std::nullopt;
}

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
// An empty `from` would match at every position and is ruled out first.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// Looks at the entry itself without following it, so a symbolic link whose target is missing still
// counts as existing.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// An empty file gives an empty string: inserting nothing sets a failure flag on `out` only, and
// the test looks at `in`.
std::expected<std::string, std::string> read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure("open failed");
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Failure("read failed");
  return out.str();
}

template <class F>
std::expected<void, std::string> library_step(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return Failure(library_error_text(e));
  }
  return {};
}

}  // namespace

// The marker used for version checks; changeKey stands in when the record has no "@odata.etag"
// string.
std::string odata_etag(const OutlookNote& note) {
  if (auto it = note.extra.find("@odata.etag"); it != note.extra.end() && it->second.is_string())
    return it->second.get<std::string>();
  return note.changeKey;
}

// Rendering also writes files: each image is stored under the note's resource folder before the
// note itself is saved. A later failure leaves the images already written in place.
std::expected<std::string, std::string> render_remote_note(const path_policy::PathPolicy& policy,
                                                           const OutlookNote& note, const fs::path& note_path) {
  if (!note.body) return Failure("Microsoft 备忘录没有完整正文，已停止同步");
  std::string text = text::ascii_iequals(note.body->contentType, "html") ? html_to_markdown(note.body->content)
                                                                         : note.body->content;
  if (note.hasAttachments && note.attachments.empty())
    return Failure("Microsoft 未返回备忘录附件，已停止同步以免丢失图片");
  std::vector<std::string> links;
  for (const Json& attachment : note.attachments) {
    const auto bytes_member = attachment.is_object() ? attachment.find("contentBytes") : attachment.end();
    if (!attachment.is_object() || bytes_member == attachment.end() || !bytes_member->is_string())
      return Failure("Microsoft 未返回附件原始数据");
    const auto bytes = base64::decode(bytes_member->get_ref<const std::string&>());
    if (!bytes) return Failure("Microsoft 附件数据无效");
    // The limit applies to the decoded bytes; the base64 text is about a third longer.
    if (bytes->size() > kMaxAttachmentBytes) return Failure("备忘录图片超过 Microsoft 单附件 3 MB 限制");
    const auto type = attachment.find("contentType");
    const auto ext = type != attachment.end() && type->is_string() ? image_extension(type->get_ref<const std::string&>())
                                                                    : std::nullopt;
    // One unsupported attachment stops the whole note, so an incomplete copy is not recorded as
    // synchronised.
    if (!ext) return Failure("备忘录包含不受支持的附件类型，未确认同步完成");
    // The name is the hash of the content, so equal images share one file and an existing one need
    // not be written again.
    const std::string name = hash::sha256_hex(*bytes) + "." + *ext;
    auto resources =
        resource_dirs::note_resource_dir(note_path, db::normalize_note_path(path_text::path_to_text(note_path)));
    if (!resources) return Failure(resources.error());
    const fs::path folder = resources->dir / "outlook";
    fs::path target;
    try {
      target = policy.resolve_in_root(folder / name);
    } catch (const std::exception& e) {
      return Failure(std::string(e.what()));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Failure(ec.message());
    if (!exists_at(target))
      if (auto written = library_step([&] { note_repository::write_file_committed(target, *bytes); }); !written)
        return Failure(written.error());
    const std::string link = resources->rel + "/outlook/" + name;
    links.push_back(link);
    const auto cid = attachment.find("contentId");
    if (cid != attachment.end() && cid->is_string()) {
      const std::string id = clean_link_target(cid->get_ref<const std::string&>());
      if (!id.empty()) {
        // Only these two spellings are replaced. An image referred to as "Cid:" is not matched
        // here and is appended at the end of the text instead.
        replace_every(text, "cid:" + id, link);
        replace_every(text, "CID:" + id, link);
      }
    }
  }
  // Collected after all cid references have been replaced. An image whose link is missing from the
  // text is appended, and `appended` limits this to once when two attachments have equal bytes.
  const std::set<std::string> shown = image_link_targets(text);
  std::set<std::string> appended;
  for (const std::string& link : links) {
    if (shown.contains(link) || !appended.insert(link).second) continue;
    text += "\n\n![](<" + link + ">)";
  }
  // A line break in the subject would end the heading early, and parse_local_note would take the
  // rest of the subject for body text.
  std::string title = note.subject;
  for (char& c : title)
    if (c == '\r' || c == '\n') c = ' ';
  return "# " + title + "\n\n" + text;
}

// Saves the text only if the target is still in the expected state: a file with the given hash, or
// no file. The result is the saved note's id.
std::expected<std::string, std::string> guard_note_overwrite(const OutlookRoundContext& context, const fs::path& path,
                                                             std::string_view text, const ExpectedState& expected) {
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return Failure(unchanged.error());
  fs::path resolved;
  try {
    resolved = local_operation::resolve_markdown_note_path(*context.policy, path);
  } catch (const std::exception& e) {
    return Failure(std::string(e.what()));
  }
  // Repeats the library check, because time has passed while the path was resolved.
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return Failure(unchanged.error());
  // Held across both the comparison and the save, so that no other holder of this mutex can write
  // between them.
  std::lock_guard lock(context.db->writer->mutex);
  if (const auto* hash = std::get_if<std::string>(&expected)) {
    auto current = read_file_text(resolved);
    if (!current) return Failure("本地备忘录在同步过程中发生变化，请重试");
    if (parse_local_note(resolved, std::move(*current)).content_hash != *hash) return Failure(std::string(kNoteChangedJustNow));
  } else if (exists_at(resolved)) {
    return Failure("备忘录目标路径已存在，已停止覆盖");
  }
  std::string id;
  if (auto saved = library_step([&] { id = note_repository::save_note(*context.db->writer->connection, resolved, text).id; });
      !saved)
    return Failure(saved.error());
  return id;
}

StepResult write_downloaded_note(const OutlookRoundContext& context, const OutlookNote& note,
                                 const std::optional<NoteLink>& link, const std::optional<LocalNote>& local) {
  // The name joins the hashes of the note id and its version marker, so each version gets its own
  // file and a version already kept is not written again.
  const fs::path originals = context.account_folder / ".originals" /
                             (hash::sha256_hex(note.id) + "-" + hash::sha256_hex(odata_etag(note)) + ".json");
  fs::path kept;
  try {
    kept = context.policy->resolve_in_root(originals);
  } catch (const std::exception& e) {
    return Failure(std::string(e.what()));
  }
  if (!exists_at(kept)) {
    std::string json;
    try {
      json = write_outlook_note(note);
    } catch (const std::exception& e) {
      return Failure(std::string(e.what()));
    }
    if (auto written = library_step([&] { note_repository::write_file_committed(kept, json); }); !written)
      return Failure(written.error());
  }
  // An existing local file keeps its place, then the linked path is used; a name is made from the
  // subject only for a note with neither.
  const fs::path target = local  ? local->path
                          : link ? fs::path(link->path)
                                 : context.account_folder / downloaded_note_name(note.subject, note.id);
  auto text = render_remote_note(*context.policy, note, target);
  if (!text) return Failure(text.error());
  ExpectedState expected = ExpectNothing{};
  if (local) {
    expected = local->content_hash;
  } else if (exists_at(target)) {
    // A file found here without a known local note may stay only if it already holds this very
    // text, as after a run that saved the note but not its link. Any other content makes the guard
    // refuse.
    expected = parse_local_note(target, *text).content_hash;
  }
  auto id = guard_note_overwrite(context, target, *text, expected);
  if (!id) return Failure(id.error());
  // The link is saved last, with the hash of the text just written, so a failure before this point
  // leaves the stored link as it was.
  NoteLink saved{*id, path_text::path_to_text(target), parse_local_note(target, *text).content_hash, note.id, note};
  return save_link_locked(context, saved);
}

}  // namespace quillora::sync::outlook_notes
