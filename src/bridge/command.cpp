/*
 * Builds and searches the table of named commands, keeping indices into entries_ grouped by name
 * length so that a lookup compares only names of equal length.
 */
#include "bridge/command.h"

#include <string>

#include "core/error.h"

namespace quillora::bridge {

CommandTable::CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto name = entries_[i].name;
    if (name.size() < kMinCommandName || name.size() > kMaxCommandName)
      throw Error("command name of invalid length: " + std::string(name));
    // by_length_ holds only earlier entries at this point, so a hit is a true duplicate, not the
    // entry itself.
    if (find(name)) throw Error("command registered twice: " + std::string(name));
    by_length_[name.size()].push_back(i);
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  for (std::size_t index : by_length_[name.size()])
    if (entries_[index].name == name) return &entries_[index];
  return nullptr;
}

}  // namespace quillora::bridge
