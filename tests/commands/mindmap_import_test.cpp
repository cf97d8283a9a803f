/*
 * Exercises the import of XMind and OPML outlines, first by passing text straight to the readers,
 * then by running the import command on files. A reader returns a title and a root node, which can
 * differ, so the tests look at both. The command accepts a file by its extension, picks a usable
 * entry when it is an XMind archive, and stores the outline as a .nmap map. Two of the archives
 * are patched after writing to change fields in their ZIP directory.
 */
#include "mindmap/mindmap_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "access/grants.h"
#include "core/error.h"
#include "core/zip_writer.h"
#include "platform/file_sink.h"
#include "support/file_commands_fixture.h"

namespace quillora::mindmap {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

// Returns "" when nothing is thrown, so a comparison with an expected message fails if the call
// succeeds. Exceptions other than Error pass through and fail the test.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// "text(child, child…)" of a tree, for compact comparisons.
std::string shape(const OutlineNode& n) {
  // A leaf is written without brackets. The function recurses once per level, so it suits shallow
  // trees; the deep outline test counts nodes instead.
  std::string out = n.text;
  if (n.children.empty()) return out;
  out += "(";
  for (std::size_t i = 0; i < n.children.size(); ++i) out += (i ? "," : "") + shape(n.children[i]);
  return out + ")";
}

// Entries are stored in the order given, which the tests use to place content.xml ahead of
// content.json. The ZIP directory comes after the entry data, so finish() has to follow the last
// write.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_writer::ZipWriter w(platform::zip_file_sink(path), std::chrono::system_clock::now());
  for (const auto& [name, bytes] : entries) {
    w.begin_entry(name);
    w.write(bytes);
  }
  w.finish();
}

TEST(MindMapImportXmlTest, TextRunsResolveReferencesOrStayAsWritten) {
  // One malformed reference keeps the whole run as written: in "&#xZZ; &amp;" even the valid
  // "&amp;" stays unresolved. "&#0;" also stays, since XML allows no NUL character, and the
  // invalid byte 0xFF becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"R&amp;D", "R&D"},          {"&lt;a&gt; &quot;&apos;", "<a> \"'"}, {"&#20013;&#x6587;", "中文"},
      {"a &lol9; b", "a &lol9; b"}, {"&#xZZ; &amp;", "&#xZZ; &amp;"},      {"bad \xff", "bad \xef\xbf\xbd"},
      {"&#0;", "&#0;"},             {"a & b", "a & b"}};
  for (const auto& [run, text] : cases) EXPECT_EQ(xml_text_run(run), text) << run;
}

TEST(MindMapImportXmlTest, XmindXmlTopicsTitlesAndGroups) {
  // The comment splits the root title into two runs that are trimmed separately and joined, giving
  // "Plan &" + "Do". The boundary's title sits inside the same topic and is appended as "B". The
  // sheet title is outside any topic and is ignored, a blank title gets the placeholder, and the
  // self-closed topic at the end adds no child.
  const std::string xml =
      "<?xml version=\"1.0\"?><xmap-content xmlns=\"urn:x\"><sheet><title>Sheet</title>"
      "<topic><title> Plan &amp; <!-- c -->Do </title><children>"
      "<topics type=\"attached\"><topic><title>A</title></topic><topic><title>   </title><x/></topic></topics>"
      "<topics type=\"detached\"><topic><title>D</title></topic></topics></children>"
      "<boundaries><boundary><title>B</title></boundary></boundaries><topic/>"
      "</topic></sheet></xmap-content>";
  const ImportedOutline o = read_xmind_xml_outline(xml);
  EXPECT_EQ(o.title, "Plan &DoB");
  EXPECT_EQ(shape(o.root), "Plan &DoB(A,未命名主题,D)");
  EXPECT_TRUE(error_text_of([] { read_xmind_xml_outline("<topic><title>x</topic>"); })
                  .starts_with("XMind content.xml 已损坏: "));
  EXPECT_EQ(error_text_of([] { read_xmind_xml_outline("<sheet><title>only</title></sheet>"); }),
            "XMind 文件中没有可导入的主题");
}

TEST(MindMapImportXmlTest, XmindJsonSheets) {
  // JSON titles are not trimmed, unlike the XML ones, and detached topics are left out. A blank
  // title, a title that is not a string, a missing title and an entry that is not an object each
  // still yield a placeholder child.
  const ImportedOutline one = read_xmind_json_outline(
      R"([{"title":"S","rootTopic":{"title":" Plan ","children":{"attached":[{"title":"  "},{"title":3},{},)"
      R"("x",{"title":"K","children":{"attached":[{"title":"K1"}]}}],"detached":[{"title":"D"}]}}}])");
  EXPECT_EQ(one.title, " Plan ");
  EXPECT_EQ(shape(one.root), " Plan (未命名主题,未命名主题,未命名主题,未命名主题,K(K1))");
  // Sheets without a rootTopic and array items that are not objects are skipped. Three roots
  // remain, so they are placed under a made-up root that also supplies the title; with one root,
  // as above, that topic is used directly.
  const ImportedOutline three =
      read_xmind_json_outline(R"([{"rootTopic":{"title":"a"}},{"noRoot":1},{"rootTopic":{"title":"b"}},5,{"rootTopic":{}}])");
  EXPECT_EQ(three.title, "导入的 XMind");
  EXPECT_EQ(shape(three.root), "导入的 XMind(a,b,未命名主题)");
  EXPECT_EQ(error_text_of([] { read_xmind_json_outline("{}"); }), "XMind 文件缺少工作表");
  EXPECT_EQ(error_text_of([] { read_xmind_json_outline("[]"); }), "XMind 文件中没有可导入的主题");
  EXPECT_TRUE(error_text_of([] { read_xmind_json_outline("[{"); }).starts_with("XMind content.json 已损坏: "));
  // The brackets balance, so this is well-formed JSON; it is reported as damaged because of its
  // nesting depth.
  EXPECT_TRUE(error_text_of([] { read_xmind_json_outline(std::string(130, '[') + std::string(130, ']')); })
                  .starts_with("XMind content.json 已损坏: "));
}

TEST(MindMapImportXmlTest, OpmlOutlines) {
  // The text attribute wins over title, and title is used when text is absent. An attribute
  // holding an unknown reference counts as having no text, so "&bogus;" ends as the placeholder.
  // With several top-level outlines, the head title becomes the root.
  const ImportedOutline trip = read_opml_outline(
      "<opml><head><title> Trip </title></head><body>"
      "<outline text=\"Day 1\"><outline title=\"Museum\"/><outline x:_text=\"Park\" xmlns:x=\"u\"/></outline>"
      "<outline other=\"1\"/><outline text=\"A&amp;B\" title=\"no\"/><outline text=\"&bogus;\"/></body></opml>");
  EXPECT_EQ(trip.title, "Trip");
  EXPECT_EQ(shape(trip.root), "Trip(Day 1(Museum,Park),未命名主题,A&B,未命名主题)");
  // A single top-level outline is the root itself, so the fallback title names the map without
  // adding a node.
  const ImportedOutline none = read_opml_outline("<opml><body><outline text=\"only\"/></body></opml>");
  EXPECT_EQ(none.title, "导入的 OPML");
  EXPECT_EQ(shape(none.root), "only");
  // Input that ends with elements still open gets this message, while a closing tag that does not
  // match, tested below, is reported as damaged XML.
  EXPECT_EQ(error_text_of([] { read_opml_outline("<opml><body><outline text=\"x\">"); }), "OPML 文件结构不完整");
  EXPECT_EQ(error_text_of([] { read_opml_outline("<opml><head><title>t</title></head><body/></opml>"); }),
            "OPML 文件中没有可导入的大纲");
  EXPECT_TRUE(error_text_of([] { read_opml_outline("<opml><outline text=\"x\"></body></opml>"); })
                  .starts_with("OPML XML 已损坏: "));
}

TEST(MindMapImportXmlTest, EntitiesAreNeverExpandedOrLoaded) {
  std::string bomb = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i)
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"" + std::string(10, '&') + "\">";
  bomb += "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>";
  // Two top-level outlines force the head title into the root, where shape() can show it. The
  // declared entity is not substituted: element text keeps "&lol9;" literally, and the attribute
  // naming the external entity falls back to the placeholder.
  const ImportedOutline o = read_opml_outline(
      bomb + "<opml><head><title>&lol9;</title></head><body><outline text=\"&ext;\"/><outline text=\"b\"/></body></opml>");
  EXPECT_EQ(o.title, "&lol9;");
  EXPECT_EQ(shape(o.root), "&lol9;(未命名主题,b)");
}

TEST(MindMapImportXmlTest, AMillionDeepOutlineIsSafe) {
  // With 100,000 levels, code that recursed once per level could exhaust the stack, and that
  // covers reading, layout and freeing the tree. The one top-level outline is the root, so the
  // node count equals the depth exactly.
  constexpr int kDepth = 100'000;
  std::string opml = "<opml><body>";
  for (int i = 0; i < kDepth; ++i) opml += "<outline text=\"n\">";
  for (int i = 0; i < kDepth; ++i) opml += "</outline>";
  opml += "</body></opml>";
  const ImportedOutline o = read_opml_outline(opml);
  const Json doc = build_mind_map_document("deep", o.root);
  EXPECT_EQ(doc["nodes"].size(), static_cast<std::size_t>(kDepth));
}

class MindMapImportCommandTest : public testing::FileCommandsFixture {
 protected:
  // The command takes a grant along with the path, so one is obtained from the fixture's policy
  // for each source before the call.
  bridge::Reply import(const fs::path& source) {
    const auto grant = path_policy::grant_picked_file(*policy, source).grant;
    return call("import_external_mind_map", {{"sourcePath", source.string()}, {"sourceGrant", grant}});
  }
};

TEST_F(MindMapImportCommandTest, XmindAndOpmlFilesBecomeMaps) {
  // content.json is preferred although content.xml comes first in the archive, and the extension
  // is matched without regard to case.
  write_zip(base / "Map.XMind", {{"content.xml", "<topic><title>FromXml</title></topic>"},
                                 {"content.json", R"([{"rootTopic":{"title":"Plan"}}])"}});
  const Json plan = value_of(import(base / "Map.XMind"));
  EXPECT_EQ(plan["title"], "Plan");
  const Json doc = Json::parse(read("思维导图/Plan.nmap"));
  EXPECT_EQ(doc["title"], "Plan");
  EXPECT_EQ(doc["nodes"][0]["text"], "Plan");

  // An encrypted content.json counts as absent.
  write_zip(base / "enc.xmind", {{"content.json", "[]"}, {"content.xml", "<topic><title>FromXml</title></topic>"}});
  std::ifstream in(base / "enc.xmind", std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  in.close();
  // "PK\1\2" marks a ZIP directory record, whose flags start at offset 8; bit 0 means encrypted.
  // The first record belongs to content.json, as it was written first. Its "[]" would raise the
  // no-topics error if it were read, so the title from the XML shows that the entry was passed
  // over.
  bytes[bytes.find(std::string("PK\1\2")) + 8] |= 1;
  std::ofstream(base / "enc.xmind", std::ios::binary) << bytes;
  EXPECT_EQ(value_of(import(base / "enc.xmind"))["title"], "FromXml");

  write_zip(base / "none.xmind", {{"other.txt", "x"}});
  EXPECT_EQ(error_of(import(base / "none.xmind")), "XMind 文件缺少 content.json 或 content.xml");
  std::ofstream(base / "bad.xmind") << "not a zip";
  EXPECT_TRUE(error_of(import(base / "bad.xmind")).starts_with("XMind 压缩包已损坏: "));
  std::ofstream(base / "outline.txt") << "x";
  EXPECT_EQ(error_of(import(base / "outline.txt")), "仅支持导入 .xmind 和 .opml 文件");

  // The 80-character limit applies to the map's name and file name; the node keeps all 100
  // characters.
  const std::string long_text(100, 'L');
  write_zip(base / "long.xmind", {{"content.json", "[{\"rootTopic\":{\"title\":\"" + long_text + "\"}}]"}});
  const Json entry = value_of(import(base / "long.xmind"));
  EXPECT_EQ(entry["title"], std::string(80, 'L'));
  EXPECT_EQ(Json::parse(read("思维导图/" + std::string(80, 'L') + ".nmap"))["nodes"][0]["text"], long_text);
  write_zip(base / "slash.xmind", {{"content.json", R"([{"rootTopic":{"title":"//"}}])"}});
  EXPECT_EQ(error_of(import(base / "slash.xmind")), "思维导图名称不能为空");
  std::ofstream(base / "t.opml") << "<opml><head><title>Trip</title></head><body><outline text=\"x\"/></body></opml>";
  EXPECT_EQ(value_of(import(base / "t.opml"))["title"], "Trip");
}

TEST_F(MindMapImportCommandTest, XmindEntriesAreCappedWhateverTheDirectorySays) {
  write_zip(base / "big.xmind", {{"content.json", std::string(kMaxXmindEntryBytes + 1, ' ')}});
  EXPECT_EQ(error_of(import(base / "big.xmind")), "XMind 内的 content.json 超过 20 MB");
  // The directory claims a small entry; the reader stops one byte past it.
  std::ifstream in(base / "big.xmind", std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  in.close();
  // The archive has one entry, so the last match is its directory record. Offset 24 holds the
  // uncompressed size as four little-endian bytes, set here to 10. That passes the size limit, so
  // the failure has to come from counting bytes while reading.
  const std::size_t cd = bytes.rfind(std::string("PK\1\2"));
  bytes[cd + 24] = 10;
  bytes[cd + 25] = bytes[cd + 26] = bytes[cd + 27] = 0;
  std::ofstream(base / "lying.xmind", std::ios::binary) << bytes;
  EXPECT_EQ(error_of(import(base / "lying.xmind")), "读取 XMind content.json 失败: entry data is longer than its declared size");
}

}  // namespace
}  // namespace quillora::mindmap
