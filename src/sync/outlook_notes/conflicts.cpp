/*
 * Decides what happens to a linked note when the local file, the remote note or both have changed,
 * and keeps a copy of local edits before they are replaced. begin_push starts from the local side
 * and reconcile_note from a remote note; both get the local state from read_linked_note. A content
 * hash other than link.baseline marks a local edit, and content other than link.remote marks a
 * remote one. Edits go through resolve_note_conflict first, and a failure there stops the step
 * before the note is overwritten or trashed.
 */
#include "sync/outlook_notes/conflicts.h"

#include <fstream>
#include <sstream>

#include "access/path_policy.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/regex.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "library/note_repository.h"
#include "library/note_repository_atomic.h"
#include "library/resource_dirs.h"
#include "sync/local_operation.h"
#include "sync/outlook_notes/body_to_markdown.h"
#include "sync/outlook_notes/links.h"

namespace quillora::sync::outlook_notes {

using cloud_office::OutlookNote;
using cloud_office::OutlookSyncError;
using cloud_office::outlook_error_text;
using cloud_office::same_note_content;

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

// missing is set just for a file that does not exist. read_linked_note takes that as a local
// deletion, so other failures must stay apart from it.
std::expected<std::string, std::string> read_text(const fs::path& path, bool& missing) {
  missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code ec(errno, std::generic_category());
    missing = ec == std::errc::no_such_file_or_directory;
    return Failure(ec.message());
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Failure(std::error_code(errno, std::generic_category()).message());
  return out.str();
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  bool missing = false;
  return read_text(path, missing);
}

// Looks at the entry itself, so a symbolic link whose target is gone still counts as present.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Component by component.
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    // A trailing slash gives an empty last component, which must not be compared. Matching whole
    // components keeps "/n/ab" out of "/n/a".
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return true;
}

// Group 1 is the alt text, kept for the copy, and group 2 the target.
const regex::Regex& image_link() {
  static const regex::Regex r(R"(!\[([^\]]*)\]\((<[^>]+>|[^)]+)\))");
  return r;
}

// The conflict copy's text: local images copied into its own resource folder.
std::expected<std::string, std::string> copy_text(const OutlookRoundContext& context, const LocalNote& local,
                                                  const fs::path& copy) {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : image_link().find_all(local.content)) {
    // Text between two links is taken over unchanged; last marks where the previous link ended.
    out.append(local.content, last, m.start() - last);
    last = m.end();
    const std::string target = clean_link_target(m.group(2));
    if (target.starts_with("https://")) {
      out += m.str();
      continue;
    }
    if (!local.path.has_parent_path()) return Failure("图片路径无效");
    auto decoded = decode_image_path(target);
    if (!decoded) return Failure(decoded.error());
    std::error_code ec;
    // canonical resolves symbolic links and "..", and fails for a file that is not there, so
    // ensure_in_root gets the real location.
    const fs::path source = fs::canonical(local.path.parent_path() / fs::path(*decoded), ec);
    if (ec) return Failure("冲突备忘录的图片不存在，已保留原笔记");
    fs::path checked;
    try {
      checked = context.policy->ensure_in_root(source);
    } catch (const std::exception& e) {
      return Failure(std::string(e.what()));
    }
    auto bytes = read_text(checked);
    if (!bytes) return Failure(bytes.error());
    std::string ext = checked.extension().string();
    // ".png" gives "png"; no extension, a lone dot or invalid UTF-8 gives "bin".
    ext = ext.size() > 1 && text::is_valid_utf8(ext) ? ext.substr(1) : "bin";
    // Named after its bytes, so an image used twice, or left by an earlier run, is found at the
    // same place and not written again.
    const std::string name = hash::sha256_hex(*bytes) + "." + ext;
    auto resources = resource_dirs::note_resource_dir(copy, db::normalize_note_path(path_text::path_to_text(copy)));
    if (!resources) return Failure(resources.error());
    fs::path destination;
    try {
      destination = context.policy->resolve_in_root(resources->dir / "outlook" / name);
    } catch (const std::exception& e) {
      return Failure(std::string(e.what()));
    }
    if (!exists_at(destination)) {
      try {
        note_repository::write_file_committed(destination, *bytes);
      } catch (const std::exception& e) {
        return Failure(library_error_text(e));
      }
    }
    out += "![" + std::string(m.group(1)) + "](<" + resources->rel + "/outlook/" + name + ">)";
  }
  out.append(local.content, last);
  return out;
}

}  // namespace

bool is_deleted(const OutlookNote& note) { return note.isDeleted || note.removed.has_value(); }

// No value means that the note was edited or is gone and the caller must go on. Otherwise the step
// is finished: there was nothing to do, or the link was saved with the file's new path.
std::optional<StepResult> follow_unchanged_note(const OutlookRoundContext& context, NoteLink& link,
                                                const std::optional<LocalNote>& local) {
  if (!local || local->content_hash != link.baseline) return std::nullopt;
  const std::string path = path_text::path_to_text(local->path);
  if (path == link.path) return StepResult{};
  link.path = path;
  return save_link_locked(context, link);
}

// A StepResult means the note is finished here; a PushStart hands both sides to the caller, with
// an empty local for a note that is trashed or gone. link.remote_id must be set. The local check
// comes first, so an unedited note ends before the remote one is read.
std::variant<StepResult, PushStart> begin_push(const OutlookRoundContext& context, Channel channel, NoteLink& link,
                                               SyncSummary& summary) {
  auto loaded = read_linked_note(context, link);
  if (!loaded) return StepResult(Failure(loaded.error()));
  std::optional<LocalNote> local = std::move(*loaded);
  if (auto moved = follow_unchanged_note(context, link, local)) return *moved;
  auto remote = read_channel_note(*context.session, channel, *link.remote_id);
  if (!remote) {
    if (remote.error().kind == OutlookSyncError::Kind::NotFound)
      return apply_remote_delete(context, link, local, summary);
    return StepResult(Failure(outlook_error_text(remote.error())));
  }
  // The remote note has changed since the link stored it, so a push would overwrite that change;
  // reconcile_note settles it instead.
  if (!link.baseline.empty() && link.remote && !same_note_content(*link.remote, *remote))
    return reconcile_note(context, *remote, link, summary);
  return PushStart{std::move(local), std::move(*remote)};
}

// An empty value says that the note is trashed or its file gone; an error says that this could not
// be found out. Callers drop the link or restore the note on the former, so the two must not be
// mixed up.
std::expected<std::optional<LocalNote>, std::string> read_linked_note(const OutlookRoundContext& context,
                                                                      const NoteLink& link) {
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return Failure(unchanged.error());
  std::optional<db::NoteRow> row;
  {
    // Held for the query alone; the file is read after the lock is released.
    std::lock_guard lock(context.db->writer->mutex);
    try {
      row = db::queries::note_row_by_id(*context.db->writer->connection, link.local_id);
    } catch (const std::exception& e) {
      return Failure(std::string(e.what()));
    }
  }
  if (row && row->is_trashed) return std::optional<LocalNote>{};
  // The row's path wins over the link's, which may be older than a rename.
  const fs::path path = row ? fs::path(row->file_path) : fs::path(link.path);
  fs::path resolved;
  try {
    resolved = local_operation::resolve_markdown_note_path(*context.policy, path);
  } catch (const std::exception& e) {
    return Failure(std::string(e.what()));
  }
  fs::path folder;
  try {
    folder = context.policy->resolve_in_root(context.account_folder);
  } catch (const std::exception& e) {
    return Failure(std::string(e.what()));
  }
  // A note moved out of the folder is an error, not a deletion, so its link and remote note stay
  // as they are.
  if (!inside(resolved, folder)) return Failure("关联备忘录已移出同步目录，请移回后同步或先暂停账号同步");
  bool missing = false;
  auto text = read_text(resolved, missing);
  if (!text) {
    if (missing) return std::optional<LocalNote>{};
    return Failure("读取本地备忘录失败，未向云端传播删除: " + text.error());
  }
  return std::optional<LocalNote>{parse_local_note(resolved, std::move(*text))};
}

StepResult resolve_note_conflict(const OutlookRoundContext& context, const LocalNote& local, SyncSummary& summary) {
  // The name holds the first 16 characters of the content hash: the same edit leads to the same
  // copy, while a later edit gets its own file.
  const fs::path copy = context.notes_root / std::string(kConflictFolder) /
                        (sanitize_title(local.title) + " [" + local.content_hash.substr(0, 16) + "].md");
  auto text = copy_text(context, local, copy);
  if (!text) return Failure(text.error());
  if (!exists_at(copy)) {
    auto saved = guard_note_overwrite(context, copy, *text, ExpectNothing{});
    if (!saved) return Failure(saved.error());
  } else {
    auto present = read_text(copy);
    if (!present) return Failure(present.error());
    // Equal text means that this copy is already saved. Anything else stops here, and the callers
    // then leave the original alone.
    if (*present != *text) return Failure("冲突副本已被编辑，已保留原备忘录并停止覆盖");
  }
  summary.conflicts.push_back(path_text::path_to_text(copy));
  return {};
}

StepResult apply_remote_delete(const OutlookRoundContext& context, const NoteLink& link,
                               const std::optional<LocalNote>& local, SyncSummary& summary) {
  if (!local) return delete_link_locked(context, link);
  if (local->content_hash != link.baseline)
    if (auto copied = resolve_note_conflict(context, *local, summary); !copied) return copied;
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return unchanged;
  {
    std::lock_guard lock(context.db->writer->mutex);
    // Read again under the writer lock, because the file may have been edited since local was
    // read; a different hash stops the deletion.
    auto again = read_text(local->path);
    if (!again) return Failure(again.error());
    if (parse_local_note(local->path, std::move(*again)).content_hash != local->content_hash)
      return Failure("备忘录删除期间有新的本地编辑，已保留原文件");
    try {
      note_repository::trash_note(*context.db->writer->connection, local->path, context.notes_root, std::nullopt);
    } catch (const std::exception& e) {
      return Failure(library_error_text(e));
    }
  }
  ++summary.deleted_local;
  // The link goes last: if trashing fails, it is still there for a later run.
  return delete_link_locked(context, link);
}

StepResult keep_both(const OutlookRoundContext& context, const OutlookNote& remote, const NoteLink& link,
                     const LocalNote& local, SyncSummary& summary) {
  // The copy must exist before the next step replaces the local text.
  if (auto copied = resolve_note_conflict(context, local, summary); !copied) return copied;
  if (auto written = write_downloaded_note(context, remote, link, local); !written) return written;
  ++summary.downloaded;
  return {};
}

StepResult reconcile_note(const OutlookRoundContext& context, const OutlookNote& remote,
                          const std::optional<NoteLink>& link, SyncSummary& summary) {
  if (!link) {
    if (is_deleted(remote)) return {};
    if (auto written = write_downloaded_note(context, remote, std::nullopt, std::nullopt); !written) return written;
    ++summary.downloaded;
    return {};
  }
  auto local = read_linked_note(context, *link);
  if (!local) return Failure(local.error());
  if (is_deleted(remote)) return apply_remote_delete(context, *link, *local, summary);
  if (link->baseline.empty()) return {};
  // A link with no stored remote counts as changed, since there is nothing to compare with.
  const bool remote_changed = !link->remote || !same_note_content(*link->remote, remote);
  if (!remote_changed) {
    // The remote is unchanged, but its images may be missing from the local text. An unedited note
    // is written anew; an edited one is just reported, and its link is still refreshed below.
    if (!remote.attachments.empty() && *local) {
      auto fresh = render_remote_note(*context.policy, remote, (*local)->path);
      if (!fresh) return Failure(fresh.error());
      if (images_missing_from(image_link_targets(*fresh), image_link_targets((*local)->content), (*local)->content)) {
        if ((*local)->content_hash == link->baseline) {
          if (auto written = write_downloaded_note(context, remote, link, *local); !written) return written;
          ++summary.downloaded;
          return {};
        }
        summary.conflicts.push_back((*local)->title + "：本地已有编辑，未覆盖笔记进行图片修复");
      }
    }
    // The baseline stays as it was, so a local edit still differs from it and is not mistaken for
    // synced text.
    NoteLink refreshed = *link;
    refreshed.remote = remote;
    return save_link_locked(context, refreshed);
  }
  // A remote change beats a local deletion, so the note is written again.
  if (!*local) {
    summary.conflicts.push_back(remote.subject + "：云端修改与本地删除冲突，已恢复云端版本");
    if (auto written = write_downloaded_note(context, remote, link, std::nullopt); !written) return written;
    ++summary.downloaded;
    return {};
  }
  // With baseline A and local hash A the remote text simply replaces the file; with local hash B
  // the edited text is copied first.
  if ((*local)->content_hash != link->baseline)
    if (auto copied = resolve_note_conflict(context, **local, summary); !copied) return copied;
  if (auto written = write_downloaded_note(context, remote, link, *local); !written) return written;
  ++summary.downloaded;
  return {};
}

}  // namespace quillora::sync::outlook_notes
