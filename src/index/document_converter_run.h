// Running the document converter on a request and trusting nothing it
// returns until every part of the result is verified.
//
// converter_path finds the program: <resource folder>/document-converter/
// x86_64/QuilloraDocumentConverter, an existing regular file (links
// followed), else kNotInstalled. The resource folder is the folder of the
// running program.
//
// run_converter starts the converter on the request's copy with exactly
// "--input <source.fmt> --output <result.json> --assets <images>", standard
// streams on /dev/null, the request's working folder as its working folder,
// a minimal environment (no keys or tokens of ours) and a process group of
// its own. It polls every kPollInterval; a cancellation or the time limit
// kills the whole group and waits for it; whatever is left of the group when
// the converter itself ends is killed too. It then reads result.json (at most
// kMaxResultBytes), decodes it strictly, verifies it and, after a last look
// at the cancelled flag, stores a copy in the request's slot. It blocks for
// the whole run, takes only the slot's mutex, and never deletes files.
//
// verify_conversion checks, in order: versions, the converter's own error,
// the Markdown, the counts, every asset (name rules, a regular file inside
// the working folder, declared size and SHA-256, total size), and that the
// source copy still has the request's SHA-256. The first failure throws
// quillora::Error with its text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "index/conversion_request.h"

namespace quillora::document_import {

inline constexpr std::string_view kConverterFolder = "document-converter";
inline constexpr std::string_view kConverterArch = "x86_64";
inline constexpr std::string_view kConverterProgram = "QuilloraDocumentConverter";
inline constexpr std::string_view kResultFile = "result.json";
inline constexpr std::string_view kImagesFolder = "images";

inline constexpr std::string_view kEngineVersion = "0.1.8";
inline constexpr std::uint32_t kProtocolVersion = 1;

inline constexpr std::chrono::milliseconds kConverterTimeLimit{120'000};
inline constexpr std::chrono::milliseconds kPollInterval{60};
inline constexpr std::uint64_t kMaxResultBytes = 9'437'184;
inline constexpr std::uint64_t kMaxMarkdownBytes = 8'388'608;
inline constexpr std::size_t kMaxAssets = 1000;
inline constexpr std::size_t kMaxWarnings = 100;
inline constexpr std::uint64_t kMaxAssetTotalBytes = 52'428'800;

inline constexpr std::string_view kNotInstalled = "文档转换组件未安装，请重新安装支持文档转换的桌面版";
inline constexpr std::string_view kImportCancelled = "导入已取消";
inline constexpr std::string_view kCannotStart = "无法启动文档转换组件：";
inline constexpr std::string_view kTimedOut = "文档转换超时，请拆分后导入";
inline constexpr std::string_view kConverterFailed = "文档转换组件运行失败";
inline constexpr std::string_view kResultTooLarge = "转换结果过大";
inline constexpr std::string_view kResultUnreadable = "转换结果无法读取";
inline constexpr std::string_view kVersionMismatch = "文档转换组件版本不匹配";
inline constexpr std::string_view kContentEmptyOrTooLarge = "转换内容为空或超过限制";
inline constexpr std::string_view kResultOverLimits = "转换结果超过限制";
inline constexpr std::string_view kBadAssetName = "转换附件路径无效";
inline constexpr std::string_view kAssetChanged = "转换附件已变化或超过限制，请重新转换";
inline constexpr std::string_view kSourceChanged = "原始文档已变化，请重新转换";

// The folder of the running program; throws the system's text.
fs::path program_resource_dir();
// Throws kNotInstalled when the program is missing or not a regular file.
fs::path converter_path(const fs::path& resource_dir);

// Decodes result.json; throws kResultUnreadable on any decoding error.
Conversion parse_conversion(std::string_view text);

void verify_conversion(DocumentImportRequest& request, const Conversion& conversion);

Conversion run_converter(DocumentImportRequest& request, const fs::path& converter,
                         std::chrono::milliseconds time_limit = kConverterTimeLimit);

}  // namespace quillora::document_import
