/*
 * Checks that normalize_note_path turns backslashes into slashes and strips the Windows long-path
 * prefix, while dot segments, letter case and trailing slashes stay as they are.
 */
#include "db/note_paths.h"

#include <gtest/gtest.h>

namespace quillora::db {
namespace {

TEST(NormalizeNotePathTest, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // //?/UNC/server becomes //server, but lower-case unc loses only the //?/ part; //? without its
  // last slash is no prefix.
  const Case cases[] = {
      {R"(C:\Notes\Work\a.md)", "C:/Notes/Work/a.md"},
      {R"(\\?\C:\Notes\a.md)", "C:/Notes/a.md"},
      {R"(\\?\UNC\server\share\a.md)", "//server/share/a.md"},
      {"//?/UNC/server/share/a.md", "//server/share/a.md"},
      {"//?/unc/x.md", "unc/x.md"},  // prefix test is case-sensitive
      {R"(\\server\share\a.md)", "//server/share/a.md"},
      {"", ""},
      {R"(a\)", "a/"},
      {"//?", "//?"},
      {"//?/", ""},
      {"/home/u/Notes/A.md/", "/home/u/Notes/A.md/"},
      {"./x/../y.md", "./x/../y.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_note_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillora::db
