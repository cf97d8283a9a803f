/*
 * Holds the Markdown building blocks to exact output. Document text goes through an escaping step
 * that depends on where a character stands, while markup made by the converter passes through
 * untouched. Links, images and tables are built on top of that, and a capped buffer collects the
 * finished lines and blocks. Most checks are tables of input and expected text, so a changed
 * escaping rule shows up as a changed row.
 */
#include "document_converter/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"

namespace quillora::document_converter {
namespace {

TEST(MarkdownEscape, DocumentTextStaysInert) {
  struct Case {
    const char* text;
    const char* markdown;
  };
  // Escaping goes by position: '#' gets a backslash at the start of a line but not in "a # b", and
  // the colon of "Notes:" only when it ends the line. A backslash before a letter stays single,
  // while one before '*' is doubled and the star then gets its own. The asset prefix is broken
  // with "\-" so that plain text can't pass for a path written by image().
  const Case cases[] = {
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"Tom & Jerry &amp;", "Tom &amp; Jerry &amp;amp;"},
      {"# title", "\\# title"},
      {"\xE3\x80\x80## 第 1 张幻灯片", "\\## 第 1 张幻灯片"},
      {"a # b", "a # b"},
      {"<!-- Slide number: 3 -->", "&lt;\\!-- Slide number: 3 --&gt;"},
      {"[click](javascript:alert(1))", "\\[click\\](javascript:alert(1))"},
      {"![x](http://tracker/p.png)", "!\\[x\\](http://tracker/p.png)"},
      {"see quillora-document-asset/image-1.png", "see quillora\\-document-asset/image-1.png"},
      {"C:\\path\\file", "C:\\path\\file"},
      {"a\\*b", "a\\\\\\*b"},
      {"2*3*4 = snake_case_name", "2\\*3\\*4 = snake\\_case\\_name"},
      {"**bold** __too__ `code` ~~gone~~", "\\*\\*bold\\*\\* \\_\\_too\\_\\_ \\`code\\` \\~\\~gone\\~\\~"},
      {"  first  \n\tsecond\t", "first\nsecond"},
      {"plain text 42", "plain text 42"},
      {"Notes:", "Notes\\:"},
      {"Notes: more", "Notes: more"},
      {"bell\x07here", "bellhere"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_text(c.text), c.markdown) << c.text;
}

TEST(MarkdownEscape, InlineTrimsAcrossSegmentsAndKeepsMarkup) {
  Inline line;
  line.text("  # see ");
  line.markup("[x](<https://e/>)");
  line.text(" and\n  next ");
  // Trimming looks at the joined line, not at each segment: the outer spaces go, but those next to
  // the link stay, or the words would run into it. The '#' still counts as the start of the line
  // after its two spaces are cut.
  EXPECT_EQ(line.render(), "\\# see [x](<https://e/>) and\nnext");
  EXPECT_EQ(line.render_line(), "\\# see [x](<https://e/>) and next");
  EXPECT_EQ(escape_cell("a|b\nc"), "a\\|b c");
}

TEST(MarkdownLinks, OnlyWebAndMailLinksSurvive) {
  struct Case {
    const char* text;
    const char* url;
    const char* markdown;
  };
  // The scheme is compared without regard to case but written back as it came. A space, '<' or '>'
  // would end or break the <...> form, so each is percent-encoded. A refused link leaves its text,
  // and an empty text is replaced by the address.
  const Case cases[] = {
      {"site", "https://example.com/a b<c>", "[site](<https://example.com/a%20b%3Cc%3E>)"},
      {"mail", "MAILTO:me@example.com", "[mail](<MAILTO:me@example.com>)"},
      {"bad", "javascript:alert(1)", "bad"},
      {"file", "file:///etc/passwd", "file"},
      {"", "http://bare.example/", "[http://bare.example/](<http://bare.example/>)"},
      {"[x]", "http://e/", "[\\[x\\]](<http://e/>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(link(c.text, c.url), c.markdown) << c.url;
  // Brackets in the alternative text are dropped here, not escaped as they are in a link's text.
  EXPECT_EQ(image("a [b]", "image-2.gif"), "![a b](quillora-document-asset/image-2.gif)");
}

TEST(MarkdownTable, RowsArePaddedAndTheFirstIsTheHeader) {
  EXPECT_EQ(table({{"a", "b"}, {"1"}}), "| a | b |\n| --- | --- |\n| 1 |  |");
  EXPECT_EQ(table({}), "");
}

TEST(MarkdownBuffer, RefusesToGrowPastItsCap) {
  MarkdownBuffer buffer{.text = {}, .max_bytes = 14};
  buffer.line("- item");
  buffer.block("para");  // the list ends with a blank line first
  // Exactly at the cap: "- item" and its newline are 7 bytes, the blank line makes 8, and "para"
  // with two newlines adds 6, giving 14. Three more bytes must throw.
  EXPECT_EQ(buffer.text, "- item\n\npara\n\n");
  EXPECT_THROW(buffer.append("xyz"), Error);
}

}  // namespace
}  // namespace quillora::document_converter
