// "graph export": the link graph of the active notes as JSON, from the
// backlinks the index keeps. Reads the database only.
#pragma once

#include <string>

#include "cli/args.h"

namespace quillora::cli {

std::string graph_command(const Args& args);

}  // namespace quillora::cli
