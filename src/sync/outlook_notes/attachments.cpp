/*
 * Adds missing images to a remote note, checking each wanted one against the newest read.
 * upload_note_attachments reads the note through read_channel_note, lets has_content_id decide
 * what is already there, posts the rest one by one and reads again after each post. The channel
 * picks both the reader and the address posted to. The first failure ends the run with its text.
 */
#include "sync/outlook_notes/attachments.h"

#include "sync/outlook_notes/mail_notes.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {

using cloud_office::GraphRequest;
using cloud_office::GraphSession;
using cloud_office::OutlookNote;
using cloud_office::OutlookSyncError;
using cloud_office::graph_send;
using cloud_office::graph_url;
using cloud_office::list_note_attachments;
using cloud_office::outlook_error_text;

namespace {

// Members that are not objects, or whose contentId is absent or not a string, count as no match.
// The comparison is exact, including case.
bool has_content_id(const OutlookNote& note, const std::string& id) {
  for (const Json& a : note.attachments) {
    if (!a.is_object()) continue;
    const auto cid = a.find("contentId");
    if (cid != a.end() && cid->is_string() && cid->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

}  // namespace

std::expected<OutlookNote, OutlookSyncError> read_channel_note(GraphSession& session, Channel channel,
                                                               const std::string& id) {
  return channel == Channel::Notes ? list_note_attachments(session, id) : read_mail_note(session, id);
}

std::expected<OutlookNote, std::string> upload_note_attachments(const OutlookRoundContext& context,
                                                                const OutlookNote& note, std::vector<Json> wanted,
                                                                Channel channel) {
  GraphSession& session = *context.session;
  const auto read = [&] { return read_channel_note(session, channel, note.id); };
  auto current = read();
  if (!current) return std::unexpected(outlook_error_text(current.error()));
  for (Json& attachment : wanted) {
    // find is called on objects only; anything else gets end() and is refused by the next check.
    const auto cid = attachment.is_object() ? attachment.find("contentId") : attachment.end();
    if (!attachment.is_object() || cid == attachment.end() || !cid->is_string())
      return std::unexpected(std::string("图片附件缺少标识"));
    // A copy, because the attachment itself is moved into the request below.
    const std::string id = cid->get<std::string>();
    // current is renewed after each post, so an id listed twice in wanted is not sent again once
    // the read shows it.
    if (has_content_id(*current, id)) continue;
    // Checked again ahead of each post, since the requests before it take time.
    if (auto unchanged = ensure_library_unchanged(context); !unchanged) return std::unexpected(unchanged.error());
    GraphRequest post{channel == Channel::Notes ? graph_url(session, {"me", "notes", note.id, "attachments"})
                                                : mail_notes_url(session, {note.id, "attachments"}),
                      "POST", std::move(attachment)};
    if (channel == Channel::MailNotes) {
      auto before = read_mail_note(session, note.id);
      if (!before) return std::unexpected(outlook_error_text(before.error()));
      post.if_match = odata_etag(*before);
    }
    if (auto sent = graph_send(session, post); !sent) return std::unexpected(outlook_error_text(sent.error()));
    current = read();
    if (!current) return std::unexpected(outlook_error_text(current.error()));
  }
  return *current;
}

}  // namespace quillora::sync::outlook_notes
