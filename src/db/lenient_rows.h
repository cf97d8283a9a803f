// Readers for listings that leave out a row they cannot convert: a column of
// another storage class throws std::invalid_argument, which for_each_lenient_row
// takes as "skip this row"; a failing step ends the listing with what was read.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/log.h"

namespace quillora::db::lenient {

inline std::optional<std::string> optional_text(SQLite::Statement& stmt, int index) {
  const auto column = stmt.getColumn(index);
  if (column.isNull()) return std::nullopt;
  if (!column.isText()) throw std::invalid_argument("column type");
  return column.getString();
}

inline std::string required_text(SQLite::Statement& stmt, int index) {
  const auto column = stmt.getColumn(index);
  if (!column.isText()) throw std::invalid_argument("column type");
  return column.getString();
}

// TEXT as it is, anything else the fallback.
inline std::string text_or(SQLite::Statement& stmt, int index, std::string fallback) {
  const auto column = stmt.getColumn(index);
  return column.isText() ? column.getString() : fallback;
}

inline std::int64_t required_int(SQLite::Statement& stmt, int index) {
  const auto column = stmt.getColumn(index);
  if (!column.isInteger()) throw std::invalid_argument("column type");
  return column.getInt64();
}

// NULL is no value; any other non-integer fails the row.
inline std::optional<bool> optional_flag(SQLite::Statement& stmt, int index) {
  const auto column = stmt.getColumn(index);
  if (column.isNull()) return std::nullopt;
  if (!column.isInteger()) throw std::invalid_argument("column type");
  return column.getInt64() != 0;
}

template <class Out, class Row>
void for_each_lenient_row(SQLite::Statement& stmt, Out& out, Row&& row) {
  std::size_t skipped = 0;
  try {
    while (stmt.executeStep()) {
      try {
        out.push_back(row(stmt));
      } catch (const std::invalid_argument&) {
        ++skipped;  // a row of another storage class is left out
      }
    }
  } catch (const SQLite::Exception& e) {
    log::get("quillora_lib::db::lenient_rows")->warn("A listing ended early after {} rows: {}", out.size(), e.what());
  }
  if (skipped != 0) log::get("quillora_lib::db::lenient_rows")->debug("A listing left out {} rows", skipped);
}

}  // namespace quillora::db::lenient
