/*
 * Checks how an Office package is opened: which archives are refused and why, how part names and
 * relationships are resolved, and which XML a part may contain. Archives are built in memory and
 * read by read_package under a filter and a set of limits. Two helpers turn an outcome into text,
 * so that success and each kind of refusal can sit in one table of cases. The messages are matched
 * by a telling fragment, except for encrypted documents, where the whole sentence counts.
 */
#include "document_converter/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "document_converter/xml.h"
#include "support/document_fixtures.h"

namespace quillora::document_converter {
namespace {

using ::testing::HasSubstr;
using testing::ZipEntry;
using testing::ZipMethod;
using testing::zip_archive;

// A filter that lets each entry through, so that the limits alone decide.
bool everything(std::string_view) { return true; }

// Gives the message of the refusal, or "accepted". Only Error is caught: an exception of another
// type escapes and fails the test.
std::string refusal(const std::string& archive, const PackageLimits& limits) {
  try {
    read_package(archive, everything, limits);
  } catch (const Error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(Package, ReadsOnlyWantedEntries) {
  std::string archive = zip_archive({{"word/document.xml", "<d/>"}, {"word/embeddings/big.bin", "ole"}});
  // An entry the filter turns down is left out of the package without an error, so looking it up
  // gives null just as for a name that was never there.
  Package package = read_package(archive, [](std::string_view name) { return name.ends_with(".xml"); });
  ASSERT_NE(find_entry(package, "word/document.xml"), nullptr);
  EXPECT_EQ(*find_entry(package, "word/document.xml"), "<d/>");
  EXPECT_EQ(find_entry(package, "word/embeddings/big.bin"), nullptr);
}

TEST(Package, CapsAreMeasuredOnDecompressedBytes) {
  const std::string kilobyte(1024, 'x');
  // Each set of limits makes one cap tight and leaves the others wide, so a refusal can come from
  // one rule only. Keep that when changing a number, or a case may pass for the wrong reason.
  PackageLimits entry_cap{.max_entry_bytes = 1024,
                          .max_total_bytes = 1 << 20,
                          .max_ratio = 1000,
                          .ratio_grace_bytes = 1 << 20,
                          .max_entries = 10};
  PackageLimits total_cap{.max_entry_bytes = 1 << 20,
                          .max_total_bytes = 2048,
                          .max_ratio = 1000,
                          .ratio_grace_bytes = 1 << 20,
                          .max_entries = 10};
  // The ratio counts only once more than 4,096 bytes have come out, since short runs of one
  // character compress very well without being suspicious.
  PackageLimits ratio_cap{.max_entry_bytes = 1 << 20,
                          .max_total_bytes = 1 << 20,
                          .max_ratio = 10,
                          .ratio_grace_bytes = 4096,
                          .max_entries = 10};
  // Two entries are allowed, so the case with two equal names stays within the count and is
  // refused for the duplicate alone.
  PackageLimits count_cap{.max_entry_bytes = 1 << 20,
                          .max_total_bytes = 1 << 20,
                          .max_ratio = 1000,
                          .ratio_grace_bytes = 1 << 20,
                          .max_entries = 2};
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    ZipMethod method;
    PackageLimits limits;
    const char* outcome;
  };
  // The caps include their own value: 1,024 bytes in an entry and 1,024 + 1,024 = 2,048 in total
  // are accepted, and one byte more is refused. The stored entry one byte over shows that the
  // entry cap does not depend on compression. For the ratio, 65,536 blanks are refused when
  // deflated but accepted when stored, where input and output are the same size.
  const std::vector<Case> cases{
      {"entry at the cap", {{"a.xml", kilobyte}}, ZipMethod::deflate, entry_cap, "accepted"},
      {"deflated entry one byte over",
       {{"a.xml", kilobyte + "x"}},
       ZipMethod::deflate,
       entry_cap,
       "条目解压后超过大小限制"},
      {"stored entry one byte over",
       {{"a.xml", kilobyte + "x"}},
       ZipMethod::store,
       entry_cap,
       "条目解压后超过大小限制"},
      {"total at the cap", {{"a.xml", kilobyte}, {"b.xml", kilobyte}}, ZipMethod::deflate, total_cap, "accepted"},
      {"total over the cap",
       {{"a.xml", kilobyte}, {"b.xml", kilobyte + "x"}},
       ZipMethod::deflate,
       total_cap,
       "总大小超过限制"},
      {"high ratio past the grace",
       {{"a.xml", std::string(64 * 1024, ' ')}},
       ZipMethod::deflate,
       ratio_cap,
       "压缩比异常"},
      {"high ratio within the grace", {{"a.xml", std::string(4096, ' ')}}, ZipMethod::deflate, ratio_cap, "accepted"},
      {"stored data has ratio 1", {{"a.xml", std::string(64 * 1024, ' ')}}, ZipMethod::store, ratio_cap, "accepted"},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ZipMethod::deflate, count_cap, "条目过多"},
      {"duplicate names", {{"a.xml", "1"}, {"a.xml", "2"}}, ZipMethod::deflate, count_cap, "重复"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(refusal(zip_archive(c.entries, c.method), c.limits), HasSubstr(c.outcome));
  }
}

TEST(Package, NonArchivesAndTruncatedArchivesAreRefused) {
  EXPECT_THAT(refusal("plain text, not an archive", {}), HasSubstr("不是有效的 Office 文件"));
  // A workbook saved with a password: a compound file whose directory names
  // (UTF-16) hold the encryption streams.
  const auto utf16 = [](std::string_view name) {
    // Builds one 128-byte directory entry holding just the name: a zero byte after each ASCII
    // character gives UTF-16 little-endian, and zeros fill the rest. A name longer than 64
    // characters would make the padding length wrap around.
    std::string out;
    for (char c : name) out += std::string{c, '\0'};
    return out + std::string(128 - 2 * name.size(), '\0');
  };
  // The signature and zeros fill the first 512 bytes, and three entries of 128 follow. Cutting at
  // 512 + 256 therefore keeps the first two names and loses "EncryptedPackage".
  const std::string compound = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0') +
                               utf16("Root Entry") + utf16("EncryptionInfo") + utf16("EncryptedPackage");
  EXPECT_EQ(refusal(compound, {}), "文档已加密，无法转换");
  // The same container without the encrypted package is an unreadable document.
  EXPECT_THAT(refusal(compound.substr(0, 512 + 256), {}), HasSubstr("不是有效的 Office 文件"));
  // A zip archive keeps its directory at the end, so half of the file has lost it along with part
  // of the data. Which message results is left open; it just must not be accepted.
  std::string archive = zip_archive({{"a.xml", std::string(100000, 'y') + "z"}}, ZipMethod::store);
  EXPECT_THAT(refusal(archive.substr(0, archive.size() / 2), {}), ::testing::Not(HasSubstr("accepted")));
}

TEST(Package, PartNamesResolveAgainstTheirSource) {
  struct Case {
    const char* base;
    const char* target;
    const char* part;
  };
  // A target starts from the folder of its source part, or from the package root when it begins
  // with '/'. In the second case "ppt/slides" goes up one step to "ppt" and then takes
  // "media/a.png". A path that climbs above the root gives an empty name.
  const Case cases[] = {
      {"word/document.xml", "media/image1.png", "word/media/image1.png"},
      {"ppt/slides/slide1.xml", "../media/a.png", "ppt/media/a.png"},
      {"ppt/slides/slide1.xml", "./../notesSlides/n1.xml", "ppt/notesSlides/n1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"word/document.xml", "../../etc/passwd", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_part_name(c.base, c.target), c.part) << c.base << " + " << c.target;
}

TEST(Package, RelationshipsResolveInternalTargetsAndKeepExternalOnes) {
  const std::string rels =
      "<Relationships xmlns=\"r\"><Relationship Id=\"rId1\" Type=\"http://x/relationships/image\" "
      "Target=\"../media/p.png\"/><Relationship Id=\"rId2\" Type=\"http://x/relationships/hyperlink\" "
      "Target=\"https://example.com/\" TargetMode=\"External\"/></Relationships>";
  Package package = read_package(zip_archive({{"ppt/slides/_rels/slide1.xml.rels", rels}}), everything);
  // The caller names the slide, and its relationships are found in the _rels folder beside it. The
  // internal target is resolved against the slide's folder, while the external one stays as
  // written.
  Relationships found = read_relationships(package, "ppt/slides/slide1.xml");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["rId1"].target, "ppt/media/p.png");
  EXPECT_TRUE(relationship_is(found["rId1"], "image"));
  // "mage" is the end of "image" but not a whole path segment, so comparing endings alone would
  // wrongly match it.
  EXPECT_FALSE(relationship_is(found["rId1"], "mage"));
  EXPECT_TRUE(found["rId2"].external);
  EXPECT_EQ(found["rId2"].target, "https://example.com/");
  EXPECT_TRUE(read_relationships(package, "ppt/slides/slide2.xml").empty());
}

// Gives "ok:" and the text of the root element, or the message of the refusal. The prefix keeps
// parsed text apart from an error message.
std::string parse_outcome(std::string_view xml) {
  try {
    auto doc = parse_part(xml, "part.xml");
    return std::string("ok:") + doc->document_element().text().get();
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(XmlPart, RefusesDeclarationsAndUnknownEntities) {
  // 300 nested elements, each properly closed, so that depth is the one thing to object to.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  // The length is given because the text is full of zero bytes, at the first of which a plain
  // literal would end: nine UTF-16 units, including the byte order mark, make 18 bytes.
  const std::string utf16 = std::string("\xFF\xFE<\0r\0>\0\x2D\x4E<\0/\0r\0>\0", 18);
  struct Case {
    std::string xml;
    const char* outcome;
  };
  // The predefined entities and numeric references are decoded, and an '&' inside a comment or
  // CDATA is not looked at. A bare '&' as in "fish & chips" counts as an unknown entity, also
  // inside an attribute. A DOCTYPE is refused even when it declares nothing, so entities can't be
  // defined at all.
  const std::vector<Case> cases{
      {"<r>a &lt; b &amp; &#x4E2D;&#25991;</r>", "ok:a < b & 中文"},
      {"<?xml version=\"1.0\"?><!-- a & b --><r><![CDATA[&raw;]]></r>", "ok:&raw;"},
      {"\xEF\xBB\xBF<r>bom</r>", "ok:bom"},
      {utf16, "ok:中"},
      {"<!DOCTYPE r><r/>", "DTD"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>", "DTD"},
      {"<r>&nbsp;</r>", "未知的 XML 实体"},
      {"<r a=\"&e;\"/>", "未知的 XML 实体"},
      {"<r>fish & chips</r>", "未知的 XML 实体"},
      {"<r><unclosed></r>", "无法解析"},
      {deep, "嵌套过深"},
  };
  // The input is cut to 60 bytes in the failure message, since the deeply nested case runs to
  // 2,100.
  for (const Case& c : cases) EXPECT_THAT(parse_outcome(c.xml), HasSubstr(c.outcome)) << c.xml.substr(0, 60);
}

}  // namespace
}  // namespace quillora::document_converter
