/*
 * Feeds small HTML fragments to html_to_markdown_import and compares each result with the exact
 * Markdown expected, blanks and line breaks included. One table drives the single test, and a
 * failing row prints its name while the remaining rows still run.
 */
#include "export/html_import.h"

#include <gtest/gtest.h>

namespace quillora::exports {
namespace {

struct Case {
  const char* name;
  const char* html;
  const char* markdown;
};

TEST(HtmlImport, ConvertsStructureAndNeverLeavesLiveMarkup) {
  // The entity rows depend on decoding order. "&amp;quot;" first becomes "&quot;" and then a
  // quote, but "&amp;lt;b" stops at "&lt;b". A less-than sign is decoded only where it cannot open
  // markup: "1 &lt; 2" becomes "1 < 2", while before a letter, slash, exclamation mark or question
  // mark it stays encoded. The greater-than sign is decoded in both cases.
  const Case cases[] = {
      {"heading and paragraphs", "Title<h1>Intro</h1><p>One</p><p>Two</p>", "Title\n\n# Intro\n\nOne\n\nTwo"},
      {"blank lines are not merged", "<p>One</p>\n<p>Two</p>", "One\n\n\nTwo"},
      {"heading levels keep inner text", "<H3 class=x>A <b>b</b></H3>", "### A b"},
      {"list items", "<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
      {"nested item ends at the first close", "<ul><li>a<ul><li>b</li></ul></li></ul>", "- ab"},
      {"line breaks in any case", "a<br>b<BR/>c<br  />d<br class=x>e", "a\nb\nc\nde"},
      {"dropped elements", "x<script>alert(1)</script><style>p{}</style><iframe src=y>z</iframe>y", "xy"},
      {"links keep text, images vanish", "<a href=\"http://h\">go</a><img src=a.png>", "go"},
      {"five entities", "a&nbsp;b &gt; c &amp; d &quot;e&quot;", "a b > c & d \"e\""},
      {"a lone less-than is decoded", "1 &lt; 2", "1 < 2"},
      {"other entities stay", "&apos;&#60;&copy;", "&apos;&#60;&copy;"},
      {"encoded ampersand before lt stays an entity", "&amp;lt;b", "&lt;b"},
      {"quote decoded after ampersand", "&amp;quot;", "\""},
      {"carriage returns and trailing blanks go", "a  \r\nb\r\n", "a\nb"},
      {"indentation stays", "<p>a</p>\n    code", "a\n\n\n    code"},
      {"empty", "", ""},
      {"only dropped content", "<script>x</script><style>y</style>", ""},
      // Entities and broken tags must not turn into markup.
      {"encoded script stays encoded", "&lt;script&gt;alert(1)&lt;/script&gt;",
       "&lt;script>alert(1)&lt;/script>"},
      {"encoded tag in upper case", "&lt;IMG src=x onerror=y&gt;", "&lt;IMG src=x onerror=y>"},
      {"unclosed script tag", "text <script src=x", "text &lt;script src=x"},
      {"unclosed script element keeps code as text", "<script>alert(1)", "alert(1)"},
      {"a comment holding a tag leaves nothing", "a<!-- <img src=\"x.png\"> -->b<!--\n<p>c</p>\n-->d", "abd"},
      {"comment and declaration openers", "&lt;!-- x --&gt; &lt;?php", "&lt;!-- x --> &lt;?php"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown_import(c.html), c.markdown) << c.name;
}

}  // namespace
}  // namespace quillora::exports
