/*
 * Sorts raw arguments into verb, options and positional words without knowing which verb is being
 * run. positional_arg and unknown_option step over option values by asking takes_value, while
 * option_value and has_flag look at plain equality and skip nothing. with_verb_first has to run
 * before code that expects the verb at index 0.
 */
#include "cli/args.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace quillora::cli {

namespace {

// Shared by all verbs: an option missing here is treated as a flag, and its value would then count
// as a positional word.
constexpr std::array<std::string_view, 10> kValueOptions = {
    "--tags",  "--note",   "--port",      "--status",    "--append",
    "--folder", "--content", "--notes-dir", "--selection", "--title"};

constexpr std::string_view kNotesDirOption = "--notes-dir";
constexpr std::string_view kJsonOption = "--json";

// Compares whole words between spaces, so "--tag" is not found in "--content --tags". An empty
// list yields one empty word, which no option equals.
bool listed(std::string_view list, std::string_view word) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t space = list.find(' ', start);
    if (space == std::string_view::npos) space = list.size();
    if (list.substr(start, space - start) == word) return true;
    start = space + 1;
  }
  return false;
}

}  // namespace

bool is_option(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

bool takes_value(std::string_view option) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), option) != kValueOptions.end();
}

std::optional<std::string> positional_arg(const Args& args, std::size_t k) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_option(arg)) {
      // For "clip --title T page" and k = 1, "T" is stepped over and "page" is returned. An option
      // in last place only moves i past the end, which ends the loop.
      if (takes_value(arg)) ++i;
      continue;
    }
    if (seen == k) return arg;
    ++seen;
  }
  return std::nullopt;
}

std::optional<std::string> option_value(const Args& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool has_flag(const Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::optional<std::string> note_option(const Args& args) { return option_value(args, "--note"); }

Args with_verb_first(const Args& args) {
  Args leading;
  std::size_t i = 0;
  while (i < args.size()) {
    if (args[i] == kJsonOption) {
      leading.push_back(args[i]);
      i += 1;
    } else if (args[i] == kNotesDirOption && i + 1 < args.size()) {
      leading.push_back(args[i]);
      leading.push_back(args[i + 1]);
      i += 2;
    } else {
      break;
    }
  }
  // With no verb after the options there is nothing to move them behind. Otherwise "--notes-dir /n
  // new T" becomes "new --notes-dir /n T".
  if (leading.empty() || i == args.size()) return args;
  Args out;
  out.reserve(args.size());
  out.push_back(args[i]);
  out.insert(out.end(), leading.begin(), leading.end());
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return out;
}

std::optional<std::string> unknown_option(const Args& args, std::string_view allowed) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!is_option(arg)) continue;
    if (arg != kNotesDirOption && arg != kJsonOption && !listed(allowed, arg)) return arg;
    if (takes_value(arg)) ++i;
  }
  return std::nullopt;
}

std::vector<std::string> split_tags(std::string_view value) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  // The <= lets the part after the last comma through, and start then becomes size + 1 and ends
  // the loop. "a, ,b" gives "a" and "b".
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string tag = text::trim_white_space(value.substr(start, comma - start));
    if (!tag.empty()) tags.push_back(std::move(tag));
    start = comma + 1;
  }
  return tags;
}

}  // namespace quillora::cli
