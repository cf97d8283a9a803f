/*
 * Checks the queue of pending actions, a file with one JSON value to a line. Appending adds a line
 * and draining hands back the valid ones in order and empties the queue. Both may run at once from
 * several threads without losing or mixing lines.
 */
#include "handover/pending_actions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace quillora::handover {
namespace {

using testing::TempDir;

TEST(PendingActionsTest, LineHasAllFiveKeysInOrder) {
  // Unset fields are written as null, not left out.
  EXPECT_EQ(pending_action_line({"daily", {}, {}, {}, {}}),
            "{\"action\":\"daily\",\"path\":null,\"title\":null,\"query\":null,\"content\":null}\n");
  // Quotes, backslashes and the newline are escaped, so a record stays on one line whatever its
  // text holds; other characters are kept as UTF-8.
  EXPECT_EQ(pending_action_line({"open", "/n/\"a\"\\b.md", "标题\n", {}, {}}),
            "{\"action\":\"open\",\"path\":\"/n/\\\"a\\\"\\\\b.md\",\"title\":\"标题\\n\",\"query\":null,"
            "\"content\":null}\n");
}

TEST(PendingActionsTest, DrainKeepsValidJsonLinesInOrderAndEmptiesTheQueue) {
  TempDir dir;
  const auto queue = dir / "data" / "pending-actions.jsonl";
  EXPECT_TRUE(drain_pending_actions_from(queue).empty());
  // Draining a queue that does not exist must not create its folder; the append below does that.
  EXPECT_FALSE(std::filesystem::exists(queue.parent_path()));

  append_pending_action_to(queue, {"search", {}, {}, "q", {}});
  // The blank line and the plain text are dropped. 42 stays, as a JSON value need not be an
  // object, and the carriage return before the line end does no harm.
  std::ofstream(queue, std::ios::app) << "\nplain text\r\n42\r\n";
  auto values = drain_pending_actions_from(queue);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["action"], "search");
  EXPECT_EQ(values[0]["query"], "q");
  EXPECT_EQ(values[1], 42);
  EXPECT_TRUE(drain_pending_actions_from(queue).empty());
  // A default iterator marks the end, so equality means that the folder is empty, without even the
  // queue file.
  EXPECT_TRUE(std::filesystem::directory_iterator(queue.parent_path()) == std::filesystem::directory_iterator());
}

TEST(PendingActionsTest, DrainDropsLinesTheStrictReaderRefuses) {
  TempDir dir;
  const auto queue = dir / "pending-actions.jsonl";
  // Refused are a byte order mark, a repeated key, trailing text, a second value and nesting 200
  // deep. Blanks and tabs around a value are allowed.
  std::ofstream(queue, std::ios::binary) << "\xEF\xBB\xBF{\"action\":\"bom\"}\n"
                                         << "{\"action\":\"a\",\"action\":\"b\"}\n"
                                         << "{\"action\":\"open\"} x\n"
                                         << "{\"action\":\"open\"}{}\n"
                                         << std::string(200, '[') << std::string(200, ']') << "\n"
                                         << " {\"action\":\"kept\"}\t\n";
  const auto values = drain_pending_actions_from(queue);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["action"], "kept");
}

TEST(PendingActionsTest, ConcurrentAppendsNeverMixTheirLines) {
  TempDir dir;
  const auto queue = dir / "pending-actions.jsonl";
  // Long lines make mixing likely to show: a broken line would be dropped and the total would fall
  // short of 4 * 50 = 200.
  const std::string big(20000, 'x');
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) append_pending_action_to(queue, {"open", big, std::to_string(w), {}, {}});
    });
  }
  std::size_t drained = 0;
  for (int round = 0; round < 20; ++round) drained += drain_pending_actions_from(queue).size();
  for (auto& t : writers) t.join();
  // Picks up what was appended after the last round; only after the joins is the total final.
  drained += drain_pending_actions_from(queue).size();
  EXPECT_EQ(drained, 200u);
}

}  // namespace
}  // namespace quillora::handover
