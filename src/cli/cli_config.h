// The command line's settings record `cli.json` and the notes folder rule.
//
// parse_cli_config reads the record strictly: an object (members in any order,
// unknown members ignored, either known member twice refused) or a
// two-element array; `notes_dir` is a string or null, `api_port` an integer
// 0..65535 or null; a byte-order mark or trailing text refuses the record.
// load_cli_config never fails: anything unreadable counts as nothing set.
// The file is written whole by the `config` verb; no lock guards it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"

namespace quillora::cli {

inline constexpr std::string_view kCliConfigFile = "cli.json";
inline constexpr std::string_view kNotesRootFile = "notes-root.txt";
inline constexpr std::string_view kNotesDirEnv = "QUILLORA_NOTES_DIR";
inline constexpr std::string_view kDefaultNotesFolder = "Quillora";

struct CliConfig {
  std::optional<std::string> notes_dir;
  std::optional<std::uint16_t> api_port;

  bool operator==(const CliConfig&) const = default;
};

// Nothing when the text is refused.
std::optional<CliConfig> parse_cli_config(std::string_view text);
// Two-space pretty JSON, "notes_dir" then "api_port", absent written as null.
std::string cli_config_json(const CliConfig& config);

// The data folder joined with "cli.json"; throws the data folder's error.
std::filesystem::path cli_config_path();
CliConfig load_cli_config();

// The desktop program's trusted notes root as `notes-root.txt` names it, when
// that is an existing folder.
std::optional<std::filesystem::path> trusted_notes_root();

// The notes folder of a verb: the "--notes-dir" value, else QUILLORA_NOTES_DIR
// when not blank, else `notes_dir` of cli.json (even when empty), else the
// desktop's trusted root, else "Quillora" in the documents folder.
// Never fails; nothing is tested or created.
std::filesystem::path notes_dir(const Args& args);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillora::cli
