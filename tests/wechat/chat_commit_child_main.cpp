// chat_commit_child BASE ARCHIVE ID [held]: prepares and commits the chat
// import of ARCHIVE (id ID) through the command bridge, for the library laid
// out as the chat import tests lay it out in BASE ("quillora.db", "notes",
// "data", "staging"), in a process of its own, so that a test can kill the
// commit half-way without forking a process that has threads. With "held",
// a second connection holds the database's write lock from before the
// commit on, so the commit waits for its rows with the note file in place
// (until killed). Prints the error; exits 0 when both commands succeeded.
#include <SQLiteCpp/Database.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include "access/grants.h"
#include "access/path_policy.h"
#include "db/database.h"
#include "support/shell_fixture.h"
#include "wechat/sessions.h"

int main(int argc, char** argv) {
  using namespace quillora;
  namespace fs = std::filesystem;
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "held")) {
    std::fprintf(stderr, "usage: chat_commit_child BASE ARCHIVE ID [held]\n");
    return 2;
  }
  const fs::path base = argv[1];
  const fs::path archive = argv[2];
  const std::string id = argv[3];
  bridge::AppState app(base / "data", base / "quillora.db");
  app.db = std::make_shared<db::DbState>(db::make_placeholder_state());
  auto writer = db::open(base / "quillora.db");  // the writer first: it makes the file
  auto reader = db::open_reader(base / "quillora.db");
  db::swap_connections(*app.db, std::move(writer), std::move(reader));
  const fs::path root = path_policy::canonicalize(base / "notes");
  auto policy = std::make_shared<path_policy::PathPolicy>(base / "data");
  policy->set_trusted_root(root);
  app.policy.store(policy);
  std::atomic<bool> unlocked{false};
  app.app_locked_flag.store(&unlocked);
  app.wechat_imports->settings.staging_dir = base / "staging";

  Json picked;
  to_json(picked, path_policy::grant_picked_file(*policy, archive));
  const auto run = [&](const char* name, const Json& args) {
    const bridge::Reply reply = testing::invoke(app, name, args);
    if (std::holds_alternative<Json>(reply)) return true;
    std::cerr << name << ": " << testing::error_of(reply) << "\n";
    return false;
  };
  if (!run("prepare_wechat_chat_import", Json{{"id", id}, {"file", picked}, {"expectedRoot", root.string()}}))
    return 1;
  std::optional<SQLite::Database> holder;
  if (argc == 5) {
    holder.emplace((base / "quillora.db").string(), SQLite::OPEN_READWRITE);
    holder->exec("BEGIN IMMEDIATE");
  }
  return run("commit_wechat_chat_import", Json{{"id", id}, {"chatName", "家人"}, {"folder", "聊天"}}) ? 0 : 1;
}
