/*
 * Runs one two-way or pull-only sync round between the linked note files and a remote channel.
 * sync_channel holds the numbered steps and takes what differs between the channels from a
 * ChannelOps table. Remote notes pass from the listing through a full read into FetchedNotes, and
 * are then reconciled one by one against a snapshot of the links. The snapshot does not follow
 * later writes, so it is loaded again after steps that change links. Local edits and creations
 * come after the remote changes, and create_remote_note saves its link in stages so that an
 * interrupted creation can be picked up again.
 */
#include "sync/outlook_notes/reconcile.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/path_text.h"
#include "core/spill_file.h"
#include "db/database.h"
#include "sync/outlook_notes/attachments.h"
#include "sync/outlook_notes/conflicts.h"
#include "sync/outlook_notes/linked_push.h"
#include "sync/outlook_notes/links.h"
#include "sync/outlook_notes/mail_notes.h"
#include "sync/outlook_notes/mail_push.h"
#include "sync/outlook_notes/markdown_to_body.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {

using cloud_office::GraphRequest;
using cloud_office::GraphSession;
using cloud_office::NotesListing;
using cloud_office::OutlookNote;
using cloud_office::OutlookSyncError;
using cloud_office::fetch_note;
using cloud_office::graph_url;
using cloud_office::kFullSnapshotCursor;
using cloud_office::list_notes_delta;
using cloud_office::outlook_error_text;
using cloud_office::read_outlook_note_text;
using cloud_office::write_outlook_note;

namespace {

namespace fs = std::filesystem;
using Kind = OutlookSyncError::Kind;
using Failure = std::unexpected<std::string>;

// Stands in for a listed note whose full read answered NotFound, so that a deletion takes the same
// path through reconcile_note as a changed note.
OutlookNote deletion_marker(const std::string& id) {
  OutlookNote n;
  n.id = id;
  n.isDeleted = true;
  return n;
}

// The full reads of a round, kept out of memory until their turn: each note
// goes as its stored text into a spill file and is read back when it is
// reconciled. Notes that carry a creation marker also stay in memory, for the
// adoption step.
class FetchedNotes {
 public:
  // Returns an error text, or nothing on success. The index changes only after the spill
  // succeeded, so a failed put leaves the earlier entry in place. Putting an id again replaces its
  // entry, and the erase below drops a marked copy that no longer applies.
  std::optional<std::string> put(const std::string& id, OutlookNote note) {
    auto span = spill_.put(write_outlook_note(note));
    if (!span) return span.error();
    index_.insert_or_assign(id, *span);
    const bool carries_marker = std::any_of(note.categories.begin(), note.categories.end(),
                                            [&](const std::string& c) { return c.starts_with(marker_prefix_); });
    if (carries_marker)
      marked_.insert_or_assign(id, std::move(note));
    else
      marked_.erase(id);
    return std::nullopt;
  }

  // The id must have been put before: index_.at throws for an unknown one, and that call lies
  // outside the try. Unreadable stored text comes back as an error instead.
  std::expected<OutlookNote, std::string> get(const std::string& id) const {
    auto text = spill_.get(index_.at(id));
    if (!text) return std::unexpected(text.error());
    try {
      return read_outlook_note_text(*text);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  bool contains(const std::string& id) const { return index_.contains(id); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    out.reserve(index_.size());
    for (const auto& [id, span] : index_) out.push_back(id);
    return out;
  }
  const std::map<std::string, OutlookNote>& marked() const { return marked_; }

 private:
  SpillFile spill_;
  std::map<std::string, SpillFile::Span> index_;
  std::map<std::string, OutlookNote> marked_;
  // The marker of an empty link serves as the common prefix of all creation markers. This holds
  // only while creation_marker puts the link's own part last; otherwise put would miss marked
  // notes and adoption would not find them.
  const std::string marker_prefix_ = creation_marker(NoteLink{});
};

// What the two channels do differently; the round is the same.
struct ChannelOps {
  Channel channel;
  // The second argument is the stored cursor; nullopt asks for a listing from the start.
  std::expected<NotesListing, OutlookSyncError> (*list)(GraphSession&, const std::optional<std::string>&);
  // Must attach the marker to the remote note, because adoption in a later round finds an
  // unfinished creation by it.
  std::expected<OutlookNote, OutlookSyncError> (*create)(GraphSession&, const std::string& subject,
                                                         const std::string& html, const std::string& marker);
  StepResult (*push)(const OutlookRoundContext&, NoteLink, SyncSummary&);
};

// The marker travels in the same POST as the note, so there is no moment at which the remote note
// exists without it.
const ChannelOps kNotesOps{
    Channel::Notes, list_notes_delta,
    [](GraphSession& session, const std::string& subject, const std::string& html, const std::string& marker) {
      Json body = Json::object();
      body["subject"] = subject;
      body["body"] = Json{{"contentType", "html"}, {"content", html}};
      body["categories"] = Json::array({marker});
      return fetch_note(session, GraphRequest{graph_url(session, {"me", "notes"}), "POST", std::move(body)});
    },
    sync_linked_note};

// The mail listing takes no cursor, so the stored one is ignored here.
const ChannelOps kMailOps{
    Channel::MailNotes, [](GraphSession& session, const std::optional<std::string>&) { return list_mail_notes(session); },
    create_mail_note, push_mail_note};

// Creates the remote note of a link without remote id (step 12).
StepResult create_remote_note(const OutlookRoundContext& context, const ChannelOps& ops, NoteLink link,
                              SyncSummary& summary) {
  GraphSession& session = *context.session;
  auto local = read_linked_note(context, link);
  if (!local) return Failure(local.error());
  // The file is gone and no remote id is known, so there is nothing to delete remotely and the
  // link alone is dropped.
  if (!*local) return delete_link_locked(context, link);
  auto upload = render_note_upload(*context.policy, **local);
  if (!upload) return Failure(upload.error());
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return unchanged;
  auto created = ops.create(session, (*local)->title, upload->html, creation_marker(link));
  if (!created) return Failure(outlook_error_text(created.error()));
  // The id is saved before the attachments go up. If the upload fails, the next round finds a
  // linked note and does not create a second one. If the round stops before this save, the marker
  // lets step 6 adopt the note.
  link.remote_id = created->id;
  link.remote = *created;
  if (auto saved = save_link_locked(context, link); !saved) return saved;
  auto current = upload_note_attachments(context, *created, std::move(upload->attachments), ops.channel);
  if (!current) return Failure(current.error());
  // The baseline may be set to the local hash only if the server kept title and HTML exactly as
  // sent. Any rewriting on its side counts as a remote version of its own.
  const bool as_sent = current->subject == (*local)->title && current->body && current->body->content == upload->html;
  if (as_sent) {
    link.remote = *current;
    link.baseline = (*local)->content_hash;
    if (auto saved = save_link_locked(context, link); !saved) return saved;
    ++summary.uploaded;
    return {};
  }
  // The local text goes to resolve_note_conflict before write_downloaded_note replaces the file; a
  // failure there returns while the file is still untouched.
  if (auto copied = resolve_note_conflict(context, **local, summary); !copied) return copied;
  if (auto written = write_downloaded_note(context, *current, link, *local); !written) return written;
  ++summary.downloaded;
  return {};
}

std::expected<SyncSummary, std::string> sync_channel(const OutlookRoundContext& context, const ChannelOps& ops,
                                                    bool pull_only) {
  GraphSession& session = *context.session;
  // A first round writes every note: its pages stay in the writer's bounded
  // page cache instead of the mapped database.
  db::UnmappedWriter unmapped(context.db ? context.db->writer : nullptr);
  // 1. Preparation.
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return Failure(unchanged.error());
  std::error_code ec;
  fs::create_directories(context.account_folder, ec);
  // create_directories also returns false for a folder that already exists, so the error code
  // decides.
  if (ec) return Failure(ec.message());
  auto cursor = load_delta_locked(context);
  if (!cursor) return Failure(cursor.error());
  // 2. Summary.
  SyncSummary summary;
  summary.folder = path_text::path_to_text(context.account_folder);
  // 3. Listing.
  bool full = !*cursor;
  auto listing = ops.list(session, *cursor);
  // An expired cursor is retried once from the start. The new listing is complete, so the check
  // for vanished notes applies to it.
  if (!listing && listing.error().kind == Kind::CursorExpired) {
    full = true;
    listing = ops.list(session, std::nullopt);
  }
  if (!listing) return Failure(outlook_error_text(listing.error()));
  if (listing->cursor == kFullSnapshotCursor) full = true;
  // 4. Listed notes.
  std::map<std::string, OutlookNote> listed;
  for (OutlookNote& note : listing->notes) {
    // An empty id could be neither read nor matched to a link, so the round ends before anything
    // is reconciled.
    if (note.id.empty()) return Failure(std::string(kEmptyRemoteId));
    // Copied first because the note is moved on the next line. If the listing names an id twice,
    // the later entry wins.
    const std::string id = note.id;
    listed.insert_or_assign(id, std::move(note));
  }
  listing->notes = {};
  // 5. Full reads, one at a time.
  FetchedNotes fetched;
  for (auto& [id, note] : listed) {
    auto read = read_channel_note(session, ops.channel, id);
    std::optional<std::string> kept;
    if (read) {
      kept = fetched.put(id, std::move(*read));
    } else if (read.error().kind == Kind::NotFound) {
      // A listed record already flagged as deleted is kept as it is; otherwise the note vanished
      // between listing and read, and a marker replaces it.
      kept = fetched.put(id, is_deleted(note) ? std::move(note) : deletion_marker(id));
    } else {
      return Failure(outlook_error_text(read.error()));
    }
    if (kept) return Failure(*kept);
  }
  listed.clear();
  // 6. Adoption of unfinished creations. Links without remote id; their
  // remote copies are replaced, so they are not read back.
  auto links = load_link_snapshot_locked(context);
  if (!links) return Failure(links.error());
  std::vector<NoteLink> adopted;
  for (std::size_t i = 0; i < links->size(); ++i) {
    const NoteLink& link = links->bare(i);
    if (link.remote_id) continue;
    auto marked = notes_with_creation_marker(fetched.marked(), link);
    // With two candidates there is no telling which belongs to the link. Adoptions are saved after
    // this loop, so a duplicate found at a later link ends the round before any of them is
    // written.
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
  links = load_link_snapshot_locked(context);
  // Loaded again so that the ids just adopted are found below; against the old snapshot those
  // notes would look unlinked.
  if (!links) return Failure(links.error());
  for (const std::string& id : fetched.ids()) {
    auto note = fetched.get(id);
    if (!note) return Failure(note.error());
    std::optional<NoteLink> match;
    // Comparing ids needs just the bare link; the full one, whose loading can fail, is fetched for
    // the match alone. Without a match the note goes to reconcile_note with no link.
    for (std::size_t i = 0; i < links->size(); ++i)
      if (links->bare(i).remote_id && *links->bare(i).remote_id == id) {
        auto link = links->at(i);
        if (!link) return Failure(link.error());
        match = std::move(*link);
        break;
      }
    if (auto done = reconcile_note(context, *note, match, summary); !done) return Failure(done.error());
  }
  // 8. Vanished notes, after a full listing only.
  if (full) {
    // A listing from a cursor leaves out unchanged notes, so absence means something only after a
    // full one. With A and B fetched and links to A, B and C, only C is looked at.
    for (std::size_t i = 0; i < links->size(); ++i) {
      if (!links->bare(i).remote_id || fetched.contains(*links->bare(i).remote_id)) continue;
      auto loaded = links->at(i);
      if (!loaded) return Failure(loaded.error());
      const NoteLink& link = *loaded;
      // Absence from the listing is not taken as proof of deletion. A direct read decides: a note
      // that is found is reconciled, NotFound applies the deletion locally, and any other error
      // ends the round.
      auto read = read_channel_note(session, ops.channel, *link.remote_id);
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
  if (!pull_only) {
    // 10. Local changes of linked notes.
    links = load_link_snapshot_locked(context);
    // The remote steps may have added, changed or removed links, so the push must not work from
    // the earlier snapshot.
    if (!links) return Failure(links.error());
    for (std::size_t i = 0; i < links->size(); ++i) {
      auto link = links->at(i);
      if (!link) return Failure(link.error());
      if (auto pushed = ops.push(context, std::move(*link), summary); !pushed) return Failure(pushed.error());
    }
    // 11. New local notes.
    if (auto walked = walk_local_notes(context); !walked) return Failure(walked.error());
    // 12. Creations.
    links = load_link_snapshot_locked(context);
    // Picks up the links registered by the walk, together with older ones whose creation never
    // finished. Adopted links have a remote id by now and are skipped, which prevents a second
    // remote copy.
    if (!links) return Failure(links.error());
    for (std::size_t i = 0; i < links->size(); ++i) {
      if (links->bare(i).remote_id) continue;
      auto link = links->at(i);
      if (!link) return Failure(link.error());
      if (auto created = create_remote_note(context, ops, std::move(*link), summary); !created)
        return Failure(created.error());
    }
  }
  // 13. Completion.
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return Failure(unchanged.error());
  // If an earlier step fails, the old cursor stays stored and the next round is given the same
  // remote changes again.
  if (auto saved = save_delta_locked(context, listing->cursor); !saved) return Failure(saved.error());
  return summary;
}

}  // namespace

std::expected<SyncSummary, std::string> sync_notes_channel(const OutlookRoundContext& context) {
  return sync_channel(context, kNotesOps, false);
}

// With pull_only set, steps 10 to 12 are skipped, but the cursor is still saved.
std::expected<SyncSummary, std::string> sync_mail_notes_channel(const OutlookRoundContext& context, bool pull_only) {
  return sync_channel(context, kMailOps, pull_only);
}

}  // namespace quillora::sync::outlook_notes
