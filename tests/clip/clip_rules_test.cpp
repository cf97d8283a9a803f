// Site rules, titles, names, image types, the text test and request records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clip/images.h"
#include "clip/pipeline.h"
#include "clip/requests.h"
#include "clip/site_rules.h"
#include "clip/storage.h"
#include "support/temp_dir.h"

namespace quillora::clip {
namespace {

// The parse result is dereferenced unchecked, so the address must be a valid URL. Default
// SiteHosts stand for the real site names.
ClipSiteKind kind_of(const char* address) {
  return web_clip_site_kind(*url::parse(address), SiteHosts{});
}

TEST(SiteRules, SiteKindByHost) {
  const std::pair<const char*, ClipSiteKind> cases[] = {
      {"https://www.www.ZHIHU.com/q/1", ClipSiteKind::Zhihu},
      {"https://a.b.weibo.cn/x", ClipSiteKind::Weibo},
      {"https://weibo.com/", ClipSiteKind::Weibo},
      {"https://xhslink.com/a", ClipSiteKind::Xiaohongshu},
      {"https://sub.xhslink.com/a", ClipSiteKind::Generic},
      {"https://www.xiaohongshu.com/explore/1", ClipSiteKind::Xiaohongshu},
      {"https://notzhihu.com/", ClipSiteKind::Generic},
      {"mailto:a@b", ClipSiteKind::Generic},
  };
  for (const auto& [address, kind] : cases) EXPECT_EQ(kind_of(address), kind) << address;
}

TEST(SiteRules, PageTitle) {
  // og:title wins over the title element, in either attribute order and under name or property. A
  // blank og:title ends the search with no title instead of falling back to T. The activity-name
  // heading also goes before the title element, with tags removed and entities decoded.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<title>T</title><meta content='C' property='og:title'>", "C"},
      {"<meta name=\"og:title\" content=\"A &amp; B\"><title>T</title>", "A & B"},
      {"<meta property='og:title' content='  '><title>T</title>", std::nullopt},
      {"<h1 class='x' id='activity-name'> <b>W</b>&lt;1&gt; </h1><title>T</title>", "W <1>"},
      {"<title>\n  Two\n</title>", "Two"},
      {"<p>none</p>", std::nullopt},
  };
  for (const auto& [html, title] : cases) EXPECT_EQ(extract_page_title(html), title) << html;
}

TEST(SiteRules, ClipTitleAndWechatPlaceholders) {
  // A requested title wins and is trimmed, while a page title is passed on with its spaces. With
  // the last argument false the placeholder names are ordinary titles.
  EXPECT_EQ(resolve_clip_title(" 要的 ", "页", std::nullopt, "", false), "要的");
  EXPECT_EQ(resolve_clip_title("微信公众平台", "页", std::nullopt, "", false), "微信公众平台");
  EXPECT_EQ(resolve_clip_title(" ", " 页 ", std::nullopt, "", false), " 页 ");
  const std::string long_line(50, 'x');
  // With the last argument true both placeholders are passed over and the body decides: the image
  // line is skipped, the heading marks go, and 50 letters are cut to 42 plus an ellipsis.
  EXPECT_EQ(resolve_clip_title("微信公众平台", "微信文章", std::nullopt, "![i](https://a/b)\n## " + long_line, true),
            std::string(42, 'x') + "…");
  // The description is tried before the body, and its rule line --- does not count as text.
  EXPECT_EQ(resolve_clip_title(std::nullopt, "", "---\n描述行", "body", true), "描述行");
  // Image, link back, read count and rule are all passed over, which leaves the fixed fallback
  // name.
  EXPECT_EQ(resolve_clip_title(std::nullopt, "", std::nullopt,
                               "![a](https://x/y)\n[打开微信原文](x)\n阅读 5\n***", true),
            "微信短文");
}

TEST(SiteRules, TruncateChars) {
  // CR and LF each turn into a space, hence two between a and b. The limit counts characters, not
  // bytes, and blank text gives no value.
  EXPECT_EQ(truncate_chars(std::optional<std::string>(" a\r\nb "), 10), "a  b");
  EXPECT_EQ(truncate_chars(std::optional<std::string>(" \t "), 10), std::nullopt);
  EXPECT_EQ(truncate_chars(std::optional<std::string>("一二三四"), 2), "一二");
  EXPECT_EQ(truncate_chars(std::nullopt, 2), std::nullopt);
}

TEST(ClipNaming, FoldersAndSegments) {
  const std::filesystem::path root = "/n";
  // Both slashes separate, segments are trimmed, and empty or single-dot ones vanish, so "./\." is
  // the root itself. A name made of more dots falls back to the fixed one. In ". x ." the dots go
  // after the trimming, which leaves the inner spaces.
  const std::pair<std::optional<std::string>, std::string> ok[] = {
      {std::nullopt, "/n/网页采集"},
      {" ", "/n/网页采集"},
      {"Reading\\2024/ tech ", "/n/Reading/2024/tech"},
      {"/", "/n"},
      {"./\\.", "/n"},
      {"a:b*c", "/n/a_b_c"},
      {"...", "/n/网页摘录"},
      {"..x..", "/n/x"},
      {". x .", "/n/ x "},
  };
  for (const auto& [folder, expected] : ok) EXPECT_EQ(resolve_clip_folder(root, folder)->string(), expected);
  // Segments are trimmed before the test, so " .. " is refused as well, at the start or at the end
  // of the path.
  for (const char* bad : {"a/../b", "..", " .. ", "ok/.."}) {
    EXPECT_EQ(resolve_clip_folder(root, std::string(bad)).error(), "采集目录不能包含上级路径") << bad;
  }
  EXPECT_EQ(clip_name_segment(std::string(150, 'a')), std::string(120, 'a'));
  EXPECT_EQ(clip_name_segment(" .. "), "网页摘录");
  EXPECT_EQ(clip_name_segment(" . . "), " ");  // trimmed before the dots go
  // The length 3 is needed: without it the string would stop at the zero byte and hold just "a".
  EXPECT_EQ(clip_name_segment(std::string("a\0b", 3)), "a_b");
  // 120 CJK characters are 360 bytes: cut at a character so " (999).md" still fits 200.
  const std::string cjk = clip_name_segment(std::string(120 * 3, 'x').replace(0, 360, [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "汉";
    return s;
  }()));
  // 189 bytes are 63 characters of 3 bytes. The suffix takes 9, which gives 198; a 64th character
  // would make 201.
  EXPECT_EQ(cjk.size(), 189u);
  EXPECT_LE((cjk + " (999).md").size(), 200u);
}

TEST(ClipNaming, UniquePathNumbersFrom2AndKeepsInnerExtension) {
  testing::TempDir dir;
  const auto at = [&](const std::string& name) { return dir.path() / name; };
  EXPECT_EQ(unique_clip_path(at("X.md")), at("X.md"));
  std::ofstream(at("X.md")) << "1";
  std::ofstream(at("X (2).md")) << "2";
  EXPECT_EQ(unique_clip_path(at("X.md")), at("X (3).md"));
  std::ofstream(at("t.md.md")) << "1";
  // Just the last .md is the extension, so the number goes between the two.
  EXPECT_EQ(unique_clip_path(at("t.md.md")), at("t.md (2).md"));
  // Fills the numbers 3 to 999; with the plain name and 2 already there, no free name is left.
  for (int n = 3; n <= 999; ++n) std::ofstream(at("X (" + std::to_string(n) + ").md")) << "";
  EXPECT_EQ(unique_clip_path(at("X.md")), std::nullopt);
}

TEST(ClipImages, SniffImageType) {
  using namespace std::string_literals;
  // The declared type is image/png throughout, so the bytes decide. A byte order mark, blanks and
  // an XML prolog may come before svg, but not 600 spaces more. The s suffix keeps zero bytes in
  // the literals; "II*" lacks its fourth byte and is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\xEF\xBB\xBF \n<?xml version='1.0'?><SVG>", "svg"},
      {"  <svg xmlns='x'/>", "svg"},
      {"<?xml version='1.0'?>" + std::string(600, ' ') + "<svg>", std::nullopt},
      {"\xFF\xD8\xFF", "jpg"},
      {"\x89PNG\r\n\x1A\n"s, "png"},
      {"GIF89a", "gif"},
      {"RIFF\0\0\0\0WEBP"s, "webp"},
      {"BM", "bmp"},
      {"II*\0"s, "tiff"},
      {"MM\0*"s, "tiff"},
      {"II*", std::nullopt},
      {"<html>error</html>", std::nullopt},
  };
  for (const auto& [bytes, ext] : cases) EXPECT_EQ(sniff_image_type("image/png", bytes), ext) << bytes;
}

TEST(ClipImages, LinkReplacementsAndReferer) {
  // The pairs run one after another over the whole text: aXb becomes bXb, then cXc.
  EXPECT_EQ(apply_link_replacements({{"a", "b"}, {"b", "c"}}, "aXb"), "cXc");
  EXPECT_EQ(image_referer(" https://x/a\n"), "https://x/a");
  // A tab inside the address is dropped, while blanks around it are trimmed.
  EXPECT_EQ(image_referer("https://x/a\tb"), "https://x/ab");
}

TEST(ClipPipeline, HasEnoughText) {
  const std::string eighty(80, 'x');
  // The strict test needs 80 characters, so 79 fail. The relaxed one accepts a lone image or two
  // letters, but not one letter or nothing.
  const std::tuple<std::string, bool, bool> cases[] = {
      {eighty, false, true},
      {eighty.substr(1), false, false},
      {"  ![a](https://x/y)\r\n", true, true},
      {"![a](x)\nab", true, true},
      {"a\n ", true, false},
      {"", true, false},
  };
  for (const auto& [md, relaxed, enough] : cases) EXPECT_EQ(has_enough_text(md, relaxed), enough) << md;
  // Outer blanks and leading # signs are removed before one # is put back; tags left empty are
  // dropped, and a space inside a tag stays.
  EXPECT_EQ(tag_line({" #a ", "###", "b c", "#"}), "#a #b c");
}

TEST(ClipRequests, RecordsAndFaults) {
  const auto ok = read_api_clip_request(R"({"url":"u","capture":{"kind":"url"}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->tags.empty());
  EXPECT_FALSE(ok->metadata);
  // Keys may come in any order, a null title is accepted, and an unknown key inside metadata is
  // let through although one at the top level is refused. Empty markdown stays an empty string and
  // is not taken as missing.
  const auto full = read_api_clip_request(
      R"({"capture":{"kind":"article","markdown":""},"url":"u","title":null,"tags":["a"],"metadata":{"author":"A","rating":5}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->capture.kind, CaptureKind::Article);
  EXPECT_EQ(full->capture.markdown, "");
  EXPECT_EQ(full->metadata->author, "A");
  // The column is where reading stopped: {"url":"u"} is 11 characters long, so the missing capture
  // is noticed at column 11, and a second url key is reported at its closing quote, column 16.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"capture":{"kind":"url"}})", "missing field `url` at line 1 column 26"},
      {R"({"url":"u"})", "missing field `capture` at line 1 column 11"},
      {R"({"url":"u","capture":{}})", "missing field `kind` at line 1 column 23"},
      {R"({"url":"u","x":1,"capture":{"kind":"url"}})",
       "unknown field `x`, expected one of `url`, `title`, `tags`, `folder`, `metadata`, `capture` at line 1 column 14"},
      {R"({"url":"u","capture":{"kind":"url","html":"h"}})",
       "unknown field `html`, expected one of `kind`, `markdown`, `text` at line 1 column 41"},
      {R"({"url":"u","url":"v","capture":{"kind":"url"}})", "duplicate field `url` at line 1 column 16"},
      {R"({"url":"u","capture":{"kind":"URL"}})",
       "unknown variant `URL`, expected one of `article`, `selection`, `url` at line 1 column 34"},
      {R"({"url":"u","tags":null,"capture":{"kind":"url"}})",
       "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"url":"u","metadata":{"author":5},"capture":{"kind":"url"}})",
       "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"(["u",null,[],null,null,{"kind":"url"}])",
       "invalid type: sequence, expected struct ApiClipRequest at line 1 column 1"},
      {R"({"url":"u","capture":{"kind":"url"}} {})", "trailing characters at line 1 column 38"},
  };
  for (const auto& [body, fault] : faults) {
    const auto r = read_api_clip_request(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), fault) << body;
  }
  std::string deep = R"({"url":"u","capture":{"kind":"url"},"metadata":{"x":)";
  for (int i = 0; i < 126; ++i) deep += "[";
  EXPECT_FALSE(read_api_clip_request(deep));
  // Keys are matched with their case.
  EXPECT_EQ(match_api_clip_request_key("URL").error(),
            "unknown field `URL`, expected one of `url`, `title`, `tags`, `folder`, `metadata`, `capture`");
}

}  // namespace
}  // namespace quillora::clip
