/*
 * Turns the page's description of a document into a private, hashed copy ready for conversion. The
 * JSON becomes a DocumentSource, resolve_source maps that to a path under the policy's checks, and
 * prepare_source takes such a path, tests it and has copy_source fill a new working folder. Errors
 * leave as exceptions; prepare_source intercepts those of the copy step just long enough to remove
 * the folder.
 */
#include "index/document_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "access/path_policy.h"
#include "access/resource_access.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "library/own_names.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "sync/local_operation.h"

namespace quillora::document_import {

namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }
// Reads errno, so it must directly follow the failed call, before another call can overwrite it.
[[noreturn]] void fail_errno() { throw Error(error_text::io_errno(errno)); }

[[noreturn]] void fail_error(const std::error_code& ec) { throw Error(error_text::io_errno(ec.value())); }

}  // namespace

// The source is assigned after its fields have been read, so a throw leaves the caller's value
// unchanged.
void from_json(const Json& json, DocumentSource& source) {
  if (!json.is_object()) throw json::invalid_type(json, "internally tagged enum DocumentSource");
  auto kind_it = json.find("kind");
  if (kind_it == json.end()) throw json::ParseError("missing field `kind`");
  const std::string kind = json::read_variant(*kind_it, {"external", "attachment"});
  if (kind == "external") {
    auto file = json.find("file");
    if (file == json.end()) throw json::ParseError("missing field `file`");
    ExternalSource external;
    file->get_to(external.file);
    source = std::move(external);
  } else {
    source = AttachmentSource{json::get_string(json, "notePath"), json::get_string(json, "resourcePath")};
  }
}

fs::path resolve_source(const DocumentSource& source, path_policy::PathPolicy& policy) {
  if (const auto* external = std::get_if<ExternalSource>(&source))
    return path_policy::check_granted_path(policy, external->file.path, external->file.grant);
  const auto& attachment = std::get<AttachmentSource>(source);
  const fs::path note = sync::local_operation::require_markdown_note_path(policy, attachment.note_path);
  const fs::path resource = resource_access::require_note_resource(policy, note, attachment.resource_path);
  const fs::path canonical = policy.ensure_in_root(resource);
  // Compares whole components of the canonical path: "assets/a.docx" passes, "my-assets/a.docx"
  // does not, and the name of a link that was followed does not count.
  for (const auto& part : canonical)
    if (part == own_names::kAssets) return canonical;
  fail(kNotNoteAttachment);
}

std::string check_format(const fs::path& path) {
  // "Report.DOCX" gives "docx" and "a.docx.zip" gives "zip"; a file named just ".docx" has no
  // extension by the library's rules and is refused.
  std::string ext = path.filename().extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) ext.clear();
  ext = text::to_lower_full(ext);
  if (ext == "docx" || ext == "pptx" || ext == "xlsx" || ext == "pdf") return ext;
  fail(kUnsupportedFormat);
}

SharedRequest prepare_source(const fs::path& library_root, const fs::path& work_root, const fs::path& source) {
  const std::string format = check_format(source);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) fail_errno();
  // The lower bound is tested before the cast, so a negative size cannot turn into a huge unsigned
  // one. The size may still change after this, which is why copy_source counts the bytes again.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
    fail(kEmptyOrTooLarge);
  std::error_code ec;
  fs::create_directories(work_root, ec);
  if (ec) throw Error(error_text::io(ec));
  const fs::path working = work_root / uuid::new_v4();
  // mkdir fails on an existing folder, so the one removed below is known to be this call's own.
  // Mode 0700 keeps other users out.
  if (::mkdir(working.c_str(), 0700) != 0) fail_errno();
  try {
    // On success the folder stays, and the request carries its path.
    return copy_source(format, library_root, source, working);
  } catch (...) {
    remove_tree_quietly(working);
    throw;
  }
}

SharedRequest copy_source(const std::string& format, const fs::path& library_root, const fs::path& source,
                          const fs::path& working_folder) {
  const fs::path copy = working_folder / ("source." + format);
  {
    // The inner scope closes both descriptors before the copy is reopened by path for hashing.
    const platform::Fd in = platform::open_path(source, O_RDONLY);
    if (!in) fail_errno();
    const platform::Fd out = platform::open_path(copy, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out) fail_errno();
    std::vector<char> block(64 * 1024);
    // One byte over the limit tells a full-size file from a larger one. At 40 MiB, after 640 full
    // blocks of 64 KiB, the next read asks for 1 byte: getting none means the file fits, getting
    // one trips the check after the loop.
    const std::uint64_t cap = kMaxDocumentBytes + 1;
    std::uint64_t copied = 0;
    while (copied < cap) {
      const std::uint64_t want = std::min<std::uint64_t>(block.size(), cap - copied);
      const ssize_t n = ::read(in.get(), block.data(), want);
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so the same request is repeated.
        if (errno == EINTR) continue;
        fail_errno();
      }
      if (n == 0) break;
      if (const auto ec = platform::durable_file::write_fully(out.get(), {block.data(), static_cast<std::size_t>(n)}))
        fail_error(ec);
      copied += static_cast<std::uint64_t>(n);
    }
    if (copied > kMaxDocumentBytes) fail(kGrewTooLarge);
    if (const auto ec = platform::durable_file::flush(out.get())) fail_error(ec);
  }
  // Hashes the copy, not the source, so the digest describes the bytes in the working folder even
  // if the user's file changes meanwhile.
  std::string digest = read_file_sha256_limited(copy, kMaxDocumentBytes);
  auto request = std::make_shared<DocumentImportRequest>();
  request->library_root = library_root;
  request->working_folder = working_folder;
  request->source_name = source.has_filename() ? text::lossy_utf8(source.filename().native()) : std::string();
  request->source_sha256 = std::move(digest);
  request->format = format;
  // A monotonic clock, so changes to the system time do not distort ages; the value has no meaning
  // as a calendar date.
  request->created = std::chrono::steady_clock::now();
  return request;
}

}  // namespace quillora::document_import
