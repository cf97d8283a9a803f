#include "sync/outlook_notes/reconcile.h"

#include <map>
#include <set>

#include "core/path_text.h"
#include "sync/outlook_notes/attachments.h"
#include "sync/outlook_notes/conflicts.h"
#include "sync/outlook_notes/linked_push.h"
#include "sync/outlook_notes/links.h"
#include "sync/outlook_notes/markdown_to_body.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {
namespace {

namespace fs = std::filesystem;
using Kind = OutlookSyncError::Kind;
using Failure = std::unexpected<std::string>;

OutlookNote deletion_marker(const std::string& id) {
  OutlookNote n;
  n.id = id;
  n.isDeleted = true;
  return n;
}

// Creates the remote note of a link without remote id (step 12).
StepResult create_remote_note(const OutlookRoundContext& context, NoteLink link, SyncSummary& summary) {
  GraphSession& session = *context.session;
  auto local = read_linked_note(context, link);
  if (!local) return Failure(local.error());
  if (!*local) return delete_link_locked(context, link);
  auto upload = render_note_upload(*context.policy, **local);
  if (!upload) return Failure(upload.error());
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return unchanged;
  Json body = Json::object();
  body["subject"] = (*local)->title;
  body["body"] = Json{{"contentType", "html"}, {"content", upload->html}};
  body["categories"] = Json::array({creation_marker(link)});
  auto created = fetch_note(session, GraphRequest{graph_url(session, {"me", "notes"}), "POST", std::move(body)});
  if (!created) return Failure(outlook_error_text(created.error()));
  link.remote_id = created->id;
  link.remote = *created;
  if (auto saved = save_link_locked(context, link); !saved) return saved;
  auto current = upload_note_attachments(context, *created, std::move(upload->attachments));
  if (!current) return Failure(current.error());
  const bool as_sent = current->subject == (*local)->title && current->body && current->body->content == upload->html;
  if (as_sent) {
    link.remote = *current;
    link.baseline = (*local)->content_hash;
    if (auto saved = save_link_locked(context, link); !saved) return saved;
    ++summary.uploaded;
    return {};
  }
  if (auto copied = resolve_note_conflict(context, **local, summary); !copied) return copied;
  if (auto written = write_downloaded_note(context, *current, link, *local); !written) return written;
  ++summary.downloaded;
  return {};
}

}  // namespace

std::expected<SyncSummary, std::string> sync_notes_channel(const OutlookRoundContext& context) {
  GraphSession& session = *context.session;
  // 1. Preparation.
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return Failure(unchanged.error());
  std::error_code ec;
  fs::create_directories(context.account_folder, ec);
  if (ec) return Failure(ec.message());
  auto cursor = load_delta_locked(context);
  if (!cursor) return Failure(cursor.error());
  // 2. Summary.
  SyncSummary summary;
  summary.folder = path_text::path_to_text(context.account_folder);
  // 3. Listing.
  bool full = !*cursor;
  auto listing = list_notes_delta(session, *cursor);
  if (!listing && listing.error().kind == Kind::CursorExpired) {
    full = true;
    listing = list_notes_delta(session, std::nullopt);
  }
  if (!listing) return Failure(outlook_error_text(listing.error()));
  if (listing->cursor == kFullSnapshotCursor) full = true;
  // 4. Listed notes.
  std::map<std::string, OutlookNote> listed;
  for (OutlookNote& note : listing->notes) {
    if (note.id.empty()) return Failure(std::string(kEmptyRemoteId));
    const std::string id = note.id;
    listed.insert_or_assign(id, std::move(note));
  }
  // 5. Full reads.
  std::map<std::string, OutlookNote> fetched;
  for (const auto& [id, note] : listed) {
    auto read = list_note_attachments(session, id);
    if (read) {
      fetched.insert_or_assign(id, std::move(*read));
    } else if (read.error().kind == Kind::NotFound) {
      fetched.insert_or_assign(id, is_deleted(note) ? note : deletion_marker(id));
    } else {
      return Failure(outlook_error_text(read.error()));
    }
  }
  // 6. Adoption of unfinished creations.
  auto links = load_links_locked(context);
  if (!links) return Failure(links.error());
  std::vector<NoteLink> adopted;
  for (const NoteLink& link : *links) {
    if (link.remote_id) continue;
    auto marked = notes_with_creation_marker(fetched, link);
    if (marked.size() > 1) return Failure(std::string(kDuplicateMarker));
    if (marked.size() == 1) {
      NoteLink updated = link;
      updated.remote_id = marked[0].id;
      updated.remote = marked[0];
      adopted.push_back(std::move(updated));
    }
  }
  for (const NoteLink& link : adopted)
    if (auto saved = save_link_locked(context, link); !saved) return Failure(saved.error());
  // 7. Remote changes.
  links = load_links_locked(context);
  if (!links) return Failure(links.error());
  for (const auto& [id, note] : fetched) {
    std::optional<NoteLink> match;
    for (const NoteLink& link : *links)
      if (link.remote_id && *link.remote_id == id) {
        match = link;
        break;
      }
    if (auto done = reconcile_note(context, note, match, summary); !done) return Failure(done.error());
  }
  // 8. Vanished notes, after a full listing only.
  if (full) {
    for (const NoteLink& link : *links) {
      if (!link.remote_id || fetched.contains(*link.remote_id)) continue;
      auto read = list_note_attachments(session, *link.remote_id);
      StepResult done;
      if (read) {
        done = reconcile_note(context, *read, link, summary);
      } else if (read.error().kind == Kind::NotFound) {
        auto local = read_linked_note(context, link);
        if (!local) return Failure(local.error());
        done = apply_remote_delete(context, link, *local, summary);
      } else {
        return Failure(outlook_error_text(read.error()));
      }
      if (!done) return Failure(done.error());
    }
  }
  // 10. Local changes of linked notes.
  links = load_links_locked(context);
  if (!links) return Failure(links.error());
  for (const NoteLink& link : *links)
    if (auto pushed = sync_linked_note(context, link, summary); !pushed) return Failure(pushed.error());
  // 11. New local notes.
  if (auto walked = walk_local_notes(context); !walked) return Failure(walked.error());
  // 12. Creations.
  links = load_links_locked(context);
  if (!links) return Failure(links.error());
  for (const NoteLink& link : *links) {
    if (link.remote_id) continue;
    if (auto created = create_remote_note(context, link, summary); !created) return Failure(created.error());
  }
  // 13. Completion.
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return Failure(unchanged.error());
  if (auto saved = save_delta_locked(context, listing->cursor); !saved) return Failure(saved.error());
  return summary;
}

}  // namespace quillora::sync::outlook_notes
