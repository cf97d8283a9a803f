/*
 * Appends through a stdio stream and reads through pread on the same descriptor, so unflushed_ is
 * what tells get to push buffered bytes out before it looks for them.
 */
#include "core/spill_file.h"

#include <unistd.h>

#include <cerrno>

#include "core/error_text.h"

namespace quillora {
namespace {

// errno can still be 0, as after a pread that meets the end of the file, so EIO is reported then.
std::string last_error() { return error_text::io_errno(errno ? errno : EIO); }

}  // namespace

std::expected<SpillFile::Span, std::string> SpillFile::put(std::string_view bytes) {
  if (!file_) {
    file_.reset(std::tmpfile());
    if (!file_) return std::unexpected(last_error());
  }
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) return std::unexpected(last_error());
  unflushed_ = true;
  const Span span{end_, bytes.size()};
  // Advances only after a full write, so the span keeps the offset where this text began.
  end_ += bytes.size();
  return span;
}

std::expected<std::string, std::string> SpillFile::get(Span span) const {
  std::string out(span.size, '\0');
  // An empty span succeeds even before the first put.
  if (span.size == 0) return out;
  errno = 0;
  if (!file_) return std::unexpected(last_error());
  if (unflushed_) {
    if (std::fflush(file_.get()) != 0) return std::unexpected(last_error());
    unflushed_ = false;
  }
  std::size_t done = 0;
  while (done < span.size) {
    const ssize_t n = ::pread(::fileno(file_.get()), out.data() + done, span.size - done,
                              static_cast<off_t>(span.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(last_error());
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace quillora
