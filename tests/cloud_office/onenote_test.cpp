/*
 * Checks the OneNote import from cloud choice and address rules, through decoding of Graph lists
 * and page HTML, to storing resources on disk. The address tests fix which resource addresses and
 * next links are accepted. The HTML tests cover finding elements, reading their attributes and
 * choosing a file extension. The last group works on real temporary folders and shows that a
 * resource gets a free name, that a failed or interrupted write leaves no finished-looking file,
 * and that nothing is written outside the notes folder.
 */
#include "cloud_office/onenote.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud_office/onenote_html.h"
#include "cloud_office/onenote_import.h"

namespace quillora::cloud_office::onenote {
namespace {

TEST(OneNoteCloud, OnlyExactChinaNamesSelectChina) {
  // Names are neither trimmed nor case-folded, so "cn " and CN fall to global along with unknown
  // and empty names.
  for (const char* cloud : {"cn", "21vianet", "china"}) EXPECT_EQ(normalize_cloud(cloud), "china") << cloud;
  for (const char* cloud : {"CN", " china", "China", "", "global", "cn "})
    EXPECT_EQ(normalize_cloud(cloud), "global") << cloud;
  // The roots can be overridden through the shared endpoint settings, so they are reset before the
  // public addresses are compared.
  endpoints::reset();
  EXPECT_EQ(graph_root("china"), "https://microsoftgraph.chinacloudapi.cn/v1.0");
  EXPECT_EQ(graph_root("global"), "https://graph.microsoft.com/v1.0");
  EXPECT_EQ(OneNoteClient::make("t", "21vianet").root(), "https://microsoftgraph.chinacloudapi.cn/v1.0");
}

TEST(OneNoteEncoding, SegmentsAndFormPairsEncodeEveryOtherByte) {
  // ü is encoded as its two UTF-8 bytes, and the slash is escaped too so that the value stays a
  // single path segment.
  EXPECT_EQ(percent_encode_segment("a b/ü~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(percent_encode_segment("1-ABC!2"), "1-ABC%212");
  EXPECT_EQ(percent_encode_segment("+%"), "%2B%25");
  EXPECT_EQ(percent_encode_segment(""), "");
  EXPECT_EQ(join_query_pairs({{"client_id", "x y"}, {"scope", "Notes.Read offline_access"}}),
            "client_id=x%20y&scope=Notes.Read%20offline_access");
  EXPECT_EQ(join_query_pairs({}), "");
}

TEST(OneNoteAllowList, OnlyHttpsPrefixesOfTheThreeHosts) {
  endpoints::reset();
  // Case does not matter in scheme and host, but the host must be followed directly by a slash.
  // This rules out a bare host, a port such as :444, and a longer host name that merely begins
  // with an allowed one. Text before the host, such as user@, fails as well.
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"HTTPS://GRAPH.MICROSOFT.COM/v1.0/me/onenote/resources/1/$value", true},
      {"http://graph.microsoft.com/v1.0/x", false},
      {"https://graph.microsoft.com", false},
      {"https://graph.microsoft.com.evil.example/x", false},
      {"https://graph.microsoft.com:444/x", false},
      {"https://user@graph.microsoft.com/x", false},
      {"https://www.onenote.com/api/v1.0/resources/1", true},
      {"https://microsoftgraph.chinacloudapi.cn/v1.0/x", true},
      {"https://example.com/graph.microsoft.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_onenote_resource(c.address), c.allowed) << c.address;
}

TEST(OneNoteHtml, AttributeValuesFollowTheMatchingRules) {
  // The name may match the tail of a longer one, so data-src answers for src when it comes first.
  EXPECT_EQ(html_attribute_value(R"(<img data-src="a.png" src="b.png">)", "src"), "a.png");
  // An empty value does not end the search; the next src is used.
  EXPECT_EQ(html_attribute_value(R"(<img SRC='' src="c.png">)", "src"), "c.png");
  // The closing quote need not be the same kind as the opening one.
  EXPECT_EQ(html_attribute_value(R"(<img src="d.png'>)", "src"), "d.png");
  // Entities are decoded once only: &amp;lt; becomes the text &lt; and not a less-than sign.
  EXPECT_EQ(html_attribute_value(R"(<img src="&amp;lt;x&quot;&#39;&gt;">)", "src"), "&lt;x\"'>");
  EXPECT_EQ(html_attribute_value("<img\nSrc\n=\n\"e\">", "src"), "e");
  EXPECT_EQ(html_attribute_value(R"(<img alt="x">)", "src"), std::nullopt);
  EXPECT_EQ(html_attribute_value(R"(<img a.b="1" axb="2">)", "a.b"), "1");
}

TEST(OneNoteHtml, ExtensionsFromMediaTypeAndAddress) {
  EXPECT_EQ(extension_from_media_type("Image/JPEG; charset=binary"), "jpg");
  EXPECT_EQ(extension_from_media_type(" image/svg+xml "), "svg");
  EXPECT_EQ(extension_from_media_type("application/pdf"), "pdf");
  EXPECT_EQ(extension_from_media_type("image/x-png"), std::nullopt);
  // The extension comes from the last path segment, without query or trailing slashes. It is
  // lowercased, stripped of signs (p-n_g gives png) and cut to eight characters (verylong). A
  // leading dot, as in .hidden, starts no extension, and a dot in an earlier segment does not
  // count.
  const struct {
    const char* address;
    std::optional<std::string> ext;
  } cases[] = {
      {"https://h/a/photo.JPG?size=large", "jpg"}, {"https://h/r/$value", std::nullopt},
      {"a.tar.gz", "gz"},                           {"file.verylongextension", "verylong"},
      {"img.p-n_g", "png"},                         {".hidden", std::nullopt},
      {"name.", std::nullopt},                      {"https://h/a.b/c", std::nullopt},
      {"x\\y.Doc//", "doc"},                        {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_from_url(c.address), c.ext) << c.address;
}

TEST(OneNoteRecords, ListPagesDecodeStrictly) {
  // A section may carry its title as displayName or as name, and its parent may be null or
  // missing. The unknown member extra is ignored.
  const auto sections = read_section_list(
      R"({"value":[{"id":"s1","displayName":"A","parentNotebook":null},{"id":"s2","name":"B"},)"
      R"({"id":"s3","displayName":"C","parentNotebook":{"id":"n","displayName":"N"},"extra":1}],"@odata.nextLink":null})");
  ASSERT_EQ(sections.value.size(), 3u);
  EXPECT_FALSE(sections.value[0].parentNotebook);
  EXPECT_EQ(sections.value[1].displayName, "B");
  EXPECT_EQ(sections.value[2].parentNotebook->displayName, "N");
  EXPECT_FALSE(sections.next_link);
  const auto notebooks = read_notebook_list(R"({"value":[{"id":"n","name":"Named"}],"@odata.nextLink":"https://x/n"})");
  EXPECT_EQ(notebooks.value[0].displayName, "Named");
  EXPECT_EQ(notebooks.next_link, "https://x/n");

  const struct {
    const char* body;
    // Holds a part that the error message must contain, so that the failure points at the wrong
    // type or the missing field.
    const char* names;
  } bad[] = {
      {R"({"value":[{"id":"p","title":null}]})", "string"},
      {R"({"value":[{"id":"p","title":"t","level":1.5}]})", "floating point"},
      {R"({"value":[{"id":"p","title":"t","order":"2"}]})", "string"},
      {R"({"values":[]})", "missing field `value`"},
      {R"([1])", "struct GraphList"},
      {R"({"value":[3]})", "struct OneNotePage"},
  };
  for (const auto& c : bad) {
    try {
      (void)read_page_list(c.body);
      // Reached only when the bad body was decoded without an exception.
      ADD_FAILURE() << c.body;
    } catch (const json::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_section_list(R"({"value":[{"id":"s"}]})"), json::ParseError);
  // displayName and name fill the same member, so giving both is refused even though either one
  // alone would do.
  EXPECT_THROW(read_section_list(R"({"value":[{"id":"s","displayName":"a","name":"b"}]})"), json::ParseError);
  EXPECT_THROW(read_section_list(R"({"value":[{"id":"s","displayName":"a","parentNotebook":{"id":"n"}}]})"),
               json::ParseError);
}

TEST(OneNoteRecords, LibraryIsWrittenWithDisplayNameAndNullParent) {
  // Q1 has no parent and must still be written with an explicit null, so the written form has the
  // same members for both sections.
  OneNoteLibrary entry{{"n", "Work"}, {{"s", "Q1", std::nullopt}, {"t", "Q2", OneNoteNotebookRef{"n", "Work"}}}};
  EXPECT_EQ(Json(entry).dump(),
            R"({"notebook":{"id":"n","displayName":"Work"},"sections":[{"id":"s","displayName":"Q1","parentNotebook":null},)"
            R"({"id":"t","displayName":"Q2","parentNotebook":{"id":"n","displayName":"Work"}}]})");
}

TEST(OneNoteNextLinks, OnlyHttpsOnTheRootOriginBelowItsPath) {
  // The unusual port shows that the port is part of the comparison: 9443 is refused although host
  // and path agree. The path must continue below /v1.0/, so both /v1.0 itself and /v1.0x/me fail.
  // User info and a fragment are refused as well.
  const std::string root = "https://graph.example:8443/v1.0";
  const struct {
    const char* link;
    bool trusted;
  } cases[] = {
      {"https://graph.example:8443/v1.0/me/onenote/sections?$skip=100", true},
      {"http://graph.example:8443/v1.0/me", false},
      {"https://graph.example:9443/v1.0/me", false},
      {"https://other.example:8443/v1.0/me", false},
      {"https://u:p@graph.example:8443/v1.0/me", false},
      {"https://graph.example:8443/v1.0/me#f", false},
      {"https://graph.example:8443/beta/me", false},
      {"https://graph.example:8443/v1.0", false},
      {"https://graph.example:8443/v1.0x/me", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_next_link(c.link, root), c.trusted) << c.link;
}

TEST(OneNoteErrorBody, QuotesAtMostOneKibibyteAtACharacterBoundary) {
  // After 1023 letters one byte of the 1024 is left, but 中 needs three in UTF-8. The cut therefore
  // moves back to 1023 rather than splitting the character.
  std::string body(1023, 'a');
  body += "中文";
  EXPECT_EQ(quoted_error_body(body), std::string(1023, 'a'));
  // A byte that is not valid UTF-8 is replaced by U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(quoted_error_body("x\xff"), "x\xEF\xBF\xBD");
}

TEST(OneNotePageElements, LocatesRealElementsInDocumentOrder) {
  // The img texts in the comment, the script and the title attribute are not elements and must not
  // be found. The > inside the quoted alt must not end its tag, and the second object has no
  // closing tag, so it is not reported.
  const std::string html =
      "<html><body><!-- <img src=\"https://c/1\"> --><p>a<img src=\"x\" alt='1 > 0'>b</p>"
      "<script>var s='<img src=\"https://s/2\">';</script>"
      "<div title=\"<img src=y>\"><IMG SRC=\"z\"/></div>"
      "<object data=\"d1\" data-attachment=\"a.pdf\"><param name=x></object>"
      "<object data=\"d2\">unclosed</body></html>";
  const auto found = onenote_html::locate_page_elements(html);
  ASSERT_EQ(found.images.size(), 2u);
  EXPECT_EQ(found.images[0], "<img src=\"x\" alt='1 > 0'>");
  EXPECT_EQ(found.images[1], "<IMG SRC=\"z\"/>");
  ASSERT_EQ(found.objects.size(), 1u);
  EXPECT_EQ(found.objects[0], "<object data=\"d1\" data-attachment=\"a.pdf\"><param name=x></object>");
}

TEST(OneNotePageElements, TenThousandUnclosedObjectsStayLinear) {
  std::string html = "<html><body>";
  // Looking for the closing tag anew from every object would read up to about 270,000 characters
  // 10,000 times over. The five-second limit is loose enough for slow machines but meant to catch
  // such quadratic work.
  for (int i = 0; i < 10'000; ++i) html += "<object data=\"https://h/r\">";
  html += "<img src=\"last\"></body></html>";
  const auto start = std::chrono::steady_clock::now();
  const auto found = onenote_html::locate_page_elements(html);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(found.objects.empty());
  // The image after the unclosed objects must still be found, so they may not swallow the rest of
  // the page.
  ASSERT_EQ(found.images.size(), 1u);
}

TEST(OneNoteLinks, BlanksAndParenthesesAreWrappedInAngleBrackets) {
  EXPECT_EQ(markdown_link_target("assets/Plan-1/a.png"), "assets/Plan-1/a.png");
  // A blank would end a bare Markdown link target, so the path is enclosed; a path without blanks
  // or parentheses stays bare.
  EXPECT_EQ(markdown_link_target("assets/Q1 plan-1/a.png"), "<assets/Q1 plan-1/a.png>");
  EXPECT_EQ(markdown_link_target("assets/x/a (2).png"), "<assets/x/a (2).png>");
}

}  // namespace
}  // namespace quillora::cloud_office::onenote

#include <sys/resource.h>

#include <csignal>

#include "library/note_repository_atomic.h"
#include "support/temp_dir.h"

namespace quillora::cloud_office::onenote {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  // The directory iterator would throw on a missing folder, and a store that failed early may
  // never have created one.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

TEST(OneNoteResourceStore, StoresUnderAFreeNameInTheNotesResourceFolder) {
  testing::TempDir dir;
  // Resolves symbolic links in the temporary path, so the store is given the real folder as its
  // root.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "OneNote");
  const fs::path note = root / "OneNote" / "Plan.md";
  const auto first = store_onenote_resource(note, "pic.png", "one", root);
  // The same name with other bytes must not overwrite the first file, so this one becomes pic
  // (2).png.
  const auto second = store_onenote_resource(note, "pic.png", "two", root);
  // Nothing usable is left of this name once blanks and dots are gone, so the fallback name
  // attachment is used.
  const auto blank = store_onenote_resource(note, " . ", "three", root);
  ASSERT_TRUE(first && second && blank);
  EXPECT_TRUE(first->starts_with("assets/Plan-")) << *first;
  EXPECT_TRUE(first->ends_with("/pic.png"));
  EXPECT_TRUE(second->ends_with("/pic (2).png")) << *second;
  EXPECT_TRUE(blank->ends_with("/attachment")) << *blank;
  // The returned path is relative to the note's own folder, which is why OneNote is put in front
  // of it here.
  EXPECT_EQ(note_repository::read_file_bytes(root / "OneNote" / *second), "two");
  // Exactly the three stored files remain, so no temporary side file was left behind.
  EXPECT_EQ(files_below(root).size(), 3u);
}

TEST(OneNoteResourceStore, AFullDiskLeavesNothingVisible) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path note = root / "Plan.md";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the file size limit raises SIGXFSZ, which by default ends the process. When it is
  // ignored, the write fails with an error that the store can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Just the soft limit is lowered, since the process may raise that again up to the untouched
  // hard limit. The 64 KiB resource is far beyond 1000 bytes, so its write cannot complete.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto stored = store_onenote_resource(note, "big.bin", std::string(64 * 1024, 'x'), root);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the first ASSERT, which would leave the test early and
  // let them affect later ones.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("保存 OneNote 资源失败: ")) << stored.error();
  // The helper also lists names that begin with a dot, so a leftover partial file would show up
  // here.
  EXPECT_TRUE(files_below(root).empty());
}

TEST(OneNoteResourceStore, AKilledWriteLeavesOnlyASideFileThatStartUpRemoves) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "notes";
  fs::create_directories(root / "assets" / "Plan-1");
  const fs::path side = root / "assets" / "Plan-1" / hidden_side_name(root / "assets" / "Plan-1" / "a.png");
  // Imitates a process killed during a write by leaving cut-off content under the side name that
  // belongs to a.png.
  std::ofstream(side) << "cut";
  EXPECT_EQ(side.filename().string().front(), '.');
  // An age of zero seconds lets the file just written count as stale, so the test need not wait.
  const auto removed = note_repository::remove_stale_downloads(root, dir.path() / "recovery", std::chrono::seconds(0));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(files_below(root).empty());
}

TEST(OneNoteResourceStore, RefusesAResourceFolderOutsideTheNotesFolder) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "notes";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  // The assets folder exists by name but leads to a sibling of the notes folder, so comparing the
  // unresolved path alone would not notice it.
  fs::create_directory_symlink(outside, root / "assets");
  const auto stored = store_onenote_resource(root / "Plan.md", "a.png", "x", root);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "创建 OneNote 资源目录失败: 资源目录不在笔记目录内");
  // The refusal must come before any write, so not even a side file may appear behind the link.
  EXPECT_TRUE(files_below(outside).empty());
}

}  // namespace
}  // namespace quillora::cloud_office::onenote
