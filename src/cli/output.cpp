/*
 * Turns JSON values and note references into the text a verb prints, either as indented JSON or as
 * one label per array element.
 */
#include "cli/output.h"

namespace quillora::cli {

std::string json_output(const Json& value) {
  return json::sort_members(value).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string note_ref_json(const NoteRef& note) {
  const Json record{{"id", note.id}, {"title", note.title}, {"path", note.path}};
  return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string line_label(const Json& element) {
  if (element.is_object()) {
    for (const char* key : {"title", "name", "text"}) {
      auto it = element.find(key);
      if (it == element.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      // The first key that is present decides, even when its value is not a string: a title of 3
      // beside the name "a" gives an empty line, not "a".
      break;
    }
  }
  if (element.is_string()) return element.get<std::string>();
  return {};
}

std::string render_output(const Json& value, bool json) {
  if (json || !value.is_array()) return json_output(value);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += '\n';
    out += line_label(value[i]);
  }
  return out;
}

}  // namespace quillora::cli
