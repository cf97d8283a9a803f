// Reading files.
//
// read_to_end reads `fd` from its current offset to the end, retrying reads
// that a signal interrupts. It leaves the descriptor open. A failed read gives
// its errno; the bytes read before it are dropped.
//
// zip_file_source gives zip::Archive the bytes of an archive file: the file
// is opened read-only once and read with pread; zip::ReadError(file) with the
// system's text when it cannot be opened or sized.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/zip.h"

namespace quillora::platform {

std::expected<std::string, int> read_to_end(int fd, std::size_t size_hint = 0);
zip::Source zip_file_source(const std::filesystem::path& path);

}  // namespace quillora::platform
