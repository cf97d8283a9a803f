// The dispatcher's argument habits that end before any verb runs: help for
// one verb and refused options (nothing is created or opened).
#include "cli/dispatcher.h"

#include <gtest/gtest.h>

#include "support/cli_env.h"

namespace quillora::cli {
namespace {

TEST(DispatcherTest, HelpForOneVerbIsItsUsageAlone) {
  // help, --help and -h act alike, and --json before the command name is skipped. A verb with two
  // forms, such as task, gives one usage line for each.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"help", "new"}, "quillora new <title> [--content text] [--tags a,b] [--open]"},
      {{"--help", "task"},
       "quillora task add <text> [--note title-or-path]\nquillora task list [--status todo|done|all] [--json]"},
      {{"help", "--json", "status"}, "quillora status [--json]"},
      {{"help", "open"}, "quillora open <title-or-path>"},
      {{"help", "install-cli"}, "quillora install-cli"},
      {{"-h", "help"}, "quillora help [command]"},
  };
  for (const auto& [args, usage] : cases) {
    const auto result = run(args);
    // The result must hold a value before it is dereferenced below. The message can read args[1]
    // because each row has at least two words.
    ASSERT_TRUE(result) << args[1] << ": " << result.error();
    EXPECT_EQ(*result, usage);
  }
  EXPECT_EQ(run({"help", "frobnicate"}), std::unexpected(std::string("unknown command: frobnicate")));
  EXPECT_EQ(run({"help"}), help_text());
  // A prefix is not completed to a verb: "tas" does not find task.
  EXPECT_EQ(verb_usage("tas"), std::nullopt);
}

TEST(DispatcherTest, AnOptionTheVerbDoesNotReadIsRefusedWithItsUsage) {
  testing::CliEnv env;
  // The error is the refused option, a newline and the verb's full usage. A leading --notes-dir
  // does not hide the verb. Options are checked per verb and not per form: task list accepts
  // --note, which its usage shows only under add, and the error names --stat instead.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"new", "--bogus", "x"}, "unknown option: --bogus\nquillora new <title> [--content text] [--tags a,b] [--open]"},
      {{"--notes-dir", env.notes().string(), "new", "x", "--titel", "y"},
       "unknown option: --titel\nquillora new <title> [--content text] [--tags a,b] [--open]"},
      {{"status", "--open"}, "unknown option: --open\nquillora status [--json]"},
      {{"task", "list", "--note", "x", "--stat", "all"},
       "unknown option: --stat\nquillora task add <text> [--note title-or-path]\n"
       "quillora task list [--status todo|done|all] [--json]"},
      {{"version", "--verbose"}, "unknown option: --verbose\nquillora version"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(run(args), std::unexpected(message)) << args[0];
  }
  // The refused new commands would have left a note here if the check came after the verb's work.
  EXPECT_TRUE(std::filesystem::is_empty(env.notes()));
  EXPECT_FALSE(std::filesystem::exists(env.data() / "pending-actions.jsonl"));
}

}  // namespace
}  // namespace quillora::cli
