/*
 * Sets up a notes folder beside the test database and turns both into plain values a test can
 * compare. A test stores files() and rows(), arms fail_on for one table, runs the operation and
 * compares the snapshots again. File helpers take paths relative to the notes root; database
 * helpers go through conn() of the base fixture.
 */
#include "support/library_fixture.h"

#include <fstream>
#include <sstream>

#include "library/note_repository.h"

namespace fs = std::filesystem;

namespace quillora::testing {

LibraryFixture::LibraryFixture() : root_(dir_ / "notes") { fs::create_directories(root_); }

void LibraryFixture::write(const std::string& rel, const std::string& bytes) {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string LibraryFixture::read(const std::string& rel) const {
  std::ifstream in(root_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool LibraryFixture::exists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return fs::exists(fs::symlink_status(root_ / rel, ec));
}

std::map<std::string, std::string> LibraryFixture::files() const {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    std::string rel = fs::relative(e.path(), root_).generic_string();
    // The link test comes first because is_directory follows links: a link to a folder would
    // otherwise be recorded as "<dir>".
    if (e.is_symlink()) out[rel] = "<link>";
    else if (e.is_directory()) out[rel] = "<dir>";
    else out[rel] = read(rel);
  }
  return out;
}

std::string LibraryFixture::rows() {
  // The sorting keeps storage order out of the dump. COALESCE gives NULL a printable form, so a
  // NULL metadata and an empty one look the same here.
  static const char* kQueries[] = {
      "SELECT id,title,file_path,is_trashed,content,word_count,COALESCE(metadata,'') FROM notes ORDER BY id",
      "SELECT source_note_id,target_note_id FROM backlinks ORDER BY 1,2",
      "SELECT note_id,character FROM note_cjk_chars ORDER BY 1,2",
      "SELECT rel_path,synced,last_hash FROM deleted_log ORDER BY 1",
      "SELECT rel_path,last_hash FROM restored_log ORDER BY 1",
      "SELECT id,root,rel_path,operation,content_hash FROM sync_local_intents ORDER BY id",
      "SELECT target_id,intent_id FROM sync_intent_ack ORDER BY 1,2",
      "SELECT id,kind,original_path,trash_path,note_ids,COALESCE(sync_rel_path,'') FROM trash_entries ORDER BY 1",
      "SELECT note_id,tag_id FROM note_tags ORDER BY 1,2",
      "SELECT id,name,color FROM tags ORDER BY 1",
      "SELECT uid,COALESCE(tag_id,-1) FROM portable_tag_ids ORDER BY 1",
      "SELECT path,hash FROM portable_metadata_state ORDER BY 1",
      "SELECT root FROM portable_metadata_vaults ORDER BY 1",
      "SELECT root_path,rel_path FROM note_index_state ORDER BY 1,2",
  };
  std::string out;
  for (const char* q : kQueries) {
    SQLite::Statement st(conn().sqlite(), q);
    // The query text heads its rows, so a difference can be traced to its table; a row (1, 'a')
    // prints as "1|a|".
    out += q;
    out += '\n';
    while (st.executeStep()) {
      for (int i = 0; i < st.getColumnCount(); ++i) out += st.getColumn(i).getString() + "|";
      out += '\n';
    }
  }
  return out;
}

void LibraryFixture::fail_on(const std::string& op, const std::string& table) {
  // SQLite fires the trigger per row, so a statement that touches no row still passes. ABORT
  // undoes only the failing statement and leaves the transaction open, so undoing earlier
  // statements is up to the code under test.
  conn().sqlite().exec("CREATE TRIGGER fail_" + op + "_" + table + " BEFORE " + op + " ON " + table +
                       " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
}

std::string LibraryFixture::save(const std::string& rel, const std::string& content) {
  return note_repository::save_note(conn(), at(rel), content).id;
}

}  // namespace quillora::testing
