/*
 * Pins how cli.json is parsed and written, and where it ranks among the sources of the notes
 * folder. parse_cli_config gives a whole record or nothing, and notes_dir falls from one source to
 * the next when a source is absent or refused. The folder test changes one CliEnv step by step, so
 * each stage relies on the state left by the stage before.
 */
#include "cli/cli_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/cli_env.h"

namespace quillora::cli {
namespace {

using testing::CliEnv;

TEST(CliConfigTest, ReadsTheRecordStrictly) {
  struct Case {
    std::string text;
    std::optional<CliConfig> expected;
  };
  // One bad known field refuses the whole record: port 70000 discards a good notes_dir too, while
  // 65535 is the highest port accepted here. Ports must be written as plain integers, so 8765.0
  // and 8e3 fail. Unknown keys may repeat or nest deeply, but a repeated notes_dir is refused. The
  // array form needs exactly two entries, folder then port.
  const std::vector<Case> cases = {
      {"{}", CliConfig{}},
      {R"({"theme":"dark"})", CliConfig{}},
      {R"({"notes_dir":null,"api_port":null})", CliConfig{}},
      {R"({"color":{"deep":[1,{"x":2}]},"notes_dir":"D:/n"})", CliConfig{"D:/n", std::nullopt}},
      {" \r\n{\"api_port\": 8080}\n ", CliConfig{std::nullopt, 8080}},
      {R"(["/n", 8080])", CliConfig{"/n", 8080}},
      {R"({"api_port":65535})", CliConfig{std::nullopt, 65535}},
      {R"({"notes_dir":"/n","api_port":70000})", std::nullopt},
      {R"({"api_port":-1})", std::nullopt},
      {R"({"api_port":"8765"})", std::nullopt},
      {R"({"api_port":8765.0})", std::nullopt},
      {R"({"api_port":8e3})", std::nullopt},
      {R"({"notes_dir":1})", std::nullopt},
      {R"({"notes_dir":"a","notes_dir":"b"})", std::nullopt},
      {R"({"theme":1,"theme":2,"notes_dir":"/n"})", CliConfig{"/n", std::nullopt}},
      {"{\"x\":" + std::string(300, '[') + std::string(300, ']') + "}", CliConfig{}},
      {R"(["/n"])", std::nullopt},
      {R"(["/n", 1, 2])", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{} x", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{\"notes_dir\":\"a\tb\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cli_config(c.text), c.expected) << c.text;
}

TEST(CliConfigTest, WritesFourLinesWithNulls) {
  EXPECT_EQ(cli_config_json({}), "{\n  \"notes_dir\": null,\n  \"api_port\": null\n}");
  // Backslashes and quotes in the folder are escaped, and the text ends at the brace without a
  // newline.
  EXPECT_EQ(cli_config_json({"C:\\n \"q\"", 8765}),
            "{\n  \"notes_dir\": \"C:\\\\n \\\"q\\\"\",\n  \"api_port\": 8765\n}");
}

TEST(CliConfigTest, NotesFolderFollowsItsOrderOfSources) {
  CliEnv env;
  // An ofstream does not create missing folders, so without this the writes below would fail
  // silently.
  std::filesystem::create_directories(env.data());
  // --notes-dir wins, unchanged, even when empty.
  EXPECT_EQ(notes_dir({"status", "--notes-dir", "A", "--notes-dir", "B"}), "A");
  EXPECT_EQ(notes_dir({"status", "--notes-dir", ""}), "");
  // Then the environment.
  EXPECT_EQ(notes_dir({"status", "--notes-dir"}), env.notes());

  // Blank environment: cli.json, even when it names the empty path.
  setenv("QUILLORA_NOTES_DIR", "   ", 1);
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // notes_dir reads it. Each later write replaces the file's whole content.
  std::ofstream(env.data() / "cli.json") << R"({"notes_dir":""})";
  EXPECT_EQ(notes_dir({}), "");
  std::ofstream(env.data() / "cli.json") << R"({"notes_dir":"/from/config"})";
  EXPECT_EQ(notes_dir({}), "/from/config");

  // A refused cli.json counts as nothing set: the desktop's trusted root.
  std::ofstream(env.data() / "cli.json") << R"({"notes_dir":"/x","api_port":70000})";
  std::filesystem::create_directories(env.root() / "desk");
  std::ofstream(env.data() / "notes-root.txt") << "  " << (env.root() / "desk").string() << "\n";
  // The spaces and newline around the stored path are dropped, and the result has its symbolic
  // links resolved.
  EXPECT_EQ(notes_dir({}), std::filesystem::canonical(env.root() / "desk"));

  // No trusted root (a missing folder does not count): the documents folder.
  std::ofstream(env.data() / "notes-root.txt") << (env.root() / "gone").string();
  // cli.json still holds the refused port here, so it offers no folder either. Only the last path
  // component is compared, as the rest depends on the machine.
  EXPECT_EQ(notes_dir({}).filename(), "Quillora");
}

}  // namespace
}  // namespace quillora::cli
