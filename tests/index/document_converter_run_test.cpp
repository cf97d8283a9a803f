// Bounded hashing, the request's lifetime, and the verification of a
// conversion against the files in the request's working folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/hash.h"
#include "index/conversion_request.h"
#include "index/document_converter_run.h"
#include "index/document_sources.h"
#include "support/document_fixtures.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
namespace di = document_import;

// The limit is inclusive: ten bytes pass at 10 and fail at 9, and an empty file passes even at 0.
// A folder and a missing file give the same text as a file that is too large.
TEST(BoundedHash, LimitsAndWhatCountsAsAFile) {
  TempDir dir;
  write_file(dir / "ten", std::string(10, 'x'));
  write_file(dir / "empty", "");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(di::read_file_sha256_limited(dir / "ten", 10), hash::sha256_hex(std::string(10, 'x')));
  EXPECT_EQ(thrown_text([&] { (void)di::read_file_sha256_limited(dir / "ten", 9); }),
            std::string(di::kTooLargeOrMissing));
  EXPECT_EQ(di::read_file_sha256_limited(dir / "empty", 0), hash::sha256_hex(""));
  EXPECT_EQ(thrown_text([&] { (void)di::read_file_sha256_limited(dir / "folder", 10); }),
            std::string(di::kTooLargeOrMissing));
  EXPECT_EQ(thrown_text([&] { (void)di::read_file_sha256_limited(dir / "missing", 10); }),
            std::string(di::kTooLargeOrMissing));
}

class Verification : public ::testing::Test {
 protected:
  Verification() {
    write_file(dir / "input.pptx", "deck bytes");
    request = di::prepare_source(dir / "lib", dir / "work", dir / "input.pptx");
    // No converter runs in these tests, so the fixture creates the folder for the images itself.
    fs::create_directories(request->working_folder / "images");
  }

  // Writes the file and returns a declaration that matches it, so a test can spoil one detail and
  // know what caused the refusal.
  di::Asset image(const std::string& name, const std::string& bytes) {
    write_file(request->working_folder / "images" / name, bytes);
    return {name, hash::sha256_hex(bytes), bytes.size()};
  }

  std::string verify(const di::Conversion& c) {
    return thrown_text([&] { di::verify_conversion(*request, c); });
  }

  // A conversion that passes with matching assets: supported version and protocol, no error, some
  // Markdown and no warnings.
  di::Conversion with(std::vector<di::Asset> assets) {
    di::Conversion c{"0.1.8", 1, std::nullopt, std::move(assets), "# slides\n", {}};
    return c;
  }

  TempDir dir;
  di::SharedRequest request;
};

TEST_F(Verification, AssetNameRules) {
  struct Case {
    const char* name;
    bool passes;
  };
  // Passing names start with a lower-case image-, have a single dot and end in a lower-case png,
  // jpg, gif or webp. Nothing has to follow the hyphen, but jpeg, a second dot, a colon or a
  // backslash is refused.
  const std::vector<Case> cases{
      {"image-1.png", true},  {"image-.gif", true},   {"image-a.webp", true}, {"image-2.jpg", true},
      {"image-1.PNG", false}, {"image-1.jpeg", false}, {"Image-1.png", false}, {"image-1..png", false},
      {"image-1", false},     {"image:1.png", false},  {"picture.png", false}, {"image-a\\b.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is really written under the name in question, so a refusal is due to the name and
    // not to a missing file.
    const std::string out = verify(with({image(c.name, "px")}));
    if (c.passes)
      EXPECT_EQ(out, "<no error>");
    else
      EXPECT_EQ(out, std::string(di::kBadAssetName));
  }
  const di::Asset a = image("image-9.png", "px");
  // Both entries match the file, yet a name may be declared only once.
  EXPECT_EQ(verify(with({a, a})), std::string(di::kBadAssetName));
}

TEST_F(Verification, OrderOfChecksAndLimits) {
  // One conversion is carried through the checks. Each step repairs the fault just reported, which
  // brings up the next one and so fixes their order.
  di::Conversion c = with({});
  c.protocol_version = 2;
  c.error = "converter reason";
  EXPECT_EQ(verify(c), std::string(di::kVersionMismatch));
  c.protocol_version = 1;
  c.markdown = "";  // the reason wins over the Markdown
  EXPECT_EQ(verify(c), "converter reason");
  c.error.reset();
  EXPECT_EQ(verify(c), std::string(di::kContentEmptyOrTooLarge));
  // The Markdown limit is inclusive: this length passes and a single further byte is refused.
  c.markdown = std::string(di::kMaxMarkdownBytes, 'a');
  EXPECT_EQ(verify(c), "<no error>");
  c.markdown += "a";
  EXPECT_EQ(verify(c), std::string(di::kContentEmptyOrTooLarge));
  c.markdown = "x";
  // 100 warnings are accepted and 101 are not.
  c.warnings.assign(100, "w");
  EXPECT_EQ(verify(c), "<no error>");
  c.warnings.push_back("w");
  EXPECT_EQ(verify(c), std::string(di::kResultOverLimits));
  c.warnings.clear();
  // The 1001 entries share one name, which would be refused as a duplicate. The limit text shows
  // that the count is checked before the names.
  c.assets.assign(1001, di::Asset{"image-1.png", "", 0});
  EXPECT_EQ(verify(c), std::string(di::kResultOverLimits));
}

TEST_F(Verification, ThousandAssetsPass) {
  std::vector<di::Asset> assets;
  // Each name is different and each file exists, so the list of exactly 1000 passes all the later
  // checks too.
  for (int i = 0; i < 1000; ++i) assets.push_back(image("image-" + std::to_string(i) + ".png", "p"));
  EXPECT_EQ(verify(with(assets)), "<no error>");
}

TEST_F(Verification, AssetFilesMustMatchWhatIsDeclared) {
  // The hash fits the 11 bytes on disk and only the declared size of 10 is wrong, so a matching
  // hash alone is not enough.
  di::Asset wrong_size = image("image-1.png", std::string(11, 'z'));
  wrong_size.size = 10;
  EXPECT_EQ(verify(with({wrong_size})), std::string(di::kAssetChanged));

  di::Asset upper = image("image-2.png", "abc");
  // The same digest in upper case is refused, as the comparison is exact and expects lower-case
  // hex.
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(verify(with({upper})), std::string(di::kAssetChanged));

  const di::Asset target = image("image-3.png", "inside");
  // The link leads to a valid image in the same folder, with the right hash and size, and is
  // refused for being a link.
  fs::create_symlink(request->working_folder / "images" / "image-3.png",
                     request->working_folder / "images" / "image-4.png");
  EXPECT_EQ(verify(with({di::Asset{"image-4.png", target.sha256, target.size}})), std::string(di::kAssetChanged));

  // A folder with an allowed image name must not pass as an empty file.
  fs::create_directories(request->working_folder / "images" / "image-5.png");
  EXPECT_EQ(verify(with({di::Asset{"image-5.png", "", 0}})), std::string(di::kAssetChanged));
}

TEST_F(Verification, AssetsMayTotalExactlyTheLimit) {
  // One byte below the limit, so a second file of one byte reaches it exactly and one of two bytes
  // exceeds it by one. The excess is reported with the text for changed assets, not the one for
  // limits.
  const std::string big(di::kMaxAssetTotalBytes - 1, '\0');
  const di::Asset a = image("image-1.png", big);
  di::Asset b = image("image-2.png", "1");
  EXPECT_EQ(verify(with({a, b})), "<no error>");
  b = image("image-2.png", "12");
  EXPECT_EQ(verify(with({a, b})), std::string(di::kAssetChanged));
}

TEST_F(Verification, AChangedSourceCopyIsRefused) {
  // Passing first shows that the later refusal comes from the rewritten copy alone.
  EXPECT_EQ(verify(with({})), "<no error>");
  write_file(request->source_copy(), "other deck");
  EXPECT_EQ(verify(with({})), std::string(di::kSourceChanged));
}

TEST(ConversionParse, OptionalKeysDefaultAndUnknownKeysAreIgnored) {
  const auto c = di::parse_conversion(R"({"engineVersion":"0.1.8","protocolVersion":1,"extra":[1]})");
  EXPECT_EQ(c.markdown, "");
  EXPECT_TRUE(c.assets.empty());
  EXPECT_FALSE(c.error);
  // The refused inputs are a protocol of 2^32, which overflows 32 bits, a null where only an
  // absent key gets the default, an asset without its hash, a fractional 1.0 and an array in place
  // of the object.
  for (const char* bad : {R"({"engineVersion":"0.1.8","protocolVersion":4294967296})",
                          R"({"engineVersion":"0.1.8","protocolVersion":1,"markdown":null})",
                          R"({"engineVersion":"0.1.8","protocolVersion":1,"assets":[{"name":"a","size":1}]})",
                          R"({"engineVersion":"0.1.8","protocolVersion":1.0})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(thrown_text([&] { (void)di::parse_conversion(bad); }), std::string(di::kResultUnreadable));
  }
}

TEST(ConversionRequest, WorkingFolderGoesWithTheLastHolder) {
  TempDir dir;
  write_file(dir / "a.xlsx", "sheet");
  auto request = di::prepare_source(dir.path(), dir / "work", dir / "a.xlsx");
  const fs::path folder = request->working_folder;
  // The second holder stands for a run still in progress: the folder has to survive the first
  // reset and go with the second.
  auto run_holder = request;
  request.reset();
  EXPECT_TRUE(fs::exists(folder / "source.xlsx"));
  run_holder.reset();
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace quillora::testing
