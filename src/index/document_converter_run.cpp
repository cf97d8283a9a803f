/*
 * Runs an external converter on a request's document copy and returns its result only after
 * checking it against the files on disk. run_converter drives the sequence: start the child, poll
 * it, read the result file, parse it, verify it, then store it in the request. The checks depend
 * on that order, because each step relies on what the previous one has established. Failures leave
 * as exceptions, so a caller that gets a Conversion back has one that passed them all.
 */
#include "index/document_converter_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/process.h"

namespace quillora::document_import {

namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

Asset parse_asset(const Json& value) {
  if (!value.is_object()) throw json::invalid_type(value, "struct Asset");
  return Asset{json::get_string(value, "name"), json::get_string(value, "sha256"),
               json::get_u64(value, "size")};
}

// The extension is compared case by case: "image-1.png" passes, while "image-1.PNG" and
// "image-1.jpeg" fail. The insert stands last in the chain, so a name enters `seen` only after
// passing the other rules, and a repeated name is refused there.
void check_asset_name(const std::string& name, std::set<std::string>& seen) {
  const std::size_t dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string::npos && dot != 0) ext = std::string_view(name).substr(dot + 1);
  const bool known_ext = ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp";
  if (!known_ext || !name.starts_with("image-") || name.find_first_of("/\\:") != std::string::npos ||
      name.find("..") != std::string::npos || !seen.insert(name).second) {
    fail(kBadAssetName);
  }
}

void verify_asset(const DocumentImportRequest& request, const Asset& asset, std::uint64_t& total) {
  const fs::path file = request.working_folder / kImagesFolder / asset.name;
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link fails the regular file test below even
  // when its target is a regular file.
  if (::lstat(file.c_str(), &st) != 0) throw Error(error_text::io_errno(errno));
  total += static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) fail(kAssetChanged);
  // lstat looks past links in the parent folders. Comparing canonical paths catches an images
  // folder that itself leads out of the working folder.
  const fs::path canonical_file = path_policy::canonicalize(file);
  const fs::path canonical_folder = path_policy::canonicalize(request.working_folder);
  if (!path_policy::is_inside(canonical_file, canonical_folder)) fail(kAssetChanged);
  // `total` already includes this file. With 50,000,000 bytes counted before, an asset of
  // 2,428,800 bytes still fits exactly and one byte more is refused.
  if (total > kMaxAssetTotalBytes || static_cast<std::uint64_t>(st.st_size) != asset.size)
    fail(kAssetChanged);
  if (read_file_sha256_limited(file, kMaxImageBytes) != asset.sha256) fail(kAssetChanged);
}

std::string read_result(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error(error_text::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxResultBytes) fail(kResultTooLarge);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(error_text::io_errno(errno ? errno : EIO));
  std::string bytes;
  // Asks for one byte above the limit, so a file that grew after the stat shows up: 9,437,184
  // bytes pass, while a longer file yields 9,437,185 and is refused. A shorter file sets eofbit
  // and failbit, which is why only bad() counts as an error.
  bytes.resize(kMaxResultBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw Error(error_text::io_errno(errno ? errno : EIO));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxResultBytes) fail(kResultTooLarge);
  return bytes;
}

}  // namespace

fs::path program_resource_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(error_text::io(ec));
  return self.parent_path();
}

fs::path converter_path(const fs::path& resource_dir) {
  const fs::path program = resource_dir / kConverterFolder / kConverterArch / kConverterProgram;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) fail(kNotInstalled);
  return program;
}

Conversion parse_conversion(std::string_view text) {
  try {
    const Json value = json::parse_strict(text);
    if (!value.is_object()) fail(kResultUnreadable);
    Conversion c;
    c.engine_version = json::get_string(value, "engineVersion");
    c.protocol_version = json::get_u32(value, "protocolVersion");
    c.error = json::get_optional_string(value, "error");
    if (auto it = value.find("assets"); it != value.end()) {
      if (!it->is_array()) fail(kResultUnreadable);
      for (const auto& a : *it) c.assets.push_back(parse_asset(a));
    }
    // A missing "markdown" leaves the text empty, which verify_conversion refuses unless a version
    // mismatch or a reported error comes first.
    if (auto it = value.find("markdown"); it != value.end()) c.markdown = json::as_string(*it);
    if (auto it = value.find("warnings"); it != value.end()) {
      if (!it->is_array()) fail(kResultUnreadable);
      for (const auto& w : *it) c.warnings.push_back(json::as_string(w));
    }
    return c;
  } catch (const std::exception&) {
    fail(kResultUnreadable);
  }
}

void verify_conversion(DocumentImportRequest& request, const Conversion& conversion) {
  if (conversion.protocol_version != kProtocolVersion || conversion.engine_version != kEngineVersion)
    fail(kVersionMismatch);
  // Tested before the Markdown, since a failed conversion may carry none and would otherwise be
  // reported as empty content.
  if (conversion.error) throw Error(*conversion.error);
  if (text::trim_white_space(conversion.markdown).empty() || conversion.markdown.size() > kMaxMarkdownBytes)
    fail(kContentEmptyOrTooLarge);
  if (conversion.assets.size() > kMaxAssets || conversion.warnings.size() > kMaxWarnings)
    fail(kResultOverLimits);
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const Asset& asset : conversion.assets) {
    check_asset_name(asset.name, seen);
    verify_asset(request, asset, total);
  }
  if (read_file_sha256_limited(request.source_copy(), kMaxDocumentBytes) != request.source_sha256)
    fail(kSourceChanged);
}

Conversion run_converter(DocumentImportRequest& request, const fs::path& converter,
                         std::chrono::milliseconds time_limit) {
  if (request.cancelled.load()) fail(kImportCancelled);
  const fs::path input = request.source_copy();
  const fs::path output = request.working_folder / kResultFile;
  const fs::path images = request.working_folder / kImagesFolder;

  platform::process::Options options;
  options.argv = {converter.string(), "--input", input.string(), "--output", output.string(),
                  "--assets", images.string()};
  options.working_dir = request.working_folder;
  options.end_group_on_exit = true;
  std::optional<platform::process::Child> child;
  try {
    child.emplace(platform::process::spawn(options));
  } catch (const Error& e) {
    throw Error(std::string(kCannotStart) + e.what());
  }

  const auto start = std::chrono::steady_clock::now();
  platform::process::ExitStatus status;
  for (;;) {
    // Tested before each wait, so a run can pass its limit by about one poll interval. When both
    // conditions hold, cancellation is the one reported.
    if (request.cancelled.load() || std::chrono::steady_clock::now() - start > time_limit) {
      child->kill_group(SIGKILL);
      child->wait();
      fail(request.cancelled.load() ? kImportCancelled : kTimedOut);
    }
    if (auto ended = child->wait_for(kPollInterval)) {
      status = *ended;
      break;
    }
  }
  // The result file is not read after a failed exit, so the converter's own error text gets
  // through only when it exits successfully.
  if (!status.success()) fail(kConverterFailed);

  Conversion conversion = parse_conversion(read_result(output));
  verify_conversion(request, conversion);
  if (request.cancelled.load()) fail(kImportCancelled);
  // take_preview hands out a request only once this slot is filled, so storing must stay behind
  // verification.
  request.store_conversion(conversion);
  return conversion;
}

}  // namespace quillora::document_import
