#include "document_converter/converter.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <new>

#include "core/error.h"
#include "core/text.h"
#include "document_converter/limits.h"
#include "document_converter/office.h"
#include "document_converter/pdf.h"

namespace quillora::document_converter {
namespace {

enum class Format { docx, pptx, xlsx, pdf };

Format format_of(const std::filesystem::path& input) {
  std::string ext = text::ascii_lower(input.extension().string());
  if (ext == ".docx") return Format::docx;
  if (ext == ".pptx") return Format::pptx;
  if (ext == ".xlsx") return Format::xlsx;
  if (ext == ".pdf") return Format::pdf;
  throw Error("不支持的文件格式，仅支持 DOCX、PPTX、XLSX 和 PDF 文件");
}

std::string read_input(const std::filesystem::path& input) {
  struct stat info {};
  if (::stat(input.c_str(), &info) != 0) throw Error("找不到要转换的文档");
  if (!S_ISREG(info.st_mode)) throw Error("要转换的文档不是普通文件");
  std::ifstream in(input, std::ios::binary);
  if (!in) throw Error("无法打开要转换的文档");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(kMaxInputBytes) + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw Error("无法读取要转换的文档");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxInputBytes) throw Error("文档超过 40 MB，请拆分后导入");
  if (bytes.empty()) throw Error("文档为空");
  return bytes;
}

void convert_bytes(Format format, std::string_view bytes, Output& out) {
  switch (format) {
    case Format::pdf:
      convert_pdf(bytes, out);
      return;
    case Format::docx:
      convert_office(OfficeFormat::docx, read_package(bytes, office_entry_wanted), out);
      return;
    case Format::pptx:
      convert_office(OfficeFormat::pptx, read_package(bytes, office_entry_wanted), out);
      return;
    case Format::xlsx:
      convert_office(OfficeFormat::xlsx, read_package(bytes, office_entry_wanted), out);
      return;
  }
}

ConversionResult failure(std::string reason) {
  ConversionResult result;
  result.error = std::move(reason);
  return result;
}

}  // namespace

OrderedJson to_json(const ConversionResult& result) {
  OrderedJson assets = OrderedJson::array();
  for (const Asset& asset : result.assets)
    assets.push_back(OrderedJson{{"name", asset.name}, {"sha256", asset.sha256}, {"size", asset.size}});
  return OrderedJson{
      {"engineVersion", kEngineVersion},
      {"protocolVersion", kProtocolVersion},
      {"error", result.error ? OrderedJson(*result.error) : OrderedJson(nullptr)},
      {"assets", std::move(assets)},
      {"markdown", result.markdown},
      {"warnings", result.warnings},
  };
}

ConversionResult convert_file(const std::filesystem::path& input, const std::filesystem::path& assets_folder) {
  Output out;
  out.assets.folder = assets_folder;
  std::optional<std::string> error;
  try {
    Format format = format_of(input);
    std::string bytes = read_input(input);
    convert_bytes(format, bytes, out);
    if (text::trim_white_space(out.markdown.text).empty()) throw Error("文档中没有可转换的文字内容");
  } catch (const Error& e) {
    error = e.what();
  } catch (const std::bad_alloc&) {
    error = "文档过大，无法转换";
  } catch (const std::exception&) {
    error = "文档转换失败";
  }
  if (error) {
    discard_images(out.assets);
    return failure(*error);
  }
  ConversionResult result;
  std::string& md = out.markdown.text;
  while (md.ends_with('\n')) md.pop_back();
  result.markdown = text::lossy_utf8(md) + "\n";
  if (result.markdown.size() > kMaxMarkdownBytes) {
    discard_images(out.assets);
    return failure("转换内容超过 8 MB，请拆分后导入");
  }
  result.assets = std::move(out.assets.assets);
  result.warnings = std::move(out.warnings.list);
  return result;
}

std::string result_text(ConversionResult& result, const std::filesystem::path& assets_folder) {
  std::string json = to_json(result).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  if (json.size() <= kMaxResultBytes) return json;
  AssetStore written{assets_folder, std::move(result.assets), 0, {}};
  discard_images(written);
  result = failure("转换结果过大，请拆分后导入");
  return to_json(result).dump();
}

int run(int argc, char** argv) {
  std::optional<std::filesystem::path> input, output, assets;
  bool valid = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    std::optional<std::filesystem::path>* slot = flag == "--input"    ? &input
                                                 : flag == "--output" ? &output
                                                 : flag == "--assets" ? &assets
                                                                      : nullptr;
    if (slot == nullptr || slot->has_value() || i + 1 >= argc) {
      valid = false;
      continue;
    }
    *slot = std::filesystem::path(argv[++i]);
  }
  if (!output) {
    std::cerr << "usage: QuilloraDocumentConverter --input <document> --output <result.json> --assets <folder>\n";
    return 2;
  }
  ConversionResult result = valid && input && assets ? convert_file(*input, *assets) : failure("转换命令参数无效");
  std::string json = assets ? result_text(result, *assets) : to_json(result).dump();
  std::ofstream file(*output, std::ios::binary | std::ios::trunc);
  file.write(json.data(), static_cast<std::streamsize>(json.size()));
  file.close();
  return file ? 0 : 1;
}

}  // namespace quillora::document_converter
