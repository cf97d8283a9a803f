// Small helpers the attachment text modules share for reading result rows
// and reporting a failed step.
//
// read_rows_leniently walks a statement the way the listings here must: a
// failing step ends the walk without an error (the rows read so far stand),
// and a row whose columns do not read (the reader throws) is skipped.
// throw_prefixed turns a failure into quillora::Error "<prefix>: <text>".
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace quillora::index {

template <class Read>
void read_rows_leniently(SQLite::Statement& stmt, Read&& read) {
  while (true) {
    try {
      if (!stmt.executeStep()) return;
    } catch (const std::exception& e) {
      log::get("quillora_lib::index::sql_rows")->warn("A listing ended early: {}", e.what());
      return;
    }
    try {
      read(stmt);
    } catch (const std::exception& e) {
      log::get("quillora_lib::index::sql_rows")->debug("A row was left out: {}", e.what());
    }
  }
}

[[noreturn]] inline void throw_prefixed(std::string_view prefix, const std::exception& e) {
  throw Error(std::string(prefix) + ": " + e.what());
}

}  // namespace quillora::index
