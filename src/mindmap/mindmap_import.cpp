/*
 * Reads an XMind or OPML file into an outline tree and a title. The extension picks the reader; an
 * XMind archive is searched for its JSON content first and its XML content second. Both XML
 * formats share one walker that reports starts, ends and text, from which the readers rebuild the
 * tree with a stack of open nodes. The parser leaves character references alone, so attribute
 * values and text runs are resolved here. Whatever the format, several top-level topics are
 * gathered under one new root.
 */
#include "mindmap/mindmap_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include <pugixml.hpp>

#include "core/error.h"
#include "core/error_text.h"
#include "core/json.h"
#include "core/text.h"
#include "core/zip.h"
#include "platform/file_read.h"

namespace quillora::mindmap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntitledTopic = "未命名主题";
constexpr std::string_view kXmindRoot = "导入的 XMind";
constexpr std::string_view kOpmlTitle = "导入的 OPML";
constexpr std::string_view kSourceInfoFailed = "读取所选导图信息失败: ";
constexpr std::string_view kXmindTooLarge = "XMind 文件超过 200 MB，已取消导入";
constexpr std::string_view kOpmlTooLarge = "OPML 文件超过 20 MB，已取消导入";
constexpr std::string_view kWrongType = "仅支持导入 .xmind 和 .opml 文件";
constexpr std::string_view kOpmlReadFailed = "读取 OPML 文件失败: ";
constexpr std::string_view kXmindOpenFailed = "打开 XMind 文件失败: ";
constexpr std::string_view kXmindBroken = "XMind 压缩包已损坏: ";
constexpr std::string_view kXmindNoContent = "XMind 文件缺少 content.json 或 content.xml";
constexpr std::string_view kJsonBroken = "XMind content.json 已损坏: ";
constexpr std::string_view kNoSheets = "XMind 文件缺少工作表";
constexpr std::string_view kNoTopics = "XMind 文件中没有可导入的主题";
constexpr std::string_view kXmlBroken = "XMind content.xml 已损坏: ";
constexpr std::string_view kOpmlBroken = "OPML XML 已损坏: ";
constexpr std::string_view kOpmlIncomplete = "OPML 文件结构不完整";
constexpr std::string_view kOpmlEmpty = "OPML 文件中没有可导入的大纲";
// Escapes, DOCTYPE, comments, CDATA, PIs and the declaration stay unparsed.
constexpr unsigned kXmlOptions = pugi::parse_minimal;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// False for empty text as well, so a missing and a blank title are treated alike.
bool has_non_space(std::string_view text) {
  for (char32_t c : text::to_u32(text))
    if (!text::is_white_space(c)) return true;
  return false;
}

// Drops a namespace prefix, "x:outline" giving "outline"; which namespace the prefix stands for is
// not looked at.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view trim_xml_space(std::string_view run) {
  // Just the four blanks of XML itself; other Unicode spaces stay part of the text.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!run.empty() && space(run.front())) run.remove_prefix(1);
  while (!run.empty() && space(run.back())) run.remove_suffix(1);
  return run;
}

void append_utf8(std::string& out, char32_t c) { out += text::to_utf8(std::u32string(1, c)); }

// Never rejects a topic: a value that is not an object becomes an untitled leaf, and a blank or
// non-string title keeps the placeholder. A usable title is taken untrimmed.
OutlineNode topic_from_json(const Json& value) {
  // The JSON reader bounds nesting at 128 levels, so recursion is bounded too.
  OutlineNode node{std::string(kUntitledTopic)};
  if (!value.is_object()) return node;
  const auto title = value.find("title");
  if (title != value.end() && title->is_string() && has_non_space(title->get_ref<const std::string&>()))
    node.text = title->get<std::string>();
  const auto children = value.find("children");
  if (children != value.end() && children->is_object()) {
    // Only the "attached" list is followed; topics under other keys of "children" are dropped.
    const auto attached = children->find("attached");
    if (attached != children->end() && attached->is_array())
      for (const auto& child : *attached) node.children.push_back(topic_from_json(child));
  }
  return node;
}

// A single root lends its text to the title. With three roots the result is a new node with the
// generic name and the three as its children, in order.
ImportedOutline xmind_root_rule(std::vector<OutlineNode> roots) {
  if (roots.empty()) fail(kNoTopics);
  if (roots.size() == 1) {
    // Copied before the node is moved into the result.
    std::string title = roots[0].text;
    return {std::move(title), std::move(roots[0])};
  }
  OutlineNode root{std::string(kXmindRoot)};
  root.children = std::move(roots);
  return {std::string(kXmindRoot), std::move(root)};
}

// Calls start(node) and end(node) for every element below `doc` in document
// order and text(run) for every character-data run, without recursion.
template <class Start, class End, class Text>
void walk_xml(const pugi::xml_node& doc, Start&& start, End&& end, Text&& text) {
  // `next` is the child to visit when the frame is on top again; a null `next` means that all
  // children are done.
  struct Frame {
    pugi::xml_node node;
    pugi::xml_node next;
  };
  std::vector<Frame> stack{{doc, doc.first_child()}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (!top.next) {
      // The bottom frame is the document node, not an element, so it gets no end call.
      if (top.node.type() == pugi::node_element) end(top.node);
      stack.pop_back();
      continue;
    }
    const pugi::xml_node child = top.next;
    // Advanced before the push below, which may move the frames and invalidate `top`.
    top.next = child.next_sibling();
    if (child.type() == pugi::node_pcdata) {
      text(std::string_view(child.value()));
    } else if (child.type() == pugi::node_element) {
      start(child);
      stack.push_back({child, child.first_child()});
    }
  }
}

std::string parse_error_text(const pugi::xml_parse_result& r) {
  return std::string(r.description()) + " at offset " + std::to_string(r.offset);
}

// content.json or content.xml: absent when not listed or not openable.
std::optional<std::string> read_xmind_entry(const zip::Archive& archive,
                                            const std::vector<zip::CentralEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    // The first entry with the name decides; a later duplicate is not tried.
    if (e.raw_name != name) continue;
    try {
      // An entry that cannot be opened or uses another compression method counts as absent, which
      // lets the caller go on to content.xml. Failures further down throw instead.
      archive.open_entry(e);
      zip::require_stored_or_deflate(e);
    } catch (const zip::ReadError&) {
      return std::nullopt;
    }
    const std::string too_large = "XMind 内的 " + std::string(name) + " 超过 20 MB";
    // The size the archive declares is tested before anything is unpacked.
    if (e.uncompressed_size > kMaxXmindEntryBytes) fail(too_large);
    std::string bytes;
    try {
      archive.copy_entry(e, [&](std::string_view part) { bytes.append(part); });
    } catch (const zip::ReadError& err) {
      // When copying breaks off with more than the limit already received, the size is named as
      // the cause, not the read error.
      if (bytes.size() > kMaxXmindEntryBytes) fail(too_large);
      fail("读取 XMind " + std::string(name) + " 失败: " + err.what());
    }
    return bytes;
  }
  return std::nullopt;
}

std::string lower_extension(const fs::path& path) {
  const std::string ext = path.extension().native();
  // "Map.XMIND" gives "xmind". No extension, or a lone dot, gives an empty string, which matches
  // no format.
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext.substr(1));
}

}  // namespace

// All or nothing: one bad reference voids the whole text, and the caller chooses the fallback. "a
// &lt; b" gives "a < b", while "AT&T" gives nullopt. It is a single pass, so "&amp;lt;" becomes
// "&lt;" and is not resolved again.
std::optional<std::string> resolve_references(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() > 1 && ref[0] == '#') {
      // Only a small x marks hexadecimal, as in XML: "&#x4E2D;" has the digits "4E2D" and gives
      // U+4E2D, while "&#X41;" fails at the X.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits cannot overflow `code`: the largest hexadecimal value, ffffffff, just fits in
      // 32 bits.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t code = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      // Zero, surrogates and values past the last code point have no valid character to encode.
      if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
      append_utf8(out, static_cast<char32_t>(code));
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

std::string xml_text_run(std::string_view run) {
  // Invalid bytes are replaced first, so the result is UTF-8 either way. If a reference is bad,
  // the run is kept as written: "AT&T" stays "AT&T".
  const std::string text = text::lossy_utf8(run);
  auto resolved = resolve_references(text);
  return resolved ? std::move(*resolved) : text;
}

ImportedOutline read_xmind_json_outline(std::string_view bytes) {
  Json sheets;
  try {
    sheets = json::parse_strict(bytes);
  } catch (const std::exception& e) {
    fail(std::string(kJsonBroken) + e.what());
  }
  // A value other than an array has no sheets; an empty array gets past this and fails in
  // xmind_root_rule for want of topics.
  if (!sheets.is_array()) fail(kNoSheets);
  std::vector<OutlineNode> roots;
  for (const auto& sheet : sheets) {
    if (!sheet.is_object()) continue;
    const auto root = sheet.find("rootTopic");
    // A sheet without "rootTopic" is skipped, but one whose "rootTopic" is not an object still
    // yields an untitled topic.
    if (root != sheet.end()) roots.push_back(topic_from_json(*root));
  }
  return xmind_root_rule(std::move(roots));
}

ImportedOutline read_xmind_xml_outline(std::string_view bytes) {
  pugi::xml_document doc;
  const auto result = doc.load_buffer(bytes.data(), bytes.size(), kXmlOptions, pugi::encoding_utf8);
  if (!result) fail(std::string(kXmlBroken) + parse_error_text(result));
  // `open` is the chain of topics begun but not ended, innermost last. A finished topic moves into
  // the one below it, or into `roots` if none is left, whatever elements stand between the two in
  // the file.
  std::vector<OutlineNode> open, roots;
  bool in_title = false;
  walk_xml(
      doc,
      [&](const pugi::xml_node& n) {
        const std::string_view name = local_name(n.name());
        // An empty element stands for a self-closing one, which is ignored.
        if (name == "topic" && n.first_child()) open.emplace_back();
        else if (name == "title" && !open.empty()) in_title = true;
      },
      [&](const pugi::xml_node& n) {
        // The test for a first child must match the one at the start. An empty topic pushed
        // nothing, so popping for it would close its parent too early.
        const std::string_view name = local_name(n.name());
        if (name == "title") {
          in_title = false;
        } else if (name == "topic" && n.first_child() && !open.empty()) {
          OutlineNode done = std::move(open.back());
          open.pop_back();
          // Decided at the end of the topic, because the title arrives as text after its start.
          if (!has_non_space(done.text)) done.text = std::string(kUntitledTopic);
          (open.empty() ? roots : open.back().children).push_back(std::move(done));
        }
      },
      [&](std::string_view run) {
        run = trim_xml_space(run);
        // A title can come in several runs, for instance around a nested element, so runs are
        // appended. Titles outside a topic, such as a sheet's, are ignored.
        if (in_title && !open.empty() && !run.empty()) open.back().text += xml_text_run(run);
      });
  return xmind_root_rule(std::move(roots));
}

ImportedOutline read_xmind_file(const fs::path& file) {
  std::optional<zip::Archive> archive;
  try {
    archive.emplace(platform::zip_file_source(file));
  } catch (const zip::ReadError& e) {
    fail(std::string(kXmindOpenFailed) + error_text::io_errno(e.code()));
  }
  std::vector<zip::CentralEntry> entries;
  try {
    const auto all = std::numeric_limits<std::uint64_t>::max();
    entries = archive->read_directory(all, all, "").entries;
  } catch (const Error& e) {
    fail(std::string(kXmindBroken) + e.what());
  }
  // Once content.json has been read its verdict is final: broken JSON throws and content.xml is
  // not tried.
  if (auto json = read_xmind_entry(*archive, entries, "content.json")) return read_xmind_json_outline(*json);
  if (auto xml = read_xmind_entry(*archive, entries, "content.xml")) return read_xmind_xml_outline(*xml);
  fail(kXmindNoContent);
}

ImportedOutline read_opml_outline(std::string_view bytes) {
  pugi::xml_document doc;
  const auto result = doc.load_buffer(bytes.data(), bytes.size(), kXmlOptions, pugi::encoding_utf8);
  // Elements left open at the end of the input are reported as an end mismatch. If the offset is
  // at the last byte or beyond and an outline was already parsed, the file was cut short; with 100
  // bytes that means offset 99 or more. A mismatch further up gets the general message with its
  // offset.
  const bool cut_short = result.status == pugi::status_end_element_mismatch && static_cast<std::size_t>(result.offset) + 1 >= bytes.size() &&
                         doc.find_node([](const pugi::xml_node& n) { return local_name(n.name()) == "outline"; });
  if (cut_short) fail(kOpmlIncomplete);
  if (!result) fail(std::string(kOpmlBroken) + parse_error_text(result));
  std::vector<OutlineNode> open, roots;
  std::string title;
  bool in_title = false;
  walk_xml(
      doc,
      [&](const pugi::xml_node& n) {
        const std::string_view name = local_name(n.name());
        if (name == "outline") {
          std::string text;
          // The first of the three attributes in file order decides, so title="A" text="B" gives
          // "A".
          for (const auto& attr : n.attributes()) {
            const std::string_view an = local_name(attr.name());
            if (an != "text" && an != "title" && an != "_text") continue;
            const std::string_view raw = attr.value();
            // Unlike a text run, a value with invalid bytes or a bad reference is dropped whole,
            // and the node gets the placeholder.
            if (text::is_valid_utf8(raw))
              if (auto resolved = resolve_references(raw)) text = std::move(*resolved);
            break;
          }
          open.emplace_back(has_non_space(text) ? std::move(text) : std::string(kUntitledTopic));
        } else if (name == "title" && open.empty()) {
          // Set only while no outline is open, so a title element inside an outline does not add
          // to the document's title.
          in_title = true;
        }
      },
      [&](const pugi::xml_node& n) {
        // No test for children here, unlike in the XMind reader: a self-closing outline is an
        // ordinary leaf, and its start pushed a node.
        const std::string_view name = local_name(n.name());
        if (name == "title") {
          in_title = false;
        } else if (name == "outline" && !open.empty()) {
          OutlineNode done = std::move(open.back());
          open.pop_back();
          (open.empty() ? roots : open.back().children).push_back(std::move(done));
        }
      },
      [&](std::string_view run) {
        run = trim_xml_space(run);
        if (in_title && !run.empty()) title += xml_text_run(run);
      });
  title = text::trim_white_space(title);
  if (title.empty()) title = std::string(kOpmlTitle);
  if (roots.empty()) fail(kOpmlEmpty);
  // The title stays the document's own even with a single root, which keeps its text; in XMind the
  // root supplies the title.
  if (roots.size() == 1) return {std::move(title), std::move(roots[0])};
  OutlineNode root(title);
  root.children = std::move(roots);
  return {std::move(title), std::move(root)};
}

ImportedOutline read_outline_file(const fs::path& source) {
  const std::string ext = lower_extension(source);
  struct stat st {};
  // Comes before the extension is judged, so a missing file is reported as such whatever its name.
  if (::stat(source.c_str(), &st) != 0) fail(std::string(kSourceInfoFailed) + error_text::io_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ImportedOutline outline;
  if (ext == "xmind") {
    if (size > kMaxXmindBytes) fail(kXmindTooLarge);
    outline = read_xmind_file(source);
  } else if (ext == "opml") {
    if (size > kMaxOpmlBytes) fail(kOpmlTooLarge);
    std::ifstream in(source, std::ios::binary);
    if (!in) fail(std::string(kOpmlReadFailed) + error_text::io_errno(errno));
    std::string bytes;
    // One byte more than stat reported: a file that was exactly at the limit and then grew
    // delivers limit + 1 bytes and fails the test below.
    bytes.resize(static_cast<std::size_t>(size) + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) fail(std::string(kOpmlReadFailed) + error_text::io_errno(EIO));
    // Reading fewer bytes than asked is the normal case and sets only the eof and fail bits;
    // gcount gives the true length.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxOpmlBytes) fail(kOpmlTooLarge);  // grew after the size test
    outline = read_opml_outline(bytes);
  } else {
    fail(kWrongType);
  }
  return outline;
}

}  // namespace quillora::mindmap
