// The frame the note, tag and home commands share: taking DbState, locking one
// of its connections for the whole body, and turning a database failure into
// the command's text ("<prefix>: <database text>"). Other errors (the
// command's own texts) pass through unchanged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"
#include "db/database.h"
#include "bridge/command_args.h"

namespace quillora::commands::db_frame {

// A record with a to_json(OrderedJson&, ...) as the command's result value.
template <class Record>
Json ordered(const Record& record) {
  OrderedJson j;
  to_json(j, record);
  return Json(j);
}

inline db::DbState& db_of(const bridge::CommandContext& ctx) {
  return *bridge::injected_state(ctx, "db", ctx.app.db);
}

// Runs body(connection) with the cell's mutex held; database failures become
// "<prefix>: <text>", or the bare text when the prefix is empty.
template <class Body>
auto with_connection(db::ConnectionCell& cell, std::string_view prefix, Body&& body) {
  std::lock_guard lock(cell.mutex);
  try {
    return db::translate_errors([&]() -> decltype(auto) { return body(*cell.connection); });
  } catch (const db::DbError& e) {
    if (prefix.empty()) throw Error(e.what());
    throw Error(std::string(prefix) + ": " + e.what());
  }
}

template <class Body>
auto with_writer(db::DbState& state, std::string_view prefix, Body&& body) {
  return with_connection(*state.writer, prefix, std::forward<Body>(body));
}

template <class Body>
auto with_reader(db::DbState& state, std::string_view prefix, Body&& body) {
  auto cell = state.reader;  // a reference of its own while the body runs
  return with_connection(*cell, prefix, std::forward<Body>(body));
}

}  // namespace quillora::commands::db_frame
