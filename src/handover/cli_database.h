// The command line's database: quillora.db in the data folder, opened once a
// verb and checked to take writes.
//
// The connection is handed out shared; closing it keeps a small write-ahead
// log for the next process and checkpoints a large one. No lock is taken:
// the database's own locking orders writes from several processes. Failures
// are thrown as quillora::Error with the user-facing text.
#pragma once

#include <memory>
#include <string_view>

#include "db/connection.h"

namespace quillora::handover {

inline constexpr std::string_view kDatabaseFile = "quillora.db";
inline constexpr std::string_view kNotWritable = "database is not writable: ";

// Opens quillora.db in the data folder (created when missing) and checks with
// a write probe that it accepts writes. Inside a CliDatabaseScope the first
// connection is kept and handed out again until the scope ends, so one verb
// opens (and migrates, and probes) the database once.
std::shared_ptr<db::Connection> open_cli_database();

// One verb's database lifetime; scopes on one thread do not nest.
class CliDatabaseScope {
 public:
  CliDatabaseScope();
  ~CliDatabaseScope();
  CliDatabaseScope(const CliDatabaseScope&) = delete;
  CliDatabaseScope& operator=(const CliDatabaseScope&) = delete;
};

}  // namespace quillora::handover
