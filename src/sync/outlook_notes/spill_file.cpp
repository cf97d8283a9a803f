/*
 * Appends texts to one temporary file and reads them back by offset and length. Both directions
 * pass explicit offsets, so neither depends on the file's current position.
 */
#include "sync/outlook_notes/spill_file.h"

#include <unistd.h>

#include <cerrno>

#include "core/error_text.h"

namespace quillora::sync::outlook_notes {

std::expected<SpillFile::Span, std::string> SpillFile::put(std::string_view text) {
  if (!file_) {
    file_.reset(std::tmpfile());
    if (!file_) return std::unexpected(error_text::io_errno(EIO));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(::fileno(file_.get()), text.data() + done, text.size() - done,
                               static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(error_text::io_errno(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  const Span span{end_, text.size()};
  // Moves only after the whole text is written, so after a failed put the next one starts at the
  // same offset and overwrites the partial bytes.
  end_ += text.size();
  return span;
}

std::expected<std::string, std::string> SpillFile::get(Span span) const {
  std::string text(span.size, '\0');
  std::size_t done = 0;
  while (done < span.size) {
    // Sits inside the loop, so an empty span reads as an empty text even when no file was made.
    if (!file_) return std::unexpected(error_text::io_errno(EIO));
    const ssize_t n = ::pread(::fileno(file_.get()), text.data() + done, span.size - done,
                              static_cast<off_t>(span.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(error_text::io_errno(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace quillora::sync::outlook_notes
