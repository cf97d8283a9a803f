/*
 * Packs a snapshot folder into one ZIP in a single pass and holds the path rules for names inside
 * it. Each file is read in blocks that feed the digest and the archive together, so the manifest
 * describes exactly the bytes that were stored. The manifest is written last, since its sizes and
 * digests are known only once the walk has ended. The path rules work on the text of paths alone
 * and never touch the disk.
 */
#include "export/notes_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/zip_writer.h"
#include "platform/file_sink.h"
#include "library/own_names.h"
#include "platform/dirs.h"
#include "platform/fd.h"

namespace quillora::exports::notes_archive {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw Error(text); }

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

}  // namespace

std::string io_error_text(const std::error_code& ec) { return error_text::io(ec); }
std::string zip_error_text(const std::exception& e) { return e.what(); }
std::string json_error_text(const std::exception& e) { return error_text::json(e); }
std::string publish_meta_write_error(const std::error_code& ec) {
  return "写入发布元信息失败: " + io_error_text(ec);
}

// Compares whole components rather than text, so a base "/a/b" does not accept "/a/bc/x.md". For
// "/a/b/c/d.md" below "/a/b/" the result is "c/d.md". No link is resolved and no ".." is folded; a
// ".." below the base is refused.
std::string export_relative_path(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) fail(std::string(kOutsideLibrary));
    ++p;
  }
  std::string rel;
  for (; p != path.end(); ++p) {
    const std::string name = p->native();
    if (name.empty()) continue;  // a trailing separator
    // A "\" inside a Linux name would read as a separator in the archive.
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
      fail(std::string(kBadExportPath));
    if (!rel.empty()) rel += '/';
    rel += name;
  }
  // The checks above see the raw bytes of each name; only the joined result is turned into valid
  // UTF-8.
  return text::lossy_utf8(rel);
}

bool is_plain_library_path(std::string_view rel) {
  std::size_t start = 0;
  // The "<=" lets a text that ends in "/" have its last, empty segment: for "a/" the second round
  // starts at 2, finds no further slash and leaves by the break.
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view segment =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (own_names::is_hidden_or_own(segment)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string manifest_text(std::string_view created_at, const std::vector<ManifestFile>& files,
                          std::uint64_t note_count, const std::vector<std::string>& warnings) {
  Json list = Json::array();
  for (const auto& f : files) list.push_back(Json{{"bytes", f.bytes}, {"path", f.path}, {"sha256", f.sha256}});
  const Json manifest{{"createdAt", created_at}, {"description", kDescription}, {"files", std::move(list)},
                      {"format", kFormat},        {"noteCount", note_count},     {"version", kVersion},
                      {"warnings", warnings}};
  try {
    return manifest.dump(2);
  } catch (const std::exception& e) {
    fail(json_error_text(e));
  }
}

std::uint64_t write_notes_zip(const fs::path& snapshot, const fs::path& archive, std::uint64_t note_count,
                              const std::vector<std::string>& warnings) {
  using zip_writer::FailureKind;
  using zip_writer::ZipWriteError;
  const auto io_or_zip = [](const ZipWriteError& e) -> std::string {
    return e.kind() == FailureKind::io ? std::string(e.what()) : zip_error_text(e);
  };
  std::vector<ManifestFile> files;
  try {
    zip_writer::ZipWriter writer(platform::zip_file_sink(archive), std::chrono::system_clock::now());
    std::error_code ec;
    fs::recursive_directory_iterator it(snapshot, fs::directory_options::none, ec);
    // A failed constructor yields the end iterator, so without this test an unreadable snapshot
    // would give an archive holding just the manifest.
    if (ec) fail(ec.message());
    std::string block(kReadBlock, '\0');
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) fail(ec.message());
      const auto type = it->symlink_status(ec).type();
      if (ec) fail(ec.message());
      // The iterator descends into folders by itself, so a folder without files leaves no trace in
      // the archive.
      if (type == fs::file_type::directory || type == fs::file_type::symlink) continue;
      const fs::path& file = it->path();
      ManifestFile entry;
      entry.path = export_relative_path(file, snapshot);
      writer.begin_entry(entry.path);
      // O_NOFOLLOW makes the open fail if the file was replaced by a link after its type was read
      // above.
      const platform::Fd in = platform::open_path(file, O_RDONLY | O_NOFOLLOW);
      if (!in) fail(io_error_text(platform::last_errno()));
      hash::Sha256 digest;
      for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          fail(io_error_text(errno_code(errno)));
        }
        if (n == 0) break;
        const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
        digest.update(bytes);
        writer.write(bytes);
        entry.bytes += bytes.size();
      }
      entry.sha256 = digest.finish_hex();
      files.push_back(std::move(entry));
    }
    // A failed increment turns the iterator into the end one, so the loop stops before its own
    // test can see the error. Without this check a walk that broke off midway would pass for a
    // complete export.
    if (ec) fail(ec.message());
    writer.begin_entry(kManifestName);
    writer.write(manifest_text(time::rfc3339_utc(std::chrono::system_clock::now()), files, note_count, warnings));
    writer.finish();
  } catch (const ZipWriteError& e) {
    fail(io_or_zip(e));
  }
  struct stat st {};
  // Measured after finish and after the writer has gone out of scope, so the size includes the
  // central directory.
  if (::stat(archive.c_str(), &st) != 0) fail(io_error_text(errno_code(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quillora::exports::notes_archive

namespace quillora::exports {

std::filesystem::path exports_dir() { return platform::dirs::desktop_data_dir() / kExportsFolder; }

}  // namespace quillora::exports
