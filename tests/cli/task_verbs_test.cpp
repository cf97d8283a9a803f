/*
 * Checks which checkbox lines task_lines picks out of Markdown text, and the text, status and
 * 1-based line number it gives each one.
 */
#include "cli/task_verbs.h"

#include <gtest/gtest.h>

namespace quillora::cli {
namespace {

TEST(TaskLinesTest, RecognisesMarkersAfterLeadingWhiteSpace) {
  const std::string text =
      "# T\n"
      "  - [ ] indented\n"
      "* [ ] star\n"
      "-[ ] tight\n"
      "- [X] upper done \n"
      "- [x] lower done\r\n"
      "- [ ] \n"
      "- [ ]\n"
      "\u3000- [ ] ideographic space\n";
  const auto tasks = task_lines(text);
  ASSERT_EQ(tasks.size(), 5u);
  EXPECT_EQ(tasks[0].text, "indented");
  EXPECT_EQ(tasks[0].status, "todo");
  EXPECT_EQ(tasks[0].line, 2u);
  EXPECT_EQ(tasks[1].text, "upper done ");
  EXPECT_EQ(tasks[1].status, "done");
  EXPECT_EQ(tasks[2].text, "lower done");
  EXPECT_EQ(tasks[2].line, 6u);
  EXPECT_EQ(tasks[3].text, "");
  EXPECT_EQ(tasks[4].line, 9u);
}

}  // namespace
}  // namespace quillora::cli
