/*
 * Reads and writes the command line's settings record and settles which notes folder a verb works
 * on. Text from disk passes a UTF-8 check in load_cli_config and then parse_cli_config, which
 * accepts the record whole or refuses it whole; a refusal becomes an empty CliConfig. notes_dir
 * asks its sources one at a time and stops at the first that answers, so cli.json is not read when
 * the option or the environment variable decides. Nothing is cached here: each call reads its file
 * again.
 */
#include "cli/cli_config.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "handover/app_data.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/dirs.h"

namespace quillora::cli {

using handover::env_value;

using handover::app_data_dir;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A field value by the record's rules; false when the value is refused.
bool read_notes_dir(const Json& value, std::optional<std::string>& out) {
  // Null is accepted and leaves out unset, the same result as a missing member.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read_api_port(const Json& value, std::optional<std::uint16_t>& out) {
  if (value.is_null()) return true;
  // The unsigned case comes first because the JSON library's is_number_integer is true for
  // unsigned numbers too; the signed branch is left with values such as -1. A number written as
  // 80.0 is a float and is refused.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0 || n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  return false;
}

}  // namespace

// An empty file gives an empty string, not nothing.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::optional<CliConfig> parse_cli_config(std::string_view text) {
  // The JSON library skips a byte-order mark silently, so it has to be refused before parsing.
  if (text.starts_with(kBom)) return std::nullopt;
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[')) {
    return std::nullopt;
  }
  bool duplicate = false;
  std::set<std::string> top_keys;
  Json parsed;
  // Not json::parse_strict: the value of an unknown member may nest to any
  // depth and its name may repeat, and that reader refuses both. BOM, UTF-8,
  // trailing text and the two known names are checked here.
  try {
    // The parsed object keeps one value per name, so a repeated name can be seen only while
    // parsing. Depth 1 is a member name of the outermost object; the same name deeper down is
    // ignored. The two closing arguments make errors throw, for the catch below, and refuse
    // comments.
    parsed = Json::parse(
        text,
        [&](int depth, Json::parse_event_t event, Json& value) {
          if (event == Json::parse_event_t::key && depth == 1 && value.is_string()) {
            const auto& key = value.get_ref<const std::string&>();
            if ((key == "notes_dir" || key == "api_port") && !top_keys.insert(key).second) {
              duplicate = true;
            }
          }
          return true;
        },
        true, false);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  CliConfig config;
  if (parsed.is_object()) {
    if (auto it = parsed.find("notes_dir"); it != parsed.end() && !read_notes_dir(*it, config.notes_dir)) {
      return std::nullopt;
    }
    if (auto it = parsed.find("api_port"); it != parsed.end() && !read_api_port(*it, config.api_port)) {
      return std::nullopt;
    }
    return config;
  }
  // The array form is positional, folder then port: ["/n", 80] sets both and [null, 80] only the
  // port.
  if (parsed.is_array() && parsed.size() == 2 && read_notes_dir(parsed[0], config.notes_dir) &&
      read_api_port(parsed[1], config.api_port)) {
    return config;
  }
  return std::nullopt;
}

std::string cli_config_json(const CliConfig& config) {
  OrderedJson record;
  record["notes_dir"] = config.notes_dir ? OrderedJson(*config.notes_dir) : OrderedJson(nullptr);
  record["api_port"] = config.api_port ? OrderedJson(*config.api_port) : OrderedJson(nullptr);
  // The replace handler substitutes invalid UTF-8 in the folder name, where the default handler
  // would throw.
  return record.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

fs::path cli_config_path() { return app_data_dir() / kCliConfigFile; }

CliConfig load_cli_config() {
  fs::path path;
  try {
    path = cli_config_path();
  } catch (const std::exception&) {
    return {};
  }
  auto text = read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return {};
  return parse_cli_config(*text).value_or(CliConfig{});
}

std::optional<fs::path> trusted_notes_root() {
  fs::path data;
  try {
    data = app_data_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto text = read_file(data / kNotesRootFile);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  std::string trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable folder into no answer instead of an
  // exception. canonical then makes the path absolute and resolves symbolic links.
  if (!fs::is_directory(trimmed, ec)) return std::nullopt;
  fs::path canonical = fs::canonical(trimmed, ec);
  if (ec) return std::nullopt;
  return canonical;
}

fs::path notes_dir(const Args& args) {
  if (auto value = option_value(args, "--notes-dir")) return fs::path(*value);
  if (auto value = env_value(std::string(kNotesDirEnv).c_str())) return fs::path(*value);
  if (auto configured = load_cli_config().notes_dir) return fs::path(*configured);
  if (auto root = trusted_notes_root()) return *root;
  return platform::dirs::documents_dir() / kDefaultNotesFolder;
}

}  // namespace quillora::cli
