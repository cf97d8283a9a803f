#include "cli/args.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace quillora::cli {

namespace {

constexpr std::array<std::string_view, 10> kValueOptions = {
    "--tags",  "--note",   "--port",      "--status",    "--append",
    "--folder", "--content", "--notes-dir", "--selection", "--title"};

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

std::vector<std::string> split_tags(std::string_view value) {
  std::vector<std::string> tags;
  std::size_t start = 0;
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
