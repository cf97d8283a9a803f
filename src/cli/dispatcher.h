// cli::run: the one entry behind every command-line verb of both programs.
//
// Takes the arguments after the program name (the verb first), runs exactly
// one verb and gives its result text (possibly empty, no final line end) or
// its error text. "--notes-dir" and "--json" may stand before the verb;
// "help VERB" gives that verb's usage alone; an option the verb does not read
// is refused with its name and the verb's usage. It never prints, never reads standard input, never ends the
// process and lets no exception out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"

namespace quillora::cli {

inline constexpr std::string_view kVersion = QUILLORA_VERSION;  // set by the build
inline constexpr std::string_view kInstallCliDone =
    "Quillora CLI registered. Restart PowerShell if the command was not available before.";

std::string help_text();
// The help text's lines for one verb, without their indent; none for a word
// that is no verb.
std::optional<std::string> verb_usage(std::string_view verb);

std::expected<std::string, std::string> run(const Args& args);

// Links ~/.local/bin/quillora to the command-line program; kInstallCliDone
// only when the link was made.
std::string install_cli_command(const Args& args);

// The 22 first arguments the desktop program hands to run.
bool is_verb_word(std::string_view arg);

}  // namespace quillora::cli
