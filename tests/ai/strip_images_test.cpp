/*
 * Checks that strip_images puts the marker [图片] in place of image references and leaves other text
 * alone. A table pins exact outputs, random strings hold the markdown and Windows path rules to
 * reference regular expressions, and a timed test feeds long lines that nearly match.
 */
#include "ai/strip_images.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "core/regex.h"

namespace quillora::ai {
namespace {

TEST(StripImagesTest, ReplacesEachKindOfImageReference) {
  // Matches can span more than one reference: in the third row the match opens at the first ![ and
  // runs on to the .png link, so only " end" is left. A Windows path likewise runs to the last
  // extension it can reach on its line.
  const std::pair<std::string, std::string> cases[] = {
      {"see ![a](pic.PNG) now", "see [图片] now"},
      {"![a](notes.txt)", "![a](notes.txt)"},
      {"![x](a.txt) words ![y](b.png) end", "[图片] end"},
      {"![x](a.png)\n![y](b.txt)", "[图片]\n![y](b.txt)"},
      {"<IMG SRC=\"x\"> and <imgx>", "[图片] and <imgx>"},
      {"data:image/png;base64,iVBO rw0K and, more", "[图片], more"},
      {"C:\\pics\\a.png and D:\\b.jpg tail", "[图片] tail"},
      {"C:\\a\\b.png\\rest", "[图片]\\rest"},
      {"{0A1B-ff}.png", "[图片]"},
      {"{0a1b}.bmp", "{0a1b}.bmp"},
      {"no images here", "no images here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_images(in), out) << in;
}

// The hand-written rules give the matches of the backtracking patterns.
TEST(StripImagesTest, HandWrittenRulesAgreeWithThePatterns) {
  const regex::Regex markdown(R"(!\[.*?\]\(.*?\.(?:png|jpg|jpeg|gif|webp|svg|bmp|ico).*?\))",
                              regex::Options{.case_insensitive = true});
  const regex::Regex windows(R"([a-zA-Z]:\\(?:[^\\\n]*\\)*[^\\\n]*\.(?:png|jpg|jpeg|gif|webp|svg|bmp|ico))",
                             regex::Options{.case_insensitive = true});
  // Joined fragments make near misses likely. The letter ſ folds to s under Unicode case rules, so
  // it shows whether both sides treat case alike.
  const std::string alphabet[] = {"![", "]", "(", ")", ".png", ".JPEG", ".jp", "C:\\", "c:", "\\", "\n", "a", " ",
                                  ".", "ſ:\\", ".ſvg", "K:\\", "é"};
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += alphabet[rng() % std::size(alphabet)];
    ASSERT_EQ(strip_markdown_images(s), markdown.replace_all(s, "[图片]")) << s;
    ASSERT_EQ(strip_windows_image_paths(s), windows.replace_all(s, "[图片]")) << s;
  }
}

TEST(StripImagesTest, LongLinesWithoutImagesComeBackInBoundedTime) {
  std::string drives;
  while (drives.size() < 64 * 1024) drives += "C:\\dir D:\\x.txt ";
  std::string brackets;
  while (brackets.size() < 64 * 1024) brackets += "![a](b) .png ";
  brackets += "(";  // an extension but no closing parenthesis after it
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(strip_images(drives), drives);
  // The only extension stands before the first drive letter, so it cannot end any of the paths.
  EXPECT_EQ(strip_images("x.png " + drives), "x.png " + drives);
  // The first match takes its closing parenthesis from the second piece: "![a](b) .png ![a](b)"
  // becomes one marker.
  EXPECT_TRUE(strip_images(brackets).starts_with("[图片]"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quillora::ai
