// The verbs about the command line itself: `config` shows or changes
// cli.json, `status` reports the notes folder and the index counts.
// Each takes the verb's arguments and gives its result text; failures throw
// quillora::Error with the user-facing text.
#pragma once

#include <string>

#include "cli/args.h"

namespace quillora::cli {

std::string config_command(const Args& args);
std::string status_command(const Args& args);

}  // namespace quillora::cli
