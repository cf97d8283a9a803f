/*
 * Pins down how a note title becomes a portable file name and how a title is read back from a
 * note. The naming checks work on strings alone, while the heading check writes small files into a
 * temporary folder and reads them again. Both sides meet in the `--nn-` marker: a name too long to
 * keep is cut and gets the marker with a hash of the full title, and the same marker makes
 * note_title_from_path look inside the file for a heading.
 */
#include "library/portable_names.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/hash.h"
#include "support/temp_dir.h"

namespace pn = quillora::portable_names;
namespace nr = quillora::note_repository;

namespace {

struct NameCase {
  std::string stem, ext;
  std::optional<unsigned> counter;
  std::string expected;
};

TEST(PortableNames, ShortNames) {
  // Reserved device names are matched without regard to case on the part before the first dot, so
  // `Con.backup` gets an underscore while `CONSOLE`, `aux file` and `com0` stay. Trailing dots and
  // spaces go but a leading dot is kept; a stem with nothing left becomes `Untitled`. The
  // extension drops unsuitable characters and is cut to 16. With 197 letters and `.md` the name
  // has exactly 200 bytes and is still kept whole.
  const NameCase cases[] = {
      {"a/b:c*d", "md", {}, "a_b_c_d.md"},
      {"a\tb", "md", {}, "a_b.md"},
      {"\u00a0x\u00a0", "md", {}, "x.md"},
      {". . .", "md", 2, "Untitled (2).md"},
      {" .plan. ", "md", {}, ".plan.md"},
      {"con", "md", {}, "_con.md"},
      {"Con.backup", "md", {}, "_Con.backup.md"},
      {"lpt1", "md", {}, "_lpt1.md"},
      {"com0", "md", {}, "com0.md"},
      {"CONSOLE", "md", {}, "CONSOLE.md"},
      {"aux file", "md", {}, "aux file.md"},
      {"x", "m.d!", {}, "x.md"},
      {"x", "abcdefghijklmnopqrstu", {}, "x.abcdefghijklmnop"},
      {"x", "", {}, "x"},
      {"计划", "md", 3, "计划 (3).md"},
      {std::string(197, 'a'), "md", {}, std::string(197, 'a') + ".md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pn::portable_file_name(c.stem, c.ext, c.counter), c.expected) << c.stem;
}

TEST(PortableNames, LongNamesAreCutWithTheTitleHash) {
  const std::string latin(198, 'a');
  std::string got = pn::portable_file_name(latin, "md");
  // The parts fill the 200 bytes exactly: 180 of the title, 5 of marker, 12 hash digits and 3 for
  // `.md`.
  EXPECT_EQ(got, std::string(180, 'a') + "--nn-" + quillora::hash::sha256_hex(latin).substr(0, 12) + ".md");
  EXPECT_EQ(got.size(), 200u);

  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "标";
  got = pn::portable_file_name(chinese, "md");
  // The cut counts bytes but must not split a character: each sign takes 3 bytes in UTF-8, so 60
  // of them fill the same 180 bytes.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "标";
  EXPECT_EQ(got, sixty + "--nn-" + quillora::hash::sha256_hex(chinese).substr(0, 12) + ".md");

  got = pn::portable_file_name(latin, "md", 12);
  // The counter takes its room from the title, not from the hash: the ending checked here is 20
  // bytes long, which leaves 180 for the title and the marker.
  EXPECT_TRUE(got.ends_with(quillora::hash::sha256_hex(latin).substr(0, 12) + " (12).md")) << got;
  EXPECT_EQ(got.size(), 200u);

  // The hash is over the raw title: titles differing only in replaced characters differ.
  EXPECT_NE(pn::portable_file_name(std::string(250, 'x') + ":", "md"),
            pn::portable_file_name(std::string(250, 'x') + "*", "md"));
}

TEST(PortableNames, NoteFileNameReplacesTheExtension) {
  EXPECT_EQ(pn::portable_note_file_name("/n/a:b.txt"), std::filesystem::path("/n/a_b.md"));
  // A lone 0xFF byte is not valid UTF-8 and leaves nothing usable, so the fallback name is used.
  EXPECT_EQ(pn::portable_note_file_name(std::string("/n/\xff.md")), std::filesystem::path("/n/Untitled.md"));
  EXPECT_EQ(pn::portable_note_file_name("/n/sub/"), std::filesystem::path("/n/sub/Untitled.md"));
  // A last component of `..` or `.` counts as a folder and is kept unresolved, with the fallback
  // name put below it.
  EXPECT_EQ(pn::portable_note_file_name("/n/sub/.."), std::filesystem::path("/n/sub/../Untitled.md"));
  EXPECT_EQ(pn::portable_note_file_name("/n/."), std::filesystem::path("/n/./Untitled.md"));
}

TEST(NoteTitles, HeadingIsReadOnlyForShortenedNames) {
  quillora::testing::TempDir dir;
  struct Case {
    std::string name, first_line, expected;
  };
  // A heading needs `#` and a space, and its text is trimmed, the CR of a CRLF line included. If
  // it is missing or blank, the title falls back to the file's stem, marker and all.
  const Case cases[] = {
      {"plan.md", "# Quarterly plan\n", "plan"},
      {"Quar--nn-0123456789ab.md", "#   Quarterly plan  \r\nbody", "Quarterly plan"},
      {"Quar--nn-0123456789ab.md", "#Quarterly\n", "Quar--nn-0123456789ab"},
      {"Quar--nn-0123456789ab.md", "# \n", "Quar--nn-0123456789ab"},
      {"Quar--nn-0123456789ab.md", "# only line", "only line"},
  };
  for (const auto& c : cases) {
    auto p = dir / c.name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the title is read. Binary mode keeps CRLF as written.
    std::ofstream(p, std::ios::binary) << c.first_line;
    EXPECT_EQ(nr::note_title_from_path(p), c.expected) << c.first_line;
  }
  // A file that cannot be read gives the stem as well, not an exception.
  EXPECT_EQ(nr::note_title_from_path(dir / "missing--nn-x.md"), "missing--nn-x");
}

TEST(NoteTitles, EnsureTitleHeading) {
  // A heading that equals the title once trimmed counts as present, and the text comes back byte
  // for byte.
  EXPECT_EQ(nr::ensure_title_heading("Plan", "  # Plan  \nbody"), "  # Plan  \nbody");
  EXPECT_EQ(nr::ensure_title_heading("Plan", "Body"), "# Plan\n\nBody");
  EXPECT_EQ(nr::ensure_title_heading("Plan", ""), "# Plan\n\n");
  // The line break in the title becomes one space, or the heading would spill onto a second line.
  EXPECT_EQ(nr::ensure_title_heading("A\r\nB", "x"), "# A B\n\nx");
}

}  // namespace
