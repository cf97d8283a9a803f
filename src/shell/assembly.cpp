/*
 * Supplies the start-up folders and puts together the AppState. The folder lookups catch a failed
 * platform query and return a substitute, whereas assembly stops at the first placeholder
 * connection that fails and returns a message saying whether the writer or the reader was at
 * fault.
 */
#include "shell/assembly.h"

#include "db/connection.h"
#include "db/database.h"
#include "lock/secret.h"
#include "platform/dirs.h"

namespace quillora::shell {

using bridge::AppState;

namespace fs = std::filesystem;

fs::path desktop_data_folder() {
  try {
    return platform::dirs::data_dir();
  } catch (const std::exception&) {
    return fs::path(".") / platform::dirs::kAppFolder;
  }
}

std::optional<fs::path> default_notes_root_folder() {
  try {
    return platform::dirs::documents_dir() / kDefaultNotesFolderName;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<std::unique_ptr<AppState>, std::string> assemble_app_state(const fs::path& data_dir) {
  secret::set_secret_dir(data_dir);
  const fs::path database_path = data_dir / kDatabaseFileName;

  std::unique_ptr<db::Connection> writer;
  try {
    writer = db::open_placeholder_writer();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Cannot initialize temporary startup database: ") + e.what());
  }
  std::unique_ptr<db::Connection> reader;
  try {
    reader = db::open_placeholder_reader();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Cannot initialize temporary database reader: ") + e.what());
  }

  // Made only after both connections are open, so a failed open returns without an AppState to
  // take down.
  auto app = std::make_unique<AppState>(data_dir, database_path);
  // Writer and reader each move into a cell of their own, so from here DbState owns them.
  app->db = std::make_shared<db::DbState>(
      db::DbState{std::make_shared<db::ConnectionCell>(std::move(writer)),
                  std::make_shared<db::ConnectionCell>(std::move(reader))});
  return app;
}

}  // namespace quillora::shell
