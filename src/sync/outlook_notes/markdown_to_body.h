// A local note as the HTML body of a remote note, and the creation marker.
//
// The Markdown is sent as it is, HTML-escaped inside <pre>; only its image
// links become <img> elements. A local image (inside the notes root, PNG,
// JPEG, GIF or BMP by its leading bytes, at most 3 MiB) is referenced as
// "cid:quillora-{SHA-256 of its bytes}" and comes back in the attachment
// list once per distinct content; an "https://" image stays a reference.
// The body is at most 2 MiB. A "&lt;" that html_to_markdown kept before a
// letter, "/", "!" or "?" is sent as the text "<" again. The first failure
// is the result; nothing partial comes back.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "access/path_policy.h"
#include "core/json.h"
#include "cloud_office/graph_records.h"
#include "sync/outlook_notes/note_files.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::size_t kMaxUploadBodyBytes = 2'097'152;
inline constexpr std::size_t kMaxImageBytes = 3'145'728;

struct UploadRendering {
  std::string html;
  std::vector<Json> attachments;  // inline file attachments, one per content id
};

std::expected<UploadRendering, std::string> render_note_upload(const path_policy::PathPolicy& policy,
                                                               const LocalNote& note);

// & < > " ' as &amp; &lt; &gt; &quot; &#39;.
std::string escape_html(std::string_view text);

// "Quillora-" and the link's local id.
std::string creation_marker(const NoteLink& link);
// Live notes (not deleted, not removed) whose categories hold the link's marker exactly.
std::vector<cloud_office::OutlookNote> notes_with_creation_marker(
    const std::map<std::string, cloud_office::OutlookNote>& notes, const NoteLink& link);

}  // namespace quillora::sync::outlook_notes
