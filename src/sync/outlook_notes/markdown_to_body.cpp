/*
 * Turns a local note's Markdown into the HTML and inline attachments of an upload, and finds
 * remote notes by the category derived from a link. render_note_upload walks the image links from
 * left to right, passes the text between them through append_text and puts an img element in place
 * of each link. A local image is checked for location, size and type before it becomes an
 * attachment.
 */
#include "sync/outlook_notes/markdown_to_body.h"

#include <fstream>
#include <system_error>

#include "core/base64.h"
#include "core/hash.h"
#include "core/regex.h"
#include "core/text.h"
#include "sync/outlook_notes/body_to_markdown.h"

namespace quillora::sync::outlook_notes {

using cloud_office::OutlookNote;

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

// Group 1 is the alt text, group 2 the target. An unbracketed target ends at the first ")", so a
// name such as "x (1).png" has to be written as "<x (1).png>" to be captured whole.
const regex::Regex& image_link() {
  static const regex::Regex r(R"(!\[([^\]]*)\]\((<[^>]+>|[^)]+)\))");
  return r;
}

bool opens_markup(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '/' || c == '!' || c == '?';
}

// escape_html, except that a "&lt;" standing for a "<" of the remote text
// goes back as that "<".
void append_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "&lt;b" is copied as "&lt;b", while "&lt; b" becomes "&amp;lt; b". The same happens to an
    // "&lt;" that ends the piece, as no character follows it. Adding 3 here and 1 in the loop
    // header skips its four bytes.
    if (text.substr(i).starts_with("&lt;") && i + 4 < text.size() && opens_markup(text[i + 4])) {
      out += "&lt;";
      i += 3;
      continue;
    }
    out += escape_html(text.substr(i, 1));
  }
}

// The content decides, not the file name: a PNG called photo.jpg is sent as image/png.
std::optional<std::string> image_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.starts_with("BM")) return "image/bmp";
  return std::nullopt;
}

}  // namespace

std::string escape_html(std::string_view text) { return text::escape_html(text); }

std::expected<UploadRendering, std::string> render_note_upload(const path_policy::PathPolicy& policy,
                                                               const LocalNote& note) {
  // Counts the bytes of the Markdown before escaping, which can make the HTML larger: one "&"
  // becomes five bytes.
  if (note.body.size() > kMaxUploadBodyBytes) return Failure("备忘录正文超过 2 MB，未上传");
  UploadRendering out;
  out.html = "<html><body><pre>";
  std::size_t last = 0;
  for (const auto& m : image_link().find_all(note.body)) {
    append_text(out.html, std::string_view(note.body).substr(last, m.start() - last));
    last = m.end();
    const std::string alt(m.group(1));
    const std::string target = clean_link_target(m.group(2));
    if (target.starts_with("https://")) {
      out.html += "<img alt=\"" + escape_html(alt) + "\" src=\"" + escape_html(target) + "\" />";
      continue;
    }
    if (target.find("://") != std::string::npos || target.starts_with("data:"))
      return Failure("备忘录图片必须位于当前笔记库，或使用 HTTPS 地址");
    auto decoded = decode_image_path(target);
    if (!decoded) return Failure(decoded.error());
    // Without a parent folder the relative image path would be resolved against the process's
    // working directory.
    if (!note.path.has_parent_path()) return Failure("图片路径无效");
    std::error_code ec;
    // Resolves symbolic links and ".." first, so that ensure_in_root judges the file's real
    // location.
    const fs::path canonical = fs::canonical(note.path.parent_path() / fs::path(*decoded), ec);
    if (ec) return Failure("备忘录图片不存在：" + target);
    fs::path inside;
    try {
      inside = policy.ensure_in_root(canonical);
    } catch (const std::exception& e) {
      return Failure(std::string(e.what()));
    }
    // The size is taken from the file system so that an oversized image is refused before it is
    // loaded.
    const auto size = fs::file_size(inside, ec);
    if (ec) return Failure(ec.message());
    if (size > kMaxImageBytes) return Failure("备忘录图片超过 3 MB：" + target);
    std::ifstream in(inside, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return Failure(std::error_code(errno, std::generic_category()).message());
    const auto type = image_type(bytes);
    if (!type) return Failure("Microsoft 备忘录仅支持 PNG/JPEG/GIF/BMP 图片：" + target);
    const std::string content_id = "quillora-" + hash::sha256_hex(bytes);
    out.html += "<img alt=\"" + escape_html(alt) + "\" src=\"cid:" + content_id + "\" />";
    // Two links to images with equal bytes give two img elements with the same cid but one
    // attachment.
    const bool known = std::any_of(out.attachments.begin(), out.attachments.end(),
                                   [&](const Json& a) { return a.value("contentId", "") == content_id; });
    if (known) continue;
    std::string name = inside.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) name = "image";
    Json attachment = Json::object();
    attachment["@odata.type"] = "#microsoft.graph.fileAttachment";
    attachment["name"] = name;
    attachment["contentType"] = *type;
    attachment["contentId"] = content_id;
    attachment["isInline"] = true;
    attachment["contentBytes"] = base64::encode(bytes);
    out.attachments.push_back(std::move(attachment));
  }
  // Sends the text after the last link, or the whole body when there are no image links, as `last`
  // is then still 0.
  append_text(out.html, std::string_view(note.body).substr(last));
  out.html += "</pre></body></html>";
  return out;
}

std::string creation_marker(const NoteLink& link) { return "Quillora-" + link.local_id; }

std::vector<OutlookNote> notes_with_creation_marker(const std::map<std::string, OutlookNote>& notes,
                                                    const NoteLink& link) {
  const std::string marker = creation_marker(link);
  std::vector<OutlookNote> out;
  // Several notes can carry the same marker; all matches are returned as copies, in the order of
  // the map's keys.
  for (const auto& [id, note] : notes) {
    if (note.isDeleted || note.removed) continue;
    if (std::find(note.categories.begin(), note.categories.end(), marker) != note.categories.end())
      out.push_back(note);
  }
  return out;
}

}  // namespace quillora::sync::outlook_notes
