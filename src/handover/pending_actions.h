// The hand-over queue `pending-actions.jsonl` in the data folder.
//
// Each action is one compact JSON line with the keys action, path, title,
// query and content in that order (absent values as null), written whole on
// an O_APPEND descriptor under flock(2), so lines of concurrent writers never
// mix.
// A drain first renames the queue to a private name and reads that, so a line
// appended meanwhile lands in a fresh queue and is not lost; the drain takes
// the same flock on the renamed file to wait for a writer already inside.
// Errors are the operating system's texts, thrown as quillora::Error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::handover {

inline constexpr std::string_view kPendingActionsFile = "pending-actions.jsonl";

struct PendingAction {
  std::string action;
  std::optional<std::string> path;
  std::optional<std::string> title;
  std::optional<std::string> query;
  std::optional<std::string> content;
};

std::string pending_action_line(const PendingAction& action);

// In the data folder (created when missing).
void append_pending_action(const PendingAction& action);
std::vector<Json> drain_pending_actions();
// The body of the desktop command consume_cli_actions: the drained values as
// one JSON array.
Json consume_cli_actions();

// The same on an explicit queue file.
void append_pending_action_to(const std::filesystem::path& queue, const PendingAction& action);
std::vector<Json> drain_pending_actions_from(const std::filesystem::path& queue);

}  // namespace quillora::handover
