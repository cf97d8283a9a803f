#include "document_converter/markdown.h"

#include <algorithm>

#include "core/error.h"
#include "core/text.h"

namespace quillora::document_converter {
namespace {

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Escapes one trimmed piece of a line; at_line_start marks a piece that begins its line.
std::string escape_piece(std::string_view piece, bool at_line_start) {
  std::string out;
  out.reserve(piece.size() + 8);
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    std::string_view rest = piece.substr(i);
    if (rest.starts_with(kAssetPrefix)) {
      out += "quillora\\-document-asset/";
      i += kAssetPrefix.size() - 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += rest.starts_with("<!") ? "&lt;\\" : "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '[':
        out += "\\[";
        break;
      case ']':
        out += "\\]";
        break;
      case '*':
      case '_':
      case '`':
      case '~':
        // Emphasis, code and strike-through markers stay literal.
        out += '\\';
        out += c;
        break;
      case '#':
        out += at_line_start && i == 0 ? "\\#" : "#";
        break;
      case '\\':
        // Only a backslash before punctuation would act as an escape.
        out += i + 1 < piece.size() && is_ascii_punctuation(piece[i + 1]) ? "\\\\" : "\\";
        break;
      default:
        // Control characters other than tab carry no text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') break;
        out += c;
    }
  }
  return out;
}

// White space trimmed at one end only (a guard letter keeps the other end).
std::string trim_front(const std::string& s) {
  std::string out = text::trim_white_space(s + "x");
  out.pop_back();
  return out;
}
std::string trim_back(const std::string& s) { return text::trim_white_space("x" + s).substr(1); }

using Line = std::vector<Inline::Segment>;

std::vector<Line> split_lines(const std::vector<Inline::Segment>& segments) {
  std::vector<Line> lines(1);
  for (const Inline::Segment& seg : segments) {
    if (seg.markup) {
      lines.back().push_back(seg);
      continue;
    }
    std::string_view rest = seg.value;
    for (;;) {
      std::size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      if (!piece.empty()) lines.back().push_back({false, std::string(piece)});
      if (nl == std::string_view::npos) break;
      lines.emplace_back();
      rest = rest.substr(nl + 1);
    }
  }
  return lines;
}

std::string render_line_segments(Line line) {
  auto is_blank = [](const Inline::Segment& seg) { return !seg.markup && seg.value.empty(); };
  // Trim white space at both ends of the line, across text segments.
  for (std::size_t i = 0; i < line.size() && !line[i].markup; ++i) {
    line[i].value = trim_front(line[i].value);
    if (!line[i].value.empty()) break;
  }
  for (std::size_t i = line.size(); i-- > 0 && !line[i].markup;) {
    line[i].value = trim_back(line[i].value);
    if (!line[i].value.empty()) break;
  }
  std::erase_if(line, is_blank);
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i)
    out += line[i].markup ? line[i].value : escape_piece(line[i].value, i == 0);
  // The bare line "Notes:" is the converter's own notes marker.
  if (out == kNotesLine) out = "Notes\\:";
  return out;
}

std::string percent_encode_unsafe(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '\\' || c == '|') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool has_safe_scheme(std::string_view url) {
  std::string lower = text::ascii_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

}  // namespace

void Inline::text(std::string_view raw) {
  if (!segments.empty() && !segments.back().markup)
    segments.back().value.append(raw);
  else
    segments.push_back({false, std::string(raw)});
}

void Inline::markup(std::string ready) { segments.push_back({true, std::move(ready)}); }

std::string Inline::render() const {
  std::string out;
  bool first = true;
  for (Line& line : split_lines(segments)) {
    if (!first) out += '\n';
    first = false;
    out += render_line_segments(std::move(line));
  }
  return out;
}

std::string Inline::render_line() const {
  std::string out;
  for (Line& line : split_lines(segments)) {
    std::string rendered = render_line_segments(std::move(line));
    if (rendered.empty()) continue;
    if (!out.empty()) out += ' ';
    out += rendered;
  }
  return out;
}

// Plain ASCII text without anything to escape, trim or break: the common cell.
bool is_inert(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text == kNotesLine) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
    switch (c) {
      case '&':
      case '<':
      case '>':
      case '[':
      case ']':
      case '#':
      case '\\':
      case '|':
      case '*':
      case '_':
      case '`':
      case '~':
        return false;
      default:
        break;
    }
  }
  return text.find(kAssetPrefix) == std::string_view::npos;
}

std::string escape_text(std::string_view input) {
  if (is_inert(input)) return std::string(input);
  Inline in;
  in.text(input);
  return in.render();
}

std::string escape_cell(std::string_view input) {
  if (is_inert(input)) return std::string(input);
  Inline in;
  in.text(input);
  return escape_pipes(in.render_line());
}

std::string escape_pipes(std::string_view rendered) {
  std::string out;
  for (char c : rendered) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string link(std::string_view text, std::string_view url) {
  std::string label = escape_cell(text);
  std::string target = text::trim_white_space(url);
  if (label.empty()) label = escape_cell(target);
  if (label.empty() || !has_safe_scheme(target)) return label;
  return "[" + label + "](<" + percent_encode_unsafe(target) + ">)";
}

std::string image(std::string_view alt, std::string_view asset_name) {
  std::string plain(alt);
  std::erase_if(plain, [](char c) { return c == '[' || c == ']'; });
  return "![" + escape_cell(plain) + "](" + std::string(kAssetPrefix) + std::string(asset_name) + ")";
}

std::string table_row(const std::vector<std::string>* row, std::size_t width) {
  std::string out = "|";
  for (std::size_t i = 0; i < width; ++i) {
    out += ' ';
    if (row == nullptr)
      out += "---";
    else if (i < row->size())
      out += (*row)[i];
    out += " |";
  }
  return out;
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  if (width == 0) return {};
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += table_row(&rows[r], width);
    if (r == 0) out += '\n' + table_row(nullptr, width);
  }
  return out;
}

void MarkdownBuffer::append(std::string_view piece) {
  if (text.size() + piece.size() > max_bytes) throw Error("转换内容超过 8 MB，请拆分后导入");
  text.append(piece);
}

void MarkdownBuffer::line(std::string_view piece) {
  append(piece);
  append("\n");
}

void MarkdownBuffer::block(std::string_view piece) {
  if (piece.empty()) return;
  if (!text.empty() && !text.ends_with("\n\n")) append("\n");
  append(piece);
  append("\n\n");
}

}  // namespace quillora::document_converter
