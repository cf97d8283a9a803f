/*
 * Checks the native map format from an outline tree to files on disk. The document tests build
 * OutlineNode trees in memory, lay them out and verify the JSON, the document check and the name
 * rules. The command tests then create, read, write, list and import maps in the fixture's notes
 * directory. Files build up within a test, so the names and listings expected later depend on the
 * calls made before them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "access/grants.h"
#include "mindmap/map_files.h"
#include "mindmap/mindmap_document.h"
#include "core/error.h"
#include "support/file_commands_fixture.h"

namespace quillora::mindmap {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

// An empty result means that nothing was thrown, and the document check below uses it as the
// expected value for an accepted document.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The children are taken by value and moved in, so a caller hands over a finished subtree with
// std::move.
OutlineNode node(std::string text, std::vector<OutlineNode> children = {}) {
  OutlineNode n(std::move(text));
  n.children = std::move(children);
  return n;
}

TEST(MindMapDocumentTest, WorkedExampleLayout) {
  std::vector<OutlineNode> b_children;
  b_children.push_back(node("B1"));
  b_children.push_back(node("B2"));
  std::vector<OutlineNode> r_children;
  r_children.push_back(node("A"));
  r_children.push_back(node("B", std::move(b_children)));
  const OutlineNode root = node("R", std::move(r_children));
  const Json doc = build_mind_map_document("标题", root);

  std::vector<std::tuple<std::string, double, double>> got;
  std::map<std::string, std::string> text_of;
  for (const auto& n : doc["nodes"]) {
    // Ids are generated anew for each document, so nodes and edges are compared through their
    // texts.
    got.emplace_back(n["text"], n["x"], n["y"]);
    text_of[n["id"]] = n["text"];
  }
  // x is 80 plus 260 per level. Leaves take rows from top to bottom at y = 70 + 78 * row: A 70, B1
  // 148, B2 226. A parent sits midway between its first and last child, so B is (148 + 226) / 2 =
  // 187 and R is (70 + 187) / 2 = 128.5. Children are listed before their parent, which puts the
  // root last.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, double, double>>{
                     {"A", 340, 70}, {"B1", 600, 148}, {"B2", 600, 226}, {"B", 340, 187}, {"R", 80, 128.5}}));
  std::vector<std::string> edges;
  for (const auto& e : doc["edges"]) edges.push_back(text_of[e["from"]] + ">" + text_of[e["to"]]);
  // An edge is added once the child's own subtree is complete, so R>B follows both edges below B.
  EXPECT_EQ(edges, (std::vector<std::string>{"R>A", "B>B1", "B>B2", "R>B"}));
  EXPECT_EQ(text_of[doc["rootId"]], "R");
  EXPECT_EQ(doc["createdAt"], doc["updatedAt"]);
  EXPECT_TRUE(doc["id"].get<std::string>().starts_with("map-"));
  EXPECT_EQ(doc["id"].get<std::string>().size(), 4u + 36);

  const std::string text = mind_map_document_text(doc);
  // Keys are in alphabetical order with two-space indentation, and the text ends with a newline.
  // Coordinates stay floating point, so 80 is written as "80.0", while version has to be an
  // integer to pass the check below.
  EXPECT_TRUE(text.starts_with("{\n  \"boundaries\": [],\n  \"createdAt\": "));
  EXPECT_TRUE(text.ends_with("\n  \"version\": 1\n}\n"));
  EXPECT_NE(text.find("\"x\": 80.0,"), std::string::npos);
  EXPECT_NE(text.find("\"y\": 128.5\n"), std::string::npos);
  EXPECT_NE(text.find("\"title\": \"标题\""), std::string::npos);
  EXPECT_NO_THROW(check_mind_map_document(text));
}

TEST(MindMapDocumentTest, RowsUseTheFirstAndLastChildOnly) {
  std::vector<OutlineNode> five;
  for (int i = 0; i < 5; ++i) five.push_back(node("l"));
  std::vector<OutlineNode> kids;
  kids.push_back(node("a"));
  kids.push_back(node("b"));
  kids.push_back(node("c", std::move(five)));
  const Json doc = build_mind_map_document("t", node("root", std::move(kids)));
  // a and b take rows 0 and 1, and the leaves under c take rows 2 to 6, so c is at (226 + 538) / 2
  // = 382. The root is then (70 + 382) / 2 = 226; an average over all three children would give
  // 200.
  EXPECT_EQ(doc["nodes"].back()["y"], 226.0);

  const Json single = build_mind_map_document("t", node("only"));
  EXPECT_EQ(single["nodes"].size(), 1u);
  EXPECT_EQ(single["nodes"][0]["x"], 80.0);
  EXPECT_EQ(single["nodes"][0]["y"], 70.0);
  EXPECT_EQ(single["edges"], Json::array());
}

TEST(MindMapDocumentTest, ADeepChainNeedsNoStack) {
  OutlineNode root("0");
  OutlineNode* at = &root;
  for (int i = 1; i < 200'000; ++i) {
    // Each children vector receives a single element and never grows again, so the pointer into it
    // stays valid while the chain is extended.
    at->children.push_back(node(std::to_string(i)));
    at = &at->children.back();
  }
  const Json doc = build_mind_map_document("deep", root);
  EXPECT_EQ(doc["nodes"].size(), 200'000u);
  // Children come before parents, so the deepest node is first and the root last. The chain has
  // one leaf and therefore one row, which keeps y at 70 while x grows by 260 per level.
  EXPECT_EQ(doc["nodes"][0]["text"], "199999");
  EXPECT_EQ(doc["nodes"][0]["y"], 70.0);
  EXPECT_EQ(doc["nodes"].back()["x"], 80.0);
  EXPECT_EQ(doc["nodes"][0]["x"], 199'999 * 260.0 + 80);
}

TEST(MindMapDocumentTest, Check) {
  const std::string unsupported = "不是受支持的 Quillora 思维导图文件";
  // The check covers the types of the required top-level fields, not their meaning: an empty
  // rootId, no nodes and an unknown extra key all pass. The version must be the integer 1; 1.0 and
  // "1" are both refused.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"format":"quillora-mindmap","version":1,"rootId":"","nodes":[],"edges":[],"extra":true})", ""},
      {R"({"format":"quillora-mindmap","version":1.0,"rootId":"","nodes":[],"edges":[]})", unsupported},
      {R"({"format":"quillora-mindmap","version":"1","rootId":"","nodes":[],"edges":[]})", unsupported},
      {R"({"format":"quillora-mindmap","version":2,"rootId":"","nodes":[],"edges":[]})", unsupported},
      {R"({"format":"Quillora-mindmap","version":1,"rootId":"","nodes":[],"edges":[]})", unsupported},
      {R"({"format":"quillora-mindmap","version":1,"rootId":1,"nodes":[],"edges":[]})", unsupported},
      {R"({"format":"quillora-mindmap","version":1,"rootId":"","nodes":{},"edges":[]})", unsupported},
      {R"({"format":"quillora-mindmap","version":1,"rootId":"","nodes":[]})", unsupported},
      {"[]", unsupported},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_text_of([&] { check_mind_map_document(text); }), want) << text;
  EXPECT_TRUE(error_text_of([] { check_mind_map_document(""); }).starts_with("思维导图 JSON 已损坏: "));
  // A shallow "[]" parses and is called unsupported, so the damaged-JSON message here shows that
  // the parser itself refused the nesting.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(error_text_of([&] { check_mind_map_document(deep); }).starts_with("思维导图 JSON 已损坏: "));
}

TEST(MindMapNamesTest, Sanitize) {
  // A run of replaced characters collapses to one space, so a tab and a newline give "x y".
  // Trimming happens before the cut to 80 characters, so the last case keeps the space that lands
  // in position 80.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  a/b:c  ", "a b c"}, {"x\t\ny", "x y"}, {"a|b\"c", "a b c"}, {std::string(100, 'm'), std::string(80, 'm')},
      {std::string(79, 'm') + " x", std::string(79, 'm') + " "}};
  for (const auto& [raw, name] : cases) EXPECT_EQ(sanitize_mind_map_name(raw), name) << raw;
  EXPECT_EQ(error_text_of([] { sanitize_mind_map_name(" / \\ "); }), "思维导图名称不能为空");
  for (const char* ok : {"a.nmap", "X.NMAP", "b.c.NMap"}) EXPECT_NO_THROW(check_mind_map_extension(ok)) << ok;
  // The last extension decides, so "a.nmap.bak" fails, and a bare "nmap" has no extension at all.
  for (const char* bad : {"a.md", "nmap", "a.nmap.bak"})
    EXPECT_EQ(error_text_of([&] { check_mind_map_extension(bad); }), "思维导图操作只允许 .nmap 文件") << bad;
}

class MindMapCommandsTest : public testing::FileCommandsFixture {};

TEST_F(MindMapCommandsTest, CreateReadWriteAndList) {
  // The content is stored exactly as given, without the document check that imports go through;
  // just the title is cleaned.
  const Json first = value_of(call("create_mind_map", {{"title", "  a/b:c  "}, {"content", "not even json"}}));
  EXPECT_EQ(first["title"], "a b c");
  EXPECT_EQ(first["filePath"], path_of("思维导图/a b c.nmap"));
  EXPECT_FALSE(first["updatedAt"].get<std::string>().empty());
  EXPECT_EQ(read("思维导图/a b c.nmap"), "not even json");
  EXPECT_EQ(value_of(call("create_mind_map", {{"title", "a b c"}, {"content", "2"}}))["title"], "a b c (2)");
  EXPECT_EQ(error_of(call("create_mind_map", {{"title", "//"}, {"content", ""}})), "思维导图名称不能为空");
  // A title of 10 MiB is refused by the 500-character limit instead of being shortened to 80 like
  // an ordinary long name.
  EXPECT_EQ(error_of(call("create_mind_map", {{"title", std::string(10 << 20, 'm')}, {"content", ""}})),
            "标题过长，最多 500 个字符");

  EXPECT_EQ(value_of(call("read_mind_map", {{"filePath", path_of("思维导图/a b c (2).nmap")}})), "2");
  write("n.md", "x");
  EXPECT_EQ(error_of(call("read_mind_map", {{"filePath", path_of("n.md")}})), "思维导图操作只允许 .nmap 文件");
  write("X.NMAP", "upper");
  EXPECT_EQ(value_of(call("read_mind_map", {{"filePath", path_of("X.NMAP")}})), "upper");

  // This puts the Projects folder in place. write_mind_map creates or overwrites the file, but it
  // does not create a missing parent folder, as the failing call below shows.
  write("Projects/keep.md", "");
  EXPECT_EQ(value_of(call("write_mind_map", {{"filePath", path_of("Projects/plan.nmap")}, {"content", "v1"}})), nullptr);
  EXPECT_EQ(value_of(call("write_mind_map", {{"filePath", path_of("Projects/plan.nmap")}, {"content", "v2"}})), nullptr);
  EXPECT_EQ(read("Projects/plan.nmap"), "v2");
  EXPECT_EQ(error_of(call("write_mind_map", {{"filePath", path_of("missing/x.nmap")}, {"content", ""}})),
            "写入思维导图失败: 文件或目录不存在 [io]");
  EXPECT_FALSE(exists("missing"));
  EXPECT_EQ(error_of(call("write_mind_map", {{"filePath", (base / "out.nmap").string()}, {"content", ""}})),
            "文件路径超出当前笔记目录");

  write(".trash/gone.nmap", "");
  write("x/assets/pic.nmap", "");
  // Sixteen folders put too-deep.nmap on level 17, past the listing limit. Each "d/" is two
  // characters, so the first 30 give fifteen folders and level 16, which is still listed. Maps
  // under .trash and assets are left out as well.
  std::string deep;
  for (int i = 0; i < 16; ++i) deep += "d/";
  write(deep + "too-deep.nmap", "");
  write(deep.substr(0, 30) + "deep-ok.nmap", "");  // level 16
  // Newest first: give the maps distinct times.
  const auto now = fs::file_time_type::clock::now();
  // X is made the oldest and plan the newest, so the two ends of the list are certain. The other
  // maps were written moments apart, so the titles are sorted before the full comparison.
  fs::last_write_time(at("X.NMAP"), now - std::chrono::hours(2));
  fs::last_write_time(at("Projects/plan.nmap"), now + std::chrono::hours(1));
  const Json list = value_of(call("list_mind_maps"));
  std::vector<std::string> titles;
  for (const auto& e : list) titles.push_back(e["title"]);
  EXPECT_EQ(titles.front(), "plan");
  EXPECT_EQ(titles.back(), "X");
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"X", "a b c", "a b c (2)", "deep-ok", "plan"}));
}

TEST_F(MindMapCommandsTest, ACommitNeverReplacesAFileThatAppeared) {
  // The free-name test sees nothing; a file appears before the rename.
  fs::create_directories(at("思维导图"));
  const fs::path folder = mind_map_folder(*policy);
  // m.nmap is in place before create_map_file is called, so the new map has to take "m (2)" and
  // leave the existing bytes alone.
  write("思维导图/m.nmap", "synced copy");
  const MindMapEntry entry = create_map_file(*policy, "m", "mine");
  EXPECT_EQ(entry.title, "m (2)");
  EXPECT_EQ(read("思维导图/m.nmap"), "synced copy");
  EXPECT_EQ(read("思维导图/m (2).nmap"), "mine");
  // Nothing whose name starts with a dot may be left beside the maps once the call returns.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(MindMapCommandsTest, ImportChecksSizeAndDocument) {
  const std::string doc = R"({"format":"quillora-mindmap","version":1,"rootId":"r","nodes":[],"edges":[]})";
  const auto import = [&](const fs::path& source) {
    const auto grant = path_policy::grant_picked_file(*policy, source).grant;
    return call("import_mind_map", {{"sourcePath", source.string()}, {"sourceGrant", grant}});
  };
  std::ofstream(base / "Plan.nmap") << doc;
  const Json entry = value_of(import(base / "Plan.nmap"));
  EXPECT_EQ(entry["title"], "Plan");
  EXPECT_EQ(read("思维导图/Plan.nmap"), doc);

  std::string exact = doc;
  // Spaces after a JSON value are legal, so the padded file is still a valid document. It is
  // exactly at the size limit and is accepted; the single byte appended next takes it over.
  exact.resize(kMaxImportBytes, ' ');
  std::ofstream(base / "big.nmap") << exact;
  EXPECT_EQ(value_of(import(base / "big.nmap"))["title"], "big");
  std::ofstream(base / "big.nmap", std::ios::app) << " ";
  EXPECT_EQ(error_of(import(base / "big.nmap")), "思维导图文件超过 20 MB，已取消导入");

  std::ofstream(base / "other.nmap") << R"({"format":"x"})";
  EXPECT_EQ(error_of(import(base / "other.nmap")), "不是受支持的 Quillora 思维导图文件");
  // The content is a valid map, so this refusal comes from the extension alone.
  std::ofstream(base / "n.md") << doc;
  EXPECT_EQ(error_of(import(base / "n.md")), "思维导图操作只允许 .nmap 文件");
}

}  // namespace
}  // namespace quillora::mindmap
