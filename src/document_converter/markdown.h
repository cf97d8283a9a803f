// Markdown output: escaping document text, links, images, tables, and the
// growing buffer that refuses to pass the size the caller accepts.
//
// escape_text makes document text inert: "&", "<" and ">" become entities so
// no raw HTML reaches a note; "[" and "]" are escaped so the text forms no
// link or image; "*", "_", "`" and "~" are escaped so the text shows no
// emphasis, code or strike-through; a "#" that starts a line is escaped so the text forms no
// heading (and so never a slide or sheet heading); "<!" becomes "&lt;\!" so no
// escaped comment marker can be forged; a line that is just "Notes:" becomes
// "Notes\:" so only the converter writes the notes line; the image placeholder prefix is
// broken up so commit-time rewriting never touches document text. Line breaks
// in the text are kept; every line is trimmed of white space.
//
// Inline assembles one paragraph from document text and ready markup (links,
// images) so that trimming and the line-start rule see whole lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document_converter/limits.h"

namespace quillora::document_converter {

// The line that opens the speaker notes of a slide.
inline constexpr std::string_view kNotesLine = "Notes:";

// The prefix every image reference in the Markdown carries.
inline constexpr std::string_view kAssetPrefix = "quillora-document-asset/";

std::string escape_text(std::string_view text);

struct Inline {
  struct Segment {
    bool markup = false;
    std::string value;
  };
  std::vector<Segment> segments;

  void text(std::string_view raw);
  void markup(std::string ready);
  // Lines joined by "\n"; render_line joins them with one blank instead.
  std::string render() const;
  std::string render_line() const;
};

// One table cell: escaped text on a single line, with "|" escaped.
std::string escape_cell(std::string_view text);

// Rendered cell text with every "|" escaped.
std::string escape_pipes(std::string_view rendered);

// "[text](<url>)" when the URL uses http, https or mailto; the escaped text
// alone for any other target.
std::string link(std::string_view text, std::string_view url);

// "![alt](quillora-document-asset/<name>)".
std::string image(std::string_view alt, std::string_view asset_name);

// "| a | b |" rows with a "| --- |" line after the first; rows are padded
// to the widest one. Cells must already be escaped.
std::string table(const std::vector<std::vector<std::string>>& rows);
// One row of such a table, `width` cells wide, without a line feed; a null
// row gives the "| --- |" line.
std::string table_row(const std::vector<std::string>* row, std::size_t width);

// Markdown under construction; append throws quillora::Error once the text
// would pass max_bytes, so no document can make it grow without bound.
struct MarkdownBuffer {
  std::string text;
  std::uint64_t max_bytes = kMaxMarkdownBytes;

  void append(std::string_view piece);
  // One line of a list: the piece and a line feed.
  void line(std::string_view piece);
  // A block (paragraph, heading, table) set off by blank lines, so it never
  // joins a list written just before it. An empty piece writes nothing.
  void block(std::string_view piece);
};

}  // namespace quillora::document_converter
