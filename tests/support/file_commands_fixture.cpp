/*
 * Sets up an app with real files and a real database, so that tests can run commands by name
 * through call and look at the effects. The constructor creates the folders, shares one path
 * policy between the fixture and the app, and gives the app its writer and reader connections. The
 * file helpers go straight to disk below notes, past the policy.
 */
#include "support/file_commands_fixture.h"

#include <fstream>
#include <sstream>

#include "db/connection.h"
#include "db/database.h"

namespace fs = std::filesystem;

namespace quillora::testing {

// Members are initialized in the order of declaration, so base is resolved before notes, app and
// policy are built from it.
FileCommandsFixture::FileCommandsFixture()
    : base(fs::canonical(dir.path())),
      notes(base / "notes"),
      app(base / "data", base / "quillora.db"),
      policy(std::make_shared<path_policy::PathPolicy>(base / "data")) {
  fs::create_directories(notes);
  fs::create_directories(base / "data");
  gate.install(app);
  policy->set_trusted_root(notes);
  app.policy.store(policy);
  auto writer = db::open(base / "quillora.db");
  auto reader = db::open_reader(base / "quillora.db");
  app.db = std::make_shared<db::DbState>(db::DbState{std::make_shared<db::ConnectionCell>(std::move(writer)),
                                                     std::make_shared<db::ConnectionCell>(std::move(reader))});
}

void FileCommandsFixture::write(const std::string& rel, const std::string& bytes) const {
  fs::path p = notes / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string FileCommandsFixture::read(const std::string& rel) const {
  std::ifstream in(notes / rel, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened adds nothing to the stream, so the result is then an empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

bool FileCommandsFixture::exists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return fs::exists(fs::symlink_status(notes / rel, ec));
}

bridge::Reply FileCommandsFixture::call(const std::string& name, Json payload) {
  return invoke(app, name, std::move(payload));
}

std::string FileCommandsFixture::text_of(const std::string& sql) {
  // The lock covers the statement's whole life, since it runs on the writer connection that the
  // app holds too.
  std::lock_guard lock(app.db->writer->mutex);
  SQLite::Statement stmt(app.db->writer->connection->sqlite(), sql);
  if (!stmt.executeStep()) return "";
  return stmt.getColumn(0).getString();
}

}  // namespace quillora::testing
