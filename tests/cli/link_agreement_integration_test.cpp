// A small library written the way people write links (aliases, headings,
// block references, embeds, links in code, a stray "[[", repeated links,
// folders, non-ASCII names): the real program's `graph export` edges and
// `backlinks` of every note, and the link review's "already linked", agree
// with a parse of the same text written here on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "ai/links/note_scan.h"
#include "core/json.h"
#include "core/text.h"
#include "support/cli_env.h"

namespace {

namespace fs = std::filesystem;
namespace links = quillora::ai::links;
using quillora::Json;
using quillora::testing::CliEnv;

struct NoteCase {
  const char* path;  // relative to the notes folder
  const char* text;
};

// Two notes named Index make [[Index]] ambiguous; every other title is unique.
const NoteCase kLibrary[] = {
    {"Plan.md", "# Plan\n\n## Goals\n\nShip it. ^b1\n\nBack to [[#Goals]] and [[#^b1]].\n"},
    {"Work/Review.md", "Review of [[Plan|the plan]], its [[Plan#Goals|goals]] and [[Plan#^b1]].\n\n![[Plan]]\n"},
    {"Work/Index.md", "# Work index\n\n- [[Review]]\n- [[Work/Review.md]]\n- [[Projects/Index]]\n"},
    {"Projects/Index.md", "Projects. [[Index]] is ambiguous; [[work\\index]] is not.\n"},
    {"周报.md", "本周：[[计划 2027]]、[[Ünïcode Café]]，见 [[Work/Review|评审]]。\n"},
    {"计划 2027.md",
     "目标见 [[周报#本周]]。\n\n```\n[[Plan]] in a fence\n```\n\n`[[Review]]` in code, ``[[Plan]]`` too.\n"},
    {"Ünïcode Café.md",
     "Type `[[` to start a link.\n\nSee [[Plan]].\nA stray [[ on this line, then [[周报]].\n\n~~~\n[[Review]]\n~~~\n"},
    {"Folder/Deep/Note.md",
     "[[plan]] [[PLAN.md]] [[Missing]] [[Folder/Deep/Note]] [[eep/Note]]\n\n> [[Review]] in a quote\n"},
    {"Escaped.md",
     "\\[[Plan]] is no link; [[Review\\|alias]] is.\n\n| a | b |\n|---|---|\n| [[Review\\|r]] | [[计划 2027]] |\n"},
    {"Lonely.md", "No links here. [[ ]] [[|x]] [a](b.md)\n"},
};

std::string stem(const std::string& rel) { return fs::path(rel).stem().string(); }

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The target texts of a note, line by line: fenced lines skipped, code spans
// and escaped brackets blanked, then each "[[…]]" cut at "|" and "#".
std::vector<std::optional<std::string>> parse_targets(const std::string& text) {
  static const std::regex fence(R"(^[ >]*(`{3,}|~{3,}).*$)");
  static const std::regex code("(`+)[^`]*\\1");
  static const std::regex link(R"(\[\[([^\[\]]+)\]\])");
  std::vector<std::optional<std::string>> out;  // nullopt: the note itself
  std::string open_fence;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, fence)) {
      const std::string run = m[1].str();
      if (open_fence.empty()) open_fence = run;
      else if (run[0] == open_fence[0] && run.size() >= open_fence.size()) open_fence.clear();
      continue;
    }
    if (!open_fence.empty()) continue;
    line = std::regex_replace(line, code, " ");
    for (std::size_t at; (at = line.find("\\[")) != std::string::npos;) line.replace(at, 2, "  ");
    for (std::sregex_iterator it(line.begin(), line.end(), link), end; it != end; ++it) {
      std::string inside = (*it)[1].str();
      if (auto bar = inside.find('|'); bar != std::string::npos) {
        inside.resize(bar);
        if (!inside.empty() && inside.back() == '\\') inside.pop_back();
      }
      const bool hash = inside.find('#') != std::string::npos;
      const std::string target = trim(inside.substr(0, inside.find('#')));
      if (!target.empty()) out.push_back(target);
      else if (hash) out.push_back(std::nullopt);
    }
  }
  return out;
}

// The note a target names: the one path that ends in it (".md" added when
// missing) from a folder boundary, ASCII case ignored, else, for a target
// without folders, the note of that exact title.
std::optional<std::string> resolve(const std::string& target) {
  std::string path = target;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string lower = quillora::text::ascii_lower(path);
  const std::string pattern = "/" + (lower.ends_with(".md") ? lower : lower + ".md");
  std::vector<std::string> found;
  for (const auto& n : kLibrary)
    if (("/" + quillora::text::ascii_lower(n.path)).ends_with(pattern)) found.push_back(n.path);
  if (found.size() == 1) return found[0];
  if (!found.empty() || path.find('/') != std::string::npos) return std::nullopt;
  const std::string title = path.ends_with(".md") ? path.substr(0, path.size() - 3) : path;
  for (const auto& n : kLibrary)
    if (stem(n.path) == title) return n.path;
  return std::nullopt;
}

using Pairs = std::map<std::pair<std::string, std::string>, int>;  // (source, target) -> links

Pairs expected_links() {
  Pairs out;
  for (const auto& n : kLibrary)
    for (const auto& t : parse_targets(n.text)) {
      const auto target = t ? resolve(*t) : std::optional<std::string>(n.path);
      if (target) ++out[{n.path, *target}];
    }
  return out;
}

class LinkAgreementTest : public ::testing::Test {
 protected:
  LinkAgreementTest() {
    for (const auto& n : kLibrary) env.write_note(n.path, n.text);
    root = fs::canonical(env.notes());
  }
  std::string rel(const std::string& path) const { return fs::path(path).lexically_relative(root).string(); }
  Json run_json(const std::vector<std::string>& args) const {
    const auto run = env.run(args);
    EXPECT_EQ(run.code, 0) << run.err;
    return Json::parse(run.out);
  }

  CliEnv env;
  fs::path root;
};

TEST_F(LinkAgreementTest, TheParseHereSeesTheCasesItIsMeantTo) {
  // Guards the independent parse itself against reading too little.
  const Pairs pairs = expected_links();
  const Pairs some = {{{"Plan.md", "Plan.md"}, 2},
                      {{"Work/Review.md", "Plan.md"}, 4},
                      {{"Work/Index.md", "Work/Review.md"}, 2},
                      {{"Projects/Index.md", "Work/Index.md"}, 1},
                      {{"Folder/Deep/Note.md", "Plan.md"}, 2},
                      {{"Folder/Deep/Note.md", "Folder/Deep/Note.md"}, 1},
                      {{"Escaped.md", "Work/Review.md"}, 2},
                      {{"Ünïcode Café.md", "周报.md"}, 1}};
  for (const auto& [pair, count] : some) EXPECT_EQ(pairs.count(pair) ? pairs.at(pair) : 0, count) << pair.first;
  EXPECT_FALSE(pairs.contains({"Escaped.md", "Plan.md"}));
  EXPECT_FALSE(pairs.contains({"计划 2027.md", "Plan.md"}));
  EXPECT_FALSE(pairs.contains({"Ünïcode Café.md", "Work/Review.md"}));
  EXPECT_EQ(pairs.size(), 16u);
}

TEST_F(LinkAgreementTest, GraphEdgesAndBacklinksOfEveryNoteAgreeWithTheParse) {
  const Pairs expected = expected_links();

  // backlinks walks the notes folder first; graph export reads the index as it is.
  for (const auto& n : kLibrary) {
    std::map<std::string, int> sources, wanted;
    for (const auto& b : run_json({"backlinks", (root / n.path).string(), "--json"})) ++sources[rel(b["path"].get<std::string>())];
    for (const auto& [pair, count] : expected)
      if (pair.second == n.path) wanted[pair.first] = count;
    EXPECT_EQ(sources, wanted) << "backlinks of " << n.path;
  }

  const Json graph = run_json({"graph", "export", "--json"});
  std::map<std::string, std::string> path_of;
  for (const auto& node : graph["nodes"]) path_of[node["id"].get<std::string>()] = rel(node["path"].get<std::string>());
  std::set<std::pair<std::string, std::string>> edges, wanted_edges;
  for (const auto& e : graph["edges"]) {
    const bool fresh = edges.insert({path_of[e["source"].get<std::string>()], path_of[e["target"].get<std::string>()]}).second;
    EXPECT_TRUE(fresh) << "an edge is listed twice";
  }
  for (const auto& [pair, count] : expected) wanted_edges.insert(pair);
  EXPECT_EQ(edges, wanted_edges);
}

TEST_F(LinkAgreementTest, LinkReviewSeesTheSamePairsAsLinked) {
  const Pairs expected = expected_links();
  std::vector<links::ScannedNote> notes;
  for (const auto& n : kLibrary)
    notes.push_back({(root / n.path).string(), stem(n.path), n.text, "", std::nullopt});
  const auto table = links::title_counts(notes);
  const auto facts = links::note_facts(notes, table);
  int compared = 0;
  for (std::size_t a = 0; a < notes.size(); ++a) {
    for (std::size_t b = 0; b < notes.size(); ++b) {
      // The review pairs notes of unique titles only (an ambiguous title is
      // never a target), and never a note with itself.
      if (a == b || !facts[a].target_ok || !facts[b].target_ok) continue;
      const std::string pa = kLibrary[a].path, pb = kLibrary[b].path;
      const bool linked = expected.contains({pa, pb}) || expected.contains({pb, pa});
      EXPECT_EQ(links::already_linked(notes[a], notes[b]), linked) << pa << " / " << pb;
      EXPECT_EQ(links::already_linked(facts[a], facts[b]), linked) << pa << " / " << pb;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 8 * 7);
}

}  // namespace
