// Reading files.
//
// read_to_end reads `fd` from its current offset to the end, retrying reads
// that a signal interrupts. It leaves the descriptor open. A failed read gives
// its errno; the bytes read before it are dropped.
//
// read_up_to reads the same way but stops after `limit` bytes.
// read_file_capped reads the whole file at `path` when it holds at most
// `limit` bytes; EFBIG when it holds more, by its size or, for a file that
// grows meanwhile, by what it reads.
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
std::expected<std::string, int> read_up_to(int fd, std::size_t limit, std::size_t size_hint = 0);
std::expected<std::string, int> read_file_capped(const std::filesystem::path& path, std::size_t limit);
zip::Source zip_file_source(const std::filesystem::path& path);

}  // namespace quillora::platform
