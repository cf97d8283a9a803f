#include "cli/graph_verb.h"

#include <array>
#include <string_view>

#include "cli/cli_config.h"
#include "handover/cli_database.h"
#include "handover/folder_index.h"
#include "core/error.h"
#include "core/json.h"
#include "db/database.h"
#include "db/note_links.h"

namespace quillora::cli {

using handover::open_cli_database;

namespace {

// True when the JSON writer would copy `text` between its quotes unchanged:
// well-formed UTF-8 with no quote, backslash or control character.
bool copies_unchanged(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++p;
      continue;
    }
    // The well-formed sequences: no overlong form, no surrogate, none past U+10FFFF.
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

// One string as json_output writes it: escaped, UTF-8 kept, invalid bytes as
// U+FFFD. Most strings need none of that and are copied as they are.
void append_json_string(std::string& out, std::string_view text) {
  if (copies_unchanged(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An object of string members at the arrays' depth (four spaces), its
// members' names already in byte order.
template <std::size_t N>
void append_record(std::string& out, bool first, const std::array<std::string_view, N>& names,
                   const std::array<std::string_view, N>& values) {
  out += first ? "\n    {" : ",\n    {";
  for (std::size_t i = 0; i < N; ++i) {
    out += i == 0 ? "\n      \"" : ",\n      \"";
    out += names[i];
    out += "\": ";
    append_json_string(out, values[i]);
  }
  out += "\n    }";
}

}  // namespace

std::string graph_export_text(db::Connection& conn) {
  // The pairs come first, then each linked note once: the reader takes both
  // from indexes, never from a note row past its content.
  std::string out = "{\n  \"edges\": [";
  bool first = true;
  bool in_nodes = false;
  auto open_nodes = [&] {
    if (in_nodes) return;
    in_nodes = true;
    out += first ? "],\n  \"nodes\": [" : "\n  ],\n  \"nodes\": [";
    first = true;
  };
  db::translate_errors([&] {
    db::queries::each_link_graph_part(
        conn,
        [&](std::string_view source, std::string_view target) {
          append_record<2>(out, first, {"source", "target"}, {source, target});
          first = false;
        },
        [&](std::string_view id, std::string_view title, std::string_view path) {
          open_nodes();
          append_record<3>(out, first, {"id", "path", "title"}, {id, path, title});
          first = false;
        });
  });
  open_nodes();
  out += first ? "]\n}" : "\n  ]\n}";
  return out;
}

std::string graph_command(const Args& args) {
  if (args.size() < 2 || args[1] != "export") throw Error("usage: quillora graph export");
  // The graph holds the notes on disk: rows of files gone outside the program are dropped first.
  handover::index_notes_folder(notes_dir(args));
  auto conn = open_cli_database();
  // The listing and link indexes are read once, page by page: through the
  // page cache rather than a mapping that would keep every page touched.
  db::set_file_mapping(*conn, false);
  return graph_export_text(*conn);
}

}  // namespace quillora::cli
