// The clip routine end to end: real pages from the loopback sites, real
// files in a temporary notes folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "clip/page_content.h"
#include "access/path_policy.h"
#include "clip/pipeline.h"
#include "library/resource_dirs.h"
#include "clip/library_clip.h"
#include "core/error.h"
#include "core/hash.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/web_site_peer.h"

namespace quillora::clip {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;
using testing::WebSitePeer;
namespace process = platform::process;

// Reads in binary mode so that comparisons see the exact bytes on disk, NUL bytes included.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Lists one level only, hidden names included, so leftover temporary files show up in the tests
// that compare the full list. The error code keeps a missing folder from throwing; it gives an
// empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Every file below `dir`, as paths relative to it.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a clip that is expected to fail and returns its message. A clip that succeeds gives "no
// error", which then fails the comparison with a readable difference. Exceptions of other types
// pass through and fail the test.
std::string clip_error(const ClipInput& input, const ClipSettings& s) {
  try {
    clip::clip_web_page_core(input, s, {});
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// The framework builds a new fixture for each test, so every test starts with its own site, an
// empty request log and an empty notes folder.
class ClipPipeline : public ::testing::Test {
 protected:
  // Fills in just the folder and the address; everything else keeps its default until the test
  // sets it.
  ClipInput input(std::string url) {
    ClipInput in;
    in.dir_path = notes.path();
    in.url = std::move(url);
    return in;
  }
  // A clip in a program of its own (see clip_child_main.cpp); it starts once
  // the gate file exists, when one is given.
  process::Child clip_in_child(const std::string& url, const std::string& title, const std::string& content,
                               int image_timeout_ms, long fsize_limit, const fs::path& gate = "-") {
    // A process of its own lets a test kill a clip, cap the size of its files or race several
    // clips without harming the test program. The arguments are passed by position, so their order
    // must agree with what the child program reads.
    return process::spawn({.argv = {QUILLORA_CLIP_CHILD, notes.path().string(), url, title, content,
                                    web.settings().ca_file.value(), std::to_string(image_timeout_ms),
                                    std::to_string(fsize_limit), gate.string()}});
  }
  WebSitePeer web;
  testing::TempDir notes;
};

TEST_F(ClipPipeline, FetchedArticleGivesTheExactNoteWithStoredImages) {
  web.fixture_page("/article", "article.html");
  web.image("one.png", testing::png_bytes(30));
  web.image("two.png", testing::png_bytes(40));
  // The spaces around the address and the capital in the host must both be gone from the note and
  // from the reported source address.
  auto in = input("  " + web.at("Blog.localhost", "/article") + "  ");
  // Tags lose outer spaces and "#" marks: " #news " becomes "#news", "###" has nothing left and is
  // dropped, and "a b" keeps its inner space.
  in.tags = {" #news ", "###", "a b"};
  // The author's line break must become a space, because each metadata entry takes up one quoted
  // line in the note. The description and site name given here do not appear in the expected text.
  in.metadata = WebClipMetadataInput{" Ann\nLee ", "2024-01-02", "desc", "Site", std::nullopt};
  const auto r = clip::clip_web_page_core(in, web.settings(), {});
  const fs::path note = notes.path() / "网页采集" / "Open Graph Title.md";
  EXPECT_EQ(r.file_path, note.string());
  EXPECT_EQ(r.title, "Open Graph Title");
  // Gives both the folder on disk, used to list stored files, and the relative path that the
  // note's image links use.
  const auto res = resource_dirs::resource_dir_of(note);
  const std::string one = web.image_url("one.png"), two = web.at("IMGHOST", "/two.png");
  // The whole note is compared as one string. The first image's link now points to a local file
  // named by the SHA-256 of its web address, while the second keeps its web address, which is why
  // the image folder holds one file.
  const std::string expected =
      "<!-- quillora:web-clip -->\n# Open Graph Title\n\n> 来源: " + web.at("blog.localhost", "/article") +
      "\n> 采集时间: " + r.clipped_at + "\n> 采集方式: 网页正文\n> 作者: Ann Lee\n> 发布时间: 2024-01-02\n"
      "> 标签: #news #a b\n\n---\n\n"
      "# Article heading\n\nThis is the first paragraph of a plain article, long enough to be kept as a note body.\n\n"
      "Second paragraph with a link and bold text.\n\n![first](<" + res.rel + "/" + hash::sha256_hex(one) + ".png>)\n\n"
      "![second](https://img.localhost:" + std::to_string(web.pages.port()) + "/two.png)\n\n"
      "| Name | Value |\n| --- | --- |\n| a | 1 |\n\n- one\n- two\n\n1. first\n2. second\n\n"
      "&lt;script>alert(1)&lt;/script> stays text\n";
  (void)two;
  EXPECT_EQ(read(note), expected);
  // The returned text must equal the file byte for byte, so callers can use it without reading the
  // note back.
  EXPECT_EQ(r.content, expected);
  EXPECT_EQ(names_in(res.dir), std::vector<std::string>{hash::sha256_hex(one) + ".png"});
  EXPECT_EQ(r.metadata.capture_mode, "url");
  EXPECT_EQ(r.metadata.author, "Ann Lee");
  EXPECT_EQ(r.metadata.source_url, web.at("blog.localhost", "/article"));
}

// Relative and root-relative images resolve against where the redirect
// ended; the page's code and link text arrive as they were shown.
TEST_F(ClipPipeline, RelativeImagesFollowTheFinalAddress) {
  // The page sits one folder deep after the redirect, so "../img/one.png" and "/img/two.png" must
  // both end up under /img/.
  web.pages.route("/old", ScriptedResponse{301, {{"Location", web.at("blog.localhost", "/posts/new")}}, ""});
  web.page("/posts/new",
           "<html><head><title>Moved</title></head><body><article><p>A page that moved, with enough text in it to be "
           "kept as the body of a clip note by the clip routine.</p><img src='../img/one.png' alt='one'>"
           "<img src='/img/two.png' alt='two'><p>[md link](javascript:alert(19))</p>"
           "<pre><code class='language-python'>def f():\n    return 1</code></pre></article></body></html>");
  web.image("one.png", testing::png_bytes(30));
  web.image("two.png", testing::png_bytes(40));
  const auto r = clip::clip_web_page_core(input(web.at("blog.localhost", "/old")), web.settings(), {});
  // A set is enough because the test asks whether each path was requested, not how often or in
  // which order; the page requests are in the log too.
  std::set<std::string> paths;
  for (const auto& request : web.pages.requests()) paths.insert(request.target);
  EXPECT_TRUE(paths.contains("/img/one.png"));
  EXPECT_TRUE(paths.contains("/img/two.png"));
  const auto res = resource_dirs::resource_dir_of(notes.path() / "网页采集" / "Moved.md");
  EXPECT_EQ(names_in(res.dir).size(), 2u);
  EXPECT_NE(r.content.find("\\[md link\\](javascript:alert(19))"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("```python\ndef f():\n    return 1\n```\n"), std::string::npos) << r.content;
}

TEST_F(ClipPipeline, CapturedSourcesAndTheTextTest) {
  const auto s = web.settings();
  // Link-only wins over content; nothing is fetched.
  auto in = input(web.at("x.localhost", "/never"));
  in.content = "some captured content";
  in.metadata = WebClipMetadataInput{};
  // The mode can be set only once metadata exists, hence the empty metadata on the line before.
  in.metadata->capture_mode = "link";
  auto r = clip::clip_web_page_core(in, s, {});
  EXPECT_EQ(r.title, "来自 x.localhost 的网页链接");
  EXPECT_NE(r.content.find("> 采集方式: 网页链接\n"), std::string::npos);
  EXPECT_TRUE(r.content.ends_with("---\n\n[打开原网页](" + web.at("x.localhost", "/never") + ")\n"));
  EXPECT_EQ(r.metadata.capture_mode, "link");
  // Has to be checked here, before the later steps of this test fetch pages and fill the log.
  EXPECT_TRUE(web.pages.requests().empty());
  // Content and a selection: the content is the body, the mode says selection; written as given.
  in = input(web.at("x.localhost", "/never"));
  in.content = "  <b>raw</b>  ";
  in.selected_text = "ab";
  // A title becomes both a heading and a file name, so its line break has to turn into a space.
  in.title = "Line one\nline two";
  r = clip::clip_web_page_core(in, s, {});
  EXPECT_EQ(r.title, "Line one line two");
  EXPECT_NE(r.content.find("# Line one line two\n"), std::string::npos);
  // Captured content loses its outer spaces but keeps its tags: it does not go through the HTML
  // conversion that a fetched page gets.
  EXPECT_TRUE(r.content.ends_with("\n\n<b>raw</b>\n"));
  EXPECT_EQ(r.metadata.capture_mode, "selection");
  // A one-character selection is ignored: the page is fetched; 79 characters are too thin, 80 pass.
  web.page("/p79", "<p>" + std::string(79, 'x') + "</p>");
  web.page("/p80", "<p>" + std::string(80, 'x') + "</p>");
  in = input(web.at("x.localhost", "/p79"));
  // Trimmed, this selection is a single character, whereas the "ab" used above was long enough to
  // count.
  in.selected_text = " a ";
  EXPECT_EQ(clip_error(in, s), "未能从网页提取到足够正文；该页面可能依赖登录、脚本渲染或反爬限制");
  in.url = web.at("x.localhost", "/p80");
  r = clip::clip_web_page_core(in, s, {});
  // One unbroken run of 80 letters counts as 80, so this number is not a count of words separated
  // by spaces.
  EXPECT_EQ(r.word_count, 80u);
  EXPECT_EQ(r.title, "来自 x.localhost 的网页摘录");
  // A recognised site without site content is refused by name.
  web.page("/question/9", "<p>" + std::string(300, 'z') + "</p>");
  // The page's 300 characters are far above the 80 that passed before, so the refusal comes from
  // the site rule and not from the length test.
  EXPECT_EQ(clip_error(input(web.at("zhihu.localhost", "/question/9")), s),
            "未能安全提取知乎正文；为避免把评论和跟帖混入笔记，本次没有保存。请复制公开文章链接后重试");
  // Addresses.
  for (const char* bad : {"example.com/a", ""}) {
    // Without a scheme the address is incomplete, which has its own message; a complete address
    // with another scheme gets the message in the next loop.
    EXPECT_EQ(clip_error(input(bad), s), "请输入完整网页地址，例如 https://example.com/article");
  }
  for (const char* bad : {"ftp://x/a", "file:///etc/passwd", "mailto:a@b"}) {
    EXPECT_EQ(clip_error(input(bad), s), "网页采集只支持 http 或 https 地址");
  }
  in = input("HTTP://x.localhost");
  in.content = "ok text";
  // Refused although it would reduce to "b" inside the notes folder: a parent step is rejected
  // wherever it stands.
  in.folder = "a/../b";
  EXPECT_EQ(clip_error(in, s), "采集目录不能包含上级路径");
  in.folder = std::nullopt;
  // The scheme is lower-cased and the missing path becomes "/". The captured content set above
  // means no page has to be fetched.
  EXPECT_EQ(clip::clip_web_page_core(in, s, {}).source_url, "http://x.localhost/");
}

TEST_F(ClipPipeline, WechatXiaohongshuAndJsonLd) {
  const auto s = web.settings();
  web.fixture_page("/s/1", "wechat.html");
  web.image("one.png", testing::png_bytes(20));
  auto r = clip::clip_web_page_core(input(web.at("mp.wechat.localhost", "/s/1")), s, {});
  EXPECT_EQ(r.title, "公众号 文章 标题");
  // The read count comes after the article's last block, image included. The image folder is
  // derived from the returned note path, so the link is checked against where the note really
  // went.
  EXPECT_TRUE(r.content.ends_with("公众号正文第一段。\n\n![配图](<" +
                                  resource_dirs::resource_dir_of(r.file_path).rel + "/" +
                                  hash::sha256_hex(web.image_url("one.png")) + ".png>)\n\n阅读 10万+\n"))
      << r.content;
  web.fixture_page("/explore/1", "xiaohongshu.html");
  web.image("two.jpg", testing::jpeg_bytes(20), "image/jpeg");
  r = clip::clip_web_page_core(input(web.at("www.xiaohongshu.localhost", "/explore/1")), s, {});
  EXPECT_EQ(r.title, "笔记标题");
  EXPECT_NE(r.content.find("> 采集方式: 小红书正文\n"), std::string::npos);
  // The braces and quotes inside the text must survive extraction, and the numbered images follow
  // the text.
  EXPECT_NE(r.content.find("---\n\n笔记正文 {带括号} \"引号\"\n\n![图片 1](<"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("![图片 2](<"), std::string::npos);
  EXPECT_EQ(r.content.find("![图片 3]"), std::string::npos);
  // JSON-LD (Generic kind is not passed to the extractor by the pipeline, so read it directly).
  const auto ld = extract_page_content(web.fixture("jsonld.html"), ClipSiteKind::Zhihu);
  ASSERT_TRUE(ld);
  EXPECT_EQ(ld->markdown, "abc");
  EXPECT_EQ(ld->title, "答案");
}

TEST_F(ClipPipeline, TwoClipsOfOneTitleAtOnceKeepBothNotes) {
  // All four children wait for this one file, so they reach the choice of a file name close
  // together. Without the gate, the first could finish before the last had started.
  const fs::path gate = notes.path() / ".gate";
  std::vector<process::Child> children;
  for (int i = 0; i < 4; ++i)
    children.push_back(clip_in_child(web.at("x.localhost", "/"), "Same", "body " + std::to_string(i), 1500, 0, gate));
  // Creating the file releases the children; it must come after all of them have been spawned.
  std::ofstream(gate).put('x');
  for (auto& c : children) EXPECT_EQ(c.wait().code, 0);
  fs::remove(gate);
  const auto names = names_in(notes.path() / "网页采集");
  // The plain name sorts last because a space comes before a full stop in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"Same (2).md", "Same (3).md", "Same (4).md", "Same.md"}));
  std::set<std::string> bodies;
  for (const auto& n : names) {
    const std::string text = read(notes.path() / "网页采集" / n);
    // Cuts off the header, which may be alike in all notes, and keeps the part that tells them
    // apart.
    bodies.insert(text.substr(text.rfind("body ")));
  }
  // Four different bodies prove that no clip overwrote another's note, which the file names alone
  // would not show.
  EXPECT_EQ(bodies.size(), 4u);
}

TEST_F(ClipPipeline, AFailedWriteRemovesOnlyThisClipsImages) {
  web.image("one.png", testing::png_bytes(20));
  const fs::path note = notes.path() / "网页采集" / "Big.md";
  const auto res = resource_dirs::resource_dir_of(note);
  fs::create_directories(res.dir);
  // Stands for an image from before this clip. It shares the folder with the new images, so
  // clean-up by removing the whole folder would lose it.
  std::ofstream(res.dir / "older.png") << "keep";
  // The note's text is larger than the files the child may write.
  auto child = clip_in_child(web.at("x.localhost", "/"), "Big",
                             "![i](" + web.image_url("one.png") + ")\n" + std::string(8000, 'y'), 1500, 4096);
  // The 8000 filler bytes alone exceed the 4096-byte limit, so the note cannot be written whole
  // and the child must report failure through its exit code.
  EXPECT_EQ(child.wait().code, 10);
  // Neither the note nor a temporary file may remain; a hidden leftover would appear in this list
  // as well.
  EXPECT_EQ(names_in(notes.path() / "网页采集"), std::vector<std::string>{"assets"});
  EXPECT_EQ(names_in(res.dir), std::vector<std::string>{"older.png"});
}

TEST_F(ClipPipeline, AKillDuringImagesLeavesNoVisibleNote) {
  ScriptedResponse stall{200, {{"Content-Type", "image/png"}}, testing::png_bytes(500)};
  // The image response pauses for five seconds partway, which holds the clip in its image step
  // long enough to be killed there. The child's image time-out of 8000 ms is longer than the
  // pause, so it does not give up first.
  stall.stall_at = 10;
  stall.stall = std::chrono::milliseconds(5000);
  web.pages.route("/img/slow.png", stall);
  auto child = clip_in_child(web.at("x.localhost", "/"), "Killed", "![i](" + web.image_url("slow.png") + ")", 8000, 0);
  // Polls for at most 250 times 20 ms, or five seconds, and goes on as soon as the first request
  // arrives.
  for (int i = 0; i < 250 && web.pages.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(web.pages.requests().empty()) << "the child never asked for the image";
  child.kill_group(SIGKILL);
  // Ending by the signal shows that the child was still running when it was killed, so the check
  // below really sees an interrupted clip.
  EXPECT_EQ(child.wait().signal, SIGKILL);
  for (const auto& e : fs::recursive_directory_iterator(notes.path())) {
    // A hidden file may stay behind after a kill, since no clean-up can run then; what must not
    // exist is a note under a visible name.
    EXPECT_FALSE(e.path().extension() == ".md" && e.path().filename().string()[0] != '.') << e.path();
  }
}

TEST_F(ClipPipeline, TheClipFolderNeverLeavesTheNotesFolderThroughALink) {
  const auto s = web.settings();
  testing::TempDir outside;
  fs::create_directories(notes.path() / "real");
  fs::create_directory_symlink(notes.path() / "real", notes.path() / "alias");
  struct Case {
    std::optional<std::string> folder;
    fs::path link;  // below the notes folder, to `outside`
  };
  // The three cases put the link in different places: as the named folder, as the default folder
  // used when none is given, and below another link that itself stays inside. In the last one,
  // "alias/link/sub" goes through real/link and only then leaves the notes folder.
  for (const Case& c : {Case{"link", "link"}, Case{std::nullopt, "网页采集"}, Case{"alias/link/sub", "real/link"}}) {
    fs::create_directory_symlink(outside.path(), notes.path() / c.link);
    auto in = input(web.at("x.localhost", "/"));
    in.folder = c.folder;
    // The image gives the clip a reason to create an image folder, so work done before the folder
    // check would leave something in the outside folder.
    in.content = "captured text ![i](" + web.image_url("one.png") + ")";
    EXPECT_EQ(clip_error(in, s), path_policy::kOutsideRoot) << c.link;
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.link;
    // Removes the link itself, not the folder it points to, so the next case starts with its own
    // link alone.
    fs::remove(notes.path() / c.link);
  }
  // A link that stays within the notes folder is followed.
  auto in = input(web.at("x.localhost", "/"));
  in.folder = "alias";
  in.content = "captured text";
  const auto r = clip::clip_web_page_core(in, s, {});
  // The returned path keeps the folder name as the user gave it, although the file physically lies
  // in the linked folder, as the next line checks.
  EXPECT_EQ(fs::path(r.file_path).parent_path(), notes.path() / "alias");
  EXPECT_TRUE(fs::exists(notes.path() / "real" / fs::path(r.file_path).filename()));
}

TEST_F(ClipPipeline, AnAssetsLinkOutsideGetsNoImageFolder) {
  web.image("one.png", testing::png_bytes(30));
  testing::TempDir outside;
  fs::create_directories(notes.path() / "网页采集");
  // The clip folder itself is a real one here; just its image folder leads outside, so the note
  // can still be written.
  fs::create_directory_symlink(outside.path(), notes.path() / "网页采集" / "assets");
  auto in = input(web.at("x.localhost", "/"));
  in.title = "With image";
  in.content = "![i](" + web.image_url("one.png") + ")";
  const auto r = clip::clip_web_page_core(in, web.settings(), {});
  // The clip succeeds and the image keeps its web address: losing the local copy is no reason to
  // lose the note.
  EXPECT_TRUE(r.content.ends_with("![i](" + web.image_url("one.png") + ")\n")) << r.content;
  // The message is evaluated only when the check fails, so the list has at least one entry
  // whenever front() is called.
  EXPECT_TRUE(fs::is_empty(outside.path())) << tree_of(outside.path()).front();
}

TEST_F(ClipPipeline, StallingImagesEndAtTheClipsBudget) {
  ScriptedResponse stall{200, {{"Content-Type", "image/png"}}, testing::png_bytes(50)};
  stall.delay = std::chrono::milliseconds(20'000);
  web.pages.route("/img/stall.png", stall);
  std::string content = "Twenty stalling images.\n";
  // The number after "?" makes each address different, so one download cannot serve for several
  // images.
  for (int i = 0; i < 20; ++i) content += "![" + std::to_string(i) + "](" + web.image_url("stall.png") + "?" + std::to_string(i) + ")\n";
  auto s = web.settings();
  s.image_timeout = std::chrono::milliseconds(1000);
  // The budget covers all images together. Taken one after another, the first would use its full
  // 1000 ms and the second would have 500 ms left, which is why the request count below is held to
  // three.
  s.images_budget = std::chrono::milliseconds(1500);
  auto in = input(web.at("x.localhost", "/"));
  in.content = content;
  // The steady clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  const auto r = clip::clip_web_page_core(in, s, {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(6000));  // twenty time-outs would be 20 s
  EXPECT_LE(web.pages.requests().size(), 3u);
  // Images that were not downloaded keep their web addresses, down to the last one.
  EXPECT_NE(r.content.find("![19](" + web.image_url("stall.png") + "?19)"), std::string::npos);
  EXPECT_TRUE(fs::exists(r.file_path));
}

TEST_F(ClipPipeline, NulBytesOfThePageAndTheCaptureAreDropped) {
  // Built by count because a plain "\0" literal would be read as an empty string.
  const std::string nul(1, '\0');
  // NUL arrives in two ways, as a raw byte and as the reference "&#0;", which can turn into one
  // only when entities are decoded. The 90 letters carry the page past the minimum length for a
  // fetched text.
  web.page("/nul", "<html><head><title>Ti" + nul + "tle</title></head><body><p>" + std::string(90, 'n') + nul +
                       " text&#0;with nul" + nul + "</p></body></html>");
  const auto fetched = clip::clip_web_page_core(input(web.at("x.localhost", "/nul")), web.settings(), {});
  EXPECT_EQ(fetched.title, "Title");
  auto in = input(web.at("x.localhost", "/"));
  in.title = "Cap" + nul + "tured";
  in.content = "body" + nul + " text";
  in.tags = {"t" + nul + "ag"};
  in.metadata = WebClipMetadataInput{"Au" + nul + "thor", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const auto captured = clip::clip_web_page_core(in, web.settings(), {});
  EXPECT_EQ(captured.title, "Captured");
  EXPECT_NE(captured.content.find("> 作者: Author\n> 标签: #tag\n"), std::string::npos) << captured.content;
  EXPECT_TRUE(captured.content.ends_with("body text\n"));
  // Both clips are checked in memory and on disk, since the file is what other programs will read.
  // A missing author counts as empty and passes.
  for (const auto* r : {&fetched, &captured}) {
    EXPECT_EQ(r->content.find('\0'), std::string::npos) << r->content;
    EXPECT_EQ(read(r->file_path).find('\0'), std::string::npos);
    EXPECT_EQ(r->metadata.author.value_or("").find('\0'), std::string::npos);
  }
  // A dropped NUL leaves no space behind, so "text&#0;with" closes up to "textwith".
  EXPECT_NE(fetched.content.find(std::string(90, 'n') + " textwith nul"), std::string::npos) << fetched.content;
}

}  // namespace
}  // namespace quillora::clip
