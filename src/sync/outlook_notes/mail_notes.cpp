#include "sync/outlook_notes/mail_notes.h"

#include "core/text.h"

namespace quillora::sync::outlook_notes {
namespace {

// "String 0x1A" in its accepted spellings.
bool names_message_class(std::string_view id) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < id.size()) {
    while (i < id.size() && (id[i] == ' ' || id[i] == '\t' || id[i] == '\n' || id[i] == '\r' || id[i] == '\f' || id[i] == '\v')) ++i;
    const std::size_t start = i;
    while (i < id.size() && !(id[i] == ' ' || id[i] == '\t' || id[i] == '\n' || id[i] == '\r' || id[i] == '\f' || id[i] == '\v')) ++i;
    if (i > start) words.push_back(id.substr(start, i - start));
  }
  if (words.size() != 2 || !text::ascii_iequals(words[0], "String")) return false;
  std::string_view n = words[1];
  if (!(n.starts_with("0x") || n.starts_with("0X"))) return false;
  n.remove_prefix(2);
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return false;
  std::uint64_t value = 0;
  for (char c : n) {
    const int d = text::hex_digit_value(c);
    if (d < 0) return false;
    value = value * 16 + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return false;
  }
  return value == 0x1A;
}

}  // namespace

url::Url mail_notes_url(const GraphSession& session, const std::vector<std::string>& extra) {
  std::vector<std::string> segments{"me", "mailFolders", "notes", "messages"};
  segments.insert(segments.end(), extra.begin(), extra.end());
  return graph_url(session, segments);
}

std::expected<bool, std::string> is_sticky_note(const Json& message) {
  const auto fail = [] { return std::unexpected(std::string(kClassUnreadable)); };
  const auto props = message.is_object() ? message.find("singleValueExtendedProperties") : message.end();
  if (!message.is_object() || props == message.end() || !props->is_array()) return fail();
  for (const Json& p : *props) {
    const auto id = p.is_object() ? p.find("id") : p.end();
    if (!p.is_object() || id == p.end() || !id->is_string() || !names_message_class(id->get_ref<const std::string&>()))
      continue;
    const auto value = p.find("value");
    if (value == p.end() || !value->is_string()) return fail();
    const std::string cls = text::ascii_lower(value->get_ref<const std::string&>());
    return cls == "ipm.stickynote" || (cls.size() > 14 && cls.starts_with("ipm.stickynote."));
  }
  return fail();
}

}  // namespace quillora::sync::outlook_notes
