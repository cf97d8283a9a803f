/*
 * Backs an archive writer with a file: the three callbacks share one Fd and return 0 or an error
 * number, and finish must come last because it closes that Fd.
 */
#include "platform/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/error_text.h"
#include "platform/durable_file.h"
#include "platform/fd.h"

namespace quillora::platform {

zip_writer::Sink zip_file_sink(const std::filesystem::path& path) {
  auto file = std::make_shared<Fd>(open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!*file) throw zip_writer::ZipWriteError(zip_writer::FailureKind::io, error_text::io_errno(errno));
  zip_writer::Sink sink;
  sink.append = [file](std::string_view bytes) { return durable_file::write_fully(file->get(), bytes).value(); };
  sink.write_at = [file](std::uint64_t offset, std::string_view bytes) {
    const ssize_t n = ::pwrite(file->get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    // pwrite may store fewer bytes without setting errno: 3 of 8 written is reported as EIO, not
    // as success.
    if (n == static_cast<ssize_t>(bytes.size())) return 0;
    return n < 0 && errno != 0 ? errno : EIO;
  };
  sink.finish = [file] {
    if (const auto ec = durable_file::flush(file->get())) return ec.value();
    return file->close().value();
  };
  return sink;
}

}  // namespace quillora::platform
