/*
 * Sends one linked local note to its Graph message, by PATCH or by DELETE. push_mail_note lets
 * begin_push either settle the step or supply the local and remote note; it then renders the text,
 * uploads attachments, checks the version, writes the body and saves the link, in that order.
 * delete_remote takes over when there is no local note. A version conflict does not end as an
 * error: reconcile_fresh and keep_both_fresh read the message again and pass on that newer state.
 */
#include "sync/outlook_notes/mail_push.h"

#include "core/path_text.h"
#include "sync/outlook_notes/attachments.h"
#include "sync/outlook_notes/conflicts.h"
#include "sync/outlook_notes/links.h"
#include "sync/outlook_notes/mail_notes.h"
#include "sync/outlook_notes/markdown_to_body.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {

using cloud_office::GraphRequest;
using cloud_office::GraphSession;
using cloud_office::OutlookNote;
using cloud_office::OutlookSyncError;
using cloud_office::graph_send;
using cloud_office::outlook_error_text;
using cloud_office::same_subject_and_body;

namespace {

using Kind = OutlookSyncError::Kind;
using Failure = std::unexpected<std::string>;

// The note read again and handed to the reconciliation.
StepResult reconcile_fresh(const OutlookRoundContext& context, const NoteLink& link, SyncSummary& summary) {
  // Reads again because the caller's copy is out of date by now, through a refused version or
  // through the caller's own update.
  auto again = read_mail_note(*context.session, *link.remote_id);
  if (!again) return Failure(outlook_error_text(again.error()));
  return reconcile_note(context, *again, link, summary);
}


// Serves a conflict found after the local text was rendered: both sides are kept against the
// message as it stands now, not as it was when the push began.
StepResult keep_both_fresh(const OutlookRoundContext& context, const NoteLink& link, const LocalNote& local,
                           SyncSummary& summary) {
  auto again = read_mail_note(*context.session, *link.remote_id);
  if (!again) return Failure(outlook_error_text(again.error()));
  return keep_both(context, *again, link, local, summary);
}

// The message goes first and the link second, so a failed request leaves the link in place.
StepResult delete_remote(const OutlookRoundContext& context, const NoteLink& link, const OutlookNote& remote,
                         SyncSummary& summary) {
  GraphSession& session = *context.session;
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return unchanged;
  const std::string marker = odata_etag(remote);
  auto checked = verify_mail_note_version(session, *link.remote_id, marker);
  bool gone = false;
  if (!checked) {
    if (checked.error().kind == Kind::PreconditionFailed) return reconcile_fresh(context, link, summary);
    if (checked.error().kind != Kind::NotFound) return Failure(outlook_error_text(checked.error()));
    // A message that is already missing is the wanted outcome: the DELETE is skipped, yet the link
    // is still removed and the deletion counted.
    gone = true;
  }
  if (!gone) {
    auto deleted = graph_send(
        session, GraphRequest{mail_notes_url(session, {*link.remote_id}), "DELETE", std::nullopt, marker});
    if (!deleted) {
      if (deleted.error().kind == Kind::PreconditionFailed) return reconcile_fresh(context, link, summary);
      // NotFound here means the message vanished between the check and the DELETE, which also
      // counts as done.
      if (deleted.error().kind != Kind::NotFound) return Failure(outlook_error_text(deleted.error()));
    }
  }
  if (auto removed = delete_link_locked(context, link); !removed) return removed;
  ++summary.deleted_remote;
  return {};
}

}  // namespace

StepResult push_mail_note(const OutlookRoundContext& context, NoteLink link, SyncSummary& summary) {
  if (!link.remote_id) return {};
  GraphSession& session = *context.session;
  auto start = begin_push(context, Channel::MailNotes, link, summary);
  if (auto* done = std::get_if<StepResult>(&start)) return *done;
  const auto& [local, remote] = std::get<PushStart>(start);
  if (!local) return delete_remote(context, link, remote, summary);

  auto upload = render_note_upload(*context.policy, *local);
  if (!upload) return Failure(upload.error());
  // With an empty baseline there is no earlier common state to judge by, so the push goes on only
  // if the remote title and HTML already equal what would be sent.
  if (link.baseline.empty() && (remote.subject != local->title || !remote.body || remote.body->content != upload->html))
    return keep_both(context, remote, link, *local, summary);
  // Attachments go up before the HTML that refers to them by content id.
  auto current = upload_note_attachments(context, remote, std::move(upload->attachments), Channel::MailNotes);
  if (!current) return Failure(current.error());
  // A difference from the stored remote copy is a remote edit, which must be reconciled before the
  // PATCH replaces the body.
  if (!link.baseline.empty() && link.remote && !same_subject_and_body(*link.remote, *current))
    return reconcile_note(context, *current, link, summary);
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return unchanged;
  // The marker comes from `current`, not `remote`, because adding attachments can change the
  // message's version.
  const std::string marker = odata_etag(*current);
  auto fresh = verify_mail_note_version(session, *link.remote_id, marker);
  if (!fresh) {
    // Unlike in delete_remote, NotFound is a plain failure here, since there is still local text
    // to deliver.
    if (fresh.error().kind == Kind::PreconditionFailed) return keep_both_fresh(context, link, *local, summary);
    return Failure(outlook_error_text(fresh.error()));
  }
  Json body = Json::object();
  body["subject"] = local->title;
  body["body"] = Json{{"contentType", "html"}, {"content", upload->html}};
  auto reply = graph_send(session, GraphRequest{mail_notes_url(session, {*link.remote_id}), "PATCH", std::move(body), marker});
  if (!reply) {
    if (reply.error().kind == Kind::PreconditionFailed) return keep_both_fresh(context, link, *local, summary);
    return Failure(outlook_error_text(reply.error()));
  }
  if (!reply->is_object()) return Failure(std::string(kUpdateIncomplete));
  // The message class is needed to accept the reply as a sticky note. If the reply omits it, the
  // value from the read just before the PATCH fills in, or null when that has none.
  if (!reply->contains("singleValueExtendedProperties")) {
    const auto props = fresh->extra.find("singleValueExtendedProperties");
    (*reply)["singleValueExtendedProperties"] = props == fresh->extra.end() ? Json(nullptr) : props->second;
  }
  auto updated = parse_mail_note(*reply);
  if (!updated) return Failure(outlook_error_text(updated.error()));
  if (updated->id != *link.remote_id || !updated->body) return Failure(std::string(kUpdateIncomplete));
  NoteLink stored = link;
  stored.path = path_text::path_to_text(local->path);
  // The baseline is the hash of the text that was sent, so a local edit made meanwhile still
  // differs from it.
  stored.baseline = local->content_hash;
  stored.remote = std::move(*updated);
  // The update's reply lists no attachments; the read just before it has
  // them all, and without them every note with images would look changed.
  if (stored.remote->attachments.empty()) stored.remote->attachments = fresh->attachments;
  if (auto saved = save_link_locked(context, stored); !saved) return saved;
  ++summary.uploaded;
  // The server need not store the HTML exactly as sent, so the result is read back and reconciled
  // against the new link.
  return reconcile_fresh(context, stored, summary);
}

}  // namespace quillora::sync::outlook_notes
