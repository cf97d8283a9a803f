#include "wechat/chat_page.h"

#include "core/text.h"

namespace quillora::wechat {
namespace {

std::string extension_of(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot + 1));
}

bool inline_picture(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "gif" || ext == "bmp" || ext == "jpeg" || ext == "webp";
}

}  // namespace

std::string escape_chat_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string chat_attachment_tag(std::string_view link_prefix, std::string_view file_name, std::string_view label) {
  std::string out = "<div data-quillora-attachment=\"true\" data-src=\"";
  out.append(link_prefix).append("/").append(file_name);
  out += "\" data-name=\"" + escape_chat_html(label) + "\" data-kind=\"file\" data-ext=\"" +
         extension_of(file_name) + "\"></div>";
  return out;
}

std::string archive_copy_name(std::string_view archive_sha256) {
  return "original-" + std::string(archive_sha256) + ".zip";
}

std::string render_chat_page(const ParsedChatArchive& archive, std::string_view link_prefix,
                             std::string_view archive_sha256, std::string_view source_name,
                             std::string_view chat_name, std::string_view licence_file_name,
                             std::string_view imported_at) {
  std::string page = "<h1>" + escape_chat_html(chat_name) + "</h1>\n";
  page += "<p>来源：微信聊天 · 导入时间：";
  page.append(imported_at).append("</p>\n");
  if (archive.messages.empty()) {
    page += "<pre><code>" + escape_chat_html(archive.text) + "</code></pre>\n";
  }
  for (const auto& message : archive.messages) {
    page += "<h3>" + escape_chat_html(message.sender) + " · " + message.time + "</h3>\n";
    page += "<pre><code>" + escape_chat_html(message.text) + "</code></pre>\n";
    for (const auto& attachment : archive.attachments) {
      const std::size_t slash = attachment.original.rfind('/');
      const std::string description =
          text::lossy_utf8(slash == std::string::npos ? attachment.original : attachment.original.substr(slash + 1));
      if (description.empty() || message.text.find(description) == std::string::npos) continue;
      if (!inline_picture(extension_of(attachment.name))) continue;
      page += "\n<img src=\"";
      page.append(link_prefix).append("/").append(attachment.name);
      page += "\" alt=\"" + escape_chat_html(description) + "\" />\n";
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
