/*
 * Checks the conversion between Outlook note bodies and Markdown in both directions, and the
 * naming, parsing and hashing of local note files. html_to_markdown reads a remote body, while
 * render_note_upload turns a parsed local note into a pre-formatted HTML body with inline image
 * attachments, or returns the reason for refusing it. The random test chains the two, because text
 * that changed on each sync would never settle. The upload tests write real files below a trusted
 * root, since images are found relative to the note.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "access/path_policy.h"
#include "library/note_repository_atomic.h"
#include "support/temp_dir.h"
#include "sync/outlook_notes/body_to_markdown.h"
#include "sync/outlook_notes/markdown_to_body.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {
namespace {

namespace fs = std::filesystem;

// Links survive only with a quoted, non-empty target that is relative or has an accepted scheme.
// The scheme is judged after entities are decoded and blanks or control characters removed, so
// "java&#x09;script:" is caught, while the colon in "dir/a:b" follows a slash and is no scheme.
// Image targets are written in angle brackets, so a ">" inside becomes "%3E" and a line break is
// dropped.
TEST(OutlookBody, HtmlToMarkdownTable) {
  // Entities in a text are decoded together or not at all: "&nbsp;" is not a known one, so the
  // "&amp;" beside it stays too. A decoded "<" is written back as "&lt;" only where it could open
  // a tag, hence "1<2" but "&lt;b>".
  const struct {
    const char* html;
    const char* markdown;
  } cases[] = {
      {"", ""},
      {"<div><span></span></div>", ""},
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      {"a<BR/>b", "a\nb"},
      {"a<br >b", "a\nb"},
      {"<ul><li>x</li><li>y</li></ul>", "- x\n- y"},
      {"<a href='page.html?q=1&amp;r=2'>site</a>", "[site](page.html?q=1&r=2)"},
      {"<a href=page.html>site</a>", "site"},
      {"<a href=''>site</a>", "site"},
      {"<b><i>t</i></b>", "***t***"},
      {"<br><img>", ""},
      {"<img alt='x' src='cid:ab12'>", "![](<cid:ab12>)"},
      {"<img src='a'> and <img src=\"b\">", "![](<a>) and ![](<b>)"},
      {"<img alt='no source'>x", "x"},
      {"<img data-src='a' src='b'>", "![](<a>)"},
      {"<img src='a&amp;b'>", "![](<a&b>)"},
      {"<img src='a>b'>", "![](<a%3Eb>)"},
      {"<img src=\"a&gt;b\">", "![](<a%3Eb>)"},
      {"<img src='a\nb'>", "![](<ab>)"},
      {"<a href='u'><img src='p'></a>", "[![](<p>)](u)"},
      {"<script>alert(1)</script>x<style>p{}</style><iframe src=x></iframe>", "x"},
      {"<script>text", "text"},
      {"&#65;&#x41;", "AA"},
      {"&#X41;", "&#X41;"},
      {"&#+65;", "&#+65;"},
      {"&#0;", "&#0;"},
      {"&#xD800;", "&#xD800;"},
      {"a&nbsp;b &amp; \u00A0c", "a&nbsp;b &amp; \u00A0c"},
      {"a &amp; \u00A0c", "a &  c"},
      {"a ; b", "a ; b"},
      // Decoded text never opens markup.
      {"&lt;b&gt;", "&lt;b>"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script>alert(1)&lt;/script>"},
      {"&lt;img src=x onerror=alert(1)&gt;", "&lt;img src=x onerror=alert(1)>"},
      {"&lt;!-- c --&gt; &lt;?x", "&lt;!-- c --> &lt;?x"},
      {"a &lt; b, 1&lt;2", "a < b, 1<2"},
      {"x <img onerror=alert(1)", "x &lt;img onerror=alert(1)"},
      // Links to other schemes keep their text only.
      {"<a href='javascript:alert(1)'>t</a>", "t"},
      {"<a href=' JavaScript:alert(1)'>t</a>", "t"},
      {"<a href='&#106;avascript:alert(1)'>t</a>", "t"},
      {"<a href='java&#x09;script:x'>t</a>", "t"},
      {"<a href='data:text/html,x'>t</a>", "t"},
      {"<a href='HTTPS://h/p'>t</a>", "[t](HTTPS://h/p)"},
      {"<a href='mailto:a@b'>t</a>", "[t](mailto:a@b)"},
      {"<a href='dir/a:b'>t</a>", "[t](dir/a:b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.html;
}

TEST(OutlookBody, XmlEntitiesAreAllOrNothing) {
  // Any ampersand must begin a valid entity, otherwise the result is empty and no part is decoded.
  // A semicolon alone is plain text. 0x110000 is one past the last Unicode code point and is
  // refused, as is a signed number.
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""}, {"&#128512;", "\U0001F600"}, {"&#x1f600;", "\U0001F600"},
      {"a;b", "a;b"},   {"&nbsp;", std::nullopt}, {"&;", std::nullopt},      {"&#;", std::nullopt},
      {"&#x;", std::nullopt}, {"a & b", std::nullopt}, {"&amp", std::nullopt}, {"&&amp;", std::nullopt},
      {"&#x110000;", std::nullopt}, {"&#-1;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_xml_entities(c.in), c.out) << c.in;
}

TEST(OutlookBody, ImageLinkTargetsAndMissingImages) {
  // Four links give three targets because the set merges the repeated one. Percent escapes are
  // left alone, so "x y.png" and "x%20y.png" stay apart, and outer blanks and doubled brackets are
  // stripped.
  EXPECT_EQ(image_link_targets("![a](<x y.png>) ![b](x%20y.png) ![c](<x y.png>) ![d]( <<z>> )"),
            (std::set<std::string>{"x y.png", "x%20y.png", "z"}));
  const std::set<std::string> fresh{"a b.png"};
  // A name with a space counts as present only when its link uses angle brackets; without them the
  // image is reported missing.
  EXPECT_TRUE(images_missing_from(fresh, image_link_targets("![](a b.png)"), "![](a b.png)"));
  EXPECT_FALSE(images_missing_from(fresh, image_link_targets("![](<a b.png>)"), "![](<a b.png>)"));
  EXPECT_TRUE(images_missing_from({"c.png"}, {"d.png"}, "![](d.png)"));
  EXPECT_FALSE(images_missing_from({}, {}, ""));
}

TEST(OutlookNoteFiles, SanitizeTitleTable) {
  const std::string long_ascii(150, 'a');
  std::string long_cjk;
  // The character is three bytes in UTF-8, so the cut to 100 characters that suffices for ASCII
  // would still leave 300 bytes. This input therefore tests the separate byte limit.
  for (int i = 0; i < 150; ++i) long_cjk += "笔";
  // Forbidden and control characters turn into one underscore each. Blanks are trimmed, including
  // the ideographic space, but a tab becomes an underscore and so keeps the title from being
  // empty. Titles of nothing but dots or blanks get the fallback name.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {long_ascii, std::string(100, 'a')},
      {"...", "未命名"},
      {" \u3000 ", "未命名"},
      {" \t ", "_"},
      {"a/b:c", "a_b_c"},
      {"<>:\"/\\|?*", "_________"},
      {"x\x01y\u0085z", "x_y_z"},
      {". x", " x"},
      {"  标题.  ", "标题"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_title(c.in), c.out) << c.in;
  // CJK titles are cut at a character boundary so every name stays within 255 bytes.
  const std::string cut = sanitize_title(long_cjk);
  EXPECT_LE(cut.size(), kTitleMaxBytes);
  // With three bytes per character, a remainder would mean that the last one was split.
  EXPECT_EQ(cut.size() % 3, 0u);
  // The suffix adds 22 bytes, so the title itself may take at most 233.
  EXPECT_LE((cut + " [0123456789abcdef].md").size(), 255u);
  EXPECT_LE(downloaded_note_name(long_cjk, "id").size(), 255u);
  // The name leaves room for the side files of the note's atomic save.
  quillora::testing::TempDir dir;
  const auto note = dir / downloaded_note_name(long_cjk, "id");
  EXPECT_NO_THROW(note_repository::write_file_committed(note, "# x\n"));
  EXPECT_TRUE(std::filesystem::exists(note));
  EXPECT_LE(outlook_local_folder("/r", "k", long_cjk).filename().string().size(), 255u);
}

TEST(OutlookNoteFiles, ParseLocalNoteTable) {
  // A heading needs "# " at the start; "#Title" is body text, and the title then comes from the
  // file name without its last extension. Line feeds after the heading line are dropped, but a
  // carriage return stops that, so the first row keeps "\r\n" before Body. A file name that is not
  // valid UTF-8 gets the fallback title.
  const struct {
    const char* path;
    std::string text;
    const char* title;
    std::string body;
  } cases[] = {
      {"/r/n.md", "# Title\r\n\r\nBody", "Title", "\r\nBody"},
      {"/r/n.md", "# Title\n\n\nBody\n", "Title", "Body\n"},
      {"/r/n.md", "# ", "", ""},
      {"/r/n.md", "#  Only  ", "Only", ""},
      {"/r/n.md", "#Title\nx", "n", "#Title\nx"},
      {"/r/a.b.md", "plain", "a.b", "plain"},
      {"/r/\xff.md", "plain", "未命名备忘录", "plain"},
  };
  for (const auto& c : cases) {
    const LocalNote n = parse_local_note(c.path, c.text);
    EXPECT_EQ(n.title, c.title) << c.text;
    EXPECT_EQ(n.body, c.body) << c.text;
    // The hash covers the title and the full text, heading included, and not the parsed body.
    EXPECT_EQ(n.content_hash, content_hash(c.title, c.text));
  }
  // A rename changes the hash of a note without heading.
  EXPECT_NE(parse_local_note("/r/a.md", "x").content_hash, parse_local_note("/r/b.md", "x").content_hash);
  EXPECT_EQ(content_hash("t", "x").size(), 64u);
}

TEST(OutlookNoteFiles, DecodeImagePathAndFolders) {
  // Only percent escapes are decoded; a plus sign stays a plus, unlike in form data.
  EXPECT_EQ(decode_image_path("my%20pic+1.png"), "my pic+1.png");
  EXPECT_EQ(decode_image_path("%E7%AC%94.png"), "笔.png");
  EXPECT_EQ(decode_image_path("a%2"), std::unexpected(std::string("无效的图片路径编码")));
  EXPECT_EQ(decode_image_path("a%zz"), std::unexpected(std::string("无效的图片路径编码")));
  // The escape itself is well formed here, but the resulting byte is not UTF-8, hence the
  // different message.
  EXPECT_EQ(decode_image_path("%FF"), std::unexpected(std::string("图片路径不是有效 UTF-8")));
  const fs::path notes = outlook_local_folder("/r", "acct", "me@example.com");
  EXPECT_EQ(notes.parent_path(), fs::path("/r/Outlook 备忘录"));
  EXPECT_TRUE(notes.filename().string().starts_with("me@example.com ["));
  // The email is the same, so the folders differ by the account key alone and two channels of one
  // address never share files.
  EXPECT_NE(notes, outlook_local_folder("/r", "mail-notes:acct", "me@example.com"));
}

class OutlookUpload : public ::testing::Test {
 protected:
  // dir must be declared before policy, which is built from it. The root is made canonical before
  // the policy trusts it, and the notes are built from that same resolved path.
  OutlookUpload() : policy(dir / "data") {
    fs::create_directories(dir / "notes" / "sub");
    root = fs::canonical(dir / "notes");
    policy.set_trusted_root(root);
  }
  void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // Places the note one level below the root, so image links resolve from sub. The heading is
  // removed by parsing, which leaves exactly the given body.
  LocalNote note(std::string body) { return parse_local_note(root / "sub" / "n.md", "# T\n\n" + body); }

  quillora::testing::TempDir dir;
  path_policy::PathPolicy policy;
  fs::path root;
  // Begins with the PNG signature, which is enough for the type check; what follows is not real
  // image data.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
};

TEST_F(OutlookUpload, RendersEscapedTextAndInlineImages) {
  auto plain = render_note_upload(policy, note("a < b & \"c\" 'd'"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->html, "<html><body><pre>a &lt; b &amp; &quot;c&quot; &#39;d&#39;</pre></body></html>");
  EXPECT_TRUE(plain->attachments.empty());
  EXPECT_EQ(render_note_upload(policy, note(""))->html, "<html><body><pre></pre></body></html>");

  write(root / "sub" / "my pic.png", png);
  // The same bytes under another name and extension, to be recognised as the same image.
  write(root / "sub" / "copy.gif", png);
  // JPEG bytes in a .png file: the reported type must come from the content and not from the
  // extension.
  write(root / "sub" / "x.png", "\xFF\xD8\xFFjpeg");
  auto r = render_note_upload(policy, note("![<b>](<my pic.png>) ![a](my%20pic.png) ![b](copy.gif) "
                                           "![c](x.png) ![d](https://h/p.png)"));
  ASSERT_TRUE(r) << r.error();
  // Five links but two attachments. Both spellings of "my pic.png" and the identical copy.gif
  // share the first, which keeps the name of its first use; x.png is the second, and the https
  // image stays a link.
  ASSERT_EQ(r->attachments.size(), 2u);
  const std::string id = r->attachments[0]["contentId"];
  EXPECT_EQ(r->attachments[0]["name"], "my pic.png");
  EXPECT_EQ(r->attachments[0]["contentType"], "image/png");
  EXPECT_EQ(r->attachments[0]["contentBytes"], "iVBORw0KGgpkYXRh");
  EXPECT_EQ(r->attachments[0]["isInline"], true);
  EXPECT_EQ(r->attachments[0]["@odata.type"], "#microsoft.graph.fileAttachment");
  EXPECT_EQ(r->attachments[1]["contentType"], "image/jpeg");
  EXPECT_EQ(id.size(), 9u + 64u);
  // The source must repeat the attachment's contentId exactly, since that is how the body finds
  // its inline image.
  EXPECT_NE(r->html.find("<img alt=\"&lt;b&gt;\" src=\"cid:" + id + "\" />"), std::string::npos);
  EXPECT_NE(r->html.find("<img alt=\"d\" src=\"https://h/p.png\" />"), std::string::npos);

  // A remote "<b>" kept as "&lt;b>" goes back as the text "<b>".
  EXPECT_EQ(render_note_upload(policy, note("&lt;b> &lt;3 &amp;lt;b"))->html,
            "<html><body><pre>&lt;b&gt; &amp;lt;3 &amp;amp;lt;b</pre></body></html>");
}

TEST_F(OutlookUpload, RefusalsTable) {
  write(root / "sub" / "empty.png", "");
  // One byte over the limit: the 12 bytes of png plus filler add up to kMaxImageBytes + 1. max.png
  // below has exactly the limit and must pass.
  write(root / "sub" / "big.png", png + std::string(kMaxImageBytes - png.size() + 1, 'x'));
  write(root / "sub" / "max.png", png + std::string(kMaxImageBytes - png.size(), 'x'));
  // Lies above the trusted root, where "../../outside.png" leads from notes/sub.
  write(dir / "outside.png", png);
  const struct {
    std::string body;
    const char* text;
  } cases[] = {
      {std::string(kMaxUploadBodyBytes + 1, 'x'), "备忘录正文超过 2 MB，未上传"},
      {"![a](http://h/p.png)", "备忘录图片必须位于当前笔记库，或使用 HTTPS 地址"},
      {"![a](HTTPS://h/p.png)", "备忘录图片必须位于当前笔记库，或使用 HTTPS 地址"},
      {"![a](data:image/png;base64,AA)", "备忘录图片必须位于当前笔记库，或使用 HTTPS 地址"},
      {"![a](a%zz.png)", "无效的图片路径编码"},
      {"![a](pic(1).png)", "备忘录图片不存在：pic(1"},
      {"![a](../../outside.png)", "文件路径超出当前笔记目录"},
      {"![a](big.png)", "备忘录图片超过 3 MB：big.png"},
      {"![a](empty.png)", "Microsoft 备忘录仅支持 PNG/JPEG/GIF/BMP 图片：empty.png"},
  };
  for (const auto& c : cases) {
    auto r = render_note_upload(policy, note(c.body));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_TRUE(render_note_upload(policy, note(std::string(kMaxUploadBodyBytes, 'x'))));
  EXPECT_TRUE(render_note_upload(policy, note("![a](max.png)")));
}

TEST_F(OutlookUpload, OneTripMakesMarkdownStable) {
  // Markdown -> remote body -> Markdown settles after one trip.
  const char* pieces[] = {"笔记", "中文 ", "&amp;", "&lt;", "&gt;", "<", ">", "<b>", "</i>", "<!--", "&lt;b",
                          "&#39;", "\"", "'", "a", " ", "\n", "\n\n", "```\n", "`code`", "**x**", "[l](u)",
                          "![i](https://h/i.png)", "&nbsp;", "\u00A0", ";", "&", "#", "- item", "\t"};
  // The fixed seed yields the same 300 texts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string markdown;
    const int n = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) markdown += pieces[random() % std::size(pieces)];
    // A full round through upload and back. An upload that fails is recorded and yields an empty
    // string, so the remaining rounds still run.
    const auto trip = [&](const std::string& md) {
      auto upload = render_note_upload(policy, note(md));
      EXPECT_TRUE(upload) << md;
      return upload ? html_to_markdown(upload->html) : std::string();
    };
    // The first trip may alter the text, for example by decoding an entity; only the second must
    // leave it unchanged.
    const std::string once = trip(markdown);
    EXPECT_EQ(trip(once), once) << markdown;
  }
}

TEST(OutlookMarker, FindsLiveNotesWithTheExactMarker) {
  NoteLink link{"L1", "p", "", std::nullopt, std::nullopt};
  // The marker is a fixed prefix followed by the link's first field.
  EXPECT_EQ(creation_marker(link), "Quillora-L1");
  std::map<std::string, cloud_office::OutlookNote> notes;
  const auto add = [&](std::string id, std::vector<std::string> categories, bool deleted, bool removed) {
    cloud_office::OutlookNote n;
    n.id = id;
    n.categories = std::move(categories);
    n.isDeleted = deleted;
    // An empty object is enough: the presence of the member marks the note as removed, not its
    // content.
    if (removed) n.removed = Json::object();
    notes[id] = n;
  };
  add("a", {"Quillora-L1"}, false, false);
  add("b", {"x", "Quillora-L1"}, false, false);
  add("c", {"Quillora-L1"}, true, false);
  add("d", {"Quillora-L1"}, false, true);
  // Near misses only: a longer id, another letter case and a bare prefix. A prefix search would
  // wrongly take "Quillora-L10" for L1, so categories must match in full.
  add("e", {"Quillora-L10", "quillora-L1", "Quillora-L"}, false, false);
  auto found = notes_with_creation_marker(notes, link);
  // Only a and b remain: c is deleted, d is removed and e has no exact match. Other categories
  // next to the marker, as in b, do no harm.
  ASSERT_EQ(found.size(), 2u);
}

}  // namespace
}  // namespace quillora::sync::outlook_notes
