/*
 * Turns HTML into Markdown by running regular expressions over the whole text in a fixed order,
 * and compares the image links of two Markdown texts. html_to_markdown swaps images for
 * placeholders, rewrites the known tags, strips the rest, decodes references and puts the images
 * back at the end. reference_at reads one reference for both the strict and the lenient decoder.
 * image_link_targets and images_missing_from then tell whether a local text lacks an image that a
 * fresh conversion has.
 */
#include "sync/outlook_notes/body_to_markdown.h"

#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "core/uuid.h"

namespace quillora::sync::outlook_notes {
namespace {

// dot_all lets "." match line breaks, so an element spread over several lines is still caught.
const regex::Options kFlags{.case_insensitive = true, .multi_line = false, .dot_all = true, .extended = false};

const regex::Regex& pattern(int which) {
  static const regex::Regex patterns[] = {
      regex::Regex(R"re(<script\b[^>]*>.*?</script>)re", kFlags),
      regex::Regex(R"re(<style\b[^>]*>.*?</style>)re", kFlags),
      regex::Regex(R"re(<iframe\b[^>]*>.*?</iframe>)re", kFlags),
      regex::Regex(R"re(<img\b[^>]*?\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>)re", kFlags),
      regex::Regex(R"re(<a\b[^>]*href=["']([^"']+)["'][^>]*>(.*?)</a>)re", kFlags),
      regex::Regex(R"re(<(?:strong|b)\b[^>]*>(.*?)</(?:strong|b)>)re", kFlags),
      regex::Regex(R"re(<(?:em|i)\b[^>]*>(.*?)</(?:em|i)>)re", kFlags),
      regex::Regex(R"re(<li\b[^>]*>(.*?)</li>)re", kFlags),
      regex::Regex(R"re(<br\s*/?>)re", kFlags),
      regex::Regex(R"re(</(?:p|div|section|article|blockquote)>)re", kFlags),
      regex::Regex(R"re(<[^>]+>)re", kFlags),
      regex::Regex(R"(!\[[^\]]*\]\((<[^>]+>|[^)]+)\))"),
      regex::Regex(R"(<(?=[A-Za-z/!?]))"),
  };
  return patterns[which];
}

// Same order as the array in pattern, which these constants index; a new expression needs its
// constant at the same place.
enum { kScript, kStyle, kFrame, kImage, kLink, kBold, kItalic, kItem, kBreak, kBlockEnd, kTag, kImageLink, kOpener };

bool valid_scalar(std::uint32_t cp) { return cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// One reference at text[pos] == '&': the decoded text and the index past ';'.
std::optional<std::pair<std::string, std::size_t>> reference_at(std::string_view text, std::size_t pos) {
  // Another "&" ends the search too, so in "a & b &lt;" the first one is rejected without
  // swallowing the second.
  std::size_t end = pos + 1;
  while (end < text.size() && text[end] != ';' && text[end] != '&') ++end;
  if (end >= text.size() || text[end] != ';') return std::nullopt;
  const std::string_view name = text.substr(pos + 1, end - pos - 1);
  std::string out;
  if (name == "lt") out = "<";
  else if (name == "gt") out = ">";
  else if (name == "amp") out = "&";
  else if (name == "apos") out = "'";
  else if (name == "quot") out = "\"";
  else if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // At most eight digits keep cp within 32 bits: hex FFFFFFFF just fits, and decimal 99999999 is
    // far below.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t cp = 0;
    for (char c : digits) {
      const int v = hex ? text::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) return std::nullopt;
      // "&#65;" gives 6, then 6 * 10 + 5 = 65, which is "A"; "&#x41;" gives 4, then 4 * 16 + 1 =
      // 65.
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    if (!valid_scalar(cp)) return std::nullopt;
    out = text::to_utf8(static_cast<char32_t>(cp));
  } else {
    return std::nullopt;
  }
  return std::make_pair(std::move(out), end + 1);
}

// Every reference that reads is decoded, the rest kept: for looking at a
// link's scheme only.
std::string decode_lenient(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&')
      if (auto r = reference_at(text, i)) {
        out += r->first;
        i = r->second;
        continue;
      }
    out += text[i++];
  }
  return out;
}

// A link target a note may keep: relative, or http, https or mailto.
bool allowed_href(std::string_view raw) {
  std::string href;
  for (unsigned char c : decode_lenient(raw))
    if (c > 0x20 && c != 0x7f) href.push_back(static_cast<char>(c));  // browsers drop these
  // The search runs on decoded text, so "java&#115;cript:x" is judged as "javascript:x" and
  // refused. Without a colon, or with one in front, there is no scheme.
  const std::size_t colon = href.find(':');
  if (colon == std::string::npos || colon == 0) return true;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = href[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A character that no scheme may hold, such as the slash in "a/b:c", makes the target
    // relative.
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return true;
  }
  const std::string scheme = text::ascii_lower(std::string_view(href).substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Goes on behind the inserted text, so a replacement that contains from is not replaced again. An
// empty from would match without end.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

std::optional<std::string> decode_xml_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    auto r = reference_at(text, i);
    // "fish & chips" has no ";" after the "&", so the whole text counts as undecodable.
    if (!r) return std::nullopt;
    out += r->first;
    i = r->second;
  }
  return out;
}

std::string clean_link_target(std::string_view target) {
  std::string t = text::trim_white_space(target);
  std::string_view v = t;
  while (!v.empty() && v.front() == '<') v.remove_prefix(1);
  while (!v.empty() && v.back() == '<') v.remove_suffix(1);
  while (!v.empty() && v.front() == '>') v.remove_prefix(1);
  while (!v.empty() && v.back() == '>') v.remove_suffix(1);
  return std::string(v);
}

std::string html_to_markdown(std::string_view html) {
  std::string text(html);
  // Removed together with their content; the later tag pass would drop just the tags and leave the
  // script as text.
  for (int p : {kScript, kStyle, kFrame}) text = pattern(p).replace_all(text, "");

  // A fresh id makes it practically impossible for the note's own text to look like a placeholder.
  const std::string id = uuid::new_v4();
  std::vector<std::pair<std::string, std::string>> images;
  text = pattern(kImage).replace_all(text, [&](const regex::Match& m) {
    std::string source;
    for (std::size_t g = 1; g <= 3; ++g)
      if (m.matched(g)) {
        source = std::string(m.group(g));
        break;
      }
    if (auto decoded = decode_xml_entities(source)) source = std::move(*decoded);
    // The target is later written between angle brackets, which a raw one inside would break, as
    // would a line break.
    replace_every(source, "<", "%3C");
    replace_every(source, ">", "%3E");
    std::erase_if(source, [](char c) { return c == '\r' || c == '\n'; });
    // The closing mark keeps number 1 from matching the start of number 10.
    std::string placeholder = "\uE000" + id + ":" + std::to_string(images.size()) + "\uE001";
    images.emplace_back(placeholder, "![](<" + source + ">)");
    return placeholder;
  });

  text = pattern(kLink).replace_all(text, [](const regex::Match& m) {
    if (!allowed_href(m.group(1))) return std::string(m.group(2));
    return "[" + std::string(m.group(2)) + "](" + std::string(m.group(1)) + ")";
  });
  text = pattern(kBold).replace_all(text, "**$1**");
  text = pattern(kItalic).replace_all(text, "*$1*");
  text = pattern(kItem).replace_all(text, "\n- $1");
  // Breaks and block ends must become newlines before kTag removes the remaining tags. "<p>Hi
  // <b>x</b></p>" ends as "Hi **x**" after trimming.
  text = pattern(kBreak).replace_all(text, "\n");
  text = pattern(kBlockEnd).replace_all(text, "\n\n");
  text = pattern(kTag).replace_all(text, "");

  // Decoding comes after the tag pass, so an encoded "&lt;b&gt;" is kept as text and not stripped
  // as a tag. When decoding fails, the text stays encoded.
  if (auto decoded = decode_xml_entities(text)) {
    text = std::move(*decoded);
    replace_every(text, "\u00A0", " ");
  }
  // Whatever could open markup stays encoded.
  text = pattern(kOpener).replace_all(text, "&lt;");

  // Comes last, because the step above could turn the "<" of "![](<src>)" into "&lt;".
  for (const auto& [placeholder, markdown] : images) replace_every(text, placeholder, markdown);
  return text::trim_white_space(text);
}

std::set<std::string> image_link_targets(std::string_view markdown) {
  std::set<std::string> out;
  // Between angle brackets a target may hold ")": "![](<a(1).png>)" gives "a(1).png". Without them
  // it ends at the first ")".
  for (const auto& m : pattern(kImageLink).find_all(markdown)) out.insert(clean_link_target(m.group(1)));
  return out;
}

bool images_missing_from(const std::set<std::string>& fresh, const std::set<std::string>& local,
                         std::string_view local_text) {
  for (const std::string& target : fresh) {
    if (!local.contains(target)) return true;
    bool needs_brackets = false;
    for (char32_t c : text::to_u32(target))
      if (text::is_white_space(c) || c == U'(' || c == U')') needs_brackets = true;
    // "![](my pic.png)" yields the target "my pic.png", but a target with a space needs the
    // brackets to work as a link, so it counts as missing.
    if (needs_brackets && local_text.find("<" + target + ">") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quillora::sync::outlook_notes
