/*
 * Appends actions as JSON lines to a queue file and drains them again, with writers and drains
 * coordinated by flock and a rename. A writer opens, locks, checks that the path still names the
 * file it locked, and only then writes; a drain renames, locks, reads, deletes and then parses.
 * That order keeps a line from landing in a file that has already been read.
 */
#include "handover/pending_actions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "handover/app_data.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace quillora::handover {

namespace fs = std::filesystem;
namespace durable_file = platform::durable_file;

namespace {

OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

[[noreturn]] void throw_errno(int err) { throw Error(error_text::io_errno(err)); }

}  // namespace

std::string pending_action_line(const PendingAction& action) {
  OrderedJson line;
  line["action"] = action.action;
  line["path"] = optional_text(action.path);
  line["title"] = optional_text(action.title);
  line["query"] = optional_text(action.query);
  line["content"] = optional_text(action.content);
  // A line break inside a value is escaped by dump, so the final newline is the only one and a
  // drain can split on it. The replace handler writes U+FFFD for invalid UTF-8, where the default
  // handler would throw and lose the action.
  return line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

void append_pending_action_to(const fs::path& queue, const PendingAction& action) {
  platform::dirs::ensure_private_dir(queue.parent_path());
  const std::string line = pending_action_line(action);
  for (;;) {
    const platform::Fd file = platform::open_path(queue, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!file.ok()) throw_errno(errno);
    if (::flock(file.get(), LOCK_EX) != 0) throw_errno(errno);
    // A drain may have renamed the queue between our open and our lock;
    // then the line belongs in the fresh queue.
    struct stat held{}, current{};
    if (::fstat(file.get(), &held) != 0) throw_errno(errno);
    // The open descriptor keeps its inode number from being reused, so equal device and inode mean
    // the same file. With the lock on inode 41 while the path names 57, or nothing, the loop opens
    // again and O_CREAT makes the queue if needed.
    if (::stat(queue.c_str(), &current) != 0 || held.st_ino != current.st_ino || held.st_dev != current.st_dev) {
      continue;
    }
    durable_file::write_all(file.get(), line);
    return;
  }
}

std::vector<Json> drain_pending_actions_from(const fs::path& queue) {
  std::error_code ec;
  if (!fs::exists(queue, ec)) return {};
  fs::path taken = queue;
  taken += "." + uuid::random_hex(8) + ".draining";
  if (const auto err = durable_file::rename_entry(queue, taken)) throw Error(error_text::io(err));

  std::string bytes;
  {
    const platform::Fd file = platform::open_path(taken, O_RDONLY);
    if (!file.ok()) {
      // Saved first, because the rename back may change errno.
      const int err = errno;
      durable_file::rename_back(taken, queue);
      throw_errno(err);
    }
    // Waits for a writer that opened the queue before the rename.
    ::flock(file.get(), LOCK_EX);
    auto read = platform::read_to_end(file.get());
    if (!read) {
      durable_file::rename_back(taken, queue);
      throw_errno(read.error());
    }
    bytes = std::move(*read);
  }
  fs::remove(taken, ec);

  std::string text = text::lossy_utf8(bytes);
  std::vector<Json> values;
  std::size_t start = 0;
  while (start < text.size()) {
    // In "{}\n{}" the first pass finds the break at 2 and sets start to 3; the second finds none,
    // takes the text up to size 5 and leaves the loop.
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    try {
      values.push_back(json::parse_strict(line));
    } catch (const json::ParseError&) {
      // a line that does not read is dropped
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

void append_pending_action(const PendingAction& action) {
  append_pending_action_to(app_data_dir() / kPendingActionsFile, action);
}

std::vector<Json> drain_pending_actions() {
  return drain_pending_actions_from(app_data_dir() / kPendingActionsFile);
}

Json consume_cli_actions() {
  // Starts as an array, so an empty queue gives [] and not null.
  Json values = Json::array();
  for (auto& value : drain_pending_actions()) values.push_back(std::move(value));
  return values;
}

}  // namespace quillora::handover
