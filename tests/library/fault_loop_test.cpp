// Every durable step of a library operation failed in turn: the k-th write,
// flush, rename or commit of a clean run fails with a real error, for each k.
// After each failure the operation reported an error, the notes folder and
// the library's rows are the state before or the state after, byte for
// byte, and the operation then runs to its end.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "db/database.h"
#include "library/folder_repository.h"
#include "library/note_repository.h"
#include "platform/fault_points.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

namespace nr = quillora::note_repository;
namespace fr = quillora::folder_repository;
namespace fp = quillora::platform::fault_points;
namespace fs = std::filesystem;

namespace {

struct Fault {
  fp::Step step;
  int error;
  const char* name;
};

constexpr Fault kFaults[] = {
    {fp::Step::write, ENOSPC, "write ENOSPC"},
    {fp::Step::flush, EIO, "flush EIO"},
    {fp::Step::rename, EIO, "rename EIO"},
    {fp::Step::commit, SQLITE_FULL, "commit SQLITE_FULL"},
    {fp::Step::commit, SQLITE_BUSY, "commit SQLITE_BUSY"},
};

class LibraryFaultLoop : public quillora::testing::LibraryFixture {
 protected:
  struct State {
    std::map<std::string, std::string> files;
    std::string rows;
    bool operator==(const State&) const = default;
  };

  // Trash entries are named by fresh ids: one name for all of them.
  static std::string plain(const std::string& text) {
    static const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(text, id, "<id>");
  }

  // Folders with no file below them are left out: a failed step may leave
  // the folders made on the way, which hold no note.
  State state() {
    State s;
    const auto all = files();
    for (auto& [rel, bytes] : all) {
      if (bytes == "<dir>" && std::none_of(all.begin(), all.end(), [&](const auto& e) {
            return e.second != "<dir>" && e.first.starts_with(rel + "/");
          }))
        continue;
      s.files[plain(rel)] = bytes;
    }
    // Fresh ids reorder the rows: compared as a sorted set of lines.
    std::vector<std::string> lines;
    std::istringstream in(plain(rows()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) s.rows += line + "\n";
    return s;
  }

  static std::string describe(const State& before, const State& now) {
    std::string out;
    for (const auto& [rel, bytes] : now.files)
      if (!before.files.contains(rel) || before.files.at(rel) != bytes) out += "  now " + rel + "\n";
    for (const auto& [rel, bytes] : before.files)
      if (!now.files.contains(rel)) out += "  gone " + rel + "\n";
    if (now.rows != before.rows) out += "  rows changed\n" + now.rows;
    return out;
  }

  // The folder as made by `setup`, kept aside; each run starts from a copy.
  void keep_start() {
    writer_.reset();
    fs::copy(dir_.path(), start_.path() / "copy", fs::copy_options::recursive);
    reopen();
  }
  void restart() {
    writer_.reset();
    for (auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    fs::copy(start_.path() / "copy", dir_.path(), fs::copy_options::recursive);
    reopen();
  }
  void reopen() { writer_ = quillora::db::open(db_path()); }

  // Runs `op` once clean to count its steps and take the state after, then
  // fails each step in turn for every fault.
  void loop(const std::function<void()>& setup, const std::function<void()>& op) {
    setup();
    keep_start();
    const State before = state();
    fp::reset();
    op();
    long steps[4];
    for (int i = 0; i < 4; ++i) steps[i] = fp::count(static_cast<fp::Step>(i));
    const State after = state();
    ASSERT_NE(before, after);
    for (const Fault& f : kFaults) {
      const long n = steps[static_cast<int>(f.step)];
      for (long k = 1; k <= n; ++k) {
        SCOPED_TRACE(std::string(f.name) + " at step " + std::to_string(k) + " of " + std::to_string(n));
        restart();
        fp::arm(f.step, k, f.error);
        bool failed = false;
        try {
          op();
        } catch (const std::exception&) {
          failed = true;
        }
        fp::reset();
        EXPECT_TRUE(failed) << "reported success";
        const State now = state();
        EXPECT_TRUE(now == before || now == after) << "left a state between before and after:\n"
                                                    << describe(before, now);
        if (now == before) {
          EXPECT_NO_THROW(op());
          const State again = state();
          EXPECT_TRUE(again == after) << describe(after, again);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
    fp::reset();
  }

  quillora::testing::TempDir start_;
};

const char* kLinked = "# 会议 Meeting\n\nSee [[b]] and [[Ideas/plan]].\n\n```cpp\nint x = 1;\n```\n";

TEST_F(LibraryFaultLoop, NoteSave) {
  loop(
      [&] {
        save("a.md", kLinked);
        save("b.md", "---\naliases: [bee]\n---\nB note 中文\n");
      },
      [&] { nr::save_note(conn(), at("a.md"), "# 会议 Meeting\n\nNow [[b]] only, ümlaut.\n"); });
}

TEST_F(LibraryFaultLoop, NewNoteSave) {
  loop([&] { save("b.md", "B"); }, [&] { nr::save_note(conn(), at("Ideas/new.md"), "new [[b]]\n"); });
}

TEST_F(LibraryFaultLoop, FolderRename) {
  loop(
      [&] {
        save("Ideas/plan.md", "plan [[../b]] ![[img.png]]\n");
        save("Ideas/deep/more.md", "more [[plan]]\n");
        save("b.md", "[[Ideas/plan]]\n");
      },
      [&] { fr::move_directory(conn(), root(), at("Ideas"), at("Plans")); });
}

TEST_F(LibraryFaultLoop, FolderMove) {
  loop(
      [&] {
        save("Ideas/plan.md", "plan [[../b]]\n");
        save("Archive/old.md", "old\n");
        save("b.md", "[[Ideas/plan]]\n");
      },
      [&] { fr::move_directory(conn(), root(), at("Ideas"), at("Archive/Ideas")); });
}

TEST_F(LibraryFaultLoop, NoteTrash) {
  loop(
      [&] {
        save("a.md", kLinked);
        save("b.md", "B [[a]]\n");
      },
      [&] { nr::trash_note(conn(), at("a.md"), root(), std::nullopt); });
}

TEST_F(LibraryFaultLoop, FolderTrash) {
  loop(
      [&] {
        save("Ideas/plan.md", "plan\n");
        save("Ideas/deep/more.md", "more [[plan]]\n");
        save("b.md", "[[Ideas/plan]]\n");
      },
      [&] { fr::trash_directory(conn(), root(), at("Ideas")); });
}

}  // namespace
