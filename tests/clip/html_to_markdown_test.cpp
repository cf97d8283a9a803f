/*
 * Pins the exact Markdown that web_clip_html_to_markdown gives for small HTML inputs, and checks
 * the text helpers it can be built on separately. The table-driven tests compare whole output
 * strings, so a change in spacing, escaping or block order fails under the name of its case. Two
 * tests feed very large pages, one to find where output stops and one to get an exact result from
 * thousands of unclosed tags. Tag stripping and numeric references are compared with regular
 * expressions run over the same texts. The tests share no state and may run in any order.
 */
#include "clip/html_to_markdown.h"

#include <gtest/gtest.h>

#include <string>

#include "clip/html_text.h"
#include "core/linear_regex.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

// One conversion: the HTML that goes in and the complete Markdown that must come out. The name is
// printed on failure, because many inputs look alike in a log.
struct Case {
  const char* name;
  std::string html;
  std::string markdown;
};

// These calls pass no page address, so an image with a relative source has nothing to resolve
// against and is dropped. The same kind of image is kept in the next test, which gives an address.
TEST(HtmlToMarkdown, ConvertsByThePatternChain) {
  // The row on normalised lines packs several rules into one input. Spaces inside a line shrink to
  // one, three blank lines shrink to one, and lines holding just a list mark ("-", "1.", "23)")
  // go. The second of two adjacent "c" lines is dropped, but the "c" after a blank line stays.
  // "1.5", "a." and "." are not list marks and remain.
  const Case cases[] = {
      {"empty", "", ""},
      {"paragraphs", "<p>a</p><p>b</p>", "a\n\nb"},
      {"break", "a<br>b", "a\nb"},
      {"inline tags become spaces", "H<sub>2</sub>O <a href='/x'>more</a>", "H 2 O more"},
      {"heading then text", "<h2 class='t'><span>Title</span></h2>text", "## Title\ntext"},
      {"empty heading", "<h2></h2>", "##"},
      {"h5 is four marks", "<h5>x</h5>", "#### x"},
      {"plain lines normalised", "  a   b \n\n\n\n-\nc\nc\n\nc\n1.\n23)\n1.5\na.\n.", "a b\n\nc\n\nc\n1.5\na.\n."},
      {"empty first article wins", "<article></article><main>m</main>", ""},
      {"article before main", "<main>m</main><article>a</article>", "a"},
      {"no container keeps head text", "<title>T</title><p>x</p>", "T\n\nx"},
      {"wechat container by id", "<article>no</article><div id='js_content'><p>yes</p></div>", "yes"},
      {"wechat container by class token", "<div class='rich_media_area rich_media_content x'>w</div>", "w"},
      {"first attribute match decides", "<div data-id='1' id='js_content'>x</div><article>a</article>", "a"},
      {"read count appended", "<div id='js_content'><p>body</p></div><span id='readNum3'>10万+</span>",
       "body\n\n阅读 10万+"},
      {"read count kept when prefixed", "<div id='js_content'>b</div><i id='js_read_area'>阅读 123</i>",
       "b\n\n阅读 123"},
      {"read count without digits tries next id",
       "<div id='js_content'>b</div><i id='js_read_area'>none</i><i id='readNum'>7</i>", "b\n\n阅读 7"},
      {"empty wechat container", "<div id='js_content'></div><b id='readNum'>5</b>", "阅读 5"},
      {"image data-src protocol-relative", "<img data-src='//x/a.png' src='b.gif' alt='[Fig] 1'>",
       "![Fig 1](https://x/a.png)"},
      {"image entity in address", "<img src='//x/a.png?p=1&amp;q=2'>", "![](https://x/a.png?p=1&q=2)"},
      {"relative, data and upper-case images vanish",
       "<img src='/a.png'><img src='data:image/png;base64,AA'><img src='HTTP://x/a.png'>", ""},
      {"two-column table", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       "| a | b |\n| --- | --- |\n| c | |"},
      {"cell bar escaped", "<table><tr><th>a|b</th></tr></table>", "| a\\|b |\n| --- |"},
      {"one column without th is paragraphs", "<table><tr><td>a</td></tr><tr><td>b</td></tr></table>", "a\n\nb"},
      {"ordered list keeps numbers", "<ol start='5'><li>first</li><li> </li><li>third</li></ol>",
       "1. first\n3. third"},
      {"nested list one line", "<ul><li>a<ul><li>b</li></ul></li></ul>", "- a b"},
      {"stray li", "<li>x</li>", "- x"},
      {"entities", "&amp;lt; &#x41;&#66; &#xD800;&#99999999999; &#X41; &copy;", "< AB &#X41; &copy;"},
      {"angle brackets are one tag", "1 < 2 and 3 > 2", "1 2"},
      {"decode after strip, then inert", "&lt;b&gt;x", "&lt;b>x"},
      {"navbar removed up to nav end", "a<navbar>b</nav>c", "a c"},
      {"navbar without nav end", "a<navbar>b", "a b"},
      {"picture is a block", "a<picture>b", "a\n\nb"},
      {"script and comment removed", "a<script>x</script><!-- c -->b", "a b"},
      {"zero width and nbsp", "a\xE2\x80\x8B" "b&nbsp;\xC2\xA0" "c", "ab c"},
      {"unicode letter after tag name is no tag boundary", "<imgé src='https://x/a.png'>t", "t"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(web_clip_html_to_markdown(c.html), c.markdown) << c.name;
  }
}

// What a page shows as text stays text; its code keeps every byte; its
// images resolve against the page's final address.
TEST(HtmlToMarkdown, PageTextCodeAndImageAddresses) {
  // The last path segment matters: against /blog/post.html, "pic.png" gives /blog/pic.png,
  // "/img/pic2.png" replaces the whole path and "../up.png" climbs to /up.png.
  const std::string page = "https://site.localhost/blog/post.html";
  // A base href is itself resolved against the page first, so "/other/" turns "pic.png" into
  // /other/pic.png on the page's own host. The bytes EE 80 80 and EE 80 81 are the characters
  // U+E000 and U+E001; once they are removed, the "I0" beside them must come out as ordinary text
  // and not as an image.
  const Case cases[] = {
      {"relative and root-relative images",
       "<p>t</p><img src='pic.png' alt='a'><img src='/img/pic2.png'><img src='../up.png'>",
       "t\n\n![a](https://site.localhost/blog/pic.png)\n\n![](https://site.localhost/img/pic2.png)\n\n"
       "![](https://site.localhost/up.png)"},
      {"base href wins", "<head><base href='https://cdn.localhost/m/'></head><img src='pic.png'><img src='/r.png'>",
       "![](https://cdn.localhost/m/pic.png)\n\n![](https://cdn.localhost/r.png)"},
      {"relative base href", "<base href='/other/'><img src='pic.png'>", "![](https://site.localhost/other/pic.png)"},
      {"data images still vanish", "<img src='data:image/png;base64,AA'>x", "x"},
      {"code block with its language",
       "<p>Before</p><pre><code class=\"language-python\">def f():\n    return 1 &lt; 2\n\n\n    # &amp; [x](y)</code></pre><p>After</p>",
       "Before\n\n```python\ndef f():\n    return 1 < 2\n\n\n    # & [x](y)\n```\n\nAfter"},
      {"pre class names the language, highlight spans dropped, a < in code kept",
       "<pre class='lang-cpp'>\nif (a < b) <span class='k'>return</span>;\n</pre>", "```cpp\nif (a < b) return;\n```"},
      {"backticks inside get a longer fence", "<pre>```\nx\n```</pre>", "````\n```\nx\n```\n````"},
      {"code inside a list item stands apart", "<ul><li>see<pre>a  b</pre></li></ul>", "- see\n\n```\na  b\n```"},
      {"link syntax as text is escaped", "<p>[md link](javascript:alert(19)) and ![i](javascript:x)</p>",
       "\\[md link\\](javascript:alert(19)) and !\\[i\\](javascript:x)"},
      {"a backslash cannot undo the escape", "<p>\\[a\\](javascript:x)</p>", "\\\\\\[a\\\\\\](javascript:x)"},
      {"a fence as text is escaped", "<p>```</p><p>~~~js</p>", "\\```\n\n\\~~~js"},
      {"a mark in the read count is no image", "<div id='js_content'>b</div><i id='readNum'>7\xEE\x80\x80" "I0</i>",
       "b\n\n阅读 7I0"},
      {"our own marks in the page are dropped", "a\xEE\x80\x80" "I0\xEE\x80\x81" "b<img src='/p.png'>",
       "aI0b\n\n![](https://site.localhost/p.png)"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_clip_html_to_markdown(c.html, page), c.markdown) << c.name;
}

// The paragraphs hold 258890 bytes of text in all, newlines not counted, so the test shows an
// early stop only while the limit lies well below that figure.
TEST(HtmlToMarkdown, StopsAfterTheLineThatCrossesTheLimit) {
  std::string html;
  for (int i = 0; i < 30000; ++i) html += "<p>line" + std::to_string(i) + "</p>";
  const std::string md = web_clip_html_to_markdown(html);
  std::size_t bytes = 0, lines = 0, pos = 0;
  // Adds up line lengths without their newlines, which is the measure the limit is compared with
  // below.
  while (pos < md.size()) {
    auto nl = md.find('\n', pos);
    // The last line may have no newline after it; its end is then the end of the text.
    if (nl == std::string::npos) nl = md.size();
    bytes += nl - pos;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_GT(bytes, kMarkdownLineBytesLimit);
  // The longest line, "line29999", has 9 bytes, so finishing the line that crosses the limit
  // overshoots by at most 9.
  EXPECT_LT(bytes, kMarkdownLineBytesLimit + 20);
}

TEST(HtmlToMarkdown, HostilePageStaysLinearAndGivesThePartsResult) {
  // Thousands of unclosed "<script" and "<img", a huge meta tag, then text.
  std::string html = "<meta content='" + std::string(2 << 20, 'x') + "'>";
  // Each piece opens two tags and closes neither. A converter that searched to the end of the page
  // from every opener would do quadratic work on these 560000 bytes.
  for (int i = 0; i < 20000; ++i) html += "<script <img src='https://x/";
  html += "'>tail";
  const std::string md = web_clip_html_to_markdown(html);
  // The first "<img" runs to the only ">", its src to the next quote.
  EXPECT_EQ(md, "&lt;script\n\n![](https://x/&lt;script &lt;img src=)\n\ntail");
}

// Tag stripping and numeric references are read without the engine; they
// must give what their patterns give, invalid UTF-8 included.
TEST(HtmlText, StripAndReferencesMatchTheirPatterns) {
  // The pattern needs at least one character between the brackets, so "<>" stays as text, while
  // "<<>" is one whole tag whose content is the second "<".
  const linear_regex::LinearRegex tag(R"((?s)<[^>]+>)");
  const linear_regex::LinearRegex numeric(R"(&#(x[0-9a-fA-F]+|[0-9]+);)");
  // The lone C3 byte before ">" is a trap: a reader that took it for the first half of a two-byte
  // character would swallow the ">" and miss the end of the tag.
  const std::string texts[] = {
      "", "plain", "a<>b", "<<>", "a<b", "a<b>c<d", "<\n>x", "<<a>>", "<>>", "x<", "<p>\xE4\xB8\xAD</p>",
      "a<\xFF>b<i>c</i>", "<\xC3>x<b>", "&#65;&#x41;&#X41;&#x;&#;&#65&#x4g;&#0065;&&#66;", "&#x110000;&#xDFFF;&#0;z",
      "&#99999999999;&#x0041;", "&#x41&#66;",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(strip_html_tags(t), tag.replace_all(t, " ")) << t;
    // With no named reference in the text, decoding is the numeric pass alone.
    const std::string reference = numeric.replace_all(t, [](const linear_regex::Match& m) {
      std::string_view digits = m.group(1);
      // The pattern admits a lower-case x only, so "&#X41;" never reaches this code and stays in
      // the text unchanged.
      const int base = digits.front() == 'x' ? 16 : 10;
      if (base == 16) digits.remove_prefix(1);
      unsigned long long value = 0;
      for (char c : digits) {
        // Setting bit 0x20 folds upper-case hex letters to lower case, so "F" and "f" both give
        // 15. Comparing with '9' is enough to tell digits from letters, since the pattern lets
        // nothing else through.
        value = value * base + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        // Checked after each digit so that a long run cannot overflow: the value is at most
        // 0xFFFFFFFF before a step, and sixteen times that still fits in 64 bits.
        if (value > 0xFFFFFFFFull) return std::string();
      }
      // Surrogates and values past 0x10FFFF are not valid code points, so the whole reference
      // disappears instead of staying as text.
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::string();
      return text::to_utf8(static_cast<char32_t>(value));
    });
    EXPECT_EQ(decode_html_entities(t), reference) << t;
  }
}

TEST(HtmlToMarkdown, RemovalNamesMatchCaseFolded) {
  // Long s and the Kelvin sign fold to "s" and "k": their elements go too.
  EXPECT_EQ(web_clip_html_to_markdown("a<\xC5\xBF" "cript>x</SCRIPT>b<bloc\xE2\x84\xAA" "quote>c"), "a b\n\nc");
  // The opening and closing tags may differ in case. Each removed element leaves one space, which
  // keeps the words around it apart.
  EXPECT_EQ(web_clip_html_to_markdown("a<STYLE>x</style>b<nav>n</nav>c"), "a b c");
}

TEST(HtmlText, ElementByAttributeBalancesNestedTags) {
  // The self-closing div must not add a level; if it did, the last closing tag would end that
  // level and the outer element would never close.
  EXPECT_EQ(extract_element_by_attribute("<div id='a'><div>x</div><div/>y</div>", "id", "a"),
            "<div>x</div><div/>y");
  // The tag, the attribute's name and its value are all matched without regard to case here.
  EXPECT_EQ(extract_element_by_attribute("<DIV ID='A'>x</div>", "id", "a"), "x");
  // No closing tag for the first: the next qualifying start tag is tried.
  EXPECT_EQ(extract_element_by_attribute("<p id='a'>open <span id='a'>s</span>", "id", "a"), "s");
  EXPECT_EQ(extract_element_by_attribute("<p id='b'>x</p>", "id", "a"), std::nullopt);
}

TEST(HtmlText, FragmentToTextAndMarkupNeutralized) {
  // The bytes E3 80 80 are the ideographic space, which collapses with the ordinary space beside
  // it.
  EXPECT_EQ(html_fragment_to_text(" <p>a</p><br/>b\xE3\x80\x80 c&amp;d "), "a b c&d");
  // A "<" is escaped when a letter, "/", "!" or "?" follows, since it could then open markup. The
  // one in "1 < 2" has a space after it and stays, and ">" is left alone throughout.
  EXPECT_EQ(neutralize_markup("<script>x</script> 1 < 2 <!-- c --> <?x <b>"),
            "&lt;script>x&lt;/script> 1 < 2 &lt;!-- c --> &lt;?x &lt;b>");
}

}  // namespace
}  // namespace quillora::clip
