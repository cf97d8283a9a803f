/*
 * Builds an AppState over the fixture's database and notes folder and runs commands through the
 * dispatcher. call() returns the raw reply, while ok() and err() unwrap it.
 */
#include "support/db_commands_fixture.h"

#include "access/path_policy.h"
#include "db/database.h"
#include "support/shell_fixture.h"

namespace quillora::testing {

DbCommandsFixture::DbCommandsFixture() : app(dir_ / "data", db_path()) {
  // The state starts as a placeholder and then receives its own writer and reader on the file.
  app.db = std::make_shared<db::DbState>(db::make_placeholder_state());
  db::swap_connections(*app.db, db::open(db_path()), db::open_reader(db_path()));
  auto policy = std::make_shared<path_policy::PathPolicy>(dir_ / "data");
  policy->set_trusted_root(path_policy::canonicalize(root_));
  app.policy.store(policy);
  app.app_locked_flag.store(&unlocked);
  // Gives root_ the same canonical form as the trusted root, so paths built from it match.
  root_ = path_policy::canonicalize(root_);
}

bridge::Reply DbCommandsFixture::call(const std::string& name, Json payload) {
  return invoke(app, name, std::move(payload));
}

Json DbCommandsFixture::ok(const std::string& name, Json payload) { return value_of(call(name, std::move(payload))); }

std::string DbCommandsFixture::err(const std::string& name, Json payload) {
  return error_of(call(name, std::move(payload)));
}

void DbCommandsFixture::exec(const std::string& sql) { conn().execute_batch(sql); }

}  // namespace quillora::testing
