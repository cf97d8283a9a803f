// "graph export": the link graph of the active notes as JSON, from the
// backlinks the index keeps. Reads the database only.
#pragma once

#include <string>

#include "cli/args.h"
#include "db/connection.h"

namespace quillora::cli {

std::string graph_command(const Args& args);

// The answer's text: {"edges": [{source, target}…], "nodes": [{id, path,
// title}…]} in the form json_output gives, edges and nodes in the order
// db::queries::each_link_graph_part gives them. Written as they are read, so
// no document of the whole graph is ever held.
std::string graph_export_text(db::Connection& conn);

}  // namespace quillora::cli
