/*
 * Fingerprints files under a size limit and manages what a conversion request owns. The hash
 * function checks the metadata first, then counts the bytes it really reads, since the file may
 * change in between. The request's destructor deletes its working folder, and its conversion slot
 * is touched only under slot_mutex.
 */
#include "index/conversion_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "platform/fd.h"

namespace quillora::document_import {

std::string read_file_sha256_limited(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw Error(std::string(kTooLargeOrMissing));
    throw Error(error_text::io_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) throw Error(std::string(kTooLargeOrMissing));
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw Error(std::string(kTooLargeOrMissing));
  const platform::Fd file = platform::open_path(path, O_RDONLY);
  if (!file) throw Error(error_text::io_errno(errno));
  hash::Sha256 digest;
  std::vector<char> block(hash::kFileBlockBytes);
  std::uint64_t total = 0;
  // The one extra byte tells an exact fit from growth. With limit 10, a 10-byte file reads 10,
  // then 0, and is hashed; one that grew to 25 yields 11 bytes and throws.
  const std::uint64_t cap = limit + 1;
  while (total < cap) {
    const std::uint64_t want = std::min<std::uint64_t>(block.size(), cap - total);
    const ssize_t n = ::read(file.get(), block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(error_text::io_errno(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) throw Error(std::string(kGrewPastLimit));
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

void remove_tree_quietly(const fs::path& folder) noexcept {
  // A request that never received a working folder has an empty path here.
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

DocumentImportRequest::~DocumentImportRequest() { remove_tree_quietly(working_folder); }

std::optional<Conversion> DocumentImportRequest::stored_conversion() {
  std::lock_guard lock(slot_mutex);
  return conversion;
}

void DocumentImportRequest::store_conversion(Conversion value) {
  std::lock_guard lock(slot_mutex);
  conversion = std::move(value);
}

}  // namespace quillora::document_import
