// cli::run: the one entry behind every command-line verb of both programs.
//
// Takes the arguments after the program name (the verb first), runs exactly
// one verb and gives its result text (possibly empty, no final line end) or
// its error text. It never prints, never reads standard input, never ends the
// process and lets no exception out.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/args.h"

namespace quillora::cli {

inline constexpr std::string_view kVersion = QUILLORA_VERSION;  // set by the build
inline constexpr std::string_view kInstallCliDone =
    "Quillora CLI registered. Restart PowerShell if the command was not available before.";

std::string help_text();

std::expected<std::string, std::string> run(const Args& args);

// Links ~/.local/bin/quillora to the command-line program; kInstallCliDone
// only when the link was made.
std::string install_cli_command(const Args& args);

// The 22 first arguments the desktop program hands to run.
bool is_verb_word(std::string_view arg);

}  // namespace quillora::cli
