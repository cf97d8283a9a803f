// The verbs that query the index: search, backlinks, tag list, ocr status,
// and the automation manifest. search and backlinks first bring the index up
// to date with the notes folder (only changed files are read). Each takes
// the verb's arguments and gives its output text; failures throw
// quillora::Error with the user-facing text.
#pragma once

#include <string>

#include "cli/args.h"
#include "core/json.h"

namespace quillora::cli {

std::string search_command(const Args& args);
std::string backlinks_command(const Args& args);
std::string tag_command(const Args& args);
std::string ocr_command(const Args& args);
std::string mcp_manifest(const Args& args);

Json manifest_value();

}  // namespace quillora::cli
