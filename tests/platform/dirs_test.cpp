/*
 * Checks how the program's folders follow from the environment, how private folders are made, and
 * how free disk space is reported. The folder tests point HOME and the XDG variables at a
 * temporary folder through ScopedEnv and compare the resulting paths. The private folder tests
 * look at the mode bits on disk, also under unusual umasks and spellings of the path.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/disk_space.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dirs = quillora::platform::dirs;
using quillora::testing::ScopedEnv;
using quillora::testing::TempDir;

TEST(Dirs, FollowTheXdgVariablesAndTheirDefaults) {
  TempDir home;
  ScopedEnv env;
  // A relative XDG_STATE_HOME and an empty XDG_RUNTIME_DIR count as unset. The state folder then
  // takes its default under HOME, and the runtime folder falls back to the data folder.
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", std::nullopt)
      .set("XDG_STATE_HOME", "relative/ignored")
      .set("XDG_CONFIG_HOME", std::nullopt)
      .set("XDG_RUNTIME_DIR", "")
      .set("QUILLORA_DATA_DIR", std::nullopt);
  EXPECT_EQ(dirs::data_dir(), home / ".local/share/quillora");
  EXPECT_EQ(dirs::cli_data_dir(), home / ".local/share/quillora");
  EXPECT_EQ(dirs::desktop_data_dir(), home / ".local/share/com.quillora.desktop");
  EXPECT_EQ(dirs::local_data_dir(), home / ".local/state/quillora");
  EXPECT_EQ(dirs::documents_dir(), home / "Documents");
  EXPECT_EQ(dirs::runtime_dir(), home / ".local/share/quillora");

  // QUILLORA_DATA_DIR moves the command line's folder alone and is used as given, as is
  // XDG_RUNTIME_DIR. The other bases get the program's folder name appended.
  env.set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_STATE_HOME", (home / "state").string())
      .set("XDG_RUNTIME_DIR", (home / "run").string())
      .set("QUILLORA_DATA_DIR", (home / "cli").string());
  EXPECT_EQ(dirs::data_dir(), home / "data/quillora");
  EXPECT_EQ(dirs::cli_data_dir(), home / "cli");
  EXPECT_EQ(dirs::desktop_data_dir(), home / "data/com.quillora.desktop");
  EXPECT_EQ(dirs::local_data_dir(), home / "state/quillora");
  EXPECT_EQ(dirs::runtime_dir(), home / "run");
}

TEST(Dirs, DocumentsFolderComesFromUserDirs) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / "cfg").string());
  std::filesystem::create_directories(home / "cfg");
  struct Case {
    std::string_view line;
    std::filesystem::path expected;
  };
  // $HOME is expanded, an escaped quote becomes a plain one, and a relative or missing value gives
  // the default Documents folder.
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", home / "Dokumente"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My\\\"Docs\"", home / "My\"Docs"},
      {"XDG_DOCUMENTS_DIR=relative", home / "Documents"},
      {"", home / "Documents"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // documents_dir reads it. Each case needs a fresh read, so a cached result would fail here.
    std::ofstream(home / "cfg/user-dirs.dirs", std::ios::trunc) << c.line << "\n";
    EXPECT_EQ(dirs::documents_dir(), c.expected) << c.line;
  }
}

TEST(Dirs, PrivateFolderIsCreatedOwnerOnly) {
  TempDir root;
  const auto target = root / "a/b/quillora";
  dirs::ensure_private_dir(target);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_NO_THROW(dirs::ensure_private_dir(target));  // exists already

  std::ofstream(root / "file") << "x";
  EXPECT_THROW(dirs::ensure_private_dir(root / "file"), quillora::Error);
  // For root the folder "/" is its own, so the refusal can be expected from other users only.
  if (geteuid() != 0) {
    EXPECT_THROW(dirs::ensure_private_dir("/"), quillora::Error);  // owned by root
  }
}

// Every folder made, parents included, is 0700 under any umask and however
// the path is spelt; a folder that was there keeps its mode.
TEST(Dirs, PrivateFolderAndTheParentsItMakesAreOwnerOnlyUnderAnyUmask) {
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  TempDir root;
  std::filesystem::create_directory(root / "kept");
  std::filesystem::permissions(root / "kept", std::filesystem::perms(0755));
  // Umask 000 shows any mode that is too wide, as nothing is masked off. Umask 0277 does the
  // opposite: 0700 would become 0500, and a folder without owner write could not take the next
  // one, so the mode has to be set regardless of the umask. In the third path "d" is made too,
  // although ".." leaves it again.
  const struct {
    mode_t mask;
    std::string spelt;  // under root
    std::vector<std::string> made;
  } cases[] = {
      {000, "a/b/data", {"a", "a/b", "a/b/data"}},
      {022, "c/data/", {"c", "c/data"}},
      {000, "kept/./d/../e//data", {"kept/d", "kept/e", "kept/e/data"}},
      {0277, "f/data", {"f", "f/data"}},
  };
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so it is put back before anything else runs.
    // EXPECT_NO_THROW catches an exception, so the restore is reached even on failure.
    const mode_t old = ::umask(c.mask);
    EXPECT_NO_THROW(dirs::ensure_private_dir(root / c.spelt)) << c.spelt;
    ::umask(old);
    for (const auto& made : c.made) EXPECT_EQ(mode_of(root / made), 0700u) << c.spelt << ": " << made;
  }
  EXPECT_EQ(mode_of(root / "kept"), 0755u);
}

TEST(DiskSpace, ReportsFreeBytesOrTheSystemError) {
  TempDir root;
  EXPECT_GT(quillora::platform::disk_space::available_bytes(root.path()), 0U);
  try {
    quillora::platform::disk_space::available_bytes(root / "missing");
    FAIL();
  } catch (const quillora::Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}
