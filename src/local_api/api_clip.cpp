/*
 * Turns a clip request into its stored form and then saves it as a note. Validation takes the
 * request by value, rewrites its fields and returns the result, so a caller has to save the
 * returned request and not the one it passed in. Saving checks none of the limits again. Its steps
 * build on each other: the clip routine writes the file, indexing that file yields the note's id,
 * and the metadata is stored under that id.
 */
#include "local_api/api_clip.h"

#include "handover/cli_database.h"
#include "handover/markdown_walk.h"
#include "handover/note_files.h"
#include "handover/pending_actions.h"
#include "clip/storage.h"
#include "clip/library_clip.h"
#include "core/error.h"
#include "core/text.h"
#include "core/url.h"

namespace quillora::local_api {

using handover::NoteRef;
using handover::PendingAction;
using handover::append_pending_action;
using handover::index_cli_note;
using handover::is_internal_folder;
using handover::open_cli_database;
namespace {

using clip::CaptureKind;

// Trimmed content of 2 to 240000 characters; the content itself is kept.
bool content_length_ok(const std::string& content) {
  // Counts code points and not bytes, so 240000 two-byte letters still pass although they take
  // 480000 bytes.
  const std::size_t n = text::code_point_count(text::trim_white_space(content));
  return n >= clip::kMinCapturedChars && n <= clip::kMaxCapturedChars;
}

// Splits only at "/", so backslashes must have been turned into slashes before the call. "a/../b"
// gives "a", then "..", and is refused at the second segment.
bool folder_ok(const std::string& folder) {
  if (text::code_point_count(folder) > kMaxClipFolderChars) return false;
  if (folder.find('\r') != std::string::npos || folder.find('\n') != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = folder.find('/', start);
    // Trimmed before the comparison, so "a/ .. /b" is refused just like "a/../b".
    const std::string segment = text::trim_white_space(
        std::string_view(folder).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (segment == ".." || is_internal_folder(segment)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The unexpected value converts to the caller's expected type, so a check can end with one return
// statement.
std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

bool has_invalid_tag(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    // A tag of exactly 50 code points still passes.
    if (text::code_point_count(tag) > kMaxClipTagChars) return true;
    if (tag.find('\r') != std::string::npos || tag.find('\n') != std::string::npos) return true;
  }
  return false;
}

std::expected<clip::ApiClipRequest, std::string> validate_clip_request(clip::ApiClipRequest request) {
  request.url = text::trim_white_space(request.url);
  if (request.url.empty() || text::code_point_count(request.url) > kMaxClipUrlChars) return refuse("invalid webpage URL");
  const auto parsed = url::parse(request.url);
  if (!parsed) return refuse("invalid webpage URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") return refuse("only HTTP or HTTPS pages can be clipped");

  if (request.title) {
    // A long title is cut and not refused: 250 characters become the first 200. Trimming comes
    // first so that leading blanks do not use up the limit, and a blank title counts as none.
    std::string title = text::first_chars(text::trim_white_space(*request.title), kMaxClipTitleChars);
    request.title = title.empty() ? std::nullopt : std::optional(std::move(title));
  }

  // Counts the tags as sent, before blank ones are dropped, so 21 tags are refused even if some of
  // them are empty.
  if (request.tags.size() > kMaxClipTags) return refuse("too many tags");
  std::vector<std::string> tags;
  for (const auto& raw : request.tags) {
    std::string tag = text::trim_white_space(raw);
    tag.erase(0, tag.find_first_not_of('#') == std::string::npos ? tag.size() : tag.find_first_not_of('#'));
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  // Checked after the leading "#" is gone, so "#" and 50 characters is still a valid tag.
  if (has_invalid_tag(tags)) return refuse("invalid tag");
  request.tags = std::move(tags);

  if (request.folder) {
    std::string folder = text::trim_white_space(*request.folder);
    // Must come before folder_ok, which would otherwise see "a\..\b" as one harmless-looking
    // segment.
    for (char& c : folder) {
      if (c == '\\') c = '/';
    }
    // A blank folder means no choice, and save_api_clip then answers with the default folder.
    if (folder.empty()) {
      request.folder.reset();
    } else {
      if (!folder_ok(folder)) return refuse("invalid destination folder");
      request.folder = std::move(folder);
    }
  }

  const auto& capture = request.capture;
  // Each kind admits only its own content field. save_api_clip picks the field by kind and relies
  // on it being filled.
  switch (capture.kind) {
    case CaptureKind::Article:
      if (capture.text) return refuse("article capture cannot contain selection text");
      if (!capture.markdown) return refuse("article capture is missing markdown");
      if (!content_length_ok(*capture.markdown))
        return refuse("clip content must contain between 2 and 240000 characters");
      break;
    case CaptureKind::Selection:
      if (capture.markdown) return refuse("selection capture cannot contain article markdown");
      if (!capture.text) return refuse("selection capture is missing text");
      if (!content_length_ok(*capture.text))
        return refuse("clip content must contain between 2 and 240000 characters");
      break;
    case CaptureKind::Url:
      if (capture.markdown || capture.text) return refuse("URL capture cannot contain page content");
      break;
  }
  return request;
}

Json save_api_clip(const std::filesystem::path& notes_dir, const clip::ApiClipRequest& request,
                   const clip::ClipSettings& settings, std::stop_token stop) {
  clip::ClipInput input;
  input.dir_path = notes_dir;
  input.url = request.url;
  input.folder = request.folder;
  input.title = request.title;
  input.tags = request.tags;
  // At most one of content and selected_text is set; a URL capture leaves both unset.
  if (request.capture.kind == CaptureKind::Article) input.content = request.capture.markdown;
  if (request.capture.kind == CaptureKind::Selection) input.selected_text = request.capture.text;
  input.metadata = request.metadata;

  const clip::WebClipResult result = clip::clip_web_page_core(input, settings, std::move(stop));
  const NoteRef note = index_cli_note(result.file_path, notes_dir);
  {
    // The connection has a block of its own, so it goes out of scope before the refresh is queued.
    const auto conn = open_cli_database();
    clip::save_web_clip_metadata(*conn, note.id, result.metadata);
  }
  try {
    append_pending_action(PendingAction{.action = "refresh", .path = note.path, .title = note.title, .query = {}, .content = {}});
  } catch (const std::exception&) {
    // The front end finds the note when it next refreshes by itself.
  }
  Json answer = Json::object();
  answer["clipped_at"] = result.clipped_at;
  answer["file_path"] = note.path;
  // Taken from the request or the default, not read back from the path of the written file.
  answer["folder"] = request.folder.value_or(std::string(clip::kDefaultClipFolder));
  answer["id"] = note.id;
  answer["source_url"] = result.source_url;
  answer["title"] = note.title;
  answer["word_count"] = result.word_count;
  return answer;
}

}  // namespace quillora::local_api
