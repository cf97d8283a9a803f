/*
 * Checks how links in a note's text are rewritten after a folder move, and how paths are
 * normalized. The paths are plain strings, and the tests create none of them. Each table case
 * hands rewrite_moved_links the note's path before and after the move, plus the root and the
 * folder's old and new place.
 */
#include <gtest/gtest.h>

#include "library/folder_repository.h"

namespace fr = quillora::folder_repository;

namespace {

// Root C:/Notes; folder C:/Notes/A moved to C:/Notes/B/A.
constexpr const char* kRoot = "C:/Notes";
constexpr const char* kSource = "C:/Notes/A";
constexpr const char* kTarget = "C:/Notes/B/A";

struct Case {
  bool moved_note;  // n.md inside A, else o.md at the root
  std::string in, out;
};

TEST(LinkRewrite, MovedFolder) {
  // From C:/Notes/A the link ../o.md means C:/Notes/o.md; from C:/Notes/B/A the same file is
  // ../../o.md. Links with a web, data or mail scheme come back unchanged, while an absolute path
  // from another drive is cut down to its assets part.
  const Case cases[] = {
      {false, "[x](A/p.md)", "[x](B/A/p.md)"},
      {false, "<img src='A/img%201.png'>", "<img src='B/A/img%201.png'>"},
      {false, "[x](C.md) [x](../Outside/y.md)", "[x](C.md) [x](../Outside/y.md)"},
      {true, "[x](../o.md)", "[x](../../o.md)"},
      {true, "[x](p.md)", "[x](p.md)"},
      {true, "[x](./p.md)", "[x](p.md)"},
      {true, "[x](../o.md#part) [y](../o.md?v=2)", "[x](../../o.md#part) [y](../../o.md?v=2)"},
      {true, "[x](https://e.com/a) [x](#top) ![](data:image/png;base64,AAAA) [x](//cdn/x.png) [x](mailto:me)",
       "[x](https://e.com/a) [x](#top) ![](data:image/png;base64,AAAA) [x](//cdn/x.png) [x](mailto:me)"},
      {true, "[x](<../my notes/o.md>)", "[x](<../../my%20notes/o.md>)"},
      {true, "[x](C:/Notes/o.md) [y](C:/Elsewhere/o.md)", "[x](../../o.md) [y](C:/Elsewhere/o.md)"},
      {true, "[x](D:/Old/assets/n-1a2b/a.png)", "[x](assets/n-1a2b/a.png)"},
      {true, "[x](..\\o.md)", "[x](../../o.md)"},
      {true, "[x](file:///C:/Notes/o.md)", "[x](../../o.md)"},
      {false, "[x](%FF.md) no links here", "[x](%FF.md) no links here"},
      {true, "HREF = \"../o.md\"", "HREF = \"../../o.md\""},
  };
  for (const auto& c : cases) {
    std::string old_note = c.moved_note ? "C:/Notes/A/n.md" : "C:/Notes/o.md";
    std::string cur_note = c.moved_note ? "C:/Notes/B/A/n.md" : "C:/Notes/o.md";
    EXPECT_EQ(fr::rewrite_moved_links(c.in, old_note, cur_note, kRoot, kSource, kTarget), c.out) << c.in;
  }
}

TEST(LinkRewrite, LinuxPaths) {
  // The absolute link points into the moved folder, so it follows to A2 and becomes p.md beside
  // the note; ../o.md stays, as the depth is the same.
  EXPECT_EQ(fr::rewrite_moved_links("[x](../o.md) [y](/srv/notes/A/p.md)", "/srv/notes/A/n.md",
                                    "/srv/notes/A2/n.md", "/srv/notes", "/srv/notes/A", "/srv/notes/A2"),
            "[x](../o.md) [y](p.md)");
}

TEST(LinkRewrite, LexicalNormalize) {
  EXPECT_EQ(fr::lexical_normalize("C:/a/./b/../c"), "C:/a/c");
  // The first .. cancels a; the second has nothing left to cancel at the root and is dropped.
  EXPECT_EQ(fr::lexical_normalize("/a/../../b"), "/b");
  EXPECT_EQ(fr::lexical_normalize("C:/../x"), "C:/x");
}

}  // namespace
