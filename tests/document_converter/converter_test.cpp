/*
 * Pins the JSON text in which a conversion result is handed over. Each test fills a
 * ConversionResult by hand, turns it into text with to_json or result_text and parses that text
 * again, so the checks compare values and not member order or spacing. Between them they hold the
 * field layout, the size cap and the handling of bytes that are not UTF-8.
 */
#include "document_converter/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document_converter/limits.h"
#include "support/document_fixtures.h"
#include "support/temp_dir.h"

namespace quillora::document_converter {
namespace {

TEST(ResultJson, CarriesTheVersionsAndEveryField) {
  ConversionResult result;
  result.markdown = "text\n";
  result.assets.push_back({"image-1.png", std::string(64, 'a'), 3});
  result.warnings.push_back("注意");
  Json json = Json::parse(to_json(result).dump());
  EXPECT_EQ(json, Json::parse(R"({"engineVersion":"0.1.8","protocolVersion":1,"error":null,
    "assets":[{"name":"image-1.png","sha256":")" +
                              std::string(64, 'a') + R"(","size":3}],
    "markdown":"text\n","warnings":["注意"]})"));
}

TEST(ResultJson, AResultThatWouldPassTheCallersCapBecomesAnErrorWithoutImages) {
  quillora::testing::TempDir dir;
  quillora::testing::write_file(dir / "image-1.png", "png");
  ConversionResult result;
  // Quotes double in JSON: well under the Markdown cap, over the result cap.
  result.markdown = std::string(5u << 20, '"');
  result.assets.push_back({"image-1.png", std::string(64, 'a'), 3});

  // 5,242,880 quotes become 10,485,760 bytes once escaped. The folder is passed along because a
  // refused result takes its image files with it: with an empty asset list, nothing would name
  // them any more.
  std::string text = result_text(result, dir.path());
  EXPECT_LE(text.size(), kMaxResultBytes);
  Json json = Json::parse(text);
  EXPECT_THAT(json["error"].get<std::string>(), ::testing::HasSubstr("转换结果过大"));
  EXPECT_EQ(json["assets"], Json::array());
  EXPECT_FALSE(std::filesystem::exists(dir / "image-1.png"));
}

TEST(ResultJson, InvalidUtf8InWarningsIsReplacedNotFatal) {
  quillora::testing::TempDir dir;
  ConversionResult result;
  result.markdown = "ok\n";
  result.warnings.push_back("bad \xFF byte");
  Json json = Json::parse(result_text(result, dir.path()));
  // The one byte 0xFF turns into the three bytes of U+FFFD, and the words on both sides stay.
  EXPECT_EQ(json["warnings"][0], "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace quillora::document_converter
