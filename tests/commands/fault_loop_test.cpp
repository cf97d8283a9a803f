// The commands that empty the trash and import archives, with each durable
// step of a clean run failed in turn (the k-th write, flush, rename or
// commit, with ENOSPC, EIO, SQLITE_FULL or SQLITE_BUSY): the command reports
// an error (an import: the note in its failed list), every note (its file and its row, by path) is as before or as
// after, and the command then runs to its end.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cerrno>
#include <clocale>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "access/grants.h"
#include "core/uuid.h"
#include "core/zip_writer.h"
#include "platform/file_sink.h"
#include "db/database.h"
#include "platform/fault_points.h"
#include "support/file_commands_fixture.h"
#include "support/scoped_env.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fault_points;
using testing::error_of;

bool succeeded(const bridge::Reply& reply) { return error_of(reply).starts_with("<ok"); }
// An error, or an import that lists a note it could not bring in.
bool reported_failure(const bridge::Reply& reply) {
  if (!succeeded(reply)) return true;
  const Json value = testing::value_of(reply);
  return value.is_object() && value.contains("failed") && !value["failed"].empty();
}

// One library of its own per run.
class Library : public testing::FileCommandsFixture {
 public:
  Library() : env("XDG_DATA_HOME", (base / "xdg").string()) {}
  void TestBody() override {}
  using FileCommandsFixture::base;
  using FileCommandsFixture::call;
  using FileCommandsFixture::notes;
  using FileCommandsFixture::path_of;
  using FileCommandsFixture::policy;
  using FileCommandsFixture::text_of;

  // Fresh ids and the import folder's time of day read alike.
  static std::string plain(const std::string& text) {
    static const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9]{4,}(-[0-9a-f]{8})?");
    return std::regex_replace(text, id, "#");
  }

  // Per path below the notes root: the file's bytes and its note row.
  using Notes = std::map<std::string, std::string>;
  Notes notes_state() {
    Notes out;
    for (auto& e : fs::recursive_directory_iterator(notes)) {
      if (e.is_directory()) continue;
      out[plain(fs::relative(e.path(), notes).generic_string())] += "file:" + read(fs::relative(e.path(), notes));
    }
    std::lock_guard lock(app.db->writer->mutex);
    SQLite::Statement rows(app.db->writer->connection->sqlite(),
                           "SELECT file_path,title,content,is_trashed FROM notes");
    while (rows.executeStep()) {
      const std::string rel = fs::relative(rows.getColumn(0).getString(), notes).generic_string();
      out[plain(rel)] += "|row:" + rows.getColumn(1).getString() + "|" + rows.getColumn(2).getString() + "|" +
                         rows.getColumn(3).getString();
    }
    SQLite::Statement trash(app.db->writer->connection->sqlite(), "SELECT original_path,trash_path FROM trash_entries");
    while (trash.executeStep())
      out["trash entry " + plain(fs::relative(trash.getColumn(0).getString(), notes).generic_string())] =
          plain(fs::relative(trash.getColumn(1).getString(), notes).generic_string());
    return out;
  }

  std::string stage(const fs::path& zip) const {
    const std::string token = uuid::new_v4();
    const fs::path exports = base / "xdg" / "com.quillora.desktop" / "quillora-exports" / token;
    fs::create_directories(exports);
    fs::copy_file(zip, exports / "import.zip");
    return token;
  }

  testing::ScopedEnv env;
};

struct Fault {
  fp::Step step;
  int error;
};
constexpr Fault kFaults[] = {{fp::Step::write, ENOSPC},
                             {fp::Step::flush, EIO},
                             {fp::Step::rename, EIO},
                             {fp::Step::commit, SQLITE_FULL},
                             {fp::Step::commit, SQLITE_BUSY}};

// `prepare` makes the library's state before and returns the command to run.
using Prepare = std::function<std::function<bridge::Reply()>(Library&)>;

void loop(const Prepare& prepare) {
  // libarchive gives UTF-8 entry names only in a UTF-8 locale.
  struct Locale {
    Locale() { std::setlocale(LC_ALL, "C.UTF-8"); }
    ~Locale() { std::setlocale(LC_ALL, "C"); }
  } locale;
  Library::Notes before, after;
  long steps[4];
  {
    Library clean;
    const auto run = prepare(clean);
    before = clean.notes_state();
    fp::reset();
    const bridge::Reply reply = run();
    ASSERT_TRUE(succeeded(reply)) << error_of(reply);
    for (int i = 0; i < 4; ++i) steps[i] = fp::count(static_cast<fp::Step>(i));
    fp::reset();
    after = clean.notes_state();
  }
  ASSERT_NE(before, after);
  std::set<std::string> paths;
  for (const auto* s : {&before, &after})
    for (const auto& [rel, v] : *s) paths.insert(rel);
  for (const Fault& f : kFaults) {
    const long n = steps[static_cast<int>(f.step)];
    for (long k = 1; k <= n; ++k) {
      SCOPED_TRACE("step kind " + std::to_string(static_cast<int>(f.step)) + " #" + std::to_string(k) + " of " +
                   std::to_string(n) + ", error " + std::to_string(f.error));
      Library lib;
      const auto run = prepare(lib);
      fp::arm(f.step, k, f.error);
      const bridge::Reply reply = run();
      fp::reset();
      EXPECT_TRUE(reported_failure(reply)) << "reported success: " << error_of(reply);
      const auto now = lib.notes_state();
      for (const auto& [rel, v] : now)
        if (!paths.contains(rel)) ADD_FAILURE() << "left " << rel << ": " << v;
      for (const auto& rel : paths) {
        const auto value = [&](const Library::Notes& s) {
          const auto it = s.find(rel);
          return it == s.end() ? std::string("<none>") : it->second;
        };
        EXPECT_TRUE(value(now) == value(before) || value(now) == value(after))
            << rel << " is " << value(now) << "\nbefore " << value(before) << "\nafter " << value(after);
      }
      if (now != after) {
        const bridge::Reply again = run();
        EXPECT_TRUE(succeeded(again)) << "the next run failed: " << error_of(again);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

void write_zip(const fs::path& path) {
  zip_writer::ZipWriter w(platform::zip_file_sink(path), std::chrono::system_clock::now(), zip_writer::Method::Deflate);
  const std::pair<const char*, const char*> entries[] = {
      {"Meeting 会议.md", "---\naliases: [mtg]\n---\n# 会议\n\nSee [[Plan]] ![[img.png]]\n"},
      {"Projects/Plan.md", "# Plan\n\n```cpp\nint main() {}\n```\nΕλληνικά, русский.\n"},
      {"Projects/img.png", "\x89PNG\r\n"},
  };
  for (const auto& [name, bytes] : entries) {
    w.begin_entry(name);
    w.write(bytes);
  }
  w.finish();
}

TEST(CommandFaultLoop, PermanentDelete) {
  loop([](Library& lib) {
    lib.call("write_note", {{"filePath", lib.path_of("gone 笔记.md")}, {"content", "# gone\n[[kept]]\n"}});
    lib.call("write_note", {{"filePath", lib.path_of("kept.md")}, {"content", "kept"}});
    lib.call("delete_note", {{"filePath", lib.path_of("gone 笔记.md")}});
    const std::string entry = lib.text_of("SELECT id FROM trash_entries");
    return [&lib, entry] { return lib.call("permanent_delete", {{"entryId", entry}}); };
  });
}

TEST(CommandFaultLoop, ZipImport) {
  loop([](Library& lib) {
    write_zip(lib.base / "pack.zip");
    lib.call("write_note", {{"filePath", lib.path_of("kept.md")}, {"content", "kept"}});
    return [&lib] {
      // A grant serves one import: each run takes its own.
      const auto g = path_policy::grant_picked_file(*lib.policy, lib.base / "pack.zip").grant;
      return lib.call("import_notes_from_zip", {{"sourcePath", (lib.base / "pack.zip").string()}, {"sourceGrant", g}});
    };
  });
}

TEST(CommandFaultLoop, NotesArchiveImport) {
  loop([](Library& lib) {
    write_zip(lib.base / "pack.zip");
    lib.call("write_note", {{"filePath", lib.path_of("kept.md")}, {"content", "kept"}});
    return [&lib] {
      return lib.call("import_local_notes_archive",
                      {{"root", lib.notes.string()}, {"token", lib.stage(lib.base / "pack.zip")}});
    };
  });
}

}  // namespace
}  // namespace quillora::commands
