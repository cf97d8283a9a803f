/*
 * Turns the XML reply to a folder query into a flat list of members, or into an error text. A pull
 * reader hands out tags one at a time, and a single loop acts on them: it fills a record for the
 * current propstat, merges it into the current response at the propstat's end tag, and makes an
 * entry at the response's end tag. Element text is fetched with a second reader call, which must
 * directly follow the start tag it belongs to. The reader works on views into the body, so the
 * body has to outlive it; text that is kept is copied out by unescape.
 */
#include "sync/webdav_propfind.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/text.h"

namespace quillora::sync::webdav {
namespace {

using remote::RemoteEntry;
using Result = std::expected<std::vector<RemoteEntry>, std::string>;

constexpr std::string_view kIncomplete = "WebDAV 返回的不是完整目录响应，请检查服务地址";
constexpr std::string_view kNoProps = "WebDAV 文件信息读取失败，请检查目录权限；本次未将其视为空目录";
constexpr std::string_view kBadHref = "WebDAV 返回了无效地址";
constexpr std::string_view kForeign = "WebDAV 返回了站外目录";
constexpr std::string_view kNotDir = "WebDAV 目标不是目录";
constexpr std::string_view kOutside = "WebDAV 返回了目录之外的文件";
constexpr std::string_view kBadName = "WebDAV Depth 1 返回了非法文件路径";
constexpr std::string_view kXmlPrefix = "WebDAV XML 解析失败: ";

// ---- the event reader ----------------------------------------------------------

enum class EventKind { kStart, kEnd, kEmpty, kEof };

// The name is a view into the reader's text. It keeps its prefix because end tags are matched on
// the full written name, while the parsing loop compares only the local part.
struct Event {
  EventKind kind = EventKind::kEof;
  std::string_view name{};  // qualified, as written
};

// "D:href" gives "href", and a name without a colon comes back whole, so the prefix a server picks
// makes no difference.
std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expands character references and the five predefined entities.
std::expected<std::string, std::string> unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    // Output is not scanned again, so "&amp;lt;" becomes the four characters "&lt;" and not "<".
    const std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::unexpected(std::string("unterminated entity reference"));
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.size() >= 2 && name[0] == '#') {
      // Only a lower-case x marks hexadecimal, as XML defines it. "&#x4E2D;" is read in base 16
      // from "4E2D", whereas "&#X41;" leaves "X41" to the decimal reader and is refused.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // from_chars stops quietly at the first character it cannot use, so the end pointer must
      // reach the last digit. Zero, surrogates and values above 0x10FFFF are not characters XML
      // text can hold. A number too large for 32 bits is caught by ec.
      const bool valid = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                         code != 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      if (!valid) return std::unexpected(fmt::format("invalid character reference `{}`", name));
      out += text::to_utf8(static_cast<char32_t>(code));
    } else {
      return std::unexpected(fmt::format("unrecognized entity `{}`", name));
    }
    // Moves to the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next start, end or empty-element tag; everything else is skipped.
  std::expected<Event, std::string> next() {
    for (;;) {
      const std::size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) {
        pos_ = text_.size();
        return Event{EventKind::kEof, {}};
      }
      pos_ = lt;
      const std::string_view rest = text_.substr(pos_);
      // The order of the tests matters: comments and CDATA sections also begin with "<!", so they
      // have to be recognised before the general declaration case.
      if (rest.starts_with("<?")) {
        if (!skip_past("?>")) return std::unexpected(std::string("unclosed processing instruction"));
      } else if (rest.starts_with("<!--")) {
        if (!skip_past("-->")) return std::unexpected(std::string("unclosed comment"));
      } else if (rest.starts_with("<![CDATA[")) {
        if (!skip_past("]]>")) return std::unexpected(std::string("unclosed CDATA section"));
      } else if (rest.starts_with("<!")) {
        if (!skip_declaration()) return std::unexpected(std::string("unclosed DOCTYPE"));
      } else if (rest.starts_with("</")) {
        return end_tag();
      } else {
        return start_tag();
      }
    }
  }

  // After the start tag `name`: the raw text up to its matching end tag,
  // which is consumed.
  std::expected<std::string_view, std::string> read_to_end(std::string_view name) {
    const std::size_t begin = pos_;
    const std::string close = fmt::format("</{}", name);
    std::size_t from = pos_;
    for (;;) {
      const std::size_t at = text_.find(close, from);
      if (at == std::string_view::npos) return std::unexpected(fmt::format("unclosed element `{}`", name));
      std::size_t after = at + close.size();
      while (after < text_.size() && is_xml_space(text_[after])) ++after;
      // The name has to end here, apart from white space. For "D:href" the search also stops at
      // "</D:hrefs>", where the next character is "s", so the search goes on behind it.
      if (after < text_.size() && text_[after] == '>') {
        pos_ = after + 1;
        stack_.pop_back();
        return text_.substr(begin, at - begin);
      }
      from = at + close.size();
    }
  }

 private:
  bool skip_past(std::string_view close) {
    const std::size_t end = text_.find(close, pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end + close.size();
    return true;
  }

  // "<!DOCTYPE ...>" with an optional internal subset in brackets; nothing in
  // it is applied.
  bool skip_declaration() {
    int brackets = 0;
    char quote = 0;
    for (std::size_t i = pos_ + 2; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }

  std::expected<Event, std::string> end_tag() {
    const std::size_t gt = text_.find('>', pos_);
    if (gt == std::string_view::npos) return std::unexpected(std::string("unclosed end tag"));
    std::string_view name = text_.substr(pos_ + 2, gt - pos_ - 2);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    pos_ = gt + 1;
    if (stack_.empty()) return std::unexpected(fmt::format("unexpected end tag `</{}>`", name));
    // Compares qualified names, so "</X:prop>" does not close "<D:prop>". Because mismatches fail,
    // an accepted end tag proves that the elements opened inside it were closed.
    if (stack_.back() != name) {
      return std::unexpected(fmt::format("expected `</{}>`, but `</{}>` was found", stack_.back(), name));
    }
    stack_.pop_back();
    return Event{EventKind::kEnd, name};
  }

  std::expected<Event, std::string> start_tag() {
    std::size_t i = pos_ + 1;
    while (i < text_.size() && !is_xml_space(text_[i]) && text_[i] != '>' && text_[i] != '/') ++i;
    const std::string_view name = text_.substr(pos_ + 1, i - pos_ - 1);
    if (name.empty()) return std::unexpected(std::string("empty tag name"));
    // A ">" inside a quoted attribute value belongs to the value: in <a t="x>y"> the tag ends at
    // the second ">".
    char quote = 0;
    for (; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= text_.size()) return std::unexpected(fmt::format("unclosed tag `{}`", name));
    // At this point i is the position of ">". For "<a/>" starting at 0 the name has one character
    // and the slash is at 2, behind the name, so the element is empty. For <a b="/"> the character
    // before ">" is a quote, so it is an ordinary start tag.
    const bool empty = text_[i - 1] == '/' && i - 1 > pos_ + name.size();
    pos_ = i + 1;
    // An empty element goes back without being pushed, as no end tag will follow to pop it.
    if (empty) return Event{EventKind::kEmpty, name};
    stack_.push_back(name);
    return Event{EventKind::kStart, name};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Names of the elements still open, innermost last. Pushed by start_tag, popped by end_tag and
  // by read_to_end.
  std::vector<std::string_view> stack_;
};

// ---- the multistatus --------------------------------------------------------------

struct ResponseState {
  std::string href{};
  bool ok = false;
  bool collection = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified{};
  std::optional<std::string> tag{};
};

// Values of one propstat, held apart from the response because they count only if its status is a
// success, and the status may come after the properties.
struct PropstatState {
  std::string status{};
  std::optional<std::string> modified{};
  std::optional<std::string> tag{};
  std::optional<std::uint64_t> size{};
  bool collection = false;
};

// Accepts digits only, over the whole text: an empty text, a sign, trailing characters or a value
// above 64 bits, such as 18446744073709551616, gives nullopt.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool status_is_success(std::string_view status_line) {
  // The second white-space-separated word: "HTTP/1.1 200 OK" -> "200".
  std::size_t i = 0;
  auto word = [&]() -> std::string_view {
    while (i < status_line.size() && is_xml_space(status_line[i])) ++i;
    const std::size_t b = i;
    while (i < status_line.size() && !is_xml_space(status_line[i])) ++i;
    return status_line.substr(b, i - b);
  };
  // Drops the protocol word without checking it. A line with one word leaves the code empty, which
  // counts as no success.
  word();
  const std::string_view code = word();
  std::uint16_t v = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
  return !code.empty() && ec == std::errc() && end == code.data() + code.size() && v >= 200 && v <= 299;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The name becomes a path relative to the listed folder, so it has to be exactly one segment. A
// NUL can get this far because "%00" decodes without complaint.
bool valid_child_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> decode_webdav_href(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must be present: "%4" at the end of the path is refused.
    if (path.size() - i - 1 < 2) return std::unexpected(std::string("无效 WebDAV 路径编码"));
    const std::string_view pair = path.substr(i + 1, 2);
    // The two characters are taken by bytes, so they may cut through a multi-byte character; that
    // case gets its own error text before the digits are looked at.
    if (!text::is_valid_utf8(pair)) return std::unexpected(std::string("无效路径"));
    const int hi = text::hex_digit_value(pair[0]);
    const int lo = text::hex_digit_value(pair[1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("无效路径编码"));
    const char byte = static_cast<char>(hi << 4 | lo);
    // An escaped separator would turn into a real one after decoding and move the member to
    // another folder, so "a%2Fb" is refused instead of being read as "a/b".
    if (byte == '/' || byte == '\\') return std::unexpected(std::string("WebDAV 路径包含编码分隔符"));
    out.push_back(byte);
    i += 2;
  }
  // Checked on the finished text, since one character may span several escapes: "%E4%B8%AD" yields
  // three bytes that are valid only together.
  if (!text::is_valid_utf8(out)) return std::unexpected(std::string("WebDAV 路径不是 UTF-8"));
  return out;
}

std::expected<std::vector<RemoteEntry>, std::string> parse_propfind_depth1(std::string_view body,
                                                                           const url::Url& listed) {
  auto folder_decoded = decode_webdav_href(listed.pathname());
  if (!folder_decoded) return std::unexpected(folder_decoded.error());
  // Without its trailing slash the folder compares equal to an href written either way. For the
  // root "/" the folder becomes empty and the child prefix "/", so "/x" still yields the name "x".
  const std::string folder = strip_trailing_slashes(std::move(*folder_decoded));
  const std::string child_prefix = folder + "/";

  std::vector<RemoteEntry> entries;
  bool saw_start = false;
  bool saw_end = false;
  ResponseState response;
  PropstatState propstat;

  // Runs at each response's end tag. An error here ends the whole parse, and the entries gathered
  // so far are dropped with it.
  auto finish_response = [&]() -> std::expected<void, std::string> {
    if (!response.ok || response.href.empty()) return std::unexpected(std::string(kNoProps));
    // An href may be relative or absolute, so it is resolved against the listed address first.
    // Origin and path are then checked on the resolved form, and paths are compared decoded, so
    // differing escapes for the same character do not matter.
    auto resolved = url::parse(response.href, &listed);
    if (!resolved) return std::unexpected(std::string(kBadHref));
    if (!url::same_origin(*resolved, listed)) return std::unexpected(std::string(kForeign));
    auto decoded = decode_webdav_href(resolved->pathname());
    if (!decoded) return std::unexpected(decoded.error());
    const std::string path = strip_trailing_slashes(std::move(*decoded));
    // A Depth 1 reply also describes the folder itself. That response adds no entry but must say
    // it is a collection, otherwise the address names a file.
    if (path == folder) {
      if (!response.collection) return std::unexpected(std::string(kNotDir));
      return {};
    }
    // The prefix ends in "/", so with "/dav/a" listed, "/dav/ab" is outside and "/dav/a/b" is a
    // child.
    if (!path.starts_with(child_prefix)) return std::unexpected(std::string(kOutside));
    const std::string name = strip_trailing_slashes(path.substr(child_prefix.size()));
    if (!valid_child_name(name)) return std::unexpected(std::string(kBadName));
    entries.push_back(RemoteEntry{name, response.modified, response.tag, response.size, response.collection});
    return {};
  };

  Reader reader(body);
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(std::string(kXmlPrefix) + event.error());
    if (event->kind == EventKind::kEof) break;
    const std::string_view name = local_name(event->name);
    // Takes both "<D:collection/>" and the start of a written-out pair; the pair's end tag later
    // passes through the end branch without effect.
    if (name == "collection" && event->kind != EventKind::kEnd) {
      propstat.collection = true;
      continue;
    }
    if (event->kind == EventKind::kEnd) {
      if (name == "multistatus") {
        saw_end = true;
      } else if (name == "propstat") {
        // A server may split properties over several propstats, for instance resourcetype under
        // 200 and getcontentlength under 404. Only the 200 part is merged, so the size stays 0. A
        // later successful propstat replaces just the values it carries.
        if (status_is_success(propstat.status)) {
          if (propstat.size) response.size = *propstat.size;
          if (propstat.modified) response.modified = propstat.modified;
          if (propstat.tag) response.tag = propstat.tag;
          if (propstat.collection) response.collection = true;
          response.ok = true;
        }
      } else if (name == "response") {
        if (auto done = finish_response(); !done) return std::unexpected(done.error());
      }
      continue;
    }
    // Empty elements carry nothing to read, so a property keeps its default. An empty multistatus
    // element is not noted as a start either and ends as an incomplete reply.
    if (event->kind != EventKind::kStart) continue;
    if (name == "multistatus") {
      saw_start = true;
    } else if (name == "response") {
      response = ResponseState{};
    } else if (name == "propstat") {
      propstat = PropstatState{};
    } else if (name == "href" || name == "status" || name == "getetag" || name == "getlastmodified" ||
               name == "getcontentlength") {
      // Passes the qualified name, because the end tag is searched for as written. The matching
      // end event does not appear in the loop afterwards.
      auto raw = reader.read_to_end(event->name);
      if (!raw) return std::unexpected(raw.error());
      auto value = unescape(*raw);
      if (!value) return std::unexpected(value.error());
      std::string trimmed = text::trim_white_space(*value);
      if (name == "href") {
        response.href = std::move(trimmed);
      } else if (name == "status") {
        propstat.status = std::move(trimmed);
      } else if (name == "getetag") {
        propstat.tag = std::move(trimmed);
      } else if (name == "getlastmodified") {
        propstat.modified = std::move(trimmed);
      } else {
        // An unreadable length leaves the size unset, so it does not fail the listing and the
        // entry keeps 0.
        propstat.size = read_u64(trimmed);
      }
    }
  }
  // The reader reports the end of the text even with elements still open, so a reply cut off
  // halfway is recognised by the missing multistatus end tag.
  if (!saw_start || !saw_end) return std::unexpected(std::string(kIncomplete));
  return entries;
}

}  // namespace quillora::sync::webdav
