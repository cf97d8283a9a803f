// Reading a whole open file.
//
// read_to_end reads `fd` from its current offset to the end, retrying reads
// that a signal interrupts. It leaves the descriptor open. A failed read gives
// its errno; the bytes read before it are dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace quillora::platform {

std::expected<std::string, int> read_to_end(int fd, std::size_t size_hint = 0);

}  // namespace quillora::platform
