// What verbs print: pretty JSON and the one-line-per-item text form.
//
// JSON is indented by two spaces with no line end after the last brace;
// generic values keep their members in ascending byte order, NoteRef keeps
// id, title, path. Invalid UTF-8 is written as U+FFFD rather than failing.
#pragma once

#include <string>

#include "core/json.h"
#include "handover/note_files.h"

namespace quillora::cli {

using handover::NoteRef;

std::string json_output(const Json& value);
std::string note_ref_json(const NoteRef& note);

// One element's line: its "title", else "name", else "text" member when that
// is a string; a string element is its own line; anything else is empty.
std::string line_label(const Json& element);

// Pretty JSON when json is set or the value is not an array; else the
// elements' lines joined by "\n" (empty for an empty array).
std::string render_output(const Json& value, bool json);

}  // namespace quillora::cli
