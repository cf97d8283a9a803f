/*
 * Pushes the local state of one linked note to the notes channel. begin_push first settles what
 * needs no push; what remains is either a local deletion, sent as a DELETE, or an edit, sent as
 * attachments followed by a PATCH. Both writes carry the ETag of the latest read, and a refused
 * one is followed by a fresh read that goes to reconcile_note or keep_both. After an accepted
 * update the link is saved before the note is read again and reconciled.
 */
#include "sync/outlook_notes/linked_push.h"

#include "core/path_text.h"
#include "sync/outlook_notes/attachments.h"
#include "sync/outlook_notes/conflicts.h"
#include "sync/outlook_notes/links.h"
#include "sync/outlook_notes/markdown_to_body.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {

using cloud_office::GraphRequest;
using cloud_office::GraphSession;
using cloud_office::OutlookSyncError;
using cloud_office::fetch_note;
using cloud_office::graph_send;
using cloud_office::graph_url;
using cloud_office::list_note_attachments;
using cloud_office::outlook_error_text;
using cloud_office::same_subject_and_body;

namespace {

using Kind = OutlookSyncError::Kind;
using Failure = std::unexpected<std::string>;

}  // namespace

// The link is taken by value because begin_push receives it by reference and may change it; the
// later steps use that changed copy.
StepResult sync_linked_note(const OutlookRoundContext& context, NoteLink link, SyncSummary& summary) {
  if (!link.remote_id) return {};
  GraphSession& session = *context.session;
  auto start = begin_push(context, Channel::Notes, link, summary);
  if (auto* done = std::get_if<StepResult>(&start)) return *done;
  const auto& [local, remote] = std::get<PushStart>(start);
  const url::Url note_url = graph_url(session, {"me", "notes", *link.remote_id});

  if (!local) {
    if (auto unchanged = ensure_library_unchanged(context); !unchanged) return unchanged;
    auto deleted = graph_send(session, GraphRequest{note_url, "DELETE", std::nullopt, odata_etag(remote)});
    // A remote note that is already gone counts as deleted, so the link is removed in both cases.
    if (deleted || deleted.error().kind == Kind::NotFound) {
      if (auto removed = delete_link_locked(context, link); !removed) return removed;
      ++summary.deleted_remote;
      return {};
    }
    if (deleted.error().kind == Kind::PreconditionFailed) {
      auto again = list_note_attachments(session, *link.remote_id);
      if (!again) return Failure(outlook_error_text(again.error()));
      return reconcile_note(context, *again, link, summary);
    }
    return Failure(outlook_error_text(deleted.error()));
  }

  auto upload = render_note_upload(*context.policy, *local);
  if (!upload) return Failure(upload.error());
  // An empty baseline means the pair was never synced, so nothing tells which side is newer. Any
  // difference in title or body therefore keeps both versions.
  if (link.baseline.empty() && (remote.subject != local->title || !remote.body || remote.body->content != upload->html))
    return keep_both(context, remote, link, *local, summary);
  // From here on "current" replaces "remote": its ETag is the one the PATCH must match once
  // attachments have been uploaded.
  auto current = upload_note_attachments(context, remote, std::move(upload->attachments));
  if (!current) return Failure(current.error());
  // A subject or body that differs from the link's stored remote copy was edited elsewhere, so it
  // is reconciled instead of overwritten.
  if (link.remote && !link.baseline.empty() && !same_subject_and_body(*link.remote, *current))
    return reconcile_note(context, *current, link, summary);
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return unchanged;
  Json body = Json::object();
  body["subject"] = local->title;
  body["body"] = Json{{"contentType", "html"}, {"content", upload->html}};
  auto updated = fetch_note(session, GraphRequest{note_url, "PATCH", std::move(body), odata_etag(*current)});
  if (!updated) {
    if (updated.error().kind == Kind::PreconditionFailed) {
      auto again = list_note_attachments(session, *link.remote_id);
      if (!again) return Failure(outlook_error_text(again.error()));
      return keep_both(context, *again, link, *local, summary);
    }
    return Failure(outlook_error_text(updated.error()));
  }
  // The new baseline is the hash of the text just sent.
  NoteLink stored = link;
  stored.path = path_text::path_to_text(local->path);
  stored.baseline = local->content_hash;
  stored.remote = *updated;
  // The update's reply does not expand attachments: without them the check
  // below would take every note with images for a remote change.
  if (stored.remote->attachments.empty()) stored.remote->attachments = current->attachments;
  if (auto saved = save_link_locked(context, stored); !saved) return saved;
  ++summary.uploaded;
  // Reconciling against the stored link, not the old one, keeps this push itself from looking like
  // a remote change.
  auto after = list_note_attachments(session, *link.remote_id);
  if (!after) return Failure(outlook_error_text(after.error()));
  return reconcile_note(context, *after, stored, summary);
}

}  // namespace quillora::sync::outlook_notes
