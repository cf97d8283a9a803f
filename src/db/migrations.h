// The schema runner: brings a database to the newest schema version.
//
// Versions are applied in ascending order, all of one run inside a single
// "BEGIN IMMEDIATE" transaction, so two processes never migrate one file at
// once and a failure anywhere leaves the database at the version it had
// before the run. A database recorded at a version newer than this program
// knows is refused with the invalid-query error and left untouched. Runs on
// the writer connection its caller holds; takes no lock of its own.
#pragma once

#include "db/connection.h"

namespace quillora::db::migrations {

inline constexpr int kSchemaVersion = 20;

// Brings the schema to kSchemaVersion; throws DbError.
void run_migrations(Connection& conn);

// The same runner stopping at target_version (at most kSchemaVersion). Tests
// use it to build databases at older versions.
void run_migrations_to(Connection& conn, int target_version);

// Largest recorded version, 0 for an empty or missing _migrations table.
int current_version(Connection& conn);

}  // namespace quillora::db::migrations
