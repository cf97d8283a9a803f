// Runs the real `quillora` program in fresh data and notes folders, as a new
// user would, and checks each verb's output, error text and exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "core/json.h"
#include "support/cli_env.h"

namespace {

namespace fs = std::filesystem;
using quillora::Json;
using quillora::testing::CliEnv;
using quillora::testing::CliRun;

// Standard error must be empty too, so a verb that succeeds but prints a warning fails here. The
// code check adds run.err to its message, which shows why the program refused.
void expect_ok(const CliRun& run, const std::string& out) {
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, "");
}

// Matches the whole of standard error, so it fits failures that print the one error line and
// nothing else; a refusal that adds a usage line has to be checked by hand.
void expect_error(const CliRun& run, const std::string& message) {
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Quillora CLI error: " + message + "\n");
}

// Uses EXPECT_EQ because the fatal ASSERT macros need a function returning void; after a bad exit
// code the output is still parsed.
Json json_of(const CliRun& run) {
  EXPECT_EQ(run.code, 0) << run.err;
  return Json::parse(run.out);
}

// Builds the local date as YYYY-MM-DD, ten characters and a terminator, which fits the 16-byte
// buffer. DailyAppendCaptureAndOpen slices the result by position, so the zero padding matters.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

TEST(VerbsIntegrationTest, MissingOperandsAndUsageErrors) {
  CliEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An option standing where a verb or subcommand belongs is not skipped: --open alone is an
  // unknown command, and tag --json list gets the usage text because the word after tag is not
  // list. An empty argument is an unknown command with an empty name, and 300 letters pass the
  // 256-character query limit.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"--open"}, "unknown command: --open"},
      {{""}, "unknown command: "},
      {{"new"}, "missing note title"},
      {{"new", "--tags", "a"}, "missing note title"},
      {{"append"}, "missing note title or path"},
      {{"append", "x"}, "missing text"},
      {{"capture"}, "missing capture text"},
      {{"open"}, "missing note title or path"},
      {{"search", "--json"}, "missing search query"},
      {{"search", std::string(300, 'q')}, "搜索内容过长，最多 256 个字符"},
      {{"backlinks"}, "missing note title or path"},
      {{"tag", "--json", "list"}, "usage: quillora tag list"},
      {{"ocr"}, "usage: quillora ocr status"},
      {{"mcp"}, "usage: quillora mcp manifest"},
      {{"graph", "--json"}, "usage: quillora graph export"},
      {{"task"}, "usage: quillora task add|list"},
      {{"task", "add"}, "missing task text"},
      {{"config", "set-notes-dir"}, "missing notes dir"},
      {{"config", "drop"}, "unknown config command: drop"},
      {{"append", "Nope", "text"}, "note not found: Nope"},
      {{"open", "Nope"}, "note not found: Nope"},
      {{"backlinks", "Nope"}, "note not found: Nope"},
      {{"clip", "--title", "T"}, "missing webpage URL"},
      {{"api"}, "usage: quillora api serve|token|rotate-token [--port 8765]"},
      {{"api", "--port", "1"}, "usage: quillora api serve|token|rotate-token [--port 8765]"},
  };
  // The cases share one environment and run in order, so the lookups of Nope near the end also
  // need the earlier refusals to have made no such note.
  for (const auto& c : cases) expect_error(env.run(c.args), c.message);
  // A refused open must not queue an action for the desktop program.
  EXPECT_FALSE(fs::exists(env.data() / "pending-actions.jsonl"));
}

TEST(VerbsIntegrationTest, HelpVersionAndNoArguments) {
  CliEnv env;
  const CliRun help = env.run({"help"});
  EXPECT_EQ(help.code, 0);
  // Pins the start and the end of the help, so verbs can be added in between without touching this
  // test.
  EXPECT_TRUE(help.out.starts_with("Quillora CLI\n\nCore:\n  quillora config set-notes-dir <dir>\n"));
  EXPECT_TRUE(help.out.ends_with("\n\nEvery command accepts --notes-dir <dir>. You can also set QUILLORA_NOTES_DIR.\n"));
  EXPECT_EQ(env.run({"-h"}).out, help.out);
  // The version is written out here and in the status checks below, so these literals have to move
  // together with the program's version.
  expect_ok(env.run({"--version"}), "1.2.30\n");
  expect_ok(env.run({"version"}), "1.2.30\n");
  // No desktop program beside the test binary: nothing printed, exit 0.
  expect_ok(env.run({}), "");
}

// The real program: options of every verb before the verb, and an unknown
// option refused before anything is made.
TEST(VerbsIntegrationTest, OptionsBeforeTheVerbAndUnknownOptions) {
  CliEnv env;
  const fs::path other = env.root() / "other notes";
  fs::create_directories(other);
  const CliRun created = env.run({"--notes-dir", other.string(), "new", "前置 options"});
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_TRUE(fs::exists(other / "前置 options.md"));
  const CliRun found = env.run({"--json", "--notes-dir", other.string(), "search", "前置"});
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_NE(found.out.find("前置 options.md"), std::string::npos) << found.out;
  const CliRun status = env.run({"--notes-dir", other.string(), "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find(other.string()), std::string::npos) << status.out;

  // The verb's usage line follows the error line here, so expect_error would not match.
  const CliRun refused = env.run({"new", "--bogus", "x"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Quillora CLI error: unknown option: --bogus\n"
                         "quillora new <title> [--content text] [--tags a,b] [--open]\n");
  // A title came with the bad option; the empty folder shows that options are judged before the
  // note is written.
  EXPECT_TRUE(fs::is_empty(env.notes()));
}

TEST(VerbsIntegrationTest, NewCreatesNumberedNotesAndAnswersTheirRef) {
  CliEnv env;
  // The tag list is split at commas, each part is trimmed and blank parts are dropped, so " a, ,b
  // " gives [a, b]. The content loses its outer spaces and ends in one newline.
  Json first = json_of(env.run({"new", "标题", "--tags", " a, ,b ", "--content", "  明月几时有  "}));
  EXPECT_EQ(first["title"], "标题");
  EXPECT_EQ(first["path"], (env.notes() / "标题.md").string());
  EXPECT_EQ(env.read("标题.md"), "# 标题\n\ntags: [a, b]\n\n明月几时有\n");
  const CliRun again = env.run({"new", "标题"});
  // Looks at the raw text because the place of id as the first key, and the two-space indent, are
  // lost once the output is parsed.
  EXPECT_TRUE(again.out.starts_with("{\n  \"id\": \""));
  EXPECT_EQ(json_of(again)["path"], (env.notes() / "标题 (2).md").string());
  // The colon becomes an underscore in the file name and the answered title follows that name,
  // while the heading inside the note keeps a:b.
  EXPECT_EQ(json_of(env.run({"new", "a:b"}))["title"], "a_b");
  EXPECT_EQ(env.read("a_b.md"), "# a:b\n\n");
  // An empty title is an operand that is present, unlike new with no operand, so it makes
  // Untitled.md instead of an error.
  EXPECT_EQ(json_of(env.run({"new", ""}))["path"], (env.notes() / "Untitled.md").string());

  // --open queues the note for the desktop program.
  Json opened = json_of(env.run({"new", "Later", "--open"}));
  std::ifstream queue(env.data() / "pending-actions.jsonl");
  std::string line;
  std::getline(queue, line);
  // The queue holds one JSON object per line, with a fixed key order and null for unused fields.
  // The path goes through dump so that it is escaped the same way on both sides.
  EXPECT_EQ(line, "{\"action\":\"open\",\"path\":" + Json(opened["path"]).dump() +
                      ",\"title\":\"Later\",\"query\":null,\"content\":null}");
}

TEST(VerbsIntegrationTest, SearchIndexesTheFolderAndSkipsInternalFolders) {
  CliEnv env;
  env.write_note("poem.md", "# 水调歌头\n明月几时有，把酒问青天。\n");
  env.write_note(".trash/abc/old.md", "明月 trashed copy\n");
  env.write_note("assets/poem-1/side.md", "明月 resource\n");
  // The plain answer is the file name without its extension, not the heading. The other two files
  // hold the word as well, so a leak from .trash or assets would add lines.
  expect_ok(env.run({"search", "明月"}), "poem\n");
  Json hits = json_of(env.run({"search", "明月", "--json"}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], (env.notes() / "poem.md").string());
  for (const char* key : {"id", "snippet", "score", "title"}) EXPECT_TRUE(hits[0].contains(key)) << key;
  expect_ok(env.run({"search", "nothingmatches"}), "");
  expect_ok(env.run({"search", "nothingmatches", "--json"}), "[]\n");

  // A changed file is read again; a new one is found.
  env.write_note("poem.md", "# 水调歌头\n但愿人长久\n");
  env.write_note("more.md", "明月 again\n");
  expect_ok(env.run({"search", "明月"}), "more\n");

  // --notes-dir wins over the environment.
  fs::create_directories(env.root() / "other");
  env.write_note(env.root() / "other" / "elsewhere.md", "zebra\n");
  expect_ok(env.run({"search", "zebra", "--notes-dir", (env.root() / "other").string()}), "elsewhere\n");
}

TEST(VerbsIntegrationTest, DailyAppendCaptureAndOpen) {
  CliEnv env;
  const std::string date = today();
  // Daily notes lie in year and month folders: 2031-04-09 would give Daily/2031/04/2031-04-09.md.
  const fs::path daily = env.notes() / "Daily" / date.substr(0, 4) / date.substr(5, 2) / (date + ".md");
  Json ref = json_of(env.run({"daily"}));
  EXPECT_EQ(ref["path"], daily.string());
  EXPECT_EQ(ref["title"], date);
  EXPECT_EQ(env.read(daily), "# " + date + "\n\n");
  env.run({"daily", "--append", "first"});
  // The id has to stay the same over separate runs of the program, even though the file's text has
  // changed.
  EXPECT_EQ(json_of(env.run({"daily", "--append", "second"}))["id"], ref["id"]);
  // The new note already ends in a blank line. Each append adds a newline, the text and a closing
  // newline, so two empty lines stand before the first text and one before the second.
  EXPECT_EQ(env.read(daily), "# " + date + "\n\n\nfirst\n\nsecond\n");

  env.write_note("Plan.md", "abc");
  Json appended = json_of(env.run({"append", "plan", "  next step  "}));
  EXPECT_EQ(appended["path"], (env.notes() / "Plan.md").string());
  // The old text had no closing newline, so it gets one before the blank line that separates the
  // entries; the new text is trimmed. The name plan found Plan.md regardless of case.
  EXPECT_EQ(env.read("Plan.md"), "abc\n\nnext step\n");
  // A name outside ASCII is matched in full lower case, through ICU loaded on first use.
  env.write_note("\u00C9t\u00E9.md", "soleil");
  EXPECT_EQ(json_of(env.run({"append", "\u00C9T\u00C9.md", "chaud"}))["path"],
            (env.notes() / "\u00C9t\u00E9.md").string());
  EXPECT_EQ(env.read("\u00C9t\u00E9.md"), "soleil\n\nchaud\n");

  Json capture = json_of(env.run({"capture", "idea", "--tags", "x"}));
  // Only the start of the title is pinned, since what follows the date differs from run to run;
  // the heading check below therefore uses the answered title.
  EXPECT_TRUE(capture["title"].get<std::string>().starts_with("Capture " + date + " "));
  EXPECT_EQ(env.read(capture["path"].get<std::string>()),
            "# " + capture["title"].get<std::string>() + "\n\ntags: [x]\n\nidea\n");

  // Nothing above asked for an open, so the entry for Plan is the first line of the queue.
  expect_ok(env.run({"open", "Plan"}), "queued open: Plan\n");
  std::ifstream queue(env.data() / "pending-actions.jsonl");
  std::string line;
  std::getline(queue, line);
  EXPECT_EQ(Json::parse(line)["path"], (env.notes() / "Plan.md").string());
}

TEST(VerbsIntegrationTest, TasksAddToTheDefaultNoteAndList) {
  CliEnv env;
  Json ref = json_of(env.run({"task", "add", "buy milk"}));
  EXPECT_EQ(ref["title"], "今日行动");
  env.run({"task", "add", "call home"});
  // A task is spaced like an append: the fresh note ends in a blank line, then each task brings a
  // newline before and after itself.
  EXPECT_EQ(env.read("今日行动.md"), "# 今日行动\n\n\n- [ ] buy milk\n\n- [ ] call home\n");
  env.write_note("Work.md", "- [x] shipped\r\n  - [ ] review\r\n");
  env.write_note(".trash/t1/Old.md", "- [ ] trashed task\n");
  env.run({"task", "add", "deploy", "--note", "work"});
  // The existing CRLF line ends are kept as they are; just the added lines end in a bare LF.
  EXPECT_EQ(env.read("Work.md"), "- [x] shipped\r\n  - [ ] review\r\n\n- [ ] deploy\n");
  env.run({"task", "add", "first", "--note", "Brand New"});
  // Unlike append, which refuses an unknown note, task add creates it under the given name with a
  // heading.
  EXPECT_EQ(env.read("Brand New.md"), "# Brand New\n\n\n- [ ] first\n");

  const CliRun todo = env.run({"task", "list"});
  EXPECT_EQ(todo.code, 0);
  EXPECT_EQ(todo.out.find("trashed"), std::string::npos);
  EXPECT_NE(todo.out.find("review\n"), std::string::npos);
  expect_ok(env.run({"task", "list", "--status", "done"}), "shipped\n");
  // The status is compared with its case, and a value that matches nothing gives an empty list,
  // not an error.
  expect_ok(env.run({"task", "list", "--status", "DONE"}), "");
  Json done = json_of(env.run({"task", "list", "--status", "done", "--json"}));
  // Lines count from 1, and the carriage return of the CRLF line must not end up in the text.
  EXPECT_EQ(done.dump(), Json::array({{{"line", 1},
                                       {"note_title", "Work"},
                                       {"path", (env.notes() / "Work.md").string()},
                                       {"status", "done"},
                                       {"text", "shipped"}}})
                             .dump());
  // Six tasks: buy milk, call home, shipped, review, deploy and first. The trashed one would make
  // seven.
  EXPECT_EQ(Json::parse(env.run({"task", "list", "--status", "all", "--json"}).out).size(), 6u);
}

TEST(VerbsIntegrationTest, BacklinksGraphAndTags) {
  CliEnv env;
  env.write_note("A.md", "see [[B]]\n");
  env.write_note("B.md", "plain\n");
  env.write_note("C.md", "[[B]] and [[C]]\n");
  const CliRun links = env.run({"backlinks", "B"});
  EXPECT_EQ(links.code, 0) << links.err;
  // No earlier verb has indexed the folder, so backlinks has to do that itself. The order of the
  // two titles is left open.
  EXPECT_TRUE(links.out == "A\nC\n" || links.out == "C\nA\n") << links.out;
  Json linked = json_of(env.run({"backlinks", "b.md", "--json"}));
  ASSERT_EQ(linked.size(), 2u);
  for (const char* key : {"context", "id", "path", "title"}) EXPECT_TRUE(linked[0].contains(key)) << key;

  const CliRun graph = env.run({"graph", "export"});
  Json g = json_of(graph);
  EXPECT_TRUE(graph.out.starts_with("{\n  \"edges\": ["));
  // A to B, C to B, and C to itself: a note's link to itself is an edge as well.
  EXPECT_EQ(g["edges"].size(), 3u);
  EXPECT_EQ(g["nodes"].size(), 3u);
  EXPECT_EQ(g["nodes"][0].begin().key(), "id");

  expect_ok(env.run({"tag", "list"}), "");
  expect_ok(env.run({"tag", "list", "--json"}), "[]\n");
  expect_ok(env.run({"ocr", "status"}),
            "Total resources: 0\nIndexed resources: 0\nFailed resources: 0\nIndexed pages: 0\n");
  expect_ok(env.run({"ocr", "status", "--json"}),
            "{\n  \"failed_resources\": 0,\n  \"indexed_pages\": 0,\n  \"indexed_resources\": 0,\n"
            "  \"total_resources\": 0\n}\n");
  const std::string manifest = env.run({"mcp", "manifest"}).out;
  // The manifest is JSON either way, so --json must change nothing.
  EXPECT_EQ(env.run({"mcp", "manifest", "--json"}).out, manifest);
  EXPECT_TRUE(manifest.starts_with("{\n  \"api\": {\n    \"endpoint\": "));
}

TEST(VerbsIntegrationTest, ConfigAndStatus) {
  CliEnv env;
  expect_ok(env.run({"config"}), "{\n  \"notes_dir\": null,\n  \"api_port\": null\n}\n");
  fs::create_directories(env.data());
  std::ofstream(env.data() / "cli.json") << R"({"api_port": 9000})";
  // The operand is taken as it stands, even when it looks like an option, and is stored without
  // being made absolute. The api_port already in cli.json has to survive the rewrite.
  expect_ok(env.run({"config", "set-notes-dir", "--json"}), "notes_dir=--json\n");
  expect_ok(env.run({"config", "show"}), "{\n  \"notes_dir\": \"--json\",\n  \"api_port\": 9000\n}\n");

  // cli.json names the notes folder once the environment does not.
  const fs::path configured = env.root() / "configured";
  env.run({"config", "set-notes-dir", configured.string()});
  env.write_note(configured / "one.md", "x");
  env.write_note(configured / "Two.MD", "x");
  env.write_note(configured / ".trash/z/three.md", "x");
  // Fills the index, because status reports the indexed notes without adding new ones itself.
  env.run({"search", "x", "--notes-dir", configured.string()});
  // An empty variable counts as unset, which lets cli.json decide. Just one.md is counted: the
  // extension match is case-sensitive, so Two.MD is left out, and .trash is skipped.
  expect_ok(env.run({"status"}, {{"QUILLORA_NOTES_DIR", ""}}),
            "Version: 1.2.30\nNotes dir: " + configured.string() + "\nMarkdown files: 1\nIndexed notes: 1\n");
  expect_ok(env.run({"status", "--json"}, {{"QUILLORA_NOTES_DIR", ""}}),
            "{\n  \"indexed_notes\": 1,\n  \"markdown_files\": 1,\n  \"notes_dir\": " +
                Json(configured.string()).dump() + ",\n  \"version\": \"1.2.30\"\n}\n");
}

}  // namespace

namespace {

// A library indexed through the command line, then changed outside it:
// Alpha.md deleted, Beta.md renamed to Gamma.md, Delta.md moved into a folder.
struct ChangedOutside {
  CliEnv env;
  ChangedOutside() {
    env.write_note("Alpha.md", "# Alpha\nzebrafish and [[Beta]]\n");
    env.write_note("Beta.md", "# Beta\nquokka\n");
    env.write_note("Delta.md", "# Delta\nnarwhal\n");
    // Links to a note that will be deleted, one that will move and one that exists only after the
    // rename.
    env.write_note("Keep.md", "# Keep\nsee [[Alpha]], [[Delta]] and [[Gamma]]\n");
    // Has to run before the files change: this search indexes the four notes and so leaves rows
    // whose files are then gone. The check is non-fatal because the ASSERT macros can't be used in
    // a constructor.
    EXPECT_EQ(env.run({"search", "quokka"}).out, "Beta\n");
    fs::remove(env.notes() / "Alpha.md");
    fs::rename(env.notes() / "Beta.md", env.notes() / "Gamma.md");
    fs::create_directories(env.notes() / "sub");
    fs::rename(env.notes() / "Delta.md", env.notes() / "sub" / "Delta.md");
  }
};

}  // namespace

TEST(VerbsIntegrationTest, NoVerbAnswersFromTheRowOfAFileGoneOutsideTheProgram) {
  // Each verb is the first to run after the change.
  {
    ChangedOutside lib;
    expect_ok(lib.env.run({"search", "zebrafish"}), "");
    Json hits = json_of(lib.env.run({"search", "quokka", "--json"}));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["path"], (lib.env.notes() / "Gamma.md").string());
    Json moved = json_of(lib.env.run({"search", "narwhal", "--json"}));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["path"], (lib.env.notes() / "sub" / "Delta.md").string());
  }
  {
    ChangedOutside lib;
    const std::string head = "Version: 1.2.30\nNotes dir: " + lib.env.notes().string();
    expect_ok(lib.env.run({"status"}), head + "\nMarkdown files: 3\nIndexed notes: 1\n");
  }
  for (const char* verb : {"backlinks", "open"}) {
    ChangedOutside lib;
    // Keep.md still links to Alpha and Gamma.md holds Beta's old text, yet neither may make the
    // gone name resolve.
    expect_error(lib.env.run({verb, "Alpha"}), "note not found: Alpha");
    expect_error(lib.env.run({verb, "Beta.md"}), "note not found: Beta.md");
  }
  {
    ChangedOutside lib;
    // Writing to the path in the old row would bring the file back, so the refusal and the missing
    // file are both checked.
    expect_error(lib.env.run({"append", "Alpha", "revived"}), "note not found: Alpha");
    EXPECT_FALSE(fs::exists(lib.env.notes() / "Alpha.md"));
    expect_error(lib.env.run({"append", "Beta", "revived"}), "note not found: Beta");
    EXPECT_FALSE(fs::exists(lib.env.notes() / "Beta.md"));
    // Gamma.md was not indexed under this name before, so append has to pick up the new file
    // before it looks for the note.
    EXPECT_EQ(json_of(lib.env.run({"append", "Gamma", "more"}))["path"], (lib.env.notes() / "Gamma.md").string());
  }
  {
    ChangedOutside lib;
    lib.env.write_note("Link.md", "[[Keep]] [[Gamma]]\n");
    Json g = json_of(lib.env.run({"graph", "export"}));
    std::vector<std::string> paths;
    for (const auto& node : g["nodes"]) paths.push_back(node["path"]);
    // Sorted because the order of the nodes is not part of what is checked.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(lib.env.notes() / "Gamma.md").string(),
                                                (lib.env.notes() / "Keep.md").string(),
                                                (lib.env.notes() / "Link.md").string()}));
    EXPECT_EQ(g["edges"].size(), 2u);
  }
  {
    // The task verb makes a note it cannot find; it does not append to the gone one's row.
    ChangedOutside lib;
    lib.env.run({"task", "add", "feed fish", "--note", "Alpha"});
    EXPECT_EQ(lib.env.read("Alpha.md"), "# Alpha\n\n\n- [ ] feed fish\n");
  }
  {
    // A file put back where it was, stamps kept, is indexed again.
    ChangedOutside lib;
    // This search replaces Beta's row with Gamma's. Without it the rename back would restore
    // exactly what the index already held, and the last check would prove nothing.
    lib.env.run({"search", "quokka"});
    fs::rename(lib.env.notes() / "Gamma.md", lib.env.notes() / "Beta.md");
    expect_ok(lib.env.run({"search", "quokka"}), "Beta\n");
  }
}
