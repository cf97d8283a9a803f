/*
 * Appends local file changes to the sync_local_intents table, filing each row under the key that
 * sync_root_key() makes from the notes folder.
 */
#include "library/sync_intents.h"

#include <SQLiteCpp/SQLiteCpp.h>


#include "core/path_text.h"
#include "db/connection.h"

namespace quillora::library {

// "/home/a//" and "/home/a" share the key "/home/a"; the root "/" itself becomes an empty key.
std::string sync_root_key(const std::filesystem::path& root) {
  std::string t = path_text::path_to_text(root);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

void record_local_intent(db::Connection& conn, const std::filesystem::path& root,
                         std::string_view rel_path, std::string_view operation,
                         std::string_view content_hash) {
  SQLite::Statement st(conn.sqlite(),
                       "INSERT INTO sync_local_intents(root,rel_path,operation,content_hash) "
                       "VALUES (?1,?2,?3,?4)");
  st.bind(1, sync_root_key(root));
  st.bind(2, std::string(rel_path));
  st.bind(3, std::string(operation));
  st.bind(4, std::string(content_hash));
  st.exec();
}

}  // namespace quillora::library
