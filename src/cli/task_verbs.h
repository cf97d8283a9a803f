// Tasks are Markdown check-list lines inside notes. "task add" appends an
// open task line to a note (by default 今日行动, created when no note has
// that name); "task list" reads the notes folder's Markdown files, outside
// the internal folders, and lists the task lines of a state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

namespace quillora::cli {

inline constexpr std::string_view kDefaultTaskNote = "今日行动";

struct TaskLine {
  std::string text;
  std::string status;  // "todo" or "done"
  std::size_t line = 0;
};

// The task lines of one note text, numbered from 1.
std::vector<TaskLine> task_lines(std::string_view text);

std::string task_command(const Args& args);

}  // namespace quillora::cli
