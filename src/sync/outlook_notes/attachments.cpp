#include "sync/outlook_notes/attachments.h"

namespace quillora::sync::outlook_notes {
namespace {

bool has_content_id(const OutlookNote& note, const std::string& id) {
  for (const Json& a : note.attachments) {
    if (!a.is_object()) continue;
    const auto cid = a.find("contentId");
    if (cid != a.end() && cid->is_string() && cid->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

}  // namespace

std::expected<OutlookNote, std::string> upload_note_attachments(const OutlookRoundContext& context,
                                                                const OutlookNote& note, std::vector<Json> wanted) {
  GraphSession& session = *context.session;
  auto current = list_note_attachments(session, note.id);
  if (!current) return std::unexpected(outlook_error_text(current.error()));
  for (Json& attachment : wanted) {
    const auto cid = attachment.is_object() ? attachment.find("contentId") : attachment.end();
    if (!attachment.is_object() || cid == attachment.end() || !cid->is_string())
      return std::unexpected(std::string("图片附件缺少标识"));
    const std::string id = cid->get<std::string>();
    if (has_content_id(*current, id)) continue;
    if (auto unchanged = ensure_library_unchanged(context); !unchanged) return std::unexpected(unchanged.error());
    GraphRequest post{graph_url(session, {"me", "notes", note.id, "attachments"}), "POST", std::move(attachment)};
    if (auto sent = graph_send(session, post); !sent) return std::unexpected(outlook_error_text(sent.error()));
    current = list_note_attachments(session, note.id);
    if (!current) return std::unexpected(outlook_error_text(current.error()));
  }
  return *current;
}

}  // namespace quillora::sync::outlook_notes
