// The converter program: one document in, result.json and an image folder out.
//
// run() takes "--input <document> --output <result.json> --assets <folder>",
// converts the document (its format is its extension: docx, pptx, xlsx or
// pdf) and always writes result.json when an output path was given: the
// engine and protocol versions, "error" (null, or the Chinese reason the
// conversion failed), "assets", "markdown" and "warnings". A failed
// conversion leaves no images behind. Exit code 0 once result.json is
// written; 1 when it cannot be written; 2 for a command line without an
// output path. The input document is only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "document_converter/assets.h"

namespace quillora::document_converter {

struct ConversionResult {
  std::optional<std::string> error;
  std::string markdown;
  std::vector<Asset> assets;
  std::vector<std::string> warnings;
};

OrderedJson to_json(const ConversionResult& result);

ConversionResult convert_file(const std::filesystem::path& input, const std::filesystem::path& assets_folder);

// The result.json text: never larger than kMaxResultBytes (an oversized
// result becomes an error result and its images are removed).
std::string result_text(ConversionResult& result, const std::filesystem::path& assets_folder);

int run(int argc, char** argv);

}  // namespace quillora::document_converter
