// Archive files written in place.
//
// zip_file_sink creates the file at `path`, or truncates the one there
// (mode 0644 less the umask), and gives zip_writer::ZipWriter a sink over
// it: appends are durable_file writes (counted write steps), write_at
// overwrites with pwrite, finish flushes the file (a counted flush step) and
// closes it. ZipWriteError (kind io) with the system's text when the file
// cannot be opened; the file is closed when the sink is dropped.
#pragma once

#include <filesystem>

#include "core/zip_writer.h"

namespace quillora::platform {

zip_writer::Sink zip_file_sink(const std::filesystem::path& path);

}  // namespace quillora::platform
