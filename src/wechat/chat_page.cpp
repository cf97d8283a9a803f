/*
 * Turns a parsed chat archive into the HTML body of one note, built in a single string from top to
 * bottom. render_chat_page passes the chat name, senders and message texts through append_escaped,
 * and asks a PictureIndex, built once per page, which picture attachments each message names.
 * Those pictures follow the message as image elements, and chat_attachment_tag then writes the
 * closing elements. Both kinds address a file as link prefix, slash and stored name, so the links
 * work only if the files are saved under those same names.
 */
#include "wechat/chat_page.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/text.h"

namespace quillora::wechat {
namespace {

// The folder part is cut off first, so a dot in a folder name does not count: "a.b/c" gives an
// empty string and "a/c.tar.gz" gives "gz". Case is left as it stands.
std::string extension_of(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot + 1));
}

// The comparison is exact, so an extension in capitals such as "PNG" is not taken for a picture.
bool inline_picture(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "gif" || ext == "bmp" || ext == "jpeg" || ext == "webp";
}

// Copies whole runs between special characters; `plain` marks where the run not yet written
// begins. For "a<b" the loop writes "a" and "&lt;" at i = 1 and sets `plain` to 2, and the last
// append adds "b". Double quotes are replaced too, so the result can stand inside a double-quoted
// attribute.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default: continue;
    }
    out.append(text.substr(plain, i - plain)).append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

}  // namespace

std::string escape_chat_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// The extension comes from the stored file name, not from the label.
std::string chat_attachment_tag(std::string_view link_prefix, std::string_view file_name, std::string_view label) {
  std::string out = "<div data-quillora-attachment=\"true\" data-src=\"";
  out.append(link_prefix).append("/").append(file_name);
  out += "\" data-name=\"" + escape_chat_html(label) + "\" data-kind=\"file\" data-ext=\"" +
         extension_of(file_name) + "\"></div>";
  return out;
}

// find_chat_import_duplicates searches note contents for this same pattern, so both must change
// together or earlier imports are no longer found.
std::string archive_copy_name(std::string_view archive_sha256) {
  return "original-" + std::string(archive_sha256) + ".zip";
}

namespace {

// The pictures a message may show: each inline-picture attachment's
// description, keyed by its first four bytes so that a message is scanned
// once instead of once per attachment. Shorter descriptions are tried on
// every message.
class PictureIndex {
 public:
  explicit PictureIndex(const std::vector<WechatChatAttachment>& attachments) {
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      const std::string& original = attachments[i].original;
      const std::size_t slash = original.rfind('/');
      std::string description = text::lossy_utf8(slash == std::string::npos ? original : original.substr(slash + 1));
      // An empty description would be found in every message, so it is dropped here. The type is
      // judged by the stored name, while the text to look for comes from the original one.
      if (description.empty() || !inline_picture(extension_of(attachments[i].name))) continue;
      // Indices are added in rising order, which the binary search in description() depends on.
      pictures_.push_back({i, std::move(description)});
    }
    // The keys view the descriptions, so they are taken once the list is complete.
    for (std::size_t p = 0; p < pictures_.size(); ++p) {
      const std::string_view description = pictures_[p].description;
      if (description.size() < kKey)
        short_.push_back(p);
      else
        by_key_[description.substr(0, kKey)].push_back(p);
    }
  }
  // A copied map would still hold views into the strings of the object it was copied from.
  PictureIndex(const PictureIndex&) = delete;
  PictureIndex& operator=(const PictureIndex&) = delete;

  // The attachments `message_text` names, each once, in list order.
  const std::vector<std::size_t>& named_in(std::string_view message_text) {
    // The result list is reused, so the returned reference holds good until the next call.
    found_.clear();
    if (pictures_.empty()) return found_;
    for (std::size_t p : short_)
      if (message_text.find(pictures_[p].description) != std::string_view::npos) found_.push_back(pictures_[p].index);
    if (!by_key_.empty() && message_text.size() >= kKey) {
      // Each four-byte window is looked up, and a hit is confirmed against the full description.
      // In "see cat.png" the window at byte 4, "cat.", leads to the description "cat.png", which
      // matches from there.
      for (std::size_t at = 0; at + kKey <= message_text.size(); ++at) {
        const auto bucket = by_key_.find(message_text.substr(at, kKey));
        if (bucket == by_key_.end()) continue;
        for (std::size_t p : bucket->second)
          if (message_text.substr(at).starts_with(pictures_[p].description)) found_.push_back(pictures_[p].index);
      }
    }
    // A description that occurs twice in the message has added its index twice. std::unique drops
    // equal neighbours only, hence the sort before it.
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    return found_;
  }

  // `attachment` has to be an index that named_in returned, since the search result is
  // dereferenced without a check.
  const std::string& description(std::size_t attachment) const {
    return std::lower_bound(pictures_.begin(), pictures_.end(), attachment,
                            [](const Picture& p, std::size_t i) { return p.index < i; })
        ->description;
  }

 private:
  static constexpr std::size_t kKey = 4;
  struct Picture {
    std::size_t index;
    std::string description;
  };
  std::vector<Picture> pictures_;
  std::vector<std::size_t> short_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_key_;
  std::vector<std::size_t> found_;
};

}  // namespace

std::string render_chat_page(const ParsedChatArchive& archive, std::string_view link_prefix,
                             std::string_view archive_sha256, std::string_view source_name,
                             std::string_view chat_name, std::string_view licence_file_name,
                             std::string_view imported_at) {
  return render_chat_page(archive, archive.text, link_prefix, archive_sha256, source_name, chat_name,
                          licence_file_name, imported_at);
}

std::string render_chat_page(const ParsedChatArchive& archive, std::string_view text,
                             std::string_view link_prefix, std::string_view archive_sha256,
                             std::string_view source_name, std::string_view chat_name,
                             std::string_view licence_file_name, std::string_view imported_at) {
  // Written in place, into room for the texts and a tenth more for entities.
  std::size_t room = 1024 + text.size() + archive.attachments.size() * 256;
  // The 64 bytes allow for the markup around a message. The sum is an estimate, and the string
  // still grows if it falls short.
  for (const auto& message : archive.messages) room += message.sender.size() + message.text.size() + 64;
  std::string page;
  page.reserve(room + room / 10);
  page += "<h1>";
  append_escaped(page, chat_name);
  page += "</h1>\n<p>来源：微信聊天 · 导入时间：";
  page.append(imported_at).append("</p>\n");
  // Without messages the loop below writes nothing, so the whole text is shown as one block
  // instead.
  if (archive.messages.empty()) {
    page += "<pre><code>";
    append_escaped(page, text);
    page += "</code></pre>\n";
  }
  PictureIndex pictures(archive.attachments);
  for (const auto& message : archive.messages) {
    page += "<h3>";
    append_escaped(page, message.sender);
    page.append(" · ").append(message.time).append("</h3>\n<pre><code>");
    append_escaped(page, message.text);
    page += "</code></pre>\n";
    for (std::size_t i : pictures.named_in(message.text)) {
      page += "\n<img src=\"";
      page.append(link_prefix).append("/").append(archive.attachments[i].name);
      page += "\" alt=\"";
      append_escaped(page, pictures.description(i));
      page += "\" />\n";
    }
  }
  page += "\n<h2>附件与原始归档</h2>\n";
  for (const auto& attachment : archive.attachments)
    page += chat_attachment_tag(link_prefix, attachment.name, attachment.original) + "\n\n";
  page += chat_attachment_tag(link_prefix, archive_copy_name(archive_sha256), source_name) + "\n\n";
  page += chat_attachment_tag(link_prefix, kManifestFileName, kManifestLabel) + "\n";
  page += chat_attachment_tag(link_prefix, licence_file_name, kLicenceLabel) + "\n";
  return page;
}

}  // namespace quillora::wechat
